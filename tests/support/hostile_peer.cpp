#include "support/hostile_peer.h"

#include <atomic>

namespace qmtest {

HostilePeer::HostilePeer(const std::string &address, const std::vector<int> &ports, const HostilePlan &plan)
    : impl_(NewHostilePeer(address, ports, plan)) {}
HostilePeer::~HostilePeer() = default;
bool HostilePeer::ok() const { return impl_->ok(); }
int HostilePeer::accepted() const { return impl_->accepted(); }

std::string HostilePeerAddress() {
    static std::atomic<int> next{0};
    const int n = next++;
    const int pid = HostileProcessId();
    // 127.99.P.Q with P.Q from the process id and a counter: distinct
    // between the test processes that run side by side (a clash only makes
    // the caller try the next one).
    const int p = (pid >> 4) & 0xFF;
    const int q = 1 + (((pid & 0xF) << 4) | (n & 0xF)) % 254;
    return "127.99." + std::to_string(p) + "." + std::to_string(q);
}

}  // namespace qmtest
