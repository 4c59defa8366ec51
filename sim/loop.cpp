// The simulator's loop: it accepts connections on the units' TCP listeners,
// reads what peers send and hands it to the services, sends what is due,
// and closes connections that are done, quiet or over their bounds.
//
// It waits in the reactor, whose interest is told as sockets open and
// close: a connection waits for room to send only while bytes are due and
// the socket is full, and the TCP listeners rest while the connections are
// at their bound or for a moment after an accept failed for want of
// descriptors.  What a pass works out is only when it must wake next.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sim.h"

namespace qmsim {

int64_t Simulator::NextDueMs(int64_t now) const {
    int64_t next = network_.NextDatagramDueMs();
    auto due = [&next](int64_t when) {
        if (next < 0 || when < next) next = when;
    };
    if (conns_.size() < kMaxConnections && now < accept_paused_until_) due(accept_paused_until_);
    for (const auto &c : conns_) {
        // Bytes that fell due since the last pass go at once; bytes the
        // socket had no room for wait for room, not for a time: a peer that
        // does not read costs nothing.
        if (c->HeldBack(now)) due(c->NextDueMs());
        else if (c->WantsToSend(now) && !(reactor_.Events(c->fd()) & EPOLLOUT)) due(now);
        if (c->overflowed()) due(now);
        if (idle_timeout_ms_ > 0 && !c->HeldBack(now)) due(c->last_activity_ms() + idle_timeout_ms_);
    }
    return next;
}

void Simulator::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const int64_t now = MonotonicMs();
        network_.SetAccepting(conns_.size() < kMaxConnections && now >= accept_paused_until_);
        const int64_t next_due = NextDueMs(now);
        int timeout = kLongestWaitMs;
        if (next_due >= 0) timeout = int(std::max<int64_t>(0, std::min<int64_t>(kLongestWaitMs, next_due - now)));
        lock.unlock();
        const int r = reactor_.Wait(timeout);
        lock.lock();
        ++wakeups_;
        // A pass that reads, accepts, sends or closes nothing is an empty
        // one, unless its wait was the longest and ran out: the count of
        // empty passes shows a loop that spins, however busy the machine.
        const uint64_t handled_before = handled_;
        const bool longest_wait_ran_out = r == 0 && timeout == kLongestWaitMs;
        if (stop_) break;
        for (const Reactor::Ready &ready : reactor_.Found()) {
            if (!(ready.events & ~uint32_t(EPOLLOUT))) continue;  // room to send: Flush below
            if (reactor_.Current(ready)) Dispatch(ready);
        }
        const int64_t later = MonotonicMs();
        Flush(later);
        handled_ += network_.FlushDatagrams(later);
        CloseIdle(later);
        if (handled_ == handled_before && !longest_wait_ran_out) ++empty_passes_;
    }
}

// What a descriptor found ready asks for (still current: not closed by an
// earlier descriptor of the same pass).
void Simulator::Dispatch(const Reactor::Ready &ready) {
    switch (ready.tag.role) {
    case Tag::Role::Connection:
        ReadFrom(*ready.tag.connection);
        break;
    case Tag::Role::Listener: {
        Unit &unit = *ready.tag.unit;
        for (const Listener &l : unit.listeners) {
            if (l.fd != ready.fd) continue;
            if (l.port == kDiscoveryPort) {
                if (network_.ReadDatagram(&unit, l.fd)) ++handled_;
            } else {
                const Listener listener = l;  // accepting may move the unit's listeners
                AcceptOn(unit, listener);
            }
            break;
        }
        break;
    }
    case Tag::Role::Broadcast:
        if (network_.ReadDatagram(nullptr, ready.fd)) ++handled_;
        break;
    }
    network_.ApplyMoves();
}

void Simulator::AcceptOn(Unit &unit, const Listener &listener) {
    const std::string &address = listener.address;
    const int port = listener.port;
    for (int k = 0; k < 16 && conns_.size() < kMaxConnections; ++k) {
        int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory: the connection stays queued and
            // the listener readable, so the loop leaves the listeners alone
            // for a moment instead of failing again at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                accept_paused_until_ = MonotonicMs() + kAcceptPauseMs;
                ++accept_failures_;
            }
            return;
        }
        ++handled_;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int64_t now = MonotonicMs();
        const size_t record = records_.Add(ConnectionRecord{address, port, std::string(), std::string()});
        conns_.push_back(std::make_unique<Connection>(unit, fd, port, records_, record, faults_.Take(address, port), now));
        Connection &conn = *conns_.back();
        reactor_.Watch(fd, EPOLLIN, Tag{Tag::Role::Connection, &unit, &conn});
        unit.model->Tick(MonotonicMs());
        if (conn.fault().kind == FaultKind::Hangup) {
            conn.Close();
            continue;
        }
        for (auto &service : services_)
            if (service->Port() == port) service->OnOpen(unit, conn);
    }
}

void Simulator::CloseConn(Connection &conn) {
    ++handled_;
    reactor_.Forget(conn.fd());
    close(conn.fd());
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->get() == &conn) {
            conns_.erase(it);
            return;
        }
    }
}

void Simulator::CloseConnsOf(const Unit &unit) {
    for (size_t i = conns_.size(); i-- > 0;)
        if (&conns_[i]->unit() == &unit) CloseConn(*conns_[i]);
}

void Simulator::CloseIdle(int64_t now_ms) {
    if (idle_timeout_ms_ <= 0) return;
    for (size_t i = conns_.size(); i-- > 0;) {
        Connection &conn = *conns_[i];
        // A reply held back on purpose (a delay) is not idleness.
        if (conn.HeldBack(now_ms)) continue;
        if (now_ms - conn.last_activity_ms() < idle_timeout_ms_) continue;
        conn.Report("closed after " + std::to_string(idle_timeout_ms_) + " ms without traffic");
        CloseConn(conn);
    }
}

void Simulator::ReadFrom(Connection &conn) {
    char buffer[4096];
    ssize_t n = recv(conn.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    ++handled_;
    if (n <= 0) {
        CloseConn(conn);  // the peer closed (or the connection broke)
        return;
    }
    std::string data(buffer, size_t(n));
    conn.Heard(MonotonicMs());
    records_.Received(conn.record(), data);
    if (hook_) hook_(conn.unit().address, conn.port(), data);
    if (conn.closing()) return;
    conn.in += data;
    for (auto &service : services_) {
        if (service->Port() != conn.port()) continue;
        service->OnData(conn.unit(), conn);
        if (conn.in.size() > service->MaxInput()) {
            conn.Report("dropped: more than " + std::to_string(service->MaxInput()) + " bytes received unused");
            CloseConn(conn);
            return;
        }
    }
}

// Sends what is due; a connection whose due bytes the socket cannot take
// waits for room from now on, and stops waiting once they have gone.
void Simulator::Flush(int64_t now_ms) {
    for (size_t i = conns_.size(); i-- > 0;) {
        Connection &conn = *conns_[i];
        if (!conn.Flush(now_ms, &handled_)) {
            CloseConn(conn);
            continue;
        }
        reactor_.Change(conn.fd(), EPOLLIN | (conn.WantsToSend(now_ms) ? uint32_t(EPOLLOUT) : 0));
    }
}

}  // namespace qmsim
