#include "net/platform.h"

#include <cstdio>

namespace qm {
namespace {

const NetOps *g_override = nullptr;

}  // namespace

// Constant-initialised: complete before anything runs, tables made at load
// from it included, and the same for every thread.
const NetOps &PlatformNetOps() { return backend::kPlatformTable; }

const NetOps &Net() { return g_override ? *g_override : PlatformNetOps(); }

void SetNetOps(const NetOps *ops) { g_override = ops; }

void AddressText(uint32_t address, char *out) {
    const auto *b = reinterpret_cast<const unsigned char *>(&address);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace qm
