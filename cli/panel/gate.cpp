/*
 * Takes accepted connections in and sends their answers out. GatedServer gives the library a task
 * queue that runs each task at once, so a socket goes straight to Admit, which queues it and wakes
 * the loop through a pipe. Hold counts reply bytes against the bounds until Flush has sent them or
 * Release closes the connection. One mutex guards these counts; Shutdown joins the threads before
 * it closes what is left.
 */
#include "gate.h"

#include <unistd.h>

#include "gate_internal.h"

namespace panel {

using namespace gate;

void GatedServer::Gate::Admit(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutdown empties admitted_ only once, so a socket queued later would never be closed.
        if (stopping_) {
            close(fd);
            return;
        }
        admitted_.push_back(fd);
    }
    Wake();
}

void GatedServer::Gate::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopping_ = stopped_ = true;
    }
    Wake();
    work_ready_.notify_all();
    // The loop owns streams_, so it must have ended before the list is walked here without the
    // lock.
    if (loop_.joinable()) loop_.join();
    for (auto &w : workers_) w.join();
    workers_.clear();
    for (auto &s : streams_) s.thread.join();
    streams_.clear();
    // Release takes mutex_ itself, so the connections are moved out and released after the lock is
    // dropped.
    std::deque<std::unique_ptr<Conn>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(work_);
        for (auto &c : returned_) left.push_back(std::move(c));
        returned_.clear();
        for (int fd : admitted_) close(fd);
        admitted_.clear();
    }
    for (auto &c : left) Release(std::move(c));
}

void GatedServer::Gate::Wake() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

bool GatedServer::Gate::Hold(Conn *conn, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the default 1048576 per reply, 1000000 held plus 50000 more is refused; nothing is
    // counted and Stream::write sends directly instead.
    if (conn->held + size > limits_.held_reply_bytes || held_bytes_ + size > limits_.held_bytes) return false;
    conn->held += size;
    held_bytes_ += size;
    return true;
}

void GatedServer::Gate::Unhold(Conn *conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_bytes_ -= conn->held;
    conn->held = 0;
}

void GatedServer::Gate::Release(std::unique_ptr<Conn> conn) {
    if (!conn) return;
    close(conn->fd);
    std::lock_guard<std::mutex> lock(mutex_);
    held_bytes_ -= conn->held;
    --total_;
    if (--per_peer_[conn->peer] == 0) per_peer_.erase(conn->peer);
}

void GatedServer::Gate::Refuse(Conn &conn, int status, const char *reason, const std::string &message) {
    conn.out = Answer(status, reason, message);
    conn.out_pos = 0;
    conn.state = Conn::State::Writing;
    conn.deadline_ms = NowMs() + limits_.write_ms;
    Flush(conn);
}

void GatedServer::Gate::Flush(Conn &conn) {
    while (conn.out_pos < conn.out.size()) {
        const ssize_t n =
            send(conn.fd, conn.out.data() + conn.out_pos, conn.out.size() - conn.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            conn.out_pos += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The bytes held stay counted on this path until Release subtracts them.
        conn.state = Conn::State::Draining;  // the client is gone
        conn.deadline_ms = 0;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_bytes_ -= conn.held;
        // Zeroed so that Release does not subtract the same bytes again.
        conn.held = 0;
    }
    conn.out.clear();
    conn.out_pos = 0;
    // Only the sending side is shut: closing with unread input could reset the connection and lose
    // the answer's end.
    shutdown(conn.fd, SHUT_WR);
    conn.state = Conn::State::Draining;
    conn.deadline_ms = NowMs() + kDrainMs;
}

namespace {

// The library's queue of accepted connections: each goes to the gate at
// once, on the accepting thread.
class ToTheGate : public httplib::TaskQueue {
public:
    explicit ToTheGate(GatedServer::Gate &gate) : gate_(gate) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { gate_.Shutdown(); }

private:
    GatedServer::Gate &gate_;
};

}  // namespace

GatedServer::GatedServer(GateLimits limits, std::function<bool(const RequestHead &)> is_stream) {
    // Must precede the Gate, which copies the limits and starts its threads on construction.
    FitDescriptors(&limits);
    gate_ = std::make_unique<Gate>(*this, limits, std::move(is_stream));
    new_task_queue = [this] { return new ToTheGate(*gate_); };
}

GatedServer::~GatedServer() { gate_->Shutdown(); }

const GateLimits &GatedServer::limits() const { return gate_->limits(); }

void GatedServer::WidenListenQueue() {
    const socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, 1024);
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    gate_->Admit(sock);
    return true;
}

bool GatedServer::Process(httplib::Stream &stream, bool *connection_closed) {
    return process_request(stream, true, *connection_closed, nullptr);
}

}  // namespace panel
