"""Argument conversion and result checking shared by the wrappers."""

from __future__ import annotations

import operator
import re
import socket
from typing import Any, Optional

from . import _native
from ._status import Status
from .errors import ArgumentError, error_for

INT32_MIN, INT32_MAX = -(1 << 31), (1 << 31) - 1
INT16_MIN, INT16_MAX = -(1 << 15), (1 << 15) - 1


def native() -> _native.Native:
    return _native.load()


def text(value: Any, what: str, context: str) -> bytes:
    """A host, address or MAC text as the bytes the C function takes.

    A text that does not encode as 8-bit characters, or that holds a NUL
    (where the C function would cut it short), is rejected here.
    """
    if isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    elif isinstance(value, str):
        try:
            raw = value.encode("latin-1")
        except UnicodeEncodeError:
            raise ArgumentError(Status.ARGUMENT, f"{context}: {what} {value!r}") from None
    else:
        raise TypeError(f"{context}: {what} must be a str, not {type(value).__name__}")
    if b"\0" in raw:
        raise ArgumentError(Status.ARGUMENT, f"{context}: {what} {value!r} holds a NUL")
    return raw


_ADDRESS_FORM = "four numbers 0 to 255 separated by dots, such as 192.168.0.20"
_LABEL = re.compile(r"^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$")


def _is_host_name(name: str) -> bool:
    """Labels of letters, digits and '-' separated by dots, the last one not all digits."""
    name = name[:-1] if name.endswith(".") else name
    labels = name.split(".")
    return 0 < len(name) <= 253 and all(_LABEL.match(label) for label in labels) and not labels[-1].isdigit()


def host(value: Any, context: str) -> bytes:
    """A unit's host as the library takes it, read as the qm5xxx tool reads it.

    Four decimal numbers 0 to 255 (leading zeros are decimal: 010.0.0.1 is
    10.0.0.1) become plain dotted decimal; a host name (localhost, names in
    lower case) is looked up here (IPv4) and given on as its address, since
    the library itself takes only dotted addresses and names of 0-9, A-F and
    '.'.  A text that is neither, or a name that does not resolve, raises an
    ArgumentError that says which.  Bytes are given on as they stand.
    """
    if isinstance(value, (bytes, bytearray)):
        return text(value, "host", context)
    raw = text(value, "host", context)  # the type, NUL and 8-bit checks
    name = raw.decode("latin-1")
    wrong = f"{context}: host {name!r}"
    if not name:
        raise ArgumentError(Status.ARGUMENT, f"{context}: an empty host names no unit: give an IPv4 address "
                                             f"({_ADDRESS_FORM}) or a host name")
    if re.fullmatch(r"[0-9.]+", name):
        parts = name.split(".")
        if len(parts) != 4:
            raise ArgumentError(Status.ARGUMENT, f"{wrong} is not an IPv4 address: it has {len(parts)} "
                                                 f"number{'s' if len(parts) != 1 else ''}, an address has four")
        if any(part == "" for part in parts):
            raise ArgumentError(Status.ARGUMENT, f"{wrong} is not an IPv4 address: a number is missing between the dots")
        for part in parts:
            if int(part) > 255:
                raise ArgumentError(Status.ARGUMENT, f"{wrong} is not an IPv4 address: {int(part)} is more than 255")
        return ".".join(str(int(part)) for part in parts).encode("ascii")
    if not _is_host_name(name):
        raise ArgumentError(Status.ARGUMENT, f"{wrong} is neither an IPv4 address ({_ADDRESS_FORM}) nor a host name "
                                             "(letters, digits, '-' and '.')")
    try:
        return socket.gethostbyname(name).encode("ascii")
    except (OSError, UnicodeError):
        raise ArgumentError(Status.ARGUMENT, f"{wrong}: no host of that name is known: give an IPv4 address "
                                             f"({_ADDRESS_FORM}) or a host name that resolves") from None


def integer(value: Any, what: str, context: str, low: int = INT32_MIN, high: int = INT32_MAX) -> int:
    """An integer argument, checked to fit the C type it is passed as.

    ctypes would silently wrap a value that does not fit (2**32 + 1 into a
    32-bit argument gives 1), so such a value is rejected here instead.
    """
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{context}: {what} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ArgumentError(Status.ARGUMENT, f"{context}: {what} {number} out of range")
    return number


def check(result: int, context: str) -> int:
    """Raises the error for a negative result; returns a non-negative one."""
    if result < 0:
        raise error_for(result, context)
    return result


def describe(operation: str, host: Optional[str] = None) -> str:
    return f"{operation} ({host})" if host is not None else operation
