// Inside the POSIX backend (backend_posix.cpp, and its interface list and
// program start in backend_posix_interfaces.cpp, backend_posix_programs.cpp):
// what its sources share beyond the operations of platform.h.
#ifndef QM_NET_BACKEND_POSIX_H
#define QM_NET_BACKEND_POSIX_H

#include <cstdint>

#include "net/platform.h"

namespace qm {
namespace backend {

// The monotonic clock in milliseconds, and a pause that outlasts signals.
int64_t NowMs();
void SleepFor(int64_t ms);

}  // namespace backend
}  // namespace qm

#endif
