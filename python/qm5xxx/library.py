"""The library session, network configuration and version queries."""

from __future__ import annotations

import ctypes
import threading
from types import TracebackType
from typing import Optional, Type

from . import _calls, _native
from ._status import Status
from .errors import Error, NotReadyError

_session_lock = threading.Lock()
_session_open = False


class Library:
    """A library session: creating one opens the library, closing it closes it.

    Use it as a context manager::

        with qm5xxx.Library():
            print(qm5xxx.DigitalIo("192.168.0.20").input)

    Only one session can be open at a time: opening a second one raises
    :class:`NotReadyError` and leaves the open one alone.  Between opening
    and closing, any thread may call the operations, side by side; closing
    waits for the calls under way, and a call made after it raises
    :class:`NotReadyError`.  A failed start-up
    raises :class:`Error` with the library's code.  ``path`` names the
    shared library to load instead of the one found by default.
    """

    def __init__(self, path: Optional[str] = None) -> None:
        global _session_open
        self._open = False
        native = _native.load(path)
        with _session_lock:
            if _session_open:
                raise NotReadyError(Status.NOT_READY, "Library: a library session is already open")
            code = native.call("Qm_Open")
            if code < 0:
                if code not in (Status.SOCKET_STARTUP, Status.SOCKET_VERSION):
                    # Past the socket start-up the socket layer stays started: stop it.
                    native.call("Qm_Close")
                _calls.check(code, "Library")
            _session_open = True
            self._open = True
        self._native = native

    @property
    def is_open(self) -> bool:
        """Whether this session still holds the library open."""
        return self._open

    def close(self) -> None:
        """Closes the library; closing a closed session does nothing."""
        global _session_open
        with _session_lock:
            if not self._open:
                return
            self._native.call("Qm_Close")
            self._open = False
            _session_open = False

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<qm5xxx.Library {'open' if self._open else 'closed'} ({self._native.path})>"

    @property
    def port_number(self) -> int:
        """The port number the library keeps for the application (10001 at first; no exchange uses it)."""
        return self._native.call("Qm_Get_PortNo")

    @port_number.setter
    def port_number(self, port: int) -> None:
        port = _calls.integer(port, "port number", "Library.port_number")
        _calls.check(self._native.call("Qm_Set_PortNo", port), f"Library.port_number = {port}")

    @staticmethod
    def version() -> str:
        """The library's revision text."""
        return library_version()


def library_version() -> str:
    """The library's revision text (no session needed)."""
    buffer = ctypes.create_string_buffer(64)
    length = ctypes.c_int32(len(buffer) - 1)
    _calls.check(_calls.native().call("Qm_Get_DllVersion", buffer, ctypes.byref(length)), "library_version")
    return buffer.value.decode("latin-1")


def find_address(mac: str) -> str:
    """The IPv4 address of the unit whose network module has that MAC address.

    ``mac`` is six upper-case hexadecimal pairs separated by five "-" or
    five ":" ("00-11-22-AA-BB-CC").  The library broadcasts a discovery
    query on each local network in turn; :class:`NotFoundError` when no unit
    answers with that address.
    """
    context = _calls.describe("find_address", mac if isinstance(mac, str) else repr(mac))
    raw = _calls.text(mac, "MAC text", context)
    buffer = ctypes.create_string_buffer(32)
    _calls.check(_calls.native().call("Qm_Get_IPAddress", raw, buffer, len(buffer) - 1), context)
    return buffer.value.decode("latin-1")


def set_address(mac: str, address: str, bits: int) -> None:
    """Gives the unit with that MAC address the new address and network bit count (0 to 32).

    The new address must lie within the first local network.  The library
    adds a static ARP entry for it (with the system's ARP tool) and sends
    the unit's module its new setup.
    """
    context = _calls.describe("set_address", f"{mac} {address}")
    raw_mac = _calls.text(mac, "MAC text", context)
    raw_address = _calls.text(address, "address", context)
    bits = _calls.integer(bits, "bit count", context)
    _calls.check(_calls.native().call("Qm_Set_IPAddress", raw_mac, raw_address, bits), context)


__all__ = ["Library", "library_version", "find_address", "set_address", "Error"]
