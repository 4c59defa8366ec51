// Inside the POSIX backend: the parts that its sources share.
#ifndef QM_NET_BACKEND_POSIX_H
#define QM_NET_BACKEND_POSIX_H

#include <cstdint>

#include "net/platform.h"

namespace qm {
namespace posix {

// The monotonic clock in milliseconds, and a pause that outlasts signals.
int64_t NowMs();
void SleepFor(int64_t ms);

// The probe socket and the interface list (backend_posix_interfaces.cpp).
SocketHandle OpenProbeSocket();
int QueryInterfaces(SocketHandle probe, InterfaceRecord *records);

// Programs started without a shell (backend_posix_programs.cpp).
int RunProgram(const char *program, const char *const *argv, int32_t timeout_ms);

}  // namespace posix
}  // namespace qm

#endif
