// The wait of the calling thread: how long each step of its exchanges (the
// connect, each reply) may wait for the unit.
#ifndef QM_NET_WAIT_H
#define QM_NET_WAIT_H

#include <cstdint>

namespace qm {

constexpr int32_t kDefaultWaitMs = 5000;

// The calling thread's wait, and setting it (unchecked).
int32_t WaitTimeout();
void SetWaitTimeout(int32_t ms);

}  // namespace qm

#endif
