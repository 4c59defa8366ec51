// POSIX backend of the platform seam: non-blocking sockets and poll(2),
// with the readiness mapped onto the connect/read/close network events of
// the event-selection model (see platform.h).
//
// Event objects live in a small fixed pool of each thread's; nothing here
// allocates heap memory.  Every send passes MSG_NOSIGNAL, so a peer that has gone away
// never raises SIGPIPE in the host process.
//
// Each step costs the system calls it needs and no more: a socket is made
// non-blocking and close-on-exec as it is created, and its kind is noted
// then, so tying it to an event asks the kernel nothing; a wait is one poll,
// and what poll tells (data without the peer's close) is not asked again;
// only a connect that failed has its error asked for, to tell a refusal.  One exchange with a unit is socket,
// connect, poll, send, poll, recv, shutdown and close.
//
// The interface list, the start of programs, the datagrams and the rest of
// the system (clock, pause, names, start-up, text) are in
// backend_posix_interfaces.cpp, backend_posix_programs.cpp,
// backend_posix_udp.cpp and backend_posix_system.cpp.
#include "net/backend_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qm {
namespace backend {

struct EventSlot {
    bool in_use;
    int fd;              // socket tied to the event, -1 when none
    bool stream;         // TCP (close events apply) or UDP
    unsigned mask;       // network events selected
    unsigned recorded;   // network events recorded and not yet read
    bool connecting;     // a connect is under way
    bool refused;        // the connect completed with an error: no event follows
    bool read_armed;     // a read event may be recorded
    bool close_reported; // the close event has been recorded once
};

// The sockets this backend opened, with their kind: they are non-blocking
// from the start.  A socket not found here (the table was full, or it came
// from elsewhere) is asked for its kind and made non-blocking when it is
// tied to an event.
struct OwnSocket {
    bool in_use;
    int fd;
    bool stream;
};

constexpr int kEventSlots = 16;
constexpr int kOwnSockets = 16;

// Event objects and the own-socket table belong to the thread that makes
// them: each exchange creates, uses and releases its socket and event on
// the thread that calls, so every thread has slots of its own, and threads
// that call side by side never share one.  Plain data, zero when a thread
// starts.
struct ThreadSlots {
    EventSlot events[kEventSlots];
    OwnSocket own[kOwnSockets];
};
thread_local ThreadSlots t_slots;

SocketHandle NoteOwn(int fd, bool stream) {
    if (fd < 0) return kNoSocket;
    for (auto &own : t_slots.own) {
        if (!own.in_use) {
            own = OwnSocket{true, fd, stream};
            break;
        }
    }
    return fd;
}

OwnSocket *OwnOf(int fd) {
    if (fd < 0) return nullptr;
    for (auto &own : t_slots.own)
        if (own.in_use && own.fd == fd) return &own;
    return nullptr;
}

EventSlot *SlotOf(EventHandle event) {
    if (event < 1 || event > kEventSlots) return nullptr;
    EventSlot *slot = &t_slots.events[event - 1];
    return slot->in_use ? slot : nullptr;
}

EventSlot *SlotOfSocket(int fd) {
    for (auto &slot : t_slots.events)
        if (slot.in_use && slot.fd == fd) return &slot;
    return nullptr;
}




SocketHandle OpenTcpSocket() {
    return NoteOwn(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP), true);
}

SocketHandle OpenUdpSocket() {
    return NoteOwn(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), false);
}

EventHandle NewEvent() {
    for (int i = 0; i < kEventSlots; ++i) {
        EventSlot &slot = t_slots.events[i];
        if (!slot.in_use) {
            slot = EventSlot{};
            slot.in_use = true;
            slot.fd = -1;
            return i + 1;
        }
    }
    return kNoEvent;
}

void CloseEvent(EventHandle event) {
    if (EventSlot *slot = SlotOf(event)) *slot = EventSlot{};
}

int EventSelect(SocketHandle sock, EventHandle event, unsigned mask) {
    EventSlot *slot = SlotOf(event);
    int fd = int(sock);
    if (!slot || fd < 0) return -1;
    bool stream = false;
    if (const OwnSocket *own = OwnOf(fd)) {
        stream = own->stream;
    } else {
        int fl = fcntl(fd, F_GETFL, 0);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
        stream = type == SOCK_STREAM;
    }
    // A new selection clears what was recorded; conditions that still hold
    // are recorded again by the next wait.
    bool connecting = slot->fd == fd && slot->connecting;
    bool refused = slot->fd == fd && slot->refused;
    slot->fd = fd;
    slot->stream = stream;
    slot->mask = mask;
    slot->recorded = 0;
    slot->connecting = connecting;
    slot->refused = refused;
    slot->read_armed = true;
    slot->close_reported = false;
    return 0;
}

// The connect event of an attempt that has completed, with kEventRefused
// when the peer refused it.
void NoteConnected(EventSlot *slot, int error) {
    if (!(slot->mask & kEventConnect)) return;
    slot->recorded |= kEventConnect;
    if (error == ECONNREFUSED) slot->recorded |= kEventRefused;
}

// Records what the socket's readiness means as network events.  Returns
// false when nothing can be recorded until the application acts (a receive
// re-arms the read event), so that waiting on is only sleeping.
bool Record(EventSlot *slot, short revents) {
    if (slot->connecting) {
        if (revents & (POLLOUT | POLLERR | POLLHUP)) {
            slot->connecting = false;
            // A failed attempt shows as POLLERR or POLLHUP; only then is its
            // error asked for, which tells a refusal (a reset from the
            // peer) from an unreachable host.  A success costs no query.
            int error = 0;
            if (revents & (POLLERR | POLLHUP)) {
                socklen_t len = sizeof error;
                if (getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
                // POLLERR with the error already taken is a failure all the same.
                slot->refused = error != 0 || (revents & POLLERR);
            }
            NoteConnected(slot, error);
        }
        return true;
    }
    if (!slot->stream) {
        if ((revents & (POLLIN | POLLERR)) && slot->read_armed && (slot->mask & kEventRead)) {
            slot->recorded |= kEventRead;
            slot->read_armed = false;
        }
        return true;
    }
    // Readable without the peer's close or an error means bytes are
    // waiting, when the poll was asked to tell the close (POLLRDHUP); after
    // a close, or when it was not asked, only the count of bytes left tells.
    const bool close_asked = !slot->close_reported && (slot->mask & kEventClose);
    int waiting = 0;
    if (close_asked && (revents & POLLIN) && !(revents & (POLLRDHUP | POLLHUP | POLLERR)))
        waiting = 1;
    else if (ioctl(slot->fd, FIONREAD, &waiting) != 0)
        waiting = 0;
    if (waiting > 0) {
        if (!slot->read_armed || !(slot->mask & kEventRead)) return false;
        slot->recorded |= kEventRead;
        slot->read_armed = false;
        return true;
    }
    if (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
        if (slot->close_reported || !(slot->mask & kEventClose)) return false;
        slot->recorded |= kEventClose;
        slot->close_reported = true;
    }
    return true;
}

WaitResult WaitEvent(EventHandle event, int32_t timeout_ms) {
    EventSlot *slot = SlotOf(event);
    if (!slot) return WaitResult::Failed;
    if (timeout_ms < 0) timeout_ms = 0;
    const int64_t deadline = NowMs() + timeout_ms;
    // Every pass either records an event, sleeps out the rest of the wait, or
    // blocks in poll until readiness changes; readiness that would repeat
    // without anything new to record ends in the sleep.  The first pass
    // looks even when no time is left (a wait of 0 ms).
    for (bool first = true;; first = false) {
        if (slot->recorded & slot->mask) return WaitResult::Signalled;
        int64_t left = deadline - NowMs();
        if (left <= 0 && !first) return WaitResult::TimedOut;
        if (left < 0) left = 0;
        short want = 0;
        // A connection that was refused signals nothing more, as with
        // Windows Sockets: a receive on it waits out its time.
        if (slot->fd >= 0 && !slot->refused) {
            if (slot->connecting) {
                want = POLLOUT;
            } else if (!slot->stream) {
                if (slot->read_armed && (slot->mask & kEventRead)) want = POLLIN;
            } else {
                if (slot->read_armed && (slot->mask & kEventRead)) want |= POLLIN;
                if (!slot->close_reported && (slot->mask & kEventClose)) want |= POLLIN | POLLRDHUP;
            }
        }
        if (want == 0) {
            SleepFor(left);
            return WaitResult::TimedOut;
        }
        // The kernel may end a poll up to a thousandth of its time-out late
        // (the slack it gives ordinary threads: 20 ms of a 20 s wait).  A
        // long wait therefore polls for all but two thousandths first and
        // then for what is left, which ends within a millisecond or so.
        int64_t slice = left;
        if (slice > 1000) slice -= slice / 500;
        pollfd pfd{slot->fd, want, 0};
        int r = poll(&pfd, 1, int(slice));
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        if (r == 0) {
            if (slice < left) continue;
            return WaitResult::TimedOut;
        }
        if (!Record(slot, pfd.revents)) {
            SleepFor(deadline - NowMs());
            return WaitResult::TimedOut;
        }
    }
}

int EnumEvents(SocketHandle sock, EventHandle event, unsigned *events) {
    EventSlot *slot = SlotOf(event);
    if (!slot || slot->fd != int(sock) || sock < 0) return -1;
    *events = slot->recorded & (slot->mask & kEventConnect ? slot->mask | kEventRefused : slot->mask);
    slot->recorded = 0;
    return 0;
}

ConnectResult Connect(SocketHandle sock, uint32_t address, uint16_t port) {
    int fd = int(sock);
    sockaddr_in sa = MakeAddress(address, port);
    EventSlot *slot = SlotOfSocket(fd);
    int r = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (r == 0 || errno == EINPROGRESS || errno == ECONNREFUSED) {
        // An attempt refused at once completes as a refused attempt would
        // later: the connect event, and the first send fails.
        if (slot) {
            if (r == 0 || errno == ECONNREFUSED) {
                slot->connecting = false;
                slot->refused = r != 0;
                NoteConnected(slot, r == 0 ? 0 : ECONNREFUSED);
            } else {
                slot->connecting = true;
            }
        }
        return ConnectResult::Pending;
    }
    return ConnectResult::Failed;
}

void RearmRead(int fd) {
    if (EventSlot *slot = SlotOfSocket(fd)) slot->read_armed = true;
}

int Send(SocketHandle sock, const void *data, int count) {
    ssize_t n = ::send(int(sock), data, size_t(count < 0 ? 0 : count), MSG_NOSIGNAL);
    return n < 0 ? -1 : int(n);
}

int Recv(SocketHandle sock, void *buffer, int room) {
    ssize_t n = ::recv(int(sock), buffer, size_t(room < 0 ? 0 : room), 0);
    RearmRead(int(sock));
    return n < 0 ? -1 : int(n);
}

void ShutdownBoth(SocketHandle sock) { ::shutdown(int(sock), SHUT_RDWR); }

void CloseSocket(SocketHandle sock) {
    int fd = int(sock);
    for (auto &slot : t_slots.events)
        if (slot.in_use && slot.fd == fd) slot.fd = -1;
    if (OwnSocket *own = OwnOf(fd)) *own = OwnSocket{};
    ::close(fd);
}



constexpr NetOps kPlatformTable = BackendTable(':');  // net-tools arp takes colons only

}  // namespace backend

}  // namespace qm
