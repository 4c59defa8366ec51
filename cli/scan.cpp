// The scan: the library's discovery walk with a callback that keeps every
// reply, one row for each MAC and address pair.
#include "scan.h"

#include <set>
#include <utility>

#include "netconfig/discovery.h"
#include "qm_5xxx.h"

namespace cli {
namespace {

struct Scan {
    const ScanProgress *progress;
    ScanResult result;
    std::set<std::pair<std::string, std::string>> seen;
};

bool OnDiscovery(void *context, const qm::DiscoveryEvent &event) {
    auto *scan = static_cast<Scan *>(context);
    auto &networks = scan->result.networks;
    switch (event.kind) {
    case qm::DiscoveryEvent::kNetwork:
        if (*scan->progress) (*scan->progress)(event.network, event.networks, event.broadcast, scan->result.units.size());
        networks.push_back({event.broadcast});
        break;
    case qm::DiscoveryEvent::kReply: {
        char mac[qm::kMacTextLength + 1];
        qm::FormatMacText(event.mac, '-', mac);
        ++networks.back().replies;
        if (scan->seen.insert({mac, event.sender}).second)
            scan->result.units.push_back({mac, event.sender, event.broadcast});
        break;
    }
    case qm::DiscoveryEvent::kPassedOver:
        ++networks.back().passed_over;
        break;
    case qm::DiscoveryEvent::kNetworkEnd:
        // Running out of the wait is how every search ends.
        networks.back().code = event.code == QM_E_UDP_TIMEOUT ? 0 : event.code;
        break;
    }
    return false;
}

}  // namespace

ScanResult ScanNetworks(int32_t wait_ms, const ScanProgress &progress) {
    Scan scan{&progress, {}, {}};
    qm::DiscoveryWalk walk{OnDiscovery, &scan};
    walk.wait_ms = wait_ms;
    walk.each_address_once = true;
    const int32_t walked = qm::WalkDiscovery(walk);
    ScanResult &result = scan.result;
    if (result.networks.empty()) {
        result.code = walked;
        return result;
    }
    // A scan that reached no network at all is a failure; otherwise what it
    // found (possibly nothing) is the answer.
    bool reached = false;
    for (const auto &n : result.networks) reached = reached || n.code == 0 || n.replies > 0;
    result.code = reached ? 0 : result.networks.back().code;
    return result;
}

}  // namespace cli
