// Library lifecycle and the TCP primitives.
//
// The layer holds at most one socket and one event object at a time, in
// ConnSocket and ConnEvent, and records whether it still holds each: every
// release marks the handle as gone, and nothing is released twice.
//
// Windows Sockets records a read or close event once: reading the events
// resets it, and only a receive (read) or nothing at all (close) records it
// again.  So the layer keeps the read and close events that it has read but
// not yet acted on: those that came together with the connect event (a
// unit that greets, or closes, as soon as it accepts) and a close that came
// together with data.  The next receive takes them before it waits.
#include "net/connection.h"

#include <cstring>

#include "qm_5xxx.h"

namespace qm {

int32_t ConnState = Closed;
SocketHandle ConnSocket = kNoSocket;
EventHandle ConnEvent = kNoEvent;
int32_t UdpPortNo = 0;
int32_t WaitTimeoutMs = kDefaultWaitMs;
int32_t PortNoSetting = 10001;
char BroadcastTable[kBroadcastSlots][kBroadcastSlotSize];
char SubnetReference[kSubnetReferenceSize];
uint32_t SubnetMask = 0;

namespace {

bool g_socket_held = false;
bool g_event_held = false;
// Read and close events of the connection read but not yet acted on.
unsigned g_kept_events = 0;

void ReleaseSocket() {
    g_kept_events = 0;
    if (g_socket_held) {
        g_socket_held = false;
        Net().close_socket(ConnSocket);
        ConnSocket = kNoSocket;
    }
}

void ReleaseEvent() {
    if (g_event_held) {
        g_event_held = false;
        Net().close_event(ConnEvent);
        ConnEvent = kNoEvent;
    }
}

// TCP releases, and UDP send failures, go socket first, then event.
void ReleaseSocketThenEvent() {
    ReleaseSocket();
    ReleaseEvent();
}

int32_t StartSockets() {
    WaitTimeoutMs = kDefaultWaitMs;
    uint16_t in_use = 0;
    if (Net().startup(0x0202, &in_use) != 0) return QM_E_SOCKET_STARTUP;
    if (in_use != 0x0202) {
        Net().cleanup();
        return QM_E_SOCKET_VERSION;
    }
    ConnState = Ready;
    return QM_OK;
}

void StopSockets() {
    Net().cleanup();
    ConnState = Closed;
}

int32_t FillBroadcastTable() {
    ConnState = Closed;
    SocketHandle probe = Net().open_probe_socket();
    if (probe == kNoSocket) return QM_E_PROBE_SOCKET;
    // The whole list, however long: static (6 KB), one call at a time.
    static InterfaceRecord records[kMaxInterfaceRecords];
    int count = Net().query_interfaces(probe, records);
    if (count < 0) {
        Net().close_socket(probe);
        return QM_E_INTERFACE_LIST;
    }
    if (count > kMaxInterfaceRecords) count = kMaxInterfaceRecords;
    int used = FillBroadcastSlots(records, count, &SubnetMask);
    Net().close_socket(probe);
    if (used == 0) return QM_E_NO_INTERFACE;
    ConnState = Ready;
    return QM_OK;
}

// The subnet reference against which new unit addresses are checked is the
// broadcast address of the first local network (SubnetMask holds its mask).
void SetSubnetReference() {
    std::memset(SubnetReference, 0, sizeof SubnetReference);
    std::memcpy(SubnetReference, BroadcastTable[0], kBroadcastSlotSize);
    SubnetReference[kSubnetReferenceSize - 1] = 0;
}

// Creates ConnSocket with `open` and then ConnEvent; when either cannot be
// had, releases what was made and returns the code of the failure.
int32_t CreateHandles(SocketHandle (*open)(), int32_t no_socket_code) {
    ConnSocket = open();
    if (ConnSocket == kNoSocket) return no_socket_code;
    g_socket_held = true;
    ConnEvent = Net().create_event();
    if (ConnEvent == kNoEvent) {
        ReleaseSocket();
        return QM_E_EVENT_CREATE;
    }
    g_event_held = true;
    return QM_OK;
}

// The host whose address the current call has looked up: a name is looked
// up once per call (by the host check, or by the first connect of a call
// that checks no more than the characters) and every connect of the call
// goes to that address.
char g_resolved_host[kHostTextMax + 1];
uint32_t g_resolved_address = 0;

}  // namespace

bool ParseAddressText(const char *text, uint32_t *address) {
    if (text == nullptr) return false;
    // Up to four decimal parts; the last fills the bytes the others leave.
    uint32_t parts[4] = {0, 0, 0, 0};
    int count = 0;
    const char *p = text;
    for (;;) {
        if (*p < '0' || *p > '9') return false;  // empty part, or no digit
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + uint64_t(*p - '0');
            if (value > 0xFFFFFFFFull) return false;
            ++p;
        }
        parts[count++] = uint32_t(value);
        if (*p == 0) break;
        if (*p != '.' || count == 4) return false;
        ++p;
    }
    // Each leading part is one byte; the last takes what is left.
    const uint32_t last_limit[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    for (int i = 0; i < count - 1; ++i)
        if (parts[i] > 0xFF) return false;
    if (parts[count - 1] > last_limit[count - 1]) return false;
    uint32_t host_order = 0;
    for (int i = 0; i < count - 1; ++i) host_order |= parts[i] << (24 - 8 * i);
    host_order |= parts[count - 1];
    const unsigned char bytes[4] = {uint8_t(host_order >> 24), uint8_t(host_order >> 16), uint8_t(host_order >> 8),
                                    uint8_t(host_order)};
    std::memcpy(address, bytes, 4);
    return true;
}

int32_t ResolveHost(const char *host, uint32_t *address) {
    if (host == nullptr) return QM_E_HOST_LOOKUP;
    if (ParseAddressText(host, address)) return QM_OK;
    // Digits and dots alone are an address or nothing: the name service
    // would read them its own way ("0377.0.0.1" as 255.0.0.1).
    if (host[std::strspn(host, "0123456789.")] == 0) return QM_E_HOST_LOOKUP;
    if (g_resolved_host[0] != 0 && std::strcmp(g_resolved_host, host) == 0) {
        *address = g_resolved_address;
        return QM_OK;
    }
    if (Net().lookup_host(host, address) != 0) return QM_E_HOST_LOOKUP;
    if (std::strlen(host) <= size_t(kHostTextMax)) {
        std::strcpy(g_resolved_host, host);
        g_resolved_address = *address;
    }
    return QM_OK;
}

void ForgetResolvedHost() {
    g_resolved_host[0] = 0;
    g_resolved_address = 0;
}

bool SocketHeld() { return g_socket_held; }
bool EventHeld() { return g_event_held; }

void SetWaitTimeout(int32_t ms) { WaitTimeoutMs = ms; }

int FillBroadcastSlots(const InterfaceRecord *records, int count, uint32_t *first_mask) {
    int used = 0;
    for (int i = 0; i < count && used < kMaxInterfaces; ++i) {
        const InterfaceRecord &r = records[i];
        if (r.flags & (kIfLoopback | kIfPointToPoint)) continue;
        uint32_t broadcast = (r.address & r.mask) | ~r.mask;
        AddressText(broadcast, BroadcastTable[used]);
        if (used == 0 && first_mask != nullptr) *first_mask = r.mask;
        ++used;
    }
    return used;
}

// ---------------------------------------------------------------- TCP ----

int32_t TcpConnect(const char *host, int32_t port) {
    if (ConnState != Ready) return QM_E_NOT_READY;
    uint32_t address = 0;
    if (ResolveHost(host, &address) != QM_OK) return QM_E_HOST_LOOKUP;

    int32_t code = CreateHandles(Net().open_tcp_socket, QM_E_TCP_SOCKET);
    if (code != QM_OK) return code;
    if (Net().event_select(ConnSocket, ConnEvent, kEventRead | kEventConnect | kEventClose) != 0) {
        ReleaseSocketThenEvent();
        return QM_E_EVENT_SELECT;
    }
    if (Net().connect(ConnSocket, address, uint16_t(port)) != ConnectResult::Pending) {
        ReleaseSocketThenEvent();
        return QM_E_CONNECT_FAILED;
    }
    if (Net().wait_event(ConnEvent, WaitTimeoutMs) == WaitResult::TimedOut) {
        ReleaseSocketThenEvent();
        return QM_E_CONNECT_TIMEOUT;
    }
    unsigned events = 0;
    if (Net().enum_events(ConnSocket, ConnEvent, &events) != 0) {
        ReleaseSocketThenEvent();
        return QM_E_CONNECT_EVENTS;
    }
    // The outcome of the attempt is not examined here: a refused attempt
    // counts as open and the exchange fails at its first send.
    if (events & kEventConnect) {
        g_kept_events = events & (kEventRead | kEventClose);
        ConnState = TcpOpen;
        return QM_OK;
    }
    ReleaseSocketThenEvent();
    return QM_E_NO_CONNECT_EVENT;
}

int32_t TcpSend(const void *bytes, int32_t count) {
    if (ConnState != TcpOpen) return QM_E_SEND_NOT_OPEN;
    if (!g_socket_held || Net().send(ConnSocket, bytes, count) < 0) {
        ReleaseSocketThenEvent();
        ConnState = Ready;
        return QM_E_SEND_FAILED;
    }
    return QM_OK;
}

namespace {

int64_t DeadlineAfter(int32_t wait_ms);
int32_t TimeLeft(int64_t deadline);

// The network events for one receive: those kept from an earlier reading
// first; a wait of at most wait_ms only when none is kept.  A kept close
// alone comes after whatever has been recorded since (data that the last
// receive left).
int32_t TakeEvents(unsigned *events, int32_t wait_ms) {
    *events = g_kept_events;
    g_kept_events = 0;
    if (*events & kEventRead) return QM_OK;
    const bool kept_close = *events != 0;
    // The event object can be found set with no network event recorded (Wine
    // does so now and then); that is neither data nor a close, and the wait
    // goes on for what is left of it.
    const int64_t deadline = DeadlineAfter(kept_close ? 0 : wait_ms);
    unsigned recorded = 0;
    do {
        if (Net().wait_event(ConnEvent, TimeLeft(deadline)) == WaitResult::TimedOut)
            return kept_close ? QM_OK : QM_E_RECV_TIMEOUT;
        if (Net().enum_events(ConnSocket, ConnEvent, &recorded) != 0) return QM_E_RECV_EVENTS;
    } while (recorded == 0 && !kept_close && Net().now_ms() < deadline);
    if (recorded == 0 && !kept_close) return QM_E_RECV_TIMEOUT;
    *events |= recorded;
    return QM_OK;
}

// One receive whose wait lasts at most wait_ms.
int32_t ReceiveWithin(char *buffer, int32_t room, int32_t *received, int32_t wait_ms);

// The time left of a wait that ends at `deadline` (never below 0: a wait of
// 0 still takes what has already come).
int32_t TimeLeft(int64_t deadline) {
    const int64_t left = deadline - Net().now_ms();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int32_t(left);
}

int64_t DeadlineAfter(int32_t wait_ms) { return Net().now_ms() + (wait_ms > 0 ? wait_ms : 0); }

}  // namespace

int32_t TcpReceive(char *buffer, int32_t room, int32_t *received) {
    return ReceiveWithin(buffer, room, received, WaitTimeoutMs);
}

namespace {
int32_t ReceiveWithin(char *buffer, int32_t room, int32_t *received, int32_t wait_ms) {
    if (ConnState != TcpOpen) return QM_E_RECV_NOT_OPEN;
    int32_t code = QM_OK;
    unsigned events = 0;
    if (!g_socket_held || !g_event_held) {
        code = QM_E_RECV_EVENTS;  // released by an earlier failure
    } else if ((code = TakeEvents(&events, wait_ms)) == QM_OK) {
        if (!(events & kEventRead)) {
            code = QM_E_RECV_CLOSED;
        } else {
            int n = Net().recv(ConnSocket, buffer, room);
            if (n < 0) {
                code = QM_E_RECV_FAILED;
            } else {
                // A close that came with the data is the next receive's.
                g_kept_events = events & kEventClose;
                *received = n;
                return QM_OK;
            }
        }
    }
    // The handles go; ConnState stays TcpOpen until the caller's TcpClose.
    ReleaseSocketThenEvent();
    return code;
}
}  // namespace

// A reply is bounded by one wait as a whole: each chunk waits only for what
// is left of it, so a peer that trickles its reply cannot hold the call for
// longer than the wait; a reply that runs out of time is a time-out.
int32_t TcpReceiveLine(char *buffer, int32_t size, int32_t expected, int32_t *received) {
    const int64_t deadline = DeadlineAfter(WaitTimeoutMs);
    int32_t total = 0;
    int32_t code = QM_OK;
    bool carriage_return = false;
    for (bool first = true;; first = false) {
        int32_t n = 0;
        code = ReceiveWithin(buffer + total, size - total, &n, first ? WaitTimeoutMs : TimeLeft(deadline));
        if (code != QM_OK) break;
        if (std::memchr(buffer + total, '\r', size_t(n)) != nullptr) carriage_return = true;
        total += n;
        if (total == expected) break;
        if (total > expected) {
            code = QM_E_RECV_CLOSED;
            break;
        }
        if (carriage_return) break;
    }
    if (received != nullptr) *received = total;
    return code;
}

int32_t TcpReceiveCount(char *buffer, int32_t size, int16_t *count) {
    const int64_t deadline = DeadlineAfter(WaitTimeoutMs);
    const int32_t expected = *count;
    int32_t total = 0;
    for (bool first = true;; first = false) {
        int32_t n = 0;
        int32_t code = ReceiveWithin(buffer + total, size - total, &n, first ? WaitTimeoutMs : TimeLeft(deadline));
        if (code != QM_OK) {
            *count = int16_t(total);
            return code;
        }
        total += n;
        if (total == expected) {
            *count = int16_t(total);
            return QM_OK;
        }
        if (total > expected) return QM_E_RECV_CLOSED;
    }
}

int32_t TcpClose() {
    if (ConnState != TcpOpen) return QM_E_CLOSE_NOT_OPEN;
    ConnState = Ready;
    if (g_socket_held) {
        Net().shutdown_both(ConnSocket);
        ReleaseSocket();
    }
    ReleaseEvent();
    return QM_OK;
}

// ---------------------------------------------------------------- UDP ----

namespace {
// UDP receive failures and the close release the event first, then the socket.
void ReleaseEventThenSocket() {
    ReleaseEvent();
    ReleaseSocket();
}
}  // namespace

int32_t UdpSendTo(const char *host, int32_t port, const void *bytes, int32_t count) {
    if (ConnState != Ready) return QM_E_UDP_NOT_READY;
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
    ConnState = UdpOpen;
    return QM_OK;
}

int32_t UdpReceiveDatagram(char *buffer, int32_t size, char *sender, int32_t wait_ms, int32_t *length) {
    *length = 0;
    if (ConnState != UdpOpen) return QM_E_UDP_NOT_OPEN;
    if (!g_socket_held || !g_event_held ||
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

int64_t WaitDeadline() { return DeadlineAfter(WaitTimeoutMs); }
int32_t WaitLeft(int64_t deadline) { return TimeLeft(deadline); }

int32_t UdpClose() {
    if (ConnState != UdpOpen) return QM_E_UDP_CLOSE_NOT_OPEN;
    ConnState = Ready;
    ReleaseEventThenSocket();
    return QM_OK;
}

void ResetConnectionLayerForTests() {
    ReleaseSocketThenEvent();
    ConnState = Closed;
    UdpPortNo = 0;
    WaitTimeoutMs = kDefaultWaitMs;
    PortNoSetting = 10001;
    std::memset(BroadcastTable, 0, sizeof BroadcastTable);
    std::memset(SubnetReference, 0, sizeof SubnetReference);
    SubnetMask = 0;
    ForgetResolvedHost();
}

}  // namespace qm

// ------------------------------------------------------------ exports ----

extern "C" {

QM_API int32_t QM_CALL Qm_Open(void) {
    using namespace qm;
    std::memset(BroadcastTable, 0, sizeof BroadcastTable);
    std::memset(SubnetReference, 0, sizeof SubnetReference);
    SubnetMask = 0;
    ForgetResolvedHost();
    int32_t code = StartSockets();
    if (code != QM_OK) return code;
    code = FillBroadcastTable();
    if (code == QM_OK) SetSubnetReference();
    return code;
}

QM_API int32_t QM_CALL Qm_Close(void) {
    using namespace qm;
    for (auto &slot : BroadcastTable) slot[0] = 0;
    SubnetReference[0] = 0;
    SubnetMask = 0;
    ForgetResolvedHost();
    StopSockets();
    return QM_OK;
}

QM_API int32_t QM_CALL Qm_Set_PortNo(int32_t port) {
    if (port < 1) return QM_E_ARGUMENT;
    qm::PortNoSetting = port;
    return QM_OK;
}

QM_API int32_t QM_CALL Qm_Get_PortNo(void) { return qm::PortNoSetting; }

}  // extern "C"
