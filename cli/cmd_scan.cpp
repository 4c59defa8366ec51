// qm5xxx scan: every module on the local networks that answers the discovery
// query, one row each (the walk of the search by MAC address, keeping every
// reply: scan.cpp), then each unit's firmware text, the units asked side by
// side.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "qm_5xxx.h"
#include "qm_5xxx_internal.h"
#include "qm_5xxx_status.h"
#include "scan.h"
#include "terminal.h"

namespace cli {
namespace {

// Result for one unit, kept at the same index as the unit itself. The code has three cases that
// the table and the JSON tell apart: 1, QM_OK, and any other status as a failure.
struct Firmware {
    std::string text;  // its text, or empty when not asked
    int32_t code = 1;  // 1: not asked; else the query's status
};

// Units asked for their firmware text at once, at most.
constexpr size_t kFirmwareThreads = 32;

// Asks every unit for its firmware text, side by side on a few threads, each
// query bounded by wait_ms: a unit that does not answer costs its own wait,
// not the others'.
std::vector<Firmware> AskFirmware(const std::vector<ScannedUnit> &units, int32_t wait_ms) {
    // Sized before the threads start and never resized while they run, so each thread can write
    // its own element without a lock.
    std::vector<Firmware> firmware(units.size());
    std::atomic<size_t> next{0};
    auto ask = [&] {
        qm::SetWaitTimeout(wait_ms);  // this thread's wait
        // The atomic increment hands out each index once. With 3 units and 3 threads, 0, 1 and 2
        // are work, and the later values 3, 4 and 5 each end one thread's loop.
        for (size_t k = next++; k < units.size(); k = next++) {
            char text[32] = {};
            firmware[k].code = Qm_Get_Firm_Version(units[k].address.c_str(), text, int32_t(sizeof text));
            if (firmware[k].code == QM_OK) firmware[k].text = text;
        }
    };
    std::vector<std::thread> threads;
    // 5 units start 5 threads; 100 units start 32, which pick up the remaining 68 as they become
    // free. No units means no threads and an empty result.
    for (size_t i = 0; i < std::min(units.size(), kFirmwareThreads); ++i) threads.emplace_back(ask);
    // The threads use next, firmware and units by reference, so all must finish before this
    // function returns.
    for (auto &t : threads) t.join();
    return firmware;
}

// Progress text on stderr, which leaves stdout to the result. On a terminal one line is rewritten
// in place until Done erases it; elsewhere each message is a line of its own and stays.
class Progress {
public:
    explicit Progress(bool quiet) : quiet_(quiet), tty_(term::IsTerminal(term::Stream::Err)) {}
    void Show(const std::string &line) {
        if (quiet_) return;
        if (tty_) {
            // Goes back to the first column and erases to the end of the line, so a shorter
            // message leaves no tail of a longer one.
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

}  // namespace

void AddScanCommands(CLI::App &app) {
    auto *scan = app.add_subcommand("scan", "list every unit on the local networks that answers the discovery query");
    // Used twice: as the wait on each network, and as the wait of each firmware query.
    static int wait_ms = qm::kDefaultWaitMs;
    static bool quiet = false;
    static bool no_firmware = false;
    AddInt(scan, "-w,--wait", wait_ms, 1, 60000, "milliseconds to wait for replies on each network (1 to 60000)")
        ->type_name("MS")
        ->default_val(qm::kDefaultWaitMs);
    scan->add_flag("-q,--quiet", quiet, "no progress line");
    scan->add_flag("--no-firmware", no_firmware, "do not ask each unit found for its firmware text");
    scan->footer(
        "Sends the discovery query to UDP port " + std::to_string(qm::kDiscoveryPort) + " of each local network's broadcast address, one network\n"
        "after another, and lists every module that answers (MAC address and IP address), then asks each\n"
        "for its firmware text (one more exchange per unit, bounded by the same wait; the units are\n"
        "asked side by side, so a unit that does not answer costs one wait in all).  Each network\n"
        "costs a full wait; --wait shortens it.\n"
        "Example: qm5xxx scan --wait 1000");
    scan->callback([] {
        // Declared outside the WithLibrary call because the table and the JSON are built from them
        // after it ends.
        ScanResult scan;
        std::vector<Firmware> firmware;
        int32_t code = WithLibrary([&] {
            Progress progress(quiet || g_options.json);
            // The network index counts from 0, so the first of two networks shows as "1/2".
            scan = ScanNetworks(wait_ms, [&](int network, int networks, const std::string &broadcast, size_t found) {
                progress.Show("scanning network " + std::to_string(network + 1) + "/" + std::to_string(networks) +
                              " (" + broadcast + "), waiting " + std::to_string(wait_ms) + " ms ... " +
                              std::to_string(found) + " found so far");
            });
            // Gives every unit an entry with code 1, so firmware[k] below exists even when the
            // queries are skipped.
            firmware.resize(scan.units.size());
            if (!no_firmware && scan.code >= 0 && !scan.units.empty()) {
                const size_t n = scan.units.size();
                progress.Show("asking " + std::to_string(n) + (n == 1 ? " unit" : " units") +
                              " for their firmware text, waiting " + std::to_string(wait_ms) + " ms at most");
                firmware = AskFirmware(scan.units, wait_ms);  // bounded by the same wait
            }
            // Clears the progress line before the result is printed.
            progress.Done();
            // Only the scan decides the command's status; a failed firmware query shows in its own
            // row.
            return scan.code;
        });

        nlohmann::json units = nlohmann::json::array();
        std::string text;
        if (code >= 0) {
            // snprintf cuts a row that would exceed this buffer. The widths fit a MAC address, six
            // pairs and five separators (17), and the longest dotted quad (15).
            char line[160];
            std::snprintf(line, sizeof line, "%-17s  %-15s  %-15s  %s\n", "MAC address", "IP address", "network",
                          no_firmware ? "" : "firmware");
            text += line;
            for (size_t k = 0; k < scan.units.size(); ++k) {
                const ScannedUnit &u = scan.units[k];
                const Firmware &f = firmware[k];
                std::string shown = f.code == 1       ? ""
                                    : f.code == QM_OK ? "\"" + f.text + "\""
                                                      : std::string("- (") + qm_status_name(f.code) + ")";
                std::snprintf(line, sizeof line, "%-17s  %-15s  %-15s  %s\n", u.mac.c_str(), u.address.c_str(),
                              u.network.c_str(), shown.c_str());
                text += line;
                nlohmann::json unit = {{"mac", u.mac}, {"address", u.address}, {"network", u.network}};
                // A unit that was not asked gets neither key, so a reader of the JSON can tell
                // that from a failed query, which carries firmware_code.
                if (f.code == QM_OK) unit["firmware"] = f.text;
                else if (f.code != 1) unit["firmware_code"] = f.code;
                units.push_back(unit);
            }
            const size_t found = scan.units.size(), networks = scan.networks.size();
            text += std::to_string(found) + (found == 1 ? " unit" : " units") + " found on " +
                    std::to_string(networks) + (networks == 1 ? " network" : " networks");
            for (const auto &n : scan.networks) {
                if (n.passed_over > 0)
                    text += "\nnote: network " + n.broadcast + ": " + std::to_string(n.passed_over) +
                            (n.passed_over == 1 ? " datagram" : " datagrams") + " of another length passed over";
                // A single network can carry an error while the scan as a whole succeeded, so its
                // rows are kept and the note qualifies them.
                if (n.code != 0)
                    text += "\nnote: network " + n.broadcast + ": " + DescribeStatus(n.code) +
                            " (the rows of this network may be incomplete)";
            }
        }
        // Built outside the success branch, so the code of each network is reported even when the
        // scan fails.
        nlohmann::json nets = nlohmann::json::array();
        for (const auto &n : scan.networks) {
            nlohmann::json entry = {{"broadcast", n.broadcast}, {"replies", n.replies}, {"code", n.code}};
            if (n.code != 0) entry["status"] = qm_status_name(n.code);
            if (n.passed_over > 0) entry["passed_over"] = n.passed_over;
            nets.push_back(entry);
        }
        Report(code, text, {{"count", scan.units.size()}, {"units", units}, {"networks", nets}});
    });
}

}  // namespace cli
