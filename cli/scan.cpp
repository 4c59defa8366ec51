// The scan: the library's discovery walk with a callback that keeps every
// reply, one row for each MAC and address pair.
#include "scan.h"

#include <exception>
#include <set>
#include <utility>

#include "qm_5xxx.h"
#include "qm_5xxx_internal.h"

namespace cli {
namespace {

struct Scan {
    const ScanProgress *progress;
    ScanResult result;
    std::set<std::pair<std::string, std::string>> seen;
    std::exception_ptr failure;  // thrown in the callback, rethrown after the walk
};

void Record(Scan *scan, const qm::DiscoveryEvent &event);

// The library's walk must not be left by an exception: one thrown here (no
// memory, or the progress report's) ends the walk and is thrown again once
// the walk has closed its socket.
bool OnDiscovery(void *context, const qm::DiscoveryEvent &event) noexcept {
    auto *scan = static_cast<Scan *>(context);
    if (scan->failure) return true;
    try {
        Record(scan, event);
    } catch (...) {
        scan->failure = std::current_exception();
        return true;
    }
    return false;
}

void Record(Scan *scan, const qm::DiscoveryEvent &event) {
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
}

}  // namespace

ScanResult ScanNetworks(int32_t wait_ms, const ScanProgress &progress) {
    Scan scan{&progress, {}, {}, nullptr};
    qm::DiscoveryWalk walk{OnDiscovery, &scan};
    walk.wait_ms = wait_ms;
    walk.each_address_once = true;
    const int32_t walked = qm::WalkDiscovery(walk);
    if (scan.failure) std::rethrow_exception(scan.failure);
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
