// POSIX backend: the socket layer's start and stop (nothing to do), the
// monotonic clock and the pause, IPv4 names, and formatted text.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <time.h>

#include <cstring>

#include "net/backend_posix.h"

namespace qm {
namespace backend {

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepFor(int64_t ms) {
    if (ms <= 0) return;
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int Startup(uint16_t requested, uint16_t *in_use) {
    if (in_use) *in_use = requested > 0x0202 ? 0x0202 : requested;
    return 0;
}

// Nothing to stop: POSIX sockets need no start-up.
void Cleanup() {}

uint32_t InetAddr(const char *text) { return ::inet_addr(text); }

int LookupHost(const char *name, uint32_t *address) {
    hostent entry{};
    hostent *result = nullptr;
    char scratch[2048];
    int herr = 0;
    if (gethostbyname_r(name, &entry, scratch, sizeof scratch, &result, &herr) != 0 || !result)
        return -1;
    if (result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list[0])
        return -1;
    std::memcpy(address, result->h_addr_list[0], 4);
    return 0;
}

void SleepMs(int32_t ms) { SleepFor(ms); }

int64_t MonotonicMs() { return NowMs(); }

int FormatTextV(char *out, size_t size, const char *format, std::va_list args) {
    return std::vsnprintf(out, size, format, args);
}

}  // namespace backend
}  // namespace qm
