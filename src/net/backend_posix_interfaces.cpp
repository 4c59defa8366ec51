// POSIX backend: the probe socket and the interface list (SIOCGIFCONF),
// mapped onto the interface records of the platform seam.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "net/backend_posix.h"

namespace qm {
namespace backend {
namespace {

uint32_t MapFlags(unsigned short f) {
    uint32_t out = 0;
    if (f & IFF_UP) out |= kIfUp;
    if (f & IFF_BROADCAST) out |= kIfBroadcast;
    if (f & IFF_LOOPBACK) out |= kIfLoopback;
    if (f & IFF_POINTOPOINT) out |= kIfPointToPoint;
    if (f & IFF_MULTICAST) out |= kIfMulticast;
    return out;
}

// The request buffer of the interface list: static, not on the caller's
// stack (20 KB), and not heap.  One call at a time uses it.
ifreq g_interface_requests[kMaxInterfaceRecords];

}  // namespace

SocketHandle OpenProbeSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : fd;
}

int QueryInterfaces(SocketHandle probe, InterfaceRecord *records) {
    // SIOCGIFCONF fills what fits; a longer list gives its first records.
    ifreq *reqs = g_interface_requests;
    std::memset(g_interface_requests, 0, sizeof g_interface_requests);
    ifconf conf{};
    conf.ifc_len = sizeof g_interface_requests;
    conf.ifc_req = reqs;
    int fd = int(probe);
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) return -1;
    int n = conf.ifc_len / int(sizeof(ifreq));
    if (n > kMaxInterfaceRecords) n = kMaxInterfaceRecords;
    for (int i = 0; i < n; ++i) {
        ifreq q = reqs[i];
        auto *sin = reinterpret_cast<sockaddr_in *>(&reqs[i].ifr_addr);
        records[i].address = sin->sin_addr.s_addr;
        records[i].flags = 0;
        records[i].mask = 0;
        if (ioctl(fd, SIOCGIFFLAGS, &q) == 0) records[i].flags = MapFlags(q.ifr_flags);
        q = reqs[i];
        if (ioctl(fd, SIOCGIFNETMASK, &q) == 0)
            records[i].mask = reinterpret_cast<sockaddr_in *>(&q.ifr_netmask)->sin_addr.s_addr;
    }
    return n;
}

}  // namespace backend
}  // namespace qm
