// The simulator's network: the units and the addresses they hold (each
// address with a listening socket per TCP service and a discovery socket),
// claiming a further address and moving to a new one, and discovery on UDP
// 30718 (a unit answers the query with its MAC address, heard on its own
// address or as a directed broadcast of its network; the answers go out as
// datagrams when due).
//
// The sockets it opens are watched in the reactor as they open and
// forgotten as they close; the TCP listeners rest (see SetAccepting) while
// the loop takes no connections.
#ifndef QM_SIM_NETWORK_H
#define QM_SIM_NETWORK_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fault_book.h"
#include "reactor.h"
#include "records.h"
#include "unit.h"

namespace qmsim {

constexpr size_t kMaxDatagrams = 1024;  // discovery replies waiting to go out

// Called with each chunk a unit receives, and each datagram it hears.
using ReceiveHook = std::function<void(const std::string &address, int port, const std::string &data)>;

class Network {
public:
    // tcp_ports: the ports of the TCP services every unit offers.
    Network(Reactor &reactor, FaultBook &faults, RecordBook &records, const ReceiveHook &hook,
            std::vector<int> tcp_ports);
    ~Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    // Units added from here on are modelled and checked but open no port.
    void OpenNoPorts() { open_ports_ = false; }

    // Adds a unit of a kind at an address with its options ("mac" among
    // them); null with why.
    Unit *Add(const std::string &kind, const std::string &address,
              const std::map<std::string, std::string> &options, std::string *why);
    // Removes a unit: its sockets are closed when this returns.
    void Remove(Unit &unit);
    // The unit whose address it is, or that holds it as well; null if none.
    Unit *Find(const std::string &address) const;
    // The unit with that MAC address (its digits, whatever the separators).
    Unit *FindByMac(const std::string &mac) const;
    const std::vector<std::unique_ptr<Unit>> &units() const { return units_; }

    // The unit answers at address as well (as its own address already);
    // false with why when the sockets cannot be opened.
    bool Claim(Unit &unit, const std::string &address, std::string *why);
    // Units a service asked to move (Unit::move_to) take their new address:
    // every other address goes, open connections stay as they are.
    void ApplyMoves();

    // Whether the TCP listeners are watched for connections (false: they
    // rest, and connections wait in their queues).
    void SetAccepting(bool accepting);

    // A datagram is ready on a unit's discovery socket (unit set) or on the
    // socket that hears broadcasts (unit null); false when none was read.
    bool ReadDatagram(Unit *unit, int fd);
    // Sends the replies that are due; the number sent.
    size_t FlushDatagrams(int64_t now_ms);
    // When the next reply is due (-1: none waits).
    int64_t NextDatagramDueMs() const { return datagrams_.empty() ? -1 : datagrams_.front().due_ms; }
    size_t datagrams() const { return datagrams_.size(); }

private:
    struct Datagram {
        int64_t due_ms;
        std::string from;  // the unit address it leaves from
        uint32_t to_address;
        uint16_t to_port;
        std::string bytes;
    };
    bool Bind(Unit &unit, const std::string &address, std::string *why);
    bool Move(Unit &unit, const std::string &address, std::string *why);
    void CloseListener(const Listener &listener);
    void AnswerQuery(Unit &unit, const std::string &query, uint32_t to_address, uint16_t to_port);

    Reactor &reactor_;
    FaultBook &faults_;
    RecordBook &records_;
    const ReceiveHook &hook_;
    const std::vector<int> tcp_ports_;
    bool open_ports_ = true;
    bool accepting_ = true;
    std::vector<std::unique_ptr<Unit>> units_;
    int broadcast_fd_ = -1;  // hears discovery broadcasts on every local network
    std::vector<Datagram> datagrams_;
};

}  // namespace qmsim

#endif
