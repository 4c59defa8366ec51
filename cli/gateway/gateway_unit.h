// The gateway's record of one unit and what its files share; included by
// the gateway's own sources only.
#ifndef QM_CLI_GATEWAY_GATEWAY_UNIT_H
#define QM_CLI_GATEWAY_GATEWAY_UNIT_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "gateway.h"

namespace gateway {

inline int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Gateway::Unit {
    UnitInfo info;
    int period_ms = kDefaultPollMs;
    bool busy = false;  // a reader has it
    Clock::time_point next_due = Clock::now();
    std::deque<Pending> commands;
    // What the last read gave.
    bool have_reading = false;
    Reading last;
    bool online = false;
    bool announced = false;  // its availability has been published
    int backoff_ms = 0;
    // The analog input unit's coding, asked of the unit at the start and
    // after a failure (it may have been restarted with another).
    bool coding_known = false;
    bool offset_binary = false;
    // Counters.
    uint64_t reads = 0;
    std::map<std::string, uint64_t> failures;  // by status word
    std::map<std::string, uint64_t> commands_by_outcome;
    // The latest results of commands that had an id.
    std::deque<std::pair<std::string, json>> recent;
};

}  // namespace gateway

#endif
