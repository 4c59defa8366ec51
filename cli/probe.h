// What answers at an address: the probe that qm5xxx info makes and that
// the panel's scan uses to propose each unit's kind.  Only reads are sent:
// the firmware query, then the read of each controller kind in turn until
// one is not refused; a unit whose controller port does not answer is read
// on its pins.  The library must be open.
#ifndef QM_CLI_PROBE_H
#define QM_CLI_PROBE_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace cli {

struct Info {
    std::string kind;  // dio, ai, ao, pins ("" when nothing answered)
    std::string title;
    int32_t firmware_code = 0;
    std::string firmware;
    std::vector<std::pair<std::string, std::string>> rows;  // label, text
    std::vector<std::string> lines;                         // channel lines
    nlohmann::json fields = nlohmann::json::object();
};

// Probes the unit at host (a text the library takes); the status of the
// read that decided, or of the firmware query when nothing answered.
int32_t Probe(const std::string &host, Info *info);

}  // namespace cli

#endif
