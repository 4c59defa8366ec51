/*
 * qm_5xxx_status_list.h - the library's status codes, listed once.
 *
 * 0 is success; every failure is negative.  Each entry is
 *
 *   QM_STATUS(C_NAME, CODE, CXX_NAME, "name", "meaning")
 *
 * C_NAME is the enumerator of enum qm_status (qm_5xxx.h), CXX_NAME the one
 * of qm5xxx::status (qm5xxx.hpp), "name" the short word and "meaning" the
 * sentence that qm_status_name() and qm_status_meaning() give
 * (qm_5xxx_status.h); CXX_NAME is "name" with '_' for '-'.
 *
 * This file is not meant to be included on its own: qm_5xxx.h,
 * qm_5xxx_status.h and qm5xxx.hpp include it with QM_STATUS defined as the
 * form they need (a program may do the same).  It has no include guard and
 * undefines QM_STATUS at its end.  The first entry is given as
 * QM_STATUS_FIRST, which is QM_STATUS unless the includer defines it too (a
 * C89 enumerator list takes no comma after its last enumerator, so the
 * enumeration puts one before every enumerator but the first).
 */
#ifndef QM_STATUS_FIRST
#  define QM_STATUS_FIRST QM_STATUS
#endif

QM_STATUS_FIRST(QM_OK, 0, ok, "ok", "success")
QM_STATUS(QM_E_SOCKET_STARTUP, -10, socket_startup, "socket-startup", "socket layer start-up failed")
QM_STATUS(QM_E_SOCKET_VERSION, -11, socket_version, "socket-version", "socket layer version 2.2 not available")
QM_STATUS(QM_E_PROBE_SOCKET, -12, probe_socket, "probe-socket", "interface probe socket not created")
QM_STATUS(QM_E_INTERFACE_LIST, -13, interface_list, "interface-list", "interface list query failed")
QM_STATUS(QM_E_NO_INTERFACE, -14, no_interface, "no-interface",
          "no usable (non-loopback, non-point-to-point) interface")
/* Also: no broadcast address in the table (discovery), no subnet reference
   (address assignment). */
QM_STATUS(QM_E_NOT_READY, -100, not_ready, "not-ready",
          "not ready: library not opened, a connection already open, "
          "no broadcast address or no subnet reference")
QM_STATUS(QM_E_CONNECT_TIMEOUT, -101, connect_timeout, "connect-timeout",
          "connect not completed within the wait time")
QM_STATUS(QM_E_TCP_SOCKET, -102, tcp_socket, "tcp-socket", "TCP socket not created")
QM_STATUS(QM_E_EVENT_CREATE, -103, event_create, "event-create", "event object not created")
QM_STATUS(QM_E_EVENT_SELECT, -104, event_select, "event-select", "event selection failed")
QM_STATUS(QM_E_HOST_LOOKUP, -105, host_lookup, "host-lookup", "host name lookup failed")
QM_STATUS(QM_E_CONNECT_FAILED, -106, connect_failed, "connect-failed", "connect failed at once")
QM_STATUS(QM_E_CONNECT_EVENTS, -107, connect_events, "connect-events",
          "reading network events failed while connecting")
QM_STATUS(QM_E_NO_CONNECT_EVENT, -108, no_connect_event, "no-connect-event",
          "wait ended without a connect notification")
QM_STATUS(QM_E_SEND_NOT_OPEN, -200, send_not_open, "send-not-open", "no open TCP connection to send on")
/* A connection that the unit refuses counts as made: the refusal shows at
   the first send, as this code. */
QM_STATUS(QM_E_SEND_FAILED, -201, send_failed, "send-failed", "send failed (also what a refused connection gives)")
QM_STATUS(QM_E_RECV_NOT_OPEN, -300, recv_not_open, "recv-not-open", "no open TCP connection to receive on")
/* Also a reply that is not complete when the wait runs out. */
QM_STATUS(QM_E_RECV_TIMEOUT, -301, recv_timeout, "recv-timeout", "no data within the wait time")
QM_STATUS(QM_E_RECV_EVENTS, -302, recv_events, "recv-events", "reading network events failed")
QM_STATUS(QM_E_RECV_FAILED, -303, recv_failed, "recv-failed", "receive failed")
QM_STATUS(QM_E_RECV_CLOSED, -304, recv_closed, "recv-closed",
          "peer closed without data, or more bytes than expected")
QM_STATUS(QM_E_CLOSE_NOT_OPEN, -400, close_not_open, "close-not-open", "no open TCP connection to close")
QM_STATUS(QM_E_UDP_NOT_READY, -500, udp_not_ready, "udp-not-ready", "not ready for UDP")
QM_STATUS(QM_E_UDP_SOCKET, -501, udp_socket, "udp-socket", "UDP socket not created")
QM_STATUS(QM_E_UDP_TIMEOUT, -504, udp_timeout, "udp-timeout", "no datagram within the wait time")
QM_STATUS(QM_E_UDP_SEND_FAILED, -507, udp_send_failed, "udp-send-failed", "datagram send failed")
QM_STATUS(QM_E_UDP_SEND_PARTIAL, -508, udp_send_partial, "udp-send-partial", "datagram only partly sent")
QM_STATUS(QM_E_UDP_RECV_FAILED, -509, udp_recv_failed, "udp-recv-failed", "datagram receive failed or empty")
QM_STATUS(QM_E_UDP_LENGTH, -510, udp_length, "udp-length", "datagram of other than the expected length")
QM_STATUS(QM_E_UDP_NOT_OPEN, -511, udp_not_open, "udp-not-open", "no open UDP socket to receive on")
QM_STATUS(QM_E_UDP_NO_DATA, -512, udp_no_data, "udp-no-data", "notification without data")
QM_STATUS(QM_E_UDP_CLOSE_NOT_OPEN, -513, udp_close_not_open, "udp-close-not-open", "no open UDP socket to close")
QM_STATUS(QM_E_ARGUMENT, -1005, argument, "argument",
          "argument rejected (host text, range, null pointer, MAC text, length)")
/* No unit can take 0.x.x.x, an address outside the reference's network, nor
   the network's own network or broadcast address. */
QM_STATUS(QM_E_SUBNET, -1007, subnet, "subnet",
          "new address fails the octet test against the subnet reference, or no unit can take it")
QM_STATUS(QM_E_NOT_FOUND, -1008, not_found, "not-found", "no matching discovery reply before the wait ran out")
/* The reply begins with 'N', or does not answer the command as asked: a 5x60
   get-states reply whose first byte is not 0x13, a reply that ended before
   the characters a read decodes. */
QM_STATUS(QM_E_REFUSED, -1009, refused, "refused", "the unit refused the command or did not answer it as asked")

#undef QM_STATUS
#undef QM_STATUS_FIRST
