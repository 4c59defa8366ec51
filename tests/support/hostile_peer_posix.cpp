// The hostile peer over POSIX sockets: one thread polls the listeners and
// the accepted connections at 5 ms intervals at most.
#include "support/hostile_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/hostile_peer_conn.h"

namespace qmtest {

namespace {

// The socket policy PeerLoop is built on here. Start and Stop have nothing to do, since POSIX
// sockets need no set-up for the process.
struct PosixSockets {
    using Handle = int;
    static constexpr Handle kNone = -1;
    static Handle Listen(const std::string &address, int port) {
        // Close-on-exec keeps the descriptor out of programs started from this process; a copy
        // held there would keep the port or connection open after the close here.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return kNone;
        int on = 1;
        // Lets the bind succeed while old connections on the same address and port are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
            close(fd);
            return kNone;
        }
        return fd;
    }
    static Handle Accept(Handle listener) {
        // On Linux an accepted socket doesn't inherit the listener's non-blocking flag, so both
        // flags are asked for again.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return fd < 0 ? kNone : fd;
    }
    // Bytes read (discarded), 0 when the peer has closed, -1 when nothing is there.
    static int Drain(Handle h) {
        char buffer[512];
        ssize_t n = recv(h, buffer, sizeof buffer, 0);
        if (n > 0) return int(n);
        if (n == 0) return 0;
        // An error other than "nothing yet", such as a reset by the client, counts as closed, so
        // PeerLoop ends the connection.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
    }
    // Bytes sent, -1 when the connection is gone.
    static int Send(Handle h, const char *data, int n) {
        // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which by
        // default ends the whole test process.
        ssize_t r = send(h, data, size_t(n), MSG_NOSIGNAL);
        if (r >= 0) return int(r);
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    static void ShutdownSend(Handle h) { shutdown(h, SHUT_WR); }
    static void Reset(Handle h) {
        // Linger on with a time of zero makes close drop unsent data and send RST in place of the
        // usual FIN.
        linger l{1, 0};
        setsockopt(h, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(h);
    }
    static void Close(Handle h) { close(h); }
    static void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    static bool Start() { return true; }
    static void Stop() {}
};

}  // namespace

std::unique_ptr<HostilePeer::Impl> NewHostilePeer(const std::string &address, const std::vector<int> &ports,
                                                  const HostilePlan &plan) {
    return std::make_unique<PeerLoop<PosixSockets>>(address, ports, plan);
}

int HostileProcessId() { return int(getpid()); }

}  // namespace qmtest
