// POSIX backend: the datagram operations of the discovery exchange.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/backend_posix.h"

namespace qm {
namespace backend {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    return sa;
}

int SetBroadcast(SocketHandle sock) {
    int on = 1;
    return setsockopt(int(sock), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : -1;
}

int SendTo(SocketHandle sock, const void *data, int count, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    ssize_t n = ::sendto(int(sock), data, size_t(count < 0 ? 0 : count), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    return n < 0 ? -1 : int(n);
}

// MSG_TRUNC makes recvfrom give the datagram's whole length, so a datagram
// longer than the room fails as with Windows Sockets (WSAEMSGSIZE) instead
// of arriving cut, and its source is kept.
int RecvFrom(SocketHandle sock, void *buffer, int room, uint32_t *from_address) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const size_t size = size_t(room < 0 ? 0 : room);
    ssize_t n = ::recvfrom(int(sock), buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr *>(&sa), &len);
    RearmRead(int(sock));
    if (from_address) *from_address = n >= 0 ? sa.sin_addr.s_addr : 0;
    return n < 0 || size_t(n) > size ? -1 : int(n);
}

int BindAny(SocketHandle sock, uint16_t port) {
    sockaddr_in sa = MakeAddress(htonl(INADDR_ANY), port);
    return ::bind(int(sock), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

}  // namespace backend
}  // namespace qm
