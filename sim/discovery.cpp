// The network's discovery on UDP 30718 (see network.h).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "network.h"
#include "text.h"

namespace qmsim {

// A datagram on one of a unit's discovery sockets (unit set), or on the
// socket that hears broadcasts (unit null): then every unit whose own
// address lies in the network of the broadcast address hears it.  A unit
// answers a query once, from its own address, however many addresses it
// holds (a claimed address is only what an ARP entry elsewhere makes of it).
bool Network::ReadDatagram(Unit *unit, int fd) {
    char buffer[2048];
    char control[256];
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) return false;
    std::string data(buffer, size_t(n));
    if (unit) {
        AnswerQuery(*unit, data, from.sin_addr.s_addr, ntohs(from.sin_port));
        return true;
    }
    uint32_t destination = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            destination = info.ipi_addr.s_addr;
        }
    }
    // Only a directed broadcast of a local network from a local sender is
    // answered: the replies never leave this host (or its namespace).
    ifaddrs *list = nullptr;
    if (destination == 0 || getifaddrs(&list) != 0) return true;
    uint32_t mask = 0, network = 0;
    bool found = false, local_sender = false;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        if (a == from.sin_addr.s_addr) local_sender = true;
        // The broadcast address from address and mask (an address added
        // without one still has the network's broadcast route).
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_netmask) continue;
        const uint32_t m = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        if (((a & m) | ~m) != destination) continue;
        mask = m;
        network = a & mask;
        found = true;
    }
    freeifaddrs(list);
    if (!found || !local_sender) return true;
    for (auto &u : units_) {
        if (IsLoopback(u->address) || (AddressOf(u->address) & mask) != network) continue;
        AnswerQuery(*u, data, from.sin_addr.s_addr, ntohs(from.sin_port));
    }
    return true;
}

void Network::AnswerQuery(Unit &unit, const std::string &query, uint32_t to_address, uint16_t to_port) {
    const std::string &bound = unit.address;  // the socket it answers from
    ConnectionRecord record{bound, kDiscoveryPort, query, std::string()};
    if (hook_) hook_(bound, kDiscoveryPort, query);
    static const std::string kQuery("\x00\x00\x00\xF6", 4);
    if (query != kQuery) {
        record.notes = "not a discovery query";
        records_.Add(std::move(record));
        return;
    }
    records_.Add(std::move(record));
    // The reply: a reply code, the module's settings area (zeros here) and,
    // at bytes 24 to 29, the MAC address.
    std::string reply(30, '\0');
    reply[3] = char(0xF7);
    reply.replace(24, 6, MacBytes(unit.mac));
    const int64_t now = MonotonicMs();
    for (auto &piece : Shape(faults_.Take(bound, kDiscoveryPort), reply)) {
        if (piece.close) continue;
        if (datagrams_.size() >= kMaxDatagrams) break;  // a flood of queries: the rest go unanswered
        Datagram d{now + piece.delay_ms, bound, to_address, to_port, piece.bytes};
        auto pos = std::upper_bound(datagrams_.begin(), datagrams_.end(), d,
                                    [](const Datagram &a, const Datagram &b) { return a.due_ms < b.due_ms; });
        datagrams_.insert(pos, std::move(d));
    }
}

size_t Network::FlushDatagrams(int64_t now_ms) {
    size_t sent = 0;
    while (!datagrams_.empty() && datagrams_.front().due_ms <= now_ms) {
        Datagram d = datagrams_.front();
        datagrams_.erase(datagrams_.begin());
        int fd = -1;
        for (auto &u : units_)
            for (const Listener &l : u->listeners)
                if (l.port == kDiscoveryPort && l.address == d.from) fd = l.fd;
        if (fd < 0) continue;  // the unit has gone or moved meanwhile
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(d.to_port);
        to.sin_addr.s_addr = d.to_address;
        (void)!sendto(fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ++sent;
    }
    return sent;
}

}  // namespace qmsim
