// The loop's wait: an epoll set whose interest follows the sockets as they
// open, close and change what they wait for, told to the kernel at that
// moment and not worked out again at every pass.  The wait costs what is
// ready, not what is watched (four descriptors a unit, a thousand at 250
// units), and a wake pipe lets another thread cut a wait short.
//
// Each descriptor is watched with a tag that says what it is to the loop.
// Watch, Change and Forget may be called from any thread while the loop
// waits (under the lock that guards the tags' owners).  What a wait found
// for a descriptor that has been forgotten or watched afresh since (by the
// loop itself, earlier in the same pass, or by another thread meanwhile) is
// no longer current, so that a descriptor number taken again is never
// mistaken for the old one.
#ifndef QM_SIM_REACTOR_H
#define QM_SIM_REACTOR_H

#include <sys/epoll.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qmsim {

struct Unit;
class Connection;

// What a watched descriptor is: the broadcast listener, one of a unit's
// listeners, or a connection.
struct Tag {
    enum class Role { Broadcast, Listener, Connection } role;
    Unit *unit = nullptr;
    Connection *connection = nullptr;
};

class Reactor {
public:
    Reactor() = default;
    ~Reactor() { Close(); }
    Reactor(const Reactor &) = delete;
    Reactor &operator=(const Reactor &) = delete;

    // Makes the epoll set and the wake pipe; false with a message.
    bool Open(std::string *error);
    void Close();
    bool open() const { return epoll_fd_ >= 0; }

    // Watches fd for events (EPOLLIN, EPOLLOUT; 0: not now) as tag.
    void Watch(int fd, uint32_t events, const Tag &tag);
    // What a watched descriptor waits for from now on (0: nothing for now).
    void Change(int fd, uint32_t events);
    uint32_t Events(int fd) const;
    // Stops watching fd, before it is closed.
    void Forget(int fd);

    // Cuts the loop's wait short (from any thread).
    void Wake();

    // One descriptor found ready.
    struct Ready {
        int fd;
        uint32_t events;
        Tag tag;
        uint32_t generation;  // which watch of fd it was found for
    };
    // Waits up to timeout_ms (called without the lock); the number of
    // descriptors found ready, the wake pipe included, 0 on time-out, -1 on
    // failure.
    int Wait(int timeout_ms);
    // What the last Wait found, under the lock again: the wake pipe drained
    // and left out, and so is what is no longer current.
    std::vector<Ready> Found();
    // Whether the watch a descriptor was found ready for is still the one.
    bool Current(const Ready &ready) const;

private:
    struct Entry {
        bool watched = false;
        bool registered = false;  // in the epoll set (watched with events)
        uint32_t events = 0;
        uint32_t generation = 0;
        Tag tag{Tag::Role::Connection};
    };
    void Register(int fd, Entry &entry);
    int epoll_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint32_t generation_ = 0;
    std::vector<Entry> entries_;  // by descriptor number
    static constexpr int kBatch = 256;
    epoll_event ready_[kBatch];
    int found_ = 0;
};

}  // namespace qmsim

#endif
