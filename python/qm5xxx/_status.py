"""The library's status codes, their short names and meanings."""

from __future__ import annotations

import enum
from typing import Dict, Tuple


class Status(enum.IntEnum):
    """Status codes of the C functions: 0 is success, every failure negative."""

    OK = 0
    SOCKET_STARTUP = -10
    SOCKET_VERSION = -11
    PROBE_SOCKET = -12
    INTERFACE_LIST = -13
    NO_INTERFACE = -14
    NOT_READY = -100
    CONNECT_TIMEOUT = -101
    TCP_SOCKET = -102
    EVENT_CREATE = -103
    EVENT_SELECT = -104
    HOST_LOOKUP = -105
    CONNECT_FAILED = -106
    CONNECT_EVENTS = -107
    NO_CONNECT_EVENT = -108
    SEND_NOT_OPEN = -200
    SEND_FAILED = -201
    RECV_NOT_OPEN = -300
    RECV_TIMEOUT = -301
    RECV_EVENTS = -302
    RECV_FAILED = -303
    RECV_CLOSED = -304
    CLOSE_NOT_OPEN = -400
    UDP_NOT_READY = -500
    UDP_SOCKET = -501
    UDP_TIMEOUT = -504
    UDP_SEND_FAILED = -507
    UDP_SEND_PARTIAL = -508
    UDP_RECV_FAILED = -509
    UDP_LENGTH = -510
    UDP_NOT_OPEN = -511
    UDP_NO_DATA = -512
    UDP_CLOSE_NOT_OPEN = -513
    ARGUMENT = -1005
    SUBNET = -1007
    NOT_FOUND = -1008
    REFUSED = -1009


# code: (name, meaning), as in the C headers' list (qm_5xxx_status_list.h).
STATUS_TEXTS: Dict[int, Tuple[str, str]] = {
    0: ("ok", "success"),
    -10: ("socket-startup", "socket layer start-up failed"),
    -11: ("socket-version", "socket layer version 2.2 not available"),
    -12: ("probe-socket", "interface probe socket not created"),
    -13: ("interface-list", "interface list query failed"),
    -14: ("no-interface", "no usable (non-loopback, non-point-to-point) interface"),
    -100: ("not-ready", "not ready: library not opened, a connection already open, "
                        "no broadcast address or no subnet reference"),
    -101: ("connect-timeout", "connect not completed within the wait time"),
    -102: ("tcp-socket", "TCP socket not created"),
    -103: ("event-create", "event object not created"),
    -104: ("event-select", "event selection failed"),
    -105: ("host-lookup", "host name lookup failed"),
    -106: ("connect-failed", "connect failed at once"),
    -107: ("connect-events", "reading network events failed while connecting"),
    -108: ("no-connect-event", "wait ended without a connect notification"),
    -200: ("send-not-open", "no open TCP connection to send on"),
    -201: ("send-failed", "send failed (also what a refused connection gives)"),
    -300: ("recv-not-open", "no open TCP connection to receive on"),
    -301: ("recv-timeout", "no data within the wait time"),
    -302: ("recv-events", "reading network events failed"),
    -303: ("recv-failed", "receive failed"),
    -304: ("recv-closed", "peer closed without data, or more bytes than expected"),
    -400: ("close-not-open", "no open TCP connection to close"),
    -500: ("udp-not-ready", "not ready for UDP"),
    -501: ("udp-socket", "UDP socket not created"),
    -504: ("udp-timeout", "no datagram within the wait time"),
    -507: ("udp-send-failed", "datagram send failed"),
    -508: ("udp-send-partial", "datagram only partly sent"),
    -509: ("udp-recv-failed", "datagram receive failed or empty"),
    -510: ("udp-length", "datagram of other than the expected length"),
    -511: ("udp-not-open", "no open UDP socket to receive on"),
    -512: ("udp-no-data", "notification without data"),
    -513: ("udp-close-not-open", "no open UDP socket to close"),
    -1005: ("argument", "argument rejected (host text, range, null pointer, MAC text, length)"),
    -1007: ("subnet", "new address fails the octet test against the subnet reference, or no unit can take it"),
    -1008: ("not-found", "no matching discovery reply before the wait ran out"),
    -1009: ("refused", "the unit refused the command or did not answer it as asked"),
}


def status_name(code: int) -> str:
    """The short name of a status code ("recv-timeout"); "unknown" if not listed."""
    return STATUS_TEXTS.get(code, ("unknown", ""))[0]


def status_meaning(code: int) -> str:
    """The meaning of a status code; "unknown status code" if not listed."""
    return STATUS_TEXTS.get(code, ("", "unknown status code"))[1]
