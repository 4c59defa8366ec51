"""Python interface to the 5xxx driver library (``libqm5xxx.so`` / ``QM_5xxx.dll``).

::

    import qm5xxx

    with qm5xxx.Library():
        adc = qm5xxx.AnalogInput("192.168.0.20")
        print(adc.read(3))
        qm5xxx.AnalogOutput("192.168.0.21").write(1, 2047)
        print(qm5xxx.find_address("00-11-22-AA-BB-CC"))

Every operation is synchronous and raises :class:`Error` (or one of its
subclasses) with the library's status code and its meaning when it fails.

Operations may be called from several threads at once: each call runs on a
connection of its own, without the interpreter lock, so threads that read
different units (or the same one) really overlap, and a unit that does not
answer holds up only the thread that asked it::

    from concurrent.futures import ThreadPoolExecutor

    with qm5xxx.Library(), ThreadPoolExecutor(8) as pool:
        inputs = list(pool.map(lambda host: qm5xxx.DigitalIo(host).input, hosts))

Open the :class:`Library` before the threads start and close it once they
are done; closing waits for the calls under way.
The shared library is found through ``QM5XXX_LIBRARY``, next to this
package (where the platform wheel carries it), or by the system's loader (see
:mod:`qm5xxx._native`).
"""

from ._native import LibraryNotFound, load as load_library
from ._status import Status, status_meaning, status_name
from ._version import __version__
from .errors import ArgumentError, Error, NotFoundError, NotReadyError, RefusedError, Timeout, error_for
from .library import Library, find_address, library_version, set_address
from .units import (AnalogInput, AnalogOutput, ClockedLink, DigitalIo, LinkInput, TwoInOneOut, Unit,
                    firmware_version, to_signed)

__all__ = [
    "Library", "load_library", "LibraryNotFound",
    "Unit", "DigitalIo", "AnalogInput", "AnalogOutput", "TwoInOneOut", "ClockedLink", "LinkInput",
    "find_address", "set_address", "library_version", "firmware_version", "to_signed",
    "Status", "status_name", "status_meaning",
    "Error", "ArgumentError", "NotReadyError", "Timeout", "RefusedError", "NotFoundError", "error_for",
]
