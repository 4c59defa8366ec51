// Inside the POSIX backend (backend_posix.cpp: events and stream sockets;
// backend_posix_udp.cpp: datagrams; backend_posix_system.cpp: clock, pause,
// names, start-up; backend_posix_interfaces.cpp, backend_posix_programs.cpp):
// what its sources share beyond the operations of platform.h.
#ifndef QM_NET_BACKEND_POSIX_H
#define QM_NET_BACKEND_POSIX_H

#include <netinet/in.h>

#include <cstdint>

#include "net/platform.h"

namespace qm {
namespace backend {

// The monotonic clock in milliseconds, and a pause that outlasts signals.
int64_t NowMs();
void SleepFor(int64_t ms);

// An IPv4 socket address (address in network byte order).
sockaddr_in MakeAddress(uint32_t address, uint16_t port);
// A receive on the socket lets its event record the next read event.
void RearmRead(int fd);

}  // namespace backend
}  // namespace qm

#endif
