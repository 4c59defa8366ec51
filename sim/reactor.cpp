// The loop's wait (see reactor.h).
#include "reactor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmsim {
namespace {

// The wake pipe's data in the epoll set: no descriptor's.
constexpr uint64_t kWakeData = ~uint64_t(0);

// The generation takes the upper 32 bits and the descriptor the lower 32, so an event brings both
// back: fd 5 under generation 3 gives 0x0000000300000005.
uint64_t DataOf(int fd, uint32_t generation) { return uint64_t(generation) << 32 | uint32_t(fd); }

}  // namespace

bool Reactor::Open(std::string *error) {
    if (open()) return true;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        wake_[0] = wake_[1] = -1;
        return false;
    }
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        Close();
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeData;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_[0], &ev);
    // Descriptors watched before the set was made join it now.
    for (size_t fd = 0; fd < entries_.size(); ++fd)
        if (entries_[fd].watched) Register(int(fd), entries_[fd]);
    return true;
}

void Reactor::Close() {
    for (int &fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (epoll_fd_ >= 0) close(epoll_fd_);
    epoll_fd_ = -1;
    // The entries stay watched with their events and tags; only the registration is gone, so a
    // later Open puts them in the new set.
    for (Entry &e : entries_) e.registered = false;
    found_ = 0;
}

// Puts the entry's interest in the epoll set as it now stands.
void Reactor::Register(int fd, Entry &e) {
    if (epoll_fd_ < 0) return;
    // An entry that waits for nothing leaves the set altogether, because epoll reports EPOLLERR
    // and EPOLLHUP even for an empty mask.
    if (e.events == 0) {
        if (e.registered) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        e.registered = false;
        return;
    }
    epoll_event ev{};
    ev.events = e.events;
    ev.data.u64 = DataOf(fd, e.generation);
    const int op = e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(epoll_fd_, op, fd, &ev);
    // The flag can differ from what the kernel holds, since closing a descriptor may take it out
    // of the set; the opposite operation is then tried once.
    if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    e.registered = rc == 0;
}

void Reactor::Watch(int fd, uint32_t events, const Tag &tag) {
    if (fd < 0) return;
    if (size_t(fd) >= entries_.size()) entries_.resize(size_t(fd) + 1);
    Entry &e = entries_[size_t(fd)];
    // This must precede the reset below, which clears the flag that tells whether the kernel still
    // holds the old watch.
    if (e.registered) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    e = Entry{};
    e.watched = true;
    e.events = events;
    // One counter serves all descriptors, so a new watch of the same number makes earlier findings
    // for it stale.
    e.generation = ++generation_;
    e.tag = tag;
    Register(fd, e);
}

void Reactor::Change(int fd, uint32_t events) {
    if (fd < 0 || size_t(fd) >= entries_.size()) return;
    Entry &e = entries_[size_t(fd)];
    // The generation is left alone here, so what a wait already found stays current after a change
    // of events.
    if (!e.watched || e.events == events) return;
    e.events = events;
    Register(fd, e);
}

uint32_t Reactor::Events(int fd) const {
    if (fd < 0 || size_t(fd) >= entries_.size()) return 0;
    return entries_[size_t(fd)].events;
}

void Reactor::Forget(int fd) {
    if (fd < 0 || size_t(fd) >= entries_.size()) return;
    Entry &e = entries_[size_t(fd)];
    if (e.registered) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    e = Entry{};
}

void Reactor::Wake() {
    if (wake_[1] >= 0) {
        // The pipe does not block: if it is full the write fails, but the bytes already in it end
        // the wait anyway.
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
}

int Reactor::Wait(int timeout_ms) {
    // Reset first, so that after a time-out or a failure Found returns nothing from an earlier
    // wait.
    found_ = 0;
    if (epoll_fd_ < 0) return -1;
    const int n = epoll_wait(epoll_fd_, ready_, kBatch, timeout_ms);
    if (n > 0) found_ = n;
    return n;
}

std::vector<Reactor::Ready> Reactor::Found() {
    std::vector<Ready> out;
    for (int k = 0; k < found_; ++k) {
        const uint64_t data = ready_[k].data.u64;
        if (data == kWakeData) {
            char drain[64];
            // Reads until the pipe is empty, so many wakes count as one; bytes left behind would
            // end the next wait at once.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
            continue;
        }
        const int fd = int(uint32_t(data));
        if (fd < 0 || size_t(fd) >= entries_.size()) continue;
        // The tag is the entry's present one while the generation comes from the event; Current
        // compares the two, so a new watch's tag is not handed out with an old event.
        const Ready ready{fd, ready_[k].events, entries_[size_t(fd)].tag, uint32_t(data >> 32)};
        if (Current(ready)) out.push_back(ready);
    }
    found_ = 0;
    return out;
}

bool Reactor::Current(const Ready &ready) const {
    if (ready.fd < 0 || size_t(ready.fd) >= entries_.size()) return false;
    const Entry &e = entries_[size_t(ready.fd)];
    return e.watched && e.generation == ready.generation;
}

}  // namespace qmsim
