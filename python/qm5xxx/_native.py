"""Finding and loading the shared library, and the prototypes of its functions.

The library is looked for, in this order:

1. the file named by the environment variable ``QM5XXX_LIBRARY``;
2. next to this package (``libqm5xxx.so`` / ``libqm5xxx.so.1``, or
   ``win32/QM_5xxx.dll`` or ``win64/QM_5xxx.dll`` after the interpreter's
   bitness, then ``QM_5xxx.dll``);
3. through the system's loader (``libqm5xxx.so.1`` / ``libqm5xxx.so``, or ``QM_5xxx.dll``).

On Windows the library is ``QM_5xxx.dll``, 32-bit or 64-bit: a process can
load only the DLL of its own bitness, so a DLL of the other one is passed
over with a message that says so.  Its functions use the stdcall
convention (on x64 the one convention there is); seven of them are exported
under decorated names, the same in both DLLs, which are used here exactly
as exported.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

_WINDOWS = sys.platform == "win32"
_BITS = 64 if sys.maxsize > 2**32 else 32  # the interpreter's, so the DLL's to load

ENVIRONMENT_VARIABLE = "QM5XXX_LIBRARY"

c_char_p = ctypes.c_char_p
c_int16 = ctypes.c_int16
c_int32 = ctypes.c_int32
c_uint8 = ctypes.c_uint8
c_uint16 = ctypes.c_uint16
P = ctypes.POINTER

# Python name: (result type, argument types).  The Python name is the name
# declared in qm_5xxx.h.
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "Qm_Open": (c_int32, []),
    "Qm_Close": (c_int32, []),
    "Qm_Set_PortNo": (c_int32, [c_int32]),
    "Qm_Get_PortNo": (c_int32, []),
    "Qm_IO_Set_Do": (c_int32, [c_char_p, c_int32]),
    "Qm_IO_Get_Do": (c_int32, [c_char_p]),
    "Qm_IO_Get_Di": (c_int32, [c_char_p]),
    "Qm_5308_AD_Set_OffsetBinary": (c_int32, [c_char_p, c_int32]),
    "Qm_5308_AD_Set_Range": (c_int32, [c_char_p, c_int32]),
    "Qm_5308_AD_Set_ScanSpeed": (c_int32, [c_char_p, c_int32]),
    "Qm_5308_AD_Set_ChannelInterval": (c_int32, [c_char_p, c_int32]),
    "Qm_5308_AD_Set_NumOfSampling": (c_int32, [c_char_p, c_int32]),
    "Qm_5308_AD_Set_Cyclic": (c_int32, [c_char_p, c_int32, c_int32]),
    "Qm_5308_AD_Get": (c_int32, [c_char_p, c_int32, P(c_uint16)]),
    "Qm_5308_AD_Get_MultiChannel": (c_int32, [c_char_p, c_int32, P(c_uint16)]),
    "Qm_5204_DA_Set": (c_int32, [c_char_p, c_int32, c_int16]),
    "Qm_5204_DA_Set_MultiChannel": (c_int32, [c_char_p, c_int32, P(c_int16)]),
    "Qm_5204_DA_Get": (c_int32, [c_char_p, c_int32, P(c_uint16)]),
    "Qm_5204_DA_Get_MultiChannel": (c_int32, [c_char_p, c_int32, P(c_uint16)]),
    "Qm_5204_DA_Set_OffsetBinary": (c_int32, [c_char_p, c_int32]),
    "Qm_5x60_Get_Di": (c_int32, [c_char_p, c_int32]),
    "Qm_5x60_Get_Do": (c_int32, [c_char_p]),
    "Qm_5x60_Set_Do": (c_int32, [c_char_p, c_int32]),
    "Qm_Output": (c_int32, [c_char_p, c_int32]),
    "Qm_Input": (c_int32, [c_char_p, P(c_int32), P(c_int32)]),
    "Qm_InOut": (c_int32, [c_char_p, c_int32, P(c_int32), P(c_int32)]),
    "Gpio_InOuts": (c_int32, [c_char_p, c_int32, P(c_uint8), P(c_int16)]),
    "Qm_Get_IPAddress": (c_int32, [c_char_p, c_char_p, c_int32]),
    "Qm_Set_IPAddress": (c_int32, [c_char_p, c_char_p, c_int32]),
    "Qm_Get_Dll_Version": (c_int32, [c_char_p, c_int32]),
    "Qm_Get_DllVersion": (c_int32, [c_char_p, P(c_int32)]),
    "Qm_Get_Firm_Version": (c_int32, [c_char_p, c_char_p, c_int32]),
}

# The names the Windows DLL exports them under, where they differ.
WINDOWS_EXPORT_NAMES: Dict[str, str] = {
    "Qm_Set_PortNo": "_Qm_Set_PortNo@4",
    "Qm_Get_PortNo": "_Qm_Get_PortNo@0",
    "Qm_Get_DllVersion": "_Qm_Get_DllVersion@8",
    "Qm_Output": "_Qm_Output@8",
    "Qm_Input": "_Qm_Input@12",
    "Qm_InOut": "_Qm_InOut@16",
    "Gpio_InOuts": "_Gpio_InOuts@16",
}


def export_name(name: str, windows: bool = _WINDOWS) -> str:
    """The name under which the library exports the function declared as ``name``."""
    return WINDOWS_EXPORT_NAMES.get(name, name) if windows else name


class LibraryNotFound(OSError):
    """The shared library could not be found or loaded."""


def _file_names() -> Sequence[str]:
    return (f"win{_BITS}/QM_5xxx.dll", "QM_5xxx.dll") if _WINDOWS else ("libqm5xxx.so", "libqm5xxx.so.1")


_PE_MACHINES = {0x014C: 32, 0x8664: 64}  # x86, x64


def dll_bits(path: str) -> Optional[int]:
    """32 or 64 after a Windows DLL's machine type (x86, x64); None when the
    file is no PE image of either or cannot be read."""
    try:
        with open(path, "rb") as f:
            header = f.read(4096)
    except OSError:
        return None
    if header[:2] != b"MZ" or len(header) < 0x40:
        return None
    pe = int.from_bytes(header[0x3C:0x40], "little")
    if header[pe:pe + 4] != b"PE\0\0":
        return None
    return _PE_MACHINES.get(int.from_bytes(header[pe + 4:pe + 6], "little"))


def candidates() -> List[str]:
    """Where the library is looked for, in order (see the module's description)."""
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [named]
    here = Path(__file__).resolve().parent
    found = [str(here / name) for name in _file_names() if (here / name).exists()]
    system = ctypes.util.find_library("qm5xxx")
    if system:
        found.append(system)
    found.extend(("QM_5xxx.dll",) if _WINDOWS else ("libqm5xxx.so.1", "libqm5xxx.so"))
    return found


# The functions that open and close the library: the library wants them made
# while no other call runs.
_LIFECYCLE = frozenset({"Qm_Open", "Qm_Close"})


class _Gate:
    """Calls of the library go through side by side; opening and closing it
    waits for the calls under way and holds new ones back until it is done.

    No lock is held during a call: the gate's lock only counts the calls.
    """

    def __init__(self) -> None:
        self._changed = threading.Condition(threading.Lock())
        self._calls = 0
        self._alone = False

    def call(self, function: Callable[..., int], args: Sequence[Any]) -> int:
        with self._changed:
            while self._alone:
                self._changed.wait()
            self._calls += 1
        try:
            return int(function(*args))
        finally:
            with self._changed:
                self._calls -= 1
                if self._calls == 0:
                    self._changed.notify_all()

    def alone(self, function: Callable[..., int], args: Sequence[Any]) -> int:
        with self._changed:
            while self._alone or self._calls:
                self._changed.wait()
            self._alone = True
        try:
            return int(function(*args))
        finally:
            with self._changed:
                self._alone = False
                self._changed.notify_all()


class Native:
    """The loaded library: one bound callable per function, by its declared name.

    Calls go through :meth:`call`.  Calls from several threads run side by
    side: the library gives each thread a connection of its own, and ctypes
    lets go of the interpreter lock during a call, so a unit that does not
    answer holds up only the thread that asked it.  ``Qm_Open`` and
    ``Qm_Close`` wait until the calls under way have returned, and calls
    that come meanwhile wait for them.
    """

    def __init__(self, path: str) -> None:
        if _WINDOWS and os.path.isfile(path):
            bits = dll_bits(path)
            if bits is not None and bits != _BITS:
                raise OSError(f"a {bits}-bit DLL, and this Python is {_BITS}-bit "
                              f"(the {_BITS}-bit QM_5xxx.dll is in the win{_BITS} zip)")
        loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
        self.path = path
        self._dll = loader(path)
        self._functions: Dict[str, Callable[..., int]] = {}
        self._gate = _Gate()
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = self._dll[export_name(name)]
            except AttributeError as error:
                raise LibraryNotFound(f"{path} does not export {export_name(name)}") from error
            function.restype = restype
            function.argtypes = argtypes
            self._functions[name] = function

    def call(self, name: str, *args: Any) -> int:
        function = self._functions[name]
        if name in _LIFECYCLE:
            return self._gate.alone(function, args)
        return self._gate.call(function, args)


_loaded: Optional[Native] = None
_load_lock = threading.Lock()


def load(path: Optional[str] = None) -> Native:
    """The library, loaded on first use (from ``path`` if given, else as described above)."""
    global _loaded
    with _load_lock:
        if _loaded is not None and (path is None or path == _loaded.path):
            return _loaded
        tried = [path] if path else candidates()
        failures = []
        for candidate in tried:
            try:
                _loaded = Native(candidate)
                return _loaded
            except LibraryNotFound:
                raise
            except OSError as error:
                failures.append(f"{candidate}: {error}")
        raise LibraryNotFound(
            "the qm5xxx library was not found (set %s to its path); tried: %s"
            % (ENVIRONMENT_VARIABLE, "; ".join(failures)))
