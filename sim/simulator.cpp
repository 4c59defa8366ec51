// The simulator's core: its life cycle and loop thread, the connections as
// services see them (replies shaped by their fault), the connection records,
// the queued faults, and descriptors handed to the loop to close.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim.h"

namespace qmsim {

// ------------------------------------------------------------- Conn ------

void Conn::Queue(int64_t due_ms, std::string bytes, bool close) {
    if (closing_) return;
    if (close) closing_ = true;
    queued_bytes_ += bytes.size();
    if (queued_bytes_ > kMaxQueuedBytes) {
        // A peer that does not read its replies: nothing more is queued,
        // and the loop drops the connection.
        if (!overflow_) Report("dropped: more than " + std::to_string(kMaxQueuedBytes) + " bytes of replies unread");
        overflow_ = true;
        closing_ = true;
        sim_->Wake();
        return;
    }
    Pending p{due_ms, std::move(bytes), close};
    auto pos = std::upper_bound(pending_.begin(), pending_.end(), p,
                                [](const Pending &a, const Pending &b) { return a.due_ms < b.due_ms; });
    pending_.insert(pos, std::move(p));
    sim_->Wake();
}

void Conn::Send(const std::string &bytes, int delay_ms) { Queue(MonotonicMs() + delay_ms, bytes, false); }

void Conn::Close(int delay_ms) { Queue(MonotonicMs() + delay_ms, std::string(), true); }

void Conn::Report(const std::string &text) { sim_->records_.Note(record_, text); }

void Conn::Reply(const std::string &bytes, int delay_ms) {
    const int64_t t = MonotonicMs() + delay_ms;
    replied_ = true;
    static const Fault kUnshaped;
    const Fault &f = replies_++ < fault_.skip ? kUnshaped : fault_;
    for (auto &piece : Shape(f, bytes)) Queue(t + piece.delay_ms, std::move(piece.bytes), piece.close);
}

// -------------------------------------------------------- Simulator ------

Simulator::Simulator() : services_(BuiltinServices()) {}

Simulator::~Simulator() {
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    while (!units_.empty()) RemoveUnitLocked(units_.front()->address);
    if (broadcast_fd_ >= 0) close(broadcast_fd_);
}

bool Simulator::Start(std::string *error) {
    if (running_) return true;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        close(wake_[0]);
        close(wake_[1]);
        wake_[0] = wake_[1] = -1;
        return false;
    }
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void Simulator::Stop() {
    if (!running_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    Wake();
    thread_.join();
    running_ = false;
    loop_id_ = std::thread::id();
    std::lock_guard<std::mutex> lock(mutex_);
    CloseReleased();
    for (size_t i = conns_.size(); i-- > 0;) CloseConn(i);
    faults_.ClearBlackholes();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    close(epoll_fd_);
    epoll_fd_ = -1;
    watched_.clear();
}

void Simulator::Wake() {
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
}

void Simulator::SetReceiveHook(std::function<void(const std::string &, int, const std::string &)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<ConnectionRecord> Simulator::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.All();
}

void Simulator::SetIdleTimeout(int ms) { Execute("idle-timeout " + std::to_string(ms)); }

int Simulator::IdleTimeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_timeout_ms_;
}

// Called with mutex_ held.
void Simulator::Release(int fd) {
    if (!running_ || std::this_thread::get_id() == loop_id_) {
        Unwatch(fd);
        close(fd);
        return;
    }
    to_release_.push_back(fd);
}

// A descriptor closed while another thread polls it stays open (and its
// port taken) until that poll returns: the loop closes them instead.
bool Simulator::ReleaseWait(std::unique_lock<std::mutex> &lock) {
    if (to_release_.empty()) return true;
    Wake();
    return released_.wait_for(lock, std::chrono::seconds(10), [this] { return to_release_.empty(); });
}

void Simulator::CloseReleased() {
    if (to_release_.empty()) return;
    ++handled_;
    for (int fd : to_release_) {
        Unwatch(fd);
        close(fd);
    }
    to_release_.clear();
    released_.notify_all();
}

}  // namespace qmsim
