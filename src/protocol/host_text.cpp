#include "protocol/host_text.h"

#include <cstdint>

#include "net/host_name.h"
#include "protocol/codec.h"

namespace qm {

// Both checks start a call that names a host: the name looked up by the
// call before is forgotten, so that each call looks its own up once.
int CheckAddressText(const char *host) {
    ForgetResolvedHost();
    if (host == nullptr || host[0] == '\0') return -1;
    for (int i = 0; host[i] != '\0'; ++i) {
        if (CheckHexDigit(host[i]) != 0 && host[i] != '.') return -1;
        if (i > 15) return -1;
    }
    return 0;
}

int CheckHostText(const char *host) {
    if (CheckAddressText(host) != 0) return -1;
    uint32_t address = 0;
    return ResolveHost(host, &address) == 0 ? 0 : -1;
}

}  // namespace qm
