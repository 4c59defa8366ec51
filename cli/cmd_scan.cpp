// qm5xxx scan: every module on the local networks that answers the discovery
// query, one row each.  It walks the library's table of broadcast addresses
// with the same UDP primitives as the search by MAC address, and keeps every
// 30-byte reply instead of looking for one MAC address.
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "common.h"
#include "net/connection.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"
#include "terminal.h"

namespace cli {
namespace {

constexpr int32_t kQueryPort = 30718;
constexpr int32_t kReplyLength = 30;
constexpr int32_t kReplyRoom = 100;
constexpr int kMacOffset = 24;
// A bound on the replies taken from one network (each is one datagram).
constexpr int kMaxRepliesPerNetwork = 1024;

struct Found {
    std::string mac;
    std::string address;
    std::string network;
    std::string firmware;  // its text, or empty when not asked
    int32_t firmware_code = 1;  // 1: not asked; else the query's status
};

struct NetworkOutcome {
    std::string broadcast;
    int32_t code = 0;  // 0: the last wait ran out normally; else why it ended
    int replies = 0;
    std::vector<int32_t> errors;  // what ended earlier rounds
};

// A round that a bad datagram ended (it releases the socket, and the
// replies still on their way are lost) is followed by another query, up to
// this many rounds per network.
constexpr int kRoundsPerNetwork = 3;

std::string MacOf(const char *reply) {
    char text[18];
    const auto *b = reinterpret_cast<const unsigned char *>(reply + kMacOffset);
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

class Progress {
public:
    explicit Progress(bool quiet) : quiet_(quiet), tty_(term::IsTerminal(term::Stream::Err)) {}
    void Show(const std::string &line) {
        if (quiet_) return;
        if (tty_) {
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
    }
    void Done() {
        if (!quiet_ && tty_) std::fprintf(stderr, "\r\033[K");
    }

private:
    bool quiet_;
    bool tty_;
};

// One round on a network: the query to its broadcast address, then every
// reply until the wait runs out (0) or a datagram is not a reply (its code).
int32_t ScanRound(const char *broadcast, NetworkOutcome *outcome, std::vector<Found> *found,
                  std::set<std::pair<std::string, std::string>> *seen) {
    static const unsigned char kQuery[4] = {0x00, 0x00, 0x00, 0xF6};
    int32_t code = qm::UdpSendTo(broadcast, kQueryPort, kQuery, sizeof kQuery);
    if (code != 0) return code;  // nothing is open after a failed send
    char reply[kReplyRoom];
    char sender[20];
    for (int n = 0; n < kMaxRepliesPerNetwork; ++n) {
        std::fill(reply, reply + sizeof reply, 0);
        std::fill(sender, sender + sizeof sender, 0);
        code = qm::UdpReceiveFrom(reply, kReplyRoom, kReplyLength, sender);
        if (code == QM_E_UDP_TIMEOUT) {
            code = 0;  // the normal end: nobody else answers
            break;
        }
        if (code != 0) break;
        ++outcome->replies;
        Found f;
        f.mac = MacOf(reply);
        f.address = sender;
        f.network = broadcast;
        if (seen->insert({f.mac, f.address}).second) found->push_back(f);
    }
    qm::UdpClose();
    return code;
}

NetworkOutcome ScanNetwork(const char *broadcast, std::vector<Found> *found,
                           std::set<std::pair<std::string, std::string>> *seen) {
    NetworkOutcome outcome;
    outcome.broadcast = broadcast;
    for (int round = 0; round < kRoundsPerNetwork; ++round) {
        outcome.code = ScanRound(broadcast, &outcome, found, seen);
        if (outcome.code == 0) break;
        outcome.errors.push_back(outcome.code);
        // Only a round that a datagram ended is tried again; a failed send
        // would fail alike.
        if (outcome.code != QM_E_UDP_LENGTH && outcome.code != QM_E_UDP_RECV_FAILED &&
            outcome.code != QM_E_UDP_NO_DATA && outcome.code != QM_E_RECV_EVENTS)
            break;
    }
    return outcome;
}

}  // namespace

void AddScanCommands(CLI::App &app) {
    auto *scan = app.add_subcommand("scan", "list every unit on the local networks that answers the discovery query");
    static int wait_ms = 5000;
    static bool quiet = false;
    static bool no_firmware = false;
    AddInt(scan, "-w,--wait", wait_ms, 1, 60000, "milliseconds to wait for replies on each network")
        ->default_val(5000);
    scan->add_flag("-q,--quiet", quiet, "no progress line");
    scan->add_flag("--no-firmware", no_firmware, "do not ask each unit found for its firmware text");
    scan->footer(
        "Sends the discovery query to UDP port 30718 of each local network's broadcast address, one network\n"
        "after another, and lists every module that answers (MAC address and IP address), then asks each\n"
        "for its firmware text (one more exchange per unit, bounded by the same wait).  Each network\n"
        "costs a full wait; --wait shortens it.\n"
        "Example: qm5xxx scan --wait 1000");
    scan->callback([] {
        std::vector<Found> found;
        std::vector<NetworkOutcome> networks;
        int32_t code = WithLibrary([&] {
            std::set<std::pair<std::string, std::string>> seen;
            // Every filled slot of the table, each network once: an
            // interface with several addresses fills several slots alike.
            std::vector<std::string> broadcasts;
            for (int i = 0; i < qm::kMaxInterfaces; ++i) {
                std::string slot(qm::BroadcastTable[i]);
                if (!slot.empty() && std::find(broadcasts.begin(), broadcasts.end(), slot) == broadcasts.end())
                    broadcasts.push_back(slot);
            }
            const int total = int(broadcasts.size());
            if (total == 0) return int32_t(QM_E_NOT_READY);
            Progress progress(quiet || g_options.json);
            qm::SetWaitTimeout(wait_ms);
            int32_t last = 0;
            int queried = 0;
            for (int i = 0; i < total; ++i) {
                progress.Show("scanning network " + std::to_string(i + 1) + "/" + std::to_string(total) + " (" +
                              broadcasts[size_t(i)] + "), waiting " + std::to_string(wait_ms) + " ms ... " +
                              std::to_string(found.size()) + " found so far");
                networks.push_back(ScanNetwork(broadcasts[size_t(i)].c_str(), &found, &seen));
                if (networks.back().code == 0 || networks.back().replies > 0) ++queried;
                last = networks.back().code;
            }
            if (!no_firmware) {
                for (size_t k = 0; k < found.size(); ++k) {
                    progress.Show("asking unit " + std::to_string(k + 1) + "/" + std::to_string(found.size()) + " (" +
                                  found[k].address + ") for its firmware text");
                    char text[32] = {};
                    found[k].firmware_code =
                        Qm_Get_Firm_Version(found[k].address.c_str(), text, int32_t(sizeof text));
                    if (found[k].firmware_code == QM_OK) found[k].firmware = text;
                }
            }
            qm::SetWaitTimeout(qm::kDefaultWaitMs);
            progress.Done();
            // A scan that reached no network at all is a failure; otherwise
            // what it found (possibly nothing) is the answer.
            return queried > 0 ? int32_t(0) : last;
        });

        nlohmann::json units = nlohmann::json::array();
        std::string text;
        if (code >= 0) {
            char line[160];
            std::snprintf(line, sizeof line, "%-17s  %-15s  %-15s  %s\n", "MAC address", "IP address", "network",
                          no_firmware ? "" : "firmware");
            text += line;
            for (const auto &f : found) {
                std::string firmware = f.firmware_code == 1       ? ""
                                       : f.firmware_code == QM_OK ? "\"" + f.firmware + "\""
                                                                  : std::string("- (") + qm_status_name(f.firmware_code) + ")";
                std::snprintf(line, sizeof line, "%-17s  %-15s  %-15s  %s\n", f.mac.c_str(), f.address.c_str(),
                              f.network.c_str(), firmware.c_str());
                text += line;
                nlohmann::json unit = {{"mac", f.mac}, {"address", f.address}, {"network", f.network}};
                if (f.firmware_code == QM_OK) unit["firmware"] = f.firmware;
                else if (f.firmware_code != 1) unit["firmware_code"] = f.firmware_code;
                units.push_back(unit);
            }
            text += std::to_string(found.size()) + (found.size() == 1 ? " unit" : " units") + " found on " +
                    std::to_string(networks.size()) + (networks.size() == 1 ? " network" : " networks");
            for (const auto &n : networks) {
                for (int32_t e : n.errors) text += "\nnote: network " + n.broadcast + ": " + DescribeStatus(e);
                if (!n.errors.empty())
                    text += n.code == 0 ? " (queried again: the last round was complete)"
                                        : " (the rows of this network may be incomplete)";
            }
        }
        nlohmann::json nets = nlohmann::json::array();
        for (const auto &n : networks) {
            nlohmann::json entry = {{"broadcast", n.broadcast}, {"replies", n.replies}, {"code", n.code}};
            if (n.code != 0) entry["status"] = qm_status_name(n.code);
            if (!n.errors.empty()) entry["errors"] = n.errors;
            nets.push_back(entry);
        }
        Report(code, text, {{"count", found.size()}, {"units", units}, {"networks", nets}});
    });
}

}  // namespace cli
