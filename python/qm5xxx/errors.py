"""Exceptions raised for the failures the library reports."""

from __future__ import annotations

from typing import Dict, Optional, Type

from ._status import Status, status_meaning, status_name


class Error(Exception):
    """A failure reported by the library.

    ``code`` is the (negative) status code as the C function returned it,
    ``name`` its short name and ``meaning`` its sentence; ``context`` names
    the operation and the unit it was made on.
    """

    def __init__(self, code: int, context: str = "") -> None:
        self.code = int(code)
        self.name = status_name(self.code)
        self.meaning = status_meaning(self.code)
        self.context = context
        text = f"{self.meaning} ({self.code} {self.name})"
        super().__init__(f"{context}: {text}" if context else text)

    @property
    def status(self) -> Optional[Status]:
        """The code as a :class:`Status` member, or None for an unknown code."""
        try:
            return Status(self.code)
        except ValueError:
            return None


class ArgumentError(Error, ValueError):
    """An argument was rejected (host text, range, MAC text, length)."""


class NotReadyError(Error):
    """The library is not open (or another session holds it), or has no network to work on."""


class Timeout(Error, TimeoutError):
    """A wait for the unit ran out: connect, reply or discovery datagram."""


class RefusedError(Error):
    """The unit refused the command, or did not answer it as asked."""


class NotFoundError(Error, LookupError):
    """Discovery found no unit with that MAC address."""


_CLASSES: Dict[int, Type[Error]] = {
    Status.ARGUMENT: ArgumentError,
    Status.NOT_READY: NotReadyError,
    Status.CONNECT_TIMEOUT: Timeout,
    Status.RECV_TIMEOUT: Timeout,
    Status.UDP_TIMEOUT: Timeout,
    Status.REFUSED: RefusedError,
    Status.NOT_FOUND: NotFoundError,
}


def error_for(code: int, context: str = "") -> Error:
    """The exception for a status code: the most specific class that fits."""
    return _CLASSES.get(code, Error)(code, context)
