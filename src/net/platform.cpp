#include "net/platform.h"

namespace qm {
namespace {

const NetOps *g_override = nullptr;

}  // namespace

// Constant-initialised: complete before anything runs, tables made at load
// from it included, and the same for every thread.
const NetOps &PlatformNetOps() { return backend::kPlatformTable; }

const NetOps &Net() { return g_override ? *g_override : PlatformNetOps(); }

void SetNetOps(const NetOps *ops) { g_override = ops; }

int FormatText(char *out, size_t size, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = backend::FormatTextV(out, size, format, args);
    va_end(args);
    return n;
}

void AddressText(uint32_t address, char *out) {
    const auto *b = reinterpret_cast<const unsigned char *>(&address);
    FormatText(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace qm
