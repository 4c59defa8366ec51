// The UDP primitives of the discovery exchange: send a datagram, take the
// answers one at a time, close.
#include "net/connection.h"
#include "net/handles.h"
#include "qm_5xxx.h"

namespace qm {

int32_t UdpSendTo(const char *host, int32_t port, const void *bytes, int32_t count) {
    ThreadState &t = ThisThread();
    if (!Ready(t)) return QM_E_UDP_NOT_READY;
    t.udp_port = port;
    uint32_t address = 0;
    if (ResolveHost(host, &address) != QM_OK) return QM_E_HOST_LOOKUP;

    int32_t code = CreateHandles(t, Net().open_udp_socket, QM_E_UDP_SOCKET);
    if (code != QM_OK) return code;
    // Without the broadcast option the platform refuses a datagram to a
    // broadcast address.  A failure to set it shows as a failed send.
    Net().set_broadcast(t.socket);
    int sent = Net().send_to(t.socket, bytes, count, address, uint16_t(port));
    if (sent < 0) {
        ReleaseSocketThenEvent(t);
        return QM_E_UDP_SEND_FAILED;
    }
    if (sent != count) {
        ReleaseSocketThenEvent(t);
        return QM_E_UDP_SEND_PARTIAL;
    }
    t.open = OpenKind::Udp;
    return QM_OK;
}

int32_t UdpReceiveDatagram(char *buffer, int32_t size, char *sender, int32_t wait_ms, int32_t *length) {
    ThreadState &t = ThisThread();
    *length = 0;
    if (t.open != OpenKind::Udp) return QM_E_UDP_NOT_OPEN;
    if (!t.socket_held || !t.event_held || Net().event_select(t.socket, t.event, kEventRead) != 0) {
        ReleaseSocketThenEvent(t);
        return QM_E_EVENT_SELECT;
    }
    // The socket already has the local port of its send; binding again
    // changes nothing and its result is not examined.
    Net().bind_any(t.socket, uint16_t(t.udp_port));
    if (Net().wait_event(t.event, wait_ms) == WaitResult::TimedOut) return QM_E_UDP_TIMEOUT;

    int32_t code;
    unsigned events = 0;
    if (Net().enum_events(t.socket, t.event, &events) != 0) {
        code = QM_E_RECV_EVENTS;
    } else if (!(events & kEventRead)) {
        code = QM_E_UDP_NO_DATA;
    } else {
        uint32_t from = 0;
        int n = Net().recv_from(t.socket, buffer, size, &from);
        AddressText(from, sender);
        if (n >= 0) {
            *length = n;
            return QM_OK;
        }
        if (from != 0) {  // longer than the room: lost, but it came from somewhere
            *length = -1;
            return QM_OK;
        }
        code = QM_E_UDP_RECV_FAILED;
    }
    ReleaseEventThenSocket(t);
    return code;
}

int32_t UdpClose() {
    ThreadState &t = ThisThread();
    if (t.open != OpenKind::Udp) return QM_E_UDP_CLOSE_NOT_OPEN;
    t.open = OpenKind::None;
    ReleaseEventThenSocket(t);
    return QM_OK;
}

}  // namespace qm
