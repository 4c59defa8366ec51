// The units and the addresses they hold: adding and removing a unit, the
// sockets of its services on each address, claiming a further address and
// moving to a new one (as the configuration port asks).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sim.h"
#include "sockets.h"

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

bool Unit::Holds(const std::string &address) const {
    return std::any_of(listeners.begin(), listeners.end(), [&](const Listener &l) { return l.address == address; });
}

bool Simulator::AddUnit(const std::string &kind, const std::string &address,
                        const std::map<std::string, std::string> &options, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok = AddUnitLocked(kind, address, options, error);
    Wake();
    return ok;
}

Unit *Simulator::FindUnitLocked(const std::string &address) {
    for (auto &u : units_)
        if (u->address == address) return u.get();
    for (auto &u : units_)
        if (u->Holds(address)) return u.get();
    return nullptr;
}

bool Simulator::AddUnitLocked(const std::string &kind, const std::string &address,
                              const std::map<std::string, std::string> &options, std::string *error) {
    if (!UsableUnitAddress(address, error)) return false;
    if (FindUnitLocked(address)) {
        *error = "a unit already has the address " + address;
        return false;
    }
    auto unit = std::make_unique<Unit>();
    unit->address = address;
    unit->mac = DefaultMac(address);
    unit->model = MakeUnitModel(kind, error);
    if (!unit->model) return false;
    for (const auto &[key, value] : options) {
        if (key == "mac") {
            unit->mac = value;
            if (!NormalizeMac(&unit->mac, error)) {
                *error = "mac: " + *error;
                return false;
            }
        } else if (!unit->model->SetOption(key, value, error)) {
            return false;
        }
    }
    if (!BindAddressLocked(*unit, address, error)) return false;
    units_.push_back(std::move(unit));
    return true;
}

bool Simulator::BindAddressLocked(Unit &unit, const std::string &address, std::string *error) {
    if (unit.Holds(address) || !open_ports_) return true;
    std::vector<Listener> opened;
    auto roll_back = [&] {
        for (auto &o : opened) close(o.fd);
        return false;
    };
    for (const auto &service : services_) {
        int fd = OpenListener(Transport::Tcp, address, service->Port(), 16, error);
        if (fd < 0) return roll_back();
        SetNonBlocking(fd);
        opened.push_back({fd, service->Port(), address});
    }
    int udp = OpenListener(Transport::Udp, address, kDiscoveryPort, 0, error);
    if (udp < 0) return roll_back();
    opened.push_back({udp, kDiscoveryPort, address});
    if (!IsLoopback(address) && broadcast_fd_ < 0) {
        broadcast_fd_ = OpenListener(Transport::Udp, "0.0.0.0", kDiscoveryPort, 0, error);
        if (broadcast_fd_ < 0) return roll_back();
        int on = 1;
        setsockopt(broadcast_fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    unit.listeners.insert(unit.listeners.end(), opened.begin(), opened.end());
    return true;
}

bool Simulator::MoveUnitLocked(Unit &unit, const std::string &address, std::string *error) {
    for (auto &u : units_) {
        if (u.get() != &unit && (u->address == address || u->Holds(address))) {
            *error = "another unit has the address " + address;
            return false;
        }
    }
    if (!BindAddressLocked(unit, address, error)) return false;
    // Every other address goes; open connections stay as they are.
    auto gone = std::stable_partition(unit.listeners.begin(), unit.listeners.end(),
                                      [&](const Listener &l) { return l.address == address; });
    for (auto it = gone; it != unit.listeners.end(); ++it) Release(it->fd);
    unit.listeners.erase(gone, unit.listeners.end());
    unit.address = address;
    return true;
}

void Simulator::ApplyMoves() {
    for (auto &u : units_) {
        if (u->move_to.empty()) continue;
        std::string to = u->move_to, error;
        u->move_to.clear();
        MoveUnitLocked(*u, to, &error);
    }
}

void Simulator::RemoveUnitLocked(const std::string &address) {
    for (size_t i = conns_.size(); i-- > 0;)
        if (conns_[i]->unit_->address == address) CloseConn(i);
    for (auto it = units_.begin(); it != units_.end(); ++it) {
        if ((*it)->address == address) {
            for (const Listener &l : (*it)->listeners) Release(l.fd);
            units_.erase(it);
            return;
        }
    }
}

}  // namespace qmsim
