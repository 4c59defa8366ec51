// The network's units and the addresses they hold: adding and removing a
// unit, the sockets of its services on each address, claiming a further
// address and moving to a new one (as the configuration port asks).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "network.h"
#include "sockets.h"
#include "text.h"

namespace qmsim {
namespace {

// The MAC address a unit has unless it is given one: the last three bytes
// of its address behind a fixed prefix.
std::string DefaultMac(const std::string &address) {
    const uint32_t a = AddressOf(address);
    const auto *b = reinterpret_cast<const unsigned char *>(&a);
    char text[18];
    std::snprintf(text, sizeof text, "00-20-4A-%02X-%02X-%02X", b[1], b[2], b[3]);
    return text;
}

}  // namespace

// Looks at sockets, not at the unit's address field: with open_ports_ off a unit has no listeners
// and holds nothing, which is why Find compares the address field as well.
bool Unit::Holds(const std::string &address) const {
    return std::any_of(listeners.begin(), listeners.end(), [&](const Listener &l) { return l.address == address; });
}

Network::Network(Reactor &reactor, FaultBook &faults, RecordBook &records, const ReceiveHook &hook,
                 std::vector<int> tcp_ports)
    : reactor_(reactor), faults_(faults), records_(records), hook_(hook), tcp_ports_(std::move(tcp_ports)) {}

// Remove erases the unit from units_, so the loop takes the front one until none is left. The
// reactor is still used here and must outlive the network.
Network::~Network() {
    while (!units_.empty()) Remove(*units_.front());
    if (broadcast_fd_ >= 0) {
        reactor_.Forget(broadcast_fd_);
        close(broadcast_fd_);
    }
}

// Two passes, so that a unit's main address wins over one that another unit merely holds through a
// listener.
Unit *Network::Find(const std::string &address) const {
    for (auto &u : units_)
        if (u->address == address) return u.get();
    for (auto &u : units_)
        if (u->Holds(address)) return u.get();
    return nullptr;
}

// Add does not refuse a MAC already in use; among duplicates the unit added last is returned.
Unit *Network::FindByMac(const std::string &mac) const {
    Unit *unit = nullptr;
    for (auto &u : units_)
        if (MacDigits(u->mac) == MacDigits(mac)) unit = u.get();
    return unit;
}

Unit *Network::Add(const std::string &kind, const std::string &address,
                   const std::map<std::string, std::string> &options, std::string *why) {
    if (!UsableUnitAddress(address, why)) return nullptr;
    if (Find(address)) {
        *why = "a unit already has the address " + address;
        return nullptr;
    }
    // The unit stays local until Bind, the last step that can fail, has succeeded: an early return
    // destroys it and leaves units_ unchanged.
    auto unit = std::make_unique<Unit>();
    unit->address = address;
    unit->mac = DefaultMac(address);
    unit->model = MakeUnitModel(kind, why);
    if (!unit->model) return nullptr;
    for (const auto &[key, value] : options) {
        if (key == "mac") {
            unit->mac = value;
            if (!NormalizeMac(&unit->mac, why)) {
                *why = "mac: " + *why;
                return nullptr;
            }
        } else if (!unit->model->SetOption(key, value, why)) {
            return nullptr;
        }
    }
    if (!Bind(*unit, address, why)) return nullptr;
    // Moving the pointer leaves the unit itself in place, so the unit address that Bind stored in
    // the reactor's tags stays valid.
    units_.push_back(std::move(unit));
    return units_.back().get();
}

void Network::CloseListener(const Listener &listener) {
    reactor_.Forget(listener.fd);
    close(listener.fd);
}

// All or nothing: the sockets are collected in opened and reach the reactor and the unit only
// after the last one is open, so rolling back needs just close, without Forget.
bool Network::Bind(Unit &unit, const std::string &address, std::string *why) {
    if (unit.Holds(address) || !open_ports_) return true;
    std::vector<Listener> opened;
    auto roll_back = [&] {
        for (auto &o : opened) close(o.fd);
        return false;
    };
    for (int port : tcp_ports_) {
        int fd = OpenListener(Transport::Tcp, address, port, 16, why);
        if (fd < 0) return roll_back();
        SetNonBlocking(fd);
        opened.push_back({fd, port, address});
    }
    int udp = OpenListener(Transport::Udp, address, kDiscoveryPort, 0, why);
    if (udp < 0) return roll_back();
    opened.push_back({udp, kDiscoveryPort, address});
    // A socket bound to one unicast address does not receive broadcasts, so the first non-loopback
    // address opens one wildcard socket that all units share; it stays open until the network is
    // destroyed.
    if (!IsLoopback(address) && broadcast_fd_ < 0) {
        broadcast_fd_ = OpenListener(Transport::Udp, "0.0.0.0", kDiscoveryPort, 0, why);
        if (broadcast_fd_ < 0) return roll_back();
        int on = 1;
        setsockopt(broadcast_fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        reactor_.Watch(broadcast_fd_, EPOLLIN, Tag{Tag::Role::Broadcast});
    }
    for (const Listener &l : opened) {
        // While accepting is off, a new TCP listener is registered with no events and SetAccepting
        // turns it on later; the discovery socket listens regardless.
        const bool resting = l.port != kDiscoveryPort && !accepting_;
        reactor_.Watch(l.fd, resting ? 0u : uint32_t(EPOLLIN), Tag{Tag::Role::Listener, &unit});
    }
    unit.listeners.insert(unit.listeners.end(), opened.begin(), opened.end());
    return true;
}

bool Network::Claim(Unit &unit, const std::string &address, std::string *why) {
    Unit *holder = Find(address);
    if (holder && holder != &unit) {
        *why = "another unit has the address " + address;
        return false;
    }
    return Bind(unit, address, why);
}

// The new address is bound before the old sockets close, so a failed move leaves the unit where it
// was. Afterwards it keeps only the new address: further addresses it had claimed are dropped too.
bool Network::Move(Unit &unit, const std::string &address, std::string *why) {
    for (auto &u : units_) {
        if (u.get() != &unit && (u->address == address || u->Holds(address))) {
            *why = "another unit has the address " + address;
            return false;
        }
    }
    if (!Bind(unit, address, why)) return false;
    auto gone = std::stable_partition(unit.listeners.begin(), unit.listeners.end(),
                                      [&](const Listener &l) { return l.address == address; });
    for (auto it = gone; it != unit.listeners.end(); ++it) CloseListener(*it);
    unit.listeners.erase(gone, unit.listeners.end());
    unit.address = address;
    return true;
}

void Network::ApplyMoves() {
    for (auto &u : units_) {
        if (u->move_to.empty()) continue;
        std::string to = u->move_to, why;
        // Cleared before the attempt, so a move that fails is not tried again on the next call.
        u->move_to.clear();
        Move(*u, to, &why);
    }
}

void Network::Remove(Unit &unit) {
    for (auto it = units_.begin(); it != units_.end(); ++it) {
        if (it->get() != &unit) continue;
        // The sockets go first, because their reactor tags point at the unit that erase destroys;
        // the caller's reference dangles after that.
        for (const Listener &l : unit.listeners) CloseListener(l);
        units_.erase(it);
        return;
    }
}

// The listeners stay open while resting, so the kernel can still queue connects until they are
// watched again.
void Network::SetAccepting(bool accepting) {
    if (accepting == accepting_) return;
    accepting_ = accepting;
    for (auto &u : units_)
        for (const Listener &l : u->listeners)
            if (l.port != kDiscoveryPort) reactor_.Change(l.fd, accepting ? uint32_t(EPOLLIN) : 0u);
}

}  // namespace qmsim
