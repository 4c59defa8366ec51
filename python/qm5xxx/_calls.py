"""Argument conversion and result checking shared by the wrappers."""

from __future__ import annotations

import operator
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
