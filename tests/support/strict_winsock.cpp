// The strict table: Windows Sockets event rules over real POSIX sockets.
//
// What it models, and where Windows documents it (Microsoft Learn, Win32
// API reference, winsock2.h):
//
//  1. Recording is edge-like and done once per event: "Having successfully
//     recorded the occurrence of the network event ... no further actions
//     are taken for that network event until the application makes the
//     function call that implicitly reenables" it (WSAEventSelect, Remarks).
//     Reading the events returns and clears the record and resets the event
//     object (WSAEnumNetworkEvents).  So an event read together with another
//     one is gone once it has been read, whether the program acted on it or
//     not.
//  2. FD_READ is re-enabled only by a receive (recv, recvfrom, ...; "any call
//     to the reenabling routine, even one that fails"), and is level-
//     triggered from then on: recorded again at once when the receive left
//     data, else when new data arrives (WSAEventSelect, the table of
//     reenabling functions and the paragraph on level triggering).  Data that
//     arrives while it is not re-enabled records nothing.
//  3. FD_CONNECT and FD_CLOSE have no reenabling function: each is recorded
//     once (same table).  FD_CLOSE is recorded when the close indication
//     arrives (the peer's shutdown or close: CLOSE_WAIT, or a reset), and an
//     application "should check for remaining data upon receipt of FD_CLOSE"
//     (WSAEventSelect, Remarks; WSAAsyncSelect says the same): here it is
//     recorded as soon as the peer has closed, unread data or not, and it
//     may come in the same reading as FD_CONNECT or FD_READ.
//  4. A connect on a non-blocking socket (WSAEventSelect makes it one) does
//     not complete at once: it fails with WSAEWOULDBLOCK, and "when the
//     success or failure outcome becomes known" it is reported with
//     FD_CONNECT and its error code (connect, Remarks; WSAEnumNetworkEvents,
//     iErrorCode[FD_CONNECT_BIT] with WSAECONNREFUSED, WSAENETUNREACH,
//     WSAETIMEDOUT).  Here every attempt the kernel accepts, refused at once
//     on loopback included, is "pending", and its outcome comes as the
//     connect event, with kEventRefused for ECONNREFUSED as the backend
//     gives it for WSAECONNREFUSED.  A refused connection records nothing
//     after it.
//  5. A datagram longer than the receive room: "the buffer is filled with
//     the first part of the datagram, and recvfrom generates the error
//     WSAEMSGSIZE. For unreliable protocols (for example, UDP) the excess
//     data is lost" (recvfrom, Remarks; WSAEMSGSIZE 10040 in Windows Sockets
//     Error Codes).  Here the receive fails and still reports the source,
//     which the stack has filled in.
//  6. WSAEventSelect clears the record and re-enables the events; a
//     condition that still holds is recorded again ("persistence of network
//     events", WSAEventSelect, Remarks).
//
// Timing: Windows records events as the stack sees them, whenever that is
// relative to the waiting program.  Every look at the socket (each pass of
// a wait, and every reading of the events) records what holds by the rules
// above, and a wait that has seen an event goes on recording for a settle
// time (10 ms) before it returns, so that what arrives close together is
// read together (a greeting right after the connect, a close right after
// data), as by a program that gets the processor a little late.
//
// Everything else (sockets, sends, the interface list, name lookups,
// programs) is the POSIX backend's.  Like the backends it allocates nothing.
#include "support/strict_winsock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace qmtest {
namespace {

const qm::NetOps &Os() { return qm::PlatformNetOps(); }

enum class Attempt { None, Connecting, Known, Done };

// One event object and the socket tied to it, with that socket's record.
struct Slot {
    bool in_use = false;
    int fd = -1;
    bool stream = false;
    unsigned mask = 0;
    unsigned recorded = 0;
    Attempt attempt = Attempt::None;
    int attempt_error = 0;  // the outcome of an attempt that completed at once
    bool refused = false;
    bool read_enabled = true;
    bool close_recorded = false;
};

constexpr int kSlots = 16;
Slot g_slots[kSlots];
// How long a wait that has seen its first event goes on recording.
constexpr int64_t kSettleMs = 10;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepFor(int64_t ms) {
    if (ms > 0) Os().sleep_ms(int32_t(ms));
}

Slot *SlotOf(qm::EventHandle event) {
    if (event < 1 || event > kSlots) return nullptr;
    Slot *slot = &g_slots[event - 1];
    return slot->in_use ? slot : nullptr;
}

Slot *SlotOfSocket(int fd) {
    for (auto &slot : g_slots)
        if (slot.in_use && slot.fd == fd) return &slot;
    return nullptr;
}

void Record(Slot &s, unsigned event) {
    if (s.mask & event) s.recorded |= event;
}

void Complete(Slot &s, int error) {
    s.attempt = Attempt::Done;
    s.refused = error != 0;
    Record(s, qm::kEventConnect);
    if (error == ECONNREFUSED && (s.mask & qm::kEventConnect)) s.recorded |= qm::kEventRefused;
}

// Records what the socket's state means by the rules (rules 1 to 4).
void Note(Slot &s, short revents) {
    if (s.attempt == Attempt::Connecting) {
        if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;  // under way: nothing else to record
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        Complete(s, error);
    } else if (s.attempt == Attempt::Known) {
        Complete(s, s.attempt_error);
    }
    if (s.refused) return;
    if (!s.stream) {
        if ((revents & POLLIN) && s.read_enabled && (s.mask & qm::kEventRead)) {
            Record(s, qm::kEventRead);
            s.read_enabled = false;
        }
        return;
    }
    if (s.attempt != Attempt::Done) return;  // never connected
    int waiting = 0;
    if (ioctl(s.fd, FIONREAD, &waiting) != 0) waiting = 0;
    if (waiting > 0 && s.read_enabled && (s.mask & qm::kEventRead)) {
        Record(s, qm::kEventRead);
        s.read_enabled = false;
    }
    if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) && !s.close_recorded && (s.mask & qm::kEventClose)) {
        Record(s, qm::kEventClose);
        s.close_recorded = true;
    }
}

// One look at the socket, without waiting.
void Look(Slot &s) {
    if (s.fd < 0) return;
    pollfd p{s.fd, short(POLLIN | POLLOUT | POLLRDHUP), 0};
    if (poll(&p, 1, 0) < 0) return;
    Note(s, p.revents);
}

// What a wait has to watch for: only what could still be recorded.
short Watched(const Slot &s) {
    if (s.fd < 0 || s.refused) return 0;
    if (s.attempt == Attempt::Connecting || s.attempt == Attempt::Known) return POLLOUT;
    if (s.stream && s.attempt != Attempt::Done) return 0;  // never connected
    short want = 0;
    if (s.read_enabled && (s.mask & qm::kEventRead)) want |= POLLIN;
    if (s.stream && !s.close_recorded && (s.mask & qm::kEventClose)) want |= POLLRDHUP;
    return want;
}

// ------------------------------------------------------------ the table

qm::EventHandle CreateEvent() {
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slots[i].in_use) {
            g_slots[i] = Slot{};
            g_slots[i].in_use = true;
            return i + 1;
        }
    }
    return qm::kNoEvent;
}

void CloseEvent(qm::EventHandle event) {
    if (Slot *slot = SlotOf(event)) *slot = Slot{};
}

int EventSelect(qm::SocketHandle sock, qm::EventHandle event, unsigned mask) {
    Slot *slot = SlotOf(event);
    const int fd = int(sock);
    if (!slot || fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
    // One selection per socket: a new one replaces the old (the socket's
    // connection state goes with it) and clears the record (rule 6).
    Slot state = *slot;
    for (auto &other : g_slots) {
        if (other.in_use && other.fd == fd) {
            state = other;
            other.fd = -1;
        }
    }
    const bool same_socket = state.fd == fd;
    slot->fd = fd;
    slot->stream = type == SOCK_STREAM;
    slot->mask = mask;
    slot->recorded = 0;
    slot->attempt = same_socket ? state.attempt : Attempt::None;
    slot->attempt_error = same_socket ? state.attempt_error : 0;
    slot->refused = same_socket && state.refused;
    slot->read_enabled = true;
    slot->close_recorded = false;
    return 0;
}

qm::WaitResult WaitEvent(qm::EventHandle event, int32_t timeout_ms) {
    Slot *slot = SlotOf(event);
    if (!slot) return qm::WaitResult::Failed;
    if (timeout_ms < 0) timeout_ms = 0;
    const int64_t deadline = NowMs() + timeout_ms;
    for (bool first = true;; first = false) {
        Look(*slot);
        if (slot->recorded & slot->mask) {
            SleepFor(std::min<int64_t>(kSettleMs, deadline - NowMs()));
            Look(*slot);
            return qm::WaitResult::Signalled;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0 && !first) return qm::WaitResult::TimedOut;
        if (left < 0) left = 0;
        const short want = Watched(*slot);
        if (want == 0) {
            SleepFor(left);
            return qm::WaitResult::TimedOut;
        }
        pollfd p{slot->fd, want, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            return qm::WaitResult::Failed;
        }
        if (r == 0) return qm::WaitResult::TimedOut;
        Note(*slot, p.revents);
        if (!(slot->recorded & slot->mask)) {
            // Readiness that records nothing (a closed connection whose close
            // has been read): nothing can be recorded until the program acts.
            SleepFor(deadline - NowMs());
            return qm::WaitResult::TimedOut;
        }
    }
}

int EnumEvents(qm::SocketHandle sock, qm::EventHandle event, unsigned *events) {
    Slot *slot = SlotOf(event);
    if (!slot || sock < 0 || slot->fd != int(sock)) return -1;
    Look(*slot);
    *events = slot->recorded & (slot->mask | qm::kEventRefused);
    slot->recorded = 0;
    return 0;
}

qm::ConnectResult Connect(qm::SocketHandle sock, uint32_t address, uint16_t port) {
    const int fd = int(sock);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    Slot *slot = SlotOfSocket(fd);
    int r = ::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    const int error = r == 0 ? 0 : errno;
    if (r == 0 || error == EINPROGRESS) {
        if (slot) slot->attempt = Attempt::Connecting;
        return qm::ConnectResult::Pending;
    }
    if (error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT) {
        if (slot) {
            slot->attempt = Attempt::Known;
            slot->attempt_error = error;
        }
        return qm::ConnectResult::Pending;
    }
    return qm::ConnectResult::Failed;
}

void Reenable(int fd) {
    if (Slot *slot = SlotOfSocket(fd)) slot->read_enabled = true;
}

int Recv(qm::SocketHandle sock, void *buffer, int room) {
    ssize_t n = ::recv(int(sock), buffer, size_t(room < 0 ? 0 : room), 0);
    Reenable(int(sock));
    return n < 0 ? -1 : int(n);
}

int RecvFrom(qm::SocketHandle sock, void *buffer, int room, uint32_t *from_address) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const size_t size = size_t(room < 0 ? 0 : room);
    ssize_t n = ::recvfrom(int(sock), buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr *>(&sa), &len);
    Reenable(int(sock));
    if (from_address) *from_address = n >= 0 ? sa.sin_addr.s_addr : 0;
    return n < 0 || size_t(n) > size ? -1 : int(n);  // rule 5
}

void CloseSocket(qm::SocketHandle sock) {
    for (auto &slot : g_slots)
        if (slot.in_use && slot.fd == int(sock)) slot.fd = -1;
    Os().close_socket(sock);
}

}  // namespace

bool HaveStrictWinsock() { return true; }
// The POSIX backend's table with the event model replaced.
const qm::NetOps &StrictWinsockOps() {
    static const qm::NetOps table = [] {
        qm::NetOps t = Os();
        t.create_event = CreateEvent;
        t.close_event = CloseEvent;
        t.event_select = EventSelect;
        t.wait_event = WaitEvent;
        t.enum_events = EnumEvents;
        t.connect = Connect;
        t.recv = Recv;
        t.recv_from = RecvFrom;
        t.close_socket = CloseSocket;
        return t;
    }();
    return table;
}

bool StrictWinsockRequested() {
    const char *v = std::getenv("QM_STRICT_WINSOCK");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace qmtest
