// A hostile peer on loopback for the hostile-peer suite: it listens on TCP
// ports of one address and treats every connection it accepts the same
// hostile way.  Everything it does is bounded in time; the destructor stops
// it and closes every descriptor it opened.  One implementation over POSIX
// sockets, one over Windows Sockets (the Windows build of the suite runs
// under Wine), chosen by the build.
#ifndef QM_TESTS_HOSTILE_PEER_H
#define QM_TESTS_HOSTILE_PEER_H

#include <memory>
#include <string>
#include <vector>

namespace qmtest {

enum class Hostile {
    // "After the command": after the client's first bytes, or at once for a
    // peer that greets.
    Trickle,    // after the command, `bytes` one byte every `gap_ms` (no line end)
    Endless,    // after the command, 'A' in 256-byte pieces every 5 ms, no line end, until the client goes
    Nul,        // after the command, 64 NUL bytes at once, then nothing
    Reset,      // after the command, the first three bytes of `bytes`, then a reset (RST)
    NeverRead,  // accepts, never reads, never sends
    HalfClose,  // after the command, shuts its sending side and keeps reading
};

struct HostilePlan {
    Hostile kind = Hostile::Trickle;
    int gap_ms = 100;
    std::string bytes = "Y" + std::string(63, '0');
    bool greets = false;  // acts as soon as it accepts, as a configuration port does, not after the command
};

class HostilePeer {
public:
    // Listens on address:port for each port.  ok() tells whether all could be had.
    HostilePeer(const std::string &address, const std::vector<int> &ports, const HostilePlan &plan);
    ~HostilePeer();
    HostilePeer(const HostilePeer &) = delete;
    HostilePeer &operator=(const HostilePeer &) = delete;
    bool ok() const;
    int accepted() const;  // connections accepted so far

    // What each platform's peer provides.
    class Impl {
    public:
        virtual ~Impl() = default;
        virtual bool ok() const = 0;
        virtual int accepted() const = 0;
    };

private:
    std::unique_ptr<Impl> impl_;
};

// The platform's peer (hostile_peer_posix.cpp, hostile_peer_winsock.cpp),
// and the id of this process.
std::unique_ptr<HostilePeer::Impl> NewHostilePeer(const std::string &address, const std::vector<int> &ports,
                                                  const HostilePlan &plan);
int HostileProcessId();

// A loopback address for a peer, fresh for each call in this process and
// unlikely to be shared with a test process running beside it.
std::string HostilePeerAddress();

}  // namespace qmtest

#endif
