// The simulator's socket set-up: its one way to open a listening TCP socket
// or a bound UDP socket, for the units' services, the blackholes and the
// program's control port alike.
#ifndef QM_SIM_SOCKETS_H
#define QM_SIM_SOCKETS_H

#include <string>

namespace qmsim {

enum class Transport { Tcp, Udp };

// A socket on address:port (port 0: one the system picks, see BoundPort):
// TCP listening with `backlog`, UDP bound and non-blocking; both close on
// exec and may share the port with sockets bound the same way.  -1 with a
// message otherwise.
int OpenListener(Transport transport, const std::string &address, int port, int backlog, std::string *error);
// The port a socket is bound to; 0 if it cannot be read.
int BoundPort(int fd);
void SetNonBlocking(int fd);

}  // namespace qmsim

#endif
