// The simulator's poll loop: it accepts connections on the units' TCP
// listeners, reads what peers send and hands it to the services, sends what
// is due, and closes connections that are done, quiet or over their bounds.
//
// Each pass works out which descriptors it waits on and for what, as a list
// of poll records, and waits on them through an epoll set that follows the
// list: only what changed since the last pass is told to the kernel, and the
// wait costs what is ready, not what is watched (four descriptors a unit,
// a thousand at 250 units).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sim.h"

namespace qmsim {

void Simulator::Loop() {
    std::vector<pollfd> fds;
    struct Slot {
        Unit *unit;
        int listener;
        Conn *conn;
    };
    std::vector<Slot> slots;
    std::unique_lock<std::mutex> lock(mutex_);
    loop_id_ = std::this_thread::get_id();
    while (!stop_) {
        fds.clear();
        slots.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        slots.push_back({nullptr, -1, nullptr});
        const int64_t now = MonotonicMs();
        int64_t next_due = datagrams_.empty() ? -1 : datagrams_.front().due_ms;
        auto due = [&next_due](int64_t when) {
            if (next_due < 0 || when < next_due) next_due = when;
        };
        if (broadcast_fd_ >= 0) {
            fds.push_back({broadcast_fd_, POLLIN, 0});
            slots.push_back({nullptr, broadcast_fd_, nullptr});
        }
        // The TCP listeners rest while the connections are at their bound
        // and for a moment after an accept failed for want of descriptors.
        const bool accepting = conns_.size() < kMaxConnections && now >= accept_paused_until_;
        if (!accepting && conns_.size() < kMaxConnections) due(accept_paused_until_);
        for (auto &u : units_) {
            for (const Listener &l : u->listeners) {
                if (!accepting && l.port != kDiscoveryPort) continue;
                fds.push_back({l.fd, POLLIN, 0});
                slots.push_back({u.get(), l.fd, nullptr});
            }
        }
        for (auto &c : conns_) {
            short events = POLLIN;
            if (!c->pending_.empty()) {
                // Bytes already due wait for room in the socket, not for a
                // time: a peer that does not read costs nothing.
                if (c->pending_.front().due_ms <= now)
                    events |= POLLOUT;
                else
                    due(c->pending_.front().due_ms);
            }
            if (c->overflow_) due(now);
            const bool waiting_on_purpose = !c->pending_.empty() && c->pending_.front().due_ms > now;
            if (idle_timeout_ms_ > 0 && !waiting_on_purpose) due(c->last_activity_ms_ + idle_timeout_ms_);
            fds.push_back({c->fd_, events, 0});
            slots.push_back({nullptr, -1, c.get()});
        }
        int timeout = kLongestWaitMs;
        if (next_due >= 0) timeout = int(std::max<int64_t>(0, std::min<int64_t>(kLongestWaitMs, next_due - now)));
        Watch(fds);
        lock.unlock();
        int r = WaitReady(fds, timeout);
        lock.lock();
        ++wakeups_;
        // A pass that reads, accepts, sends or closes nothing is an empty
        // one, unless its wait was the longest and ran out: the count of
        // empty passes shows a loop that spins, however busy the machine.
        const uint64_t handled_before = handled_;
        const bool longest_wait_ran_out = r == 0 && timeout == kLongestWaitMs;
        CloseReleased();
        if (stop_) break;
        if (r > 0) {
            if (fds[0].revents) {
                char drain[64];
                while (read(wake_[0], drain, sizeof drain) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & ~POLLOUT)) continue;  // room to send: Flush below
                const Slot &s = slots[i];
                if (s.conn) {
                    for (size_t k = 0; k < conns_.size(); ++k) {
                        if (conns_[k].get() == s.conn) {
                            ReadFrom(k);
                            break;
                        }
                    }
                    ApplyMoves();
                } else if (s.unit) {
                    // The unit may have gone, or moved, while the lock was
                    // released: look the socket up again.
                    for (auto &u : units_) {
                        if (u.get() != s.unit) continue;
                        for (const Listener &l : u->listeners) {
                            if (l.fd != s.listener) continue;
                            if (l.port == kDiscoveryPort)
                                ReadDatagram(u.get(), l.fd);
                            else
                                AcceptOn(*u, l);
                            break;
                        }
                        break;
                    }
                    ApplyMoves();
                } else if (s.listener >= 0 && s.listener == broadcast_fd_) {
                    ReadDatagram(nullptr, broadcast_fd_);
                }
            }
        }
        const int64_t later = MonotonicMs();
        Flush(later);
        FlushDatagrams(later);
        CloseIdle(later);
        if (handled_ == handled_before && !longest_wait_ran_out) ++empty_passes_;
    }
}

// Makes the epoll set watch what the list asks for: descriptors new to it
// are added, those whose events changed are modified, and those no longer
// listed are taken out.
void Simulator::Watch(const std::vector<pollfd> &fds) {
    ++watch_pass_;
    for (const pollfd &p : fds) {
        if (p.fd < 0) continue;
        if (size_t(p.fd) >= watched_.size()) watched_.resize(size_t(p.fd) + 1);
        Watched &w = watched_[size_t(p.fd)];
        w.pass = watch_pass_;
        const uint32_t events = uint32_t(p.events);
        if (w.registered && w.events == events) continue;
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = p.fd;
        int op = w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        int rc = epoll_ctl(epoll_fd_, op, p.fd, &ev);
        if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, p.fd, &ev);
        if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, p.fd, &ev);
        w.registered = rc == 0;
        w.events = events;
    }
    for (size_t fd = 0; fd < watched_.size(); ++fd) {
        Watched &w = watched_[fd];
        if (!w.registered || w.pass == watch_pass_) continue;
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, int(fd), nullptr);
        w.registered = false;
    }
}

// A descriptor about to be closed leaves the set with its close; what the
// set knew of it is forgotten, so that a new descriptor of the same number
// is added afresh.
void Simulator::Unwatch(int fd) {
    if (fd >= 0 && size_t(fd) < watched_.size()) watched_[size_t(fd)] = Watched{};
}

// Waits as poll would on the list, filling in its revents; returns the
// number of ready records, 0 on time-out, -1 on failure.
int Simulator::WaitReady(std::vector<pollfd> &fds, int timeout_ms) {
    epoll_event ready[256];
    int n = epoll_wait(epoll_fd_, ready, 256, timeout_ms);
    if (n <= 0) return n;
    if (ready_index_.size() < watched_.size()) ready_index_.resize(watched_.size());
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].fd >= 0) ready_index_[size_t(fds[i].fd)] = i;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        const int fd = ready[k].data.fd;
        if (fd < 0 || size_t(fd) >= ready_index_.size()) continue;
        pollfd &p = fds[ready_index_[size_t(fd)]];
        if (p.fd != fd) continue;
        p.revents = short(ready[k].events);
        ++count;
    }
    return count;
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
        auto conn = std::make_unique<Conn>();
        conn->sim_ = this;
        conn->unit_ = &unit;
        conn->fd_ = fd;
        conn->port_ = port;
        conn->fault_ = faults_.Take(address, port);
        conn->last_activity_ms_ = MonotonicMs();
        conn->record_ = records_.Add(ConnectionRecord{address, port, std::string(), std::string()});
        Conn &ref = *conn;
        conns_.push_back(std::move(conn));
        unit.model->Tick(MonotonicMs());
        if (ref.fault_.kind == FaultKind::Hangup) {
            ref.Close();
            continue;
        }
        for (auto &service : services_)
            if (service->Port() == port) service->OnOpen(unit, ref);
    }
}

void Simulator::CloseConn(size_t index) {
    ++handled_;
    Release(conns_[index]->fd_);
    conns_.erase(conns_.begin() + long(index));
}

void Simulator::CloseIdle(int64_t now_ms) {
    if (idle_timeout_ms_ <= 0) return;
    for (size_t i = conns_.size(); i-- > 0;) {
        Conn &conn = *conns_[i];
        // A reply held back on purpose (a delay) is not idleness.
        if (!conn.pending_.empty() && conn.pending_.front().due_ms > now_ms) continue;
        if (now_ms - conn.last_activity_ms_ < idle_timeout_ms_) continue;
        conn.Report("closed after " + std::to_string(idle_timeout_ms_) + " ms without traffic");
        CloseConn(i);
    }
}

void Simulator::ReadFrom(size_t index) {
    Conn &conn = *conns_[index];
    char buffer[4096];
    ssize_t n = recv(conn.fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    ++handled_;
    if (n <= 0) {
        CloseConn(index);  // the peer closed (or the connection broke)
        return;
    }
    std::string data(buffer, size_t(n));
    conn.last_activity_ms_ = MonotonicMs();
    records_.Received(conn.record_, data);
    if (hook_) hook_(conn.unit_->address, conn.port_, data);
    if (conn.closing_) return;
    conn.in += data;
    for (auto &service : services_) {
        if (service->Port() != conn.port_) continue;
        service->OnData(*conn.unit_, conn);
        if (conn.in.size() > service->MaxInput()) {
            conn.Report("dropped: more than " + std::to_string(service->MaxInput()) + " bytes received unused");
            CloseConn(index);
            return;
        }
    }
}

void Simulator::Flush(int64_t now_ms) {
    for (size_t i = conns_.size(); i-- > 0;) {
        Conn &conn = *conns_[i];
        bool closed = conn.overflow_;
        while (!closed && !conn.pending_.empty() && conn.pending_.front().due_ms <= now_ms) {
            Conn::Pending &p = conn.pending_.front();
            if (!p.bytes.empty()) {
                ssize_t n = send(conn.fd_, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EAGAIN) break;
                if (n < 0) {
                    closed = true;
                    break;
                }
                conn.queued_bytes_ -= size_t(n);
                conn.last_activity_ms_ = now_ms;
                ++handled_;
                if (size_t(n) < p.bytes.size()) {
                    p.bytes.erase(0, size_t(n));
                    break;
                }
            }
            if (p.close) {
                closed = true;
                break;
            }
            conn.pending_.erase(conn.pending_.begin());
        }
        if (closed) CloseConn(i);
    }
}

}  // namespace qmsim
