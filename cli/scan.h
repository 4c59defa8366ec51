// The scan of the local networks that qm5xxx scan and the panel share: the
// library's walk over the networks, every reply kept, each unit once.
#ifndef QM_CLI_SCAN_H
#define QM_CLI_SCAN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli {

struct ScannedUnit {
    std::string mac;  // as 00-20-4A-12-34-56
    std::string address;
    std::string network;  // the broadcast address it answered on
};

struct ScannedNetwork {
    std::string broadcast;
    int32_t code = 0;     // 0: the wait ran out normally; else why the search ended
    int replies = 0;      // 30-byte replies, repeats included
    int passed_over = 0;  // datagrams of another length
};

struct ScanResult {
    // -100 when there is no network to query; a failure when no network
    // could be queried; else 0, whatever was found.
    int32_t code = 0;
    std::vector<ScannedUnit> units;  // in the order they answered
    std::vector<ScannedNetwork> networks;
};

// Called before each network's query: its number (from 0), the number of
// networks, its broadcast address and the units found so far.
using ScanProgress = std::function<void(int network, int networks, const std::string &broadcast, size_t found)>;

// Queries every local network once (each broadcast address once), waiting
// wait_ms on each; the library must be open.
ScanResult ScanNetworks(int32_t wait_ms, const ScanProgress &progress = ScanProgress());

}  // namespace cli

#endif
