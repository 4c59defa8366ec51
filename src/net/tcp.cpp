// The TCP primitives: connect, send, the receives, close.
//
// Windows Sockets records a read or close event once: reading the events
// resets it, and only a receive (read) or nothing at all (close) records it
// again.  So the layer keeps the read and close events that it has read but
// not yet acted on: those that came together with the connect event (a
// unit that greets, or closes, as soon as it accepts) and a close that came
// together with data.  The next receive takes them before it waits.
#include <cstring>

#include "net/connection.h"
#include "net/handles.h"
#include "qm_5xxx.h"

namespace qm {

int32_t TcpConnect(const char *host, int32_t port) { return TcpConnect(host, port, WaitTimeout()); }

int32_t TcpConnect(const char *host, int32_t port, int32_t wait_ms) {
    ThreadState &t = ThisThread();
    if (!Ready(t)) return QM_E_NOT_READY;
    uint32_t address = 0;
    if (ResolveHost(host, &address) != QM_OK) return QM_E_HOST_LOOKUP;

    int32_t code = CreateHandles(t, Net().open_tcp_socket, QM_E_TCP_SOCKET);
    if (code != QM_OK) return code;
    if (Net().event_select(t.socket, t.event, kEventRead | kEventConnect | kEventClose) != 0) {
        ReleaseSocketThenEvent(t);
        return QM_E_EVENT_SELECT;
    }
    if (Net().connect(t.socket, address, uint16_t(port)) != ConnectResult::Pending) {
        ReleaseSocketThenEvent(t);
        return QM_E_CONNECT_FAILED;
    }
    if (Net().wait_event(t.event, wait_ms) == WaitResult::TimedOut) {
        ReleaseSocketThenEvent(t);
        return QM_E_CONNECT_TIMEOUT;
    }
    unsigned events = 0;
    if (Net().enum_events(t.socket, t.event, &events) != 0) {
        ReleaseSocketThenEvent(t);
        return QM_E_CONNECT_EVENTS;
    }
    // The outcome of the attempt is not examined here: a refused attempt
    // counts as open and the exchange fails at its first send.
    if (events & kEventConnect) {
        KeepEvents(t, events & (kEventRead | kEventClose));
        t.open = OpenKind::Tcp;
        return QM_OK;
    }
    ReleaseSocketThenEvent(t);
    return QM_E_NO_CONNECT_EVENT;
}

int32_t TcpSend(const void *bytes, int32_t count) {
    ThreadState &t = ThisThread();
    if (t.open != OpenKind::Tcp) return QM_E_SEND_NOT_OPEN;
    if (!t.socket_held || Net().send(t.socket, bytes, count) < 0) {
        ReleaseSocketThenEvent(t);
        t.open = OpenKind::None;
        return QM_E_SEND_FAILED;
    }
    return QM_OK;
}

namespace {

// The network events for one receive: those kept from an earlier reading
// first; a wait of at most wait_ms only when none is kept.  A kept close
// alone comes after whatever has been recorded since (data that the last
// receive left).
int32_t TakeEvents(ThreadState &t, unsigned *events, int32_t wait_ms) {
    *events = TakeKeptEvents(t);
    if (*events & kEventRead) return QM_OK;
    const bool kept_close = *events != 0;
    // The event object can be found set with no network event recorded (Wine
    // does so now and then); that is neither data nor a close, and the wait
    // goes on for what is left of it.
    // The first wait is the whole wait as given; only a wait after such a
    // wake is what is left of it.
    const int32_t whole = kept_close ? 0 : wait_ms;
    const int64_t deadline = DeadlineAfter(whole);
    unsigned recorded = 0;
    for (bool first = true;; first = false) {
        if (Net().wait_event(t.event, first ? whole : TimeLeft(deadline)) == WaitResult::TimedOut)
            return kept_close ? QM_OK : QM_E_RECV_TIMEOUT;
        if (Net().enum_events(t.socket, t.event, &recorded) != 0) return QM_E_RECV_EVENTS;
        if (recorded != 0 || kept_close || Net().now_ms() >= deadline) break;
    }
    if (recorded == 0 && !kept_close) return QM_E_RECV_TIMEOUT;
    *events |= recorded;
    return QM_OK;
}

// One receive whose wait lasts at most wait_ms.
int32_t ReceiveWithin(char *buffer, int32_t room, int32_t *received, int32_t wait_ms) {
    ThreadState &t = ThisThread();
    if (t.open != OpenKind::Tcp) return QM_E_RECV_NOT_OPEN;
    int32_t code = QM_OK;
    unsigned events = 0;
    if (!t.socket_held || !t.event_held) {
        code = QM_E_RECV_EVENTS;  // released by an earlier failure
    } else if ((code = TakeEvents(t, &events, wait_ms)) == QM_OK) {
        if (!(events & kEventRead)) {
            code = QM_E_RECV_CLOSED;
        } else {
            int n = Net().recv(t.socket, buffer, room);
            if (n < 0) {
                code = QM_E_RECV_FAILED;
            } else {
                // A close that came with the data is the next receive's.
                KeepEvents(t, events & kEventClose);
                *received = n;
                return QM_OK;
            }
        }
    }
    // The handles go; the connection stays TcpOpen until the caller's TcpClose.
    ReleaseSocketThenEvent(t);
    return code;
}

}  // namespace

int32_t TcpReceive(char *buffer, int32_t room, int32_t *received) {
    return ReceiveWithin(buffer, room, received, WaitTimeout());
}

// A reply is bounded by one wait as a whole: each chunk waits only for what
// is left of it, so a peer that trickles its reply cannot hold the call for
// longer than the wait; a reply that runs out of time is a time-out.
int32_t TcpReceiveLine(char *buffer, int32_t size, int32_t expected, int32_t *received) {
    return TcpReceiveLineWithin(buffer, size, expected, WaitTimeout(), received);
}

int32_t TcpReceiveLineWithin(char *buffer, int32_t size, int32_t expected, int32_t wait_ms, int32_t *received) {
    const int64_t deadline = DeadlineAfter(wait_ms);
    int32_t total = 0;
    int32_t code = QM_OK;
    bool carriage_return = false;
    for (bool first = true;; first = false) {
        int32_t n = 0;
        code = ReceiveWithin(buffer + total, size - total, &n, first ? wait_ms : TimeLeft(deadline));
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
    return TcpReceiveCountWithin(buffer, size, count, WaitTimeout());
}

int32_t TcpReceiveCountWithin(char *buffer, int32_t size, int16_t *count, int32_t wait_ms) {
    const int64_t deadline = DeadlineAfter(wait_ms);
    const int32_t expected = *count;
    int32_t total = 0;
    for (bool first = true;; first = false) {
        int32_t n = 0;
        int32_t code = ReceiveWithin(buffer + total, size - total, &n, first ? wait_ms : TimeLeft(deadline));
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
    ThreadState &t = ThisThread();
    if (t.open != OpenKind::Tcp) return QM_E_CLOSE_NOT_OPEN;
    t.open = OpenKind::None;
    if (t.socket_held) {
        Net().shutdown_both(t.socket);
        ReleaseSocket(t);
    }
    ReleaseEvent(t);
    return QM_OK;
}

}  // namespace qm
