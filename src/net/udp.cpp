// The UDP primitives of the discovery exchange: send a datagram, take the
// answers one at a time, close.
#include "net/connection.h"
#include "net/handles.h"
#include "qm_5xxx.h"

namespace qm {

int32_t UdpSendTo(const char *host, int32_t port, const void *bytes, int32_t count) {
    if (ConnState != ConnStates::Ready) return QM_E_UDP_NOT_READY;
    UdpPortNo = port;
    uint32_t address = 0;
    if (ResolveHost(host, &address) != QM_OK) return QM_E_HOST_LOOKUP;

    int32_t code = CreateHandles(Net().open_udp_socket, QM_E_UDP_SOCKET);
    if (code != QM_OK) return code;
    // Without the broadcast option the platform refuses a datagram to a
    // broadcast address.  A failure to set it shows as a failed send.
    Net().set_broadcast(ConnSocket);
    int sent = Net().send_to(ConnSocket, bytes, count, address, uint16_t(port));
    if (sent < 0) {
        ReleaseSocketThenEvent();
        return QM_E_UDP_SEND_FAILED;
    }
    if (sent != count) {
        ReleaseSocketThenEvent();
        return QM_E_UDP_SEND_PARTIAL;
    }
    ConnState = ConnStates::UdpOpen;
    return QM_OK;
}

int32_t UdpReceiveDatagram(char *buffer, int32_t size, char *sender, int32_t wait_ms, int32_t *length) {
    *length = 0;
    if (ConnState != ConnStates::UdpOpen) return QM_E_UDP_NOT_OPEN;
    if (!SocketHeld() || !EventHeld() ||
        Net().event_select(ConnSocket, ConnEvent, kEventRead) != 0) {
        ReleaseSocketThenEvent();
        return QM_E_EVENT_SELECT;
    }
    // The socket already has the local port of its send; binding again
    // changes nothing and its result is not examined.
    Net().bind_any(ConnSocket, uint16_t(UdpPortNo));
    if (Net().wait_event(ConnEvent, wait_ms) == WaitResult::TimedOut) return QM_E_UDP_TIMEOUT;

    int32_t code;
    unsigned events = 0;
    if (Net().enum_events(ConnSocket, ConnEvent, &events) != 0) {
        code = QM_E_RECV_EVENTS;
    } else if (!(events & kEventRead)) {
        code = QM_E_UDP_NO_DATA;
    } else {
        uint32_t from = 0;
        int n = Net().recv_from(ConnSocket, buffer, size, &from);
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
    ReleaseEventThenSocket();
    return code;
}

int32_t UdpReceiveFrom(char *buffer, int32_t size, int32_t expected, char *sender) {
    int32_t length = 0;
    int32_t code = UdpReceiveDatagram(buffer, size, sender, WaitTimeoutMs, &length);
    if (code != QM_OK) return code;
    if (length >= 1 && length == expected) return QM_OK;
    ReleaseEventThenSocket();
    return length < 1 ? QM_E_UDP_RECV_FAILED : QM_E_UDP_LENGTH;
}

int32_t UdpClose() {
    if (ConnState != ConnStates::UdpOpen) return QM_E_UDP_CLOSE_NOT_OPEN;
    ConnState = ConnStates::Ready;
    ReleaseEventThenSocket();
    return QM_OK;
}

}  // namespace qm
