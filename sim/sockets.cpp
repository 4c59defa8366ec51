// Socket set-up (see sockets.h).
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qmsim {

int OpenListener(Transport transport, const std::string &address, int port, int backlog, std::string *error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    // Only numeric addresses pass, not host names. The check comes before socket(), so this return
    // has nothing to close.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        return -1;
    }
    const bool tcp = transport == Transport::Tcp;
    // Only the UDP socket starts non-blocking; a TCP listener stays blocking until SetNonBlocking
    // is called on it.
    int fd = socket(AF_INET, tcp ? SOCK_STREAM | SOCK_CLOEXEC : SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A unit's own discovery socket and the one that hears broadcasts share
    // the port; a restarted program takes its TCP ports back at once.
    int on = 1;
    // Has to come before bind, which is where the option counts.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || (tcp && listen(fd, backlog) != 0)) {
        *error = std::string(tcp ? "cannot listen on " : "cannot bind UDP ") + address + ":" + std::to_string(port) +
                 ": " + std::strerror(errno);
        // Closed only after the message is built, since close may overwrite errno.
        close(fd);
        return -1;
    }
    return fd;
}

// Needed after opening with port 0, when only the system knows the number it picked.
int BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) != 0) return 0;
    return ntohs(sa.sin_port);
}

void SetNonBlocking(int fd) {
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace qmsim
