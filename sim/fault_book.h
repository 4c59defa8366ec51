// The fault book: the faults queued for the units' ports, each taken by the
// connection or query it shapes, and the blackholes (ports whose connects
// never complete).  Both are bounded.
#ifndef QM_SIM_FAULT_BOOK_H
#define QM_SIM_FAULT_BOOK_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"

namespace qmsim {

constexpr size_t kMaxFaults = 65536;  // faults queued, all ports together
constexpr size_t kMaxBlackholes = 256;

class FaultBook {
public:
    FaultBook() = default;
    ~FaultBook() { Clear(); }
    FaultBook(const FaultBook &) = delete;
    FaultBook &operator=(const FaultBook &) = delete;

    // Queues a fault for address:port behind those queued there already;
    // false with why at the bound.
    bool Add(const std::string &address, int port, const Fault &fault, std::string *why);
    // The fault for the next connection or query on address:port (kind None
    // when there is none); one of its count is used up.
    Fault Take(const std::string &address, int port);

    // Makes address:port a blackhole: a listener that never accepts, its
    // one-place queue taken by a connection of its own, so that further
    // connection attempts get no answer.  The same one twice is one; at the
    // bound the oldest makes room.  False with why when it cannot be made.
    bool AddBlackhole(const std::string &address, int port, std::string *why);
    void ClearBlackholes();

    // Drops every fault and every blackhole.
    void Clear();

    size_t faults() const { return count_; }
    size_t blackholes() const { return blackholes_.size(); }

private:
    struct Blackhole {
        std::string address;
        int port;
        int listener;
        int filler;
    };
    std::map<std::pair<std::string, int>, std::vector<Fault>> queued_;  // per unit port
    size_t count_ = 0;
    std::vector<Blackhole> blackholes_;
};

}  // namespace qmsim

#endif
