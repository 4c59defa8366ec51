#include "net/host_name.h"

#include <cstring>

#include "net/connection.h"
#include "net/platform.h"
#include "qm_5xxx.h"

namespace qm {

// The thread keeps the host whose address its current call has looked up
// (ThreadState::resolved_host): a name is looked up once per call (by the
// host check, or by the first connect of a call that checks no more than
// the characters) and every connect of the call goes to that address.

bool ParseAddressText(const char *text, uint32_t *address) {
    if (text == nullptr) return false;
    // Up to four decimal parts; the last fills the bytes the others leave.
    uint32_t parts[4] = {0, 0, 0, 0};
    int count = 0;
    const char *p = text;
    for (;;) {
        if (*p < '0' || *p > '9') return false;  // empty part, or no digit
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + uint64_t(*p - '0');
            if (value > 0xFFFFFFFFull) return false;
            ++p;
        }
        parts[count++] = uint32_t(value);
        if (*p == 0) break;
        if (*p != '.' || count == 4) return false;
        ++p;
    }
    // Each leading part is one byte; the last takes what is left.
    const uint32_t last_limit[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    for (int i = 0; i < count - 1; ++i)
        if (parts[i] > 0xFF) return false;
    if (parts[count - 1] > last_limit[count - 1]) return false;
    uint32_t host_order = 0;
    for (int i = 0; i < count - 1; ++i) host_order |= parts[i] << (24 - 8 * i);
    host_order |= parts[count - 1];
    const unsigned char bytes[4] = {uint8_t(host_order >> 24), uint8_t(host_order >> 16), uint8_t(host_order >> 8),
                                    uint8_t(host_order)};
    std::memcpy(address, bytes, 4);
    return true;
}

int32_t ResolveHost(const char *host, uint32_t *address) {
    if (host == nullptr) return QM_E_HOST_LOOKUP;
    if (ParseAddressText(host, address)) return QM_OK;
    // Digits and dots alone are an address or nothing: the name service
    // would read them its own way ("0377.0.0.1" as 255.0.0.1).
    if (host[std::strspn(host, "0123456789.")] == 0) return QM_E_HOST_LOOKUP;
    ThreadState &t = ThisThread();
    if (t.resolved_host[0] != 0 && std::strcmp(t.resolved_host, host) == 0) {
        *address = t.resolved_address;
        return QM_OK;
    }
    if (Net().lookup_host(host, address) != 0) return QM_E_HOST_LOOKUP;
    if (std::strlen(host) <= size_t(kHostTextMax)) {
        std::strcpy(t.resolved_host, host);
        t.resolved_address = *address;
    }
    return QM_OK;
}

void ForgetResolvedHost() {
    ThreadState &t = ThisThread();
    t.resolved_host[0] = 0;
    t.resolved_address = 0;
}

}  // namespace qm
