// The program's control port (see control_port.h).
#include "control_port.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <list>
#include <thread>

#include "sockets.h"

namespace qmsim {

bool ParseControl(const std::string &where, std::string *address, int *port, std::string *error) {
    auto colon = where.rfind(':');
    if (colon == std::string::npos) {
        *error = "'" + where + "' has no port: expected ADDRESS:PORT, such as 127.0.0.1:14999";
        return false;
    }
    const std::string host = where.substr(0, colon), digits = where.substr(colon + 1);
    if (!IsDottedQuad(host)) {
        *error = "'" + host + "' is not a dotted-quad IPv4 address (expected ADDRESS:PORT, such as 127.0.0.1:14999)";
        return false;
    }
    if ((ntohl(AddressOf(host)) >> 24) >= 224) {
        *error = host + " is a multicast, reserved or broadcast address: the control port needs a local one";
        return false;
    }
    int number = 0;
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        !ParseInt(digits, 0, 65535, &number)) {
        *error = "the port '" + digits + "' is not a number 1 to 65535 (or 0: any free port)";
        return false;
    }
    *address = host;
    *port = number;
    return true;
}

int ListenControl(const std::string &where, std::string *error) {
    std::string address;
    int port = 0;
    if (!ParseControl(where, &address, &port, error)) return -1;
    return OpenListener(Transport::Tcp, address, port, 16, error);
}

namespace {

// The control port serves several clients side by side, each on a thread
// of its own (a command such as `idle` may wait), up to kControlClients at
// once; a further client is told so and closed.  A line longer than
// kControlLine is answered with an error and skipped up to its newline.  A
// client that sends nothing for the simulator's idle time-out (between
// commands) is closed, so that clients that went quiet do not keep the
// others out.  A long reply is made piece by piece as the client takes it
// (see Simulator::Execute): what the simulator holds for a client that
// does not read is one piece, and a client that takes nothing for
// kControlStallMs is dropped.
constexpr size_t kControlClients = 16;
constexpr size_t kControlLine = 64 * 1024;
constexpr int kControlStallMs = 5000;

// Sends all of reply; false when the peer is gone or has taken nothing for
// kControlStallMs.
bool SendAll(int fd, const std::string &reply, const std::atomic<bool> *stop) {
    size_t sent = 0;
    for (int quiet = 0; sent < reply.size() && quiet < kControlStallMs / 100 && !*stop;) {
        ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            quiet = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) == 0) ++quiet;
    }
    return sent == reply.size();
}

// Serves one control connection until the peer closes, goes quiet for the
// idle time-out or we are stopped.
void ServeClient(Simulator &sim, int fd, const std::atomic<bool> *stop) {
    std::string in;
    size_t scanned = 0;     // bytes of `in` already searched for a newline
    bool skipping = false;  // inside a line that was too long
    char buf[4096];
    int64_t last_heard = MonotonicMs();
    const std::function<bool(const std::string &)> send_piece = [fd, stop](const std::string &piece) {
        return SendAll(fd, piece, stop);
    };
    while (!*stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            const int idle_ms = sim.IdleTimeout();
            if (idle_ms > 0 && MonotonicMs() - last_heard >= idle_ms) {
                SendAll(fd, "error closed after " + std::to_string(idle_ms) + " ms without a command\n", stop);
                return;
            }
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        last_heard = MonotonicMs();
        in.append(buf, size_t(n));
        size_t start = 0, nl;
        while ((nl = in.find('\n', std::max(start, scanned))) != std::string::npos) {
            std::string line = in.substr(start, nl - start);
            start = nl + 1;
            scanned = start;
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            bool gone = false;
            std::string reply = sim.Execute(line, send_piece, &gone);
            if (gone) return;
            if (reply.empty() || reply.back() != '\n') reply += "\n";
            if (!SendAll(fd, reply, stop)) return;
            last_heard = MonotonicMs();  // the quiet time counts from the answer
        }
        in.erase(0, start);
        scanned = in.size();
        if (in.size() > kControlLine) {
            if (!skipping && !SendAll(fd, "error line longer than " + std::to_string(kControlLine) + " bytes\n", stop))
                return;
            skipping = true;
            in.clear();
            scanned = 0;
        }
    }
}

struct ControlClient {
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

void ServeControlPort(Simulator &sim, int listener, const std::atomic<bool> *stop) {
    std::list<ControlClient> clients;
    while (!*stop) {
        for (auto it = clients.begin(); it != clients.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it = clients.erase(it);
        }
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100 * 1000);
            continue;
        }
        if (clients.size() >= kControlClients) {
            SendAll(fd, "error " + std::to_string(kControlClients) + " control clients already\n", stop);
            close(fd);
            continue;
        }
        clients.emplace_back();
        ControlClient &client = clients.back();
        client.thread = std::thread([&sim, &client, fd, stop] {
            ServeClient(sim, fd, stop);
            close(fd);
            client.done = true;
        });
    }
    for (auto &client : clients) client.thread.join();
}

}  // namespace qmsim
