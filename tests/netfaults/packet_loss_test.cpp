// Packet loss on a unit's link: inside the private network namespace of the
// network configuration tests, an nftables rule drops a share of the
// packets to and from the units' addresses (10.77.1.128/26, and the
// network's broadcast address), and every export that talks to a unit is
// called again and again.  Each call must return within its bound (the
// waits its exchanges may take, with a generous margin) with a status code
// the library documents, leave no handle and the layer Ready.  The codes
// seen are printed per exchange path; the table in docs/testing.md comes from them.
#include <gtest/gtest.h>

// Network namespaces and nftables exist on Linux only.
#if defined(__linux__)

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "faults/export_table.h"
#include "netconfig/netns.h"
#include "qm_5xxx_status.h"

namespace qmtest {
namespace {

constexpr int32_t kWaitMs = 300;

const char *PathName(Path path) {
    switch (path) {
    case Path::Text: return "text command (14001)";
    case Path::Pin: return "pin record (30704)";
    case Path::Link: return "link sequence (30704)";
    case Path::Discovery: return "discovery (UDP 30718)";
    case Path::Config: return "configuration (9999)";
    }
    return "?";
}

class PacketLoss : public PrivateNetworkTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        wait_ms_ = kWaitMs;
        PrivateNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(InsidePrivateNetwork(&why)) << why;  // the rules go nowhere else
        if (std::system("command -v nft >/dev/null 2>&1") != 0) {
            if (InCi()) FAIL() << "nft is missing (package nftables)";
            GTEST_SKIP() << "nft is missing (package nftables)";
        }
        Open({Ethernet(NetAddress(1, 1))});
    }
    void TearDown() override {
        if (ruled_) (void)!std::system("nft delete table ip qmloss >/dev/null 2>&1");
        PrivateNetworkTest::TearDown();
    }
    // Drops percent % of the packets to and from the units, each direction
    // on its own.
    void Lose(int percent) {
        const std::string units = NetAddress(1, 128) + "/26", broadcast = NetAddress(1, 255);
        const std::string drop =
            percent >= 100 ? std::string("drop") : "numgen random mod 100 < " + std::to_string(percent) + " drop";
        // On the way in, as on a lossy wire: dropped on the way out the
        // sender would be told (a send would fail at once).
        const std::string rules = "table ip qmloss {\n chain in {\n  type filter hook prerouting priority 0; policy accept;\n"
                                  "  ip daddr { " + units + ", " + broadcast + " } " + drop + "\n"
                                  "  ip saddr " + units + " " + drop + "\n }\n}\n";
        char path[] = "/tmp/qmloss-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, rules.data(), rules.size()), ssize_t(rules.size()));
        close(fd);
        const int rc = std::system(("nft -f " + std::string(path)).c_str());
        unlink(path);
        ASSERT_EQ(rc, 0) << "nft refused the rules:\n" << rules;
        ruled_ = true;
    }
    bool ruled_ = false;
};

TEST_P(PacketLoss, EveryExportReturnsWithinItsBound) {
    const int percent = GetParam();
    // One unit of each kind on network 1; the discovery row looks for the
    // digital I/O unit.
    std::vector<ExportRow> rows = ExportTable();
    rows.push_back(NetconfigTable()[0]);  // Qm_Get_IPAddress (address assignment needs the ARP tool)
    std::map<std::string, std::string> unit_of;
    for (const auto &row : rows) {
        if (unit_of.count(row.kind)) continue;
        const std::string address = UnitAddress(1);
        ASSERT_FALSE(sim_->Ok("unit " + row.kind + " " + address + " " + row.unit_options).empty()) << row.kind;
        unit_of[row.kind] = address;
    }
    Lose(percent);

    const int calls = percent == 100 ? 2 : 6;
    std::map<Path, std::map<int32_t, int>> seen;
    for (const auto &row : rows) {
        const std::string &unit = unit_of[row.kind];
        // The waits a call may take: connect and reply for each exchange
        // (a discovery: its pauses, and one wait per reply that is not the
        // one looked for), doubled, and a second for scheduling.
        const int exchanges = row.path == Path::Discovery ? int(unit_of.size()) + 2 : 2 * int(row.reply_lengths.size());
        const auto bound = std::chrono::milliseconds(2 * exchanges * kWaitMs + 1000);
        for (int k = 0; k < calls; ++k) {
            SCOPED_TRACE(row.name + " at " + std::to_string(percent) + " % loss, call " + std::to_string(k));
            qm::SetWaitTimeout(kWaitMs);
            const auto start = std::chrono::steady_clock::now();
            const Outcome got = row.call(unit.c_str());
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LE(took, bound) << "took "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            EXPECT_TRUE(got.code >= 0 || qm_status_lookup(got.code) != nullptr) << "undocumented code " << got.code;
            if (percent == 100) {
                EXPECT_EQ(got.code, row.path == Path::Discovery ? QM_E_NOT_FOUND : QM_E_CONNECT_TIMEOUT);
            }
            ASSERT_EQ(qm::ConnState, qm::ConnStates::Ready);
            ASSERT_EQ(counter_->sockets_open(), 0);
            ASSERT_EQ(counter_->events_open(), 0);
            ++seen[row.path][got.code >= 0 ? 0 : got.code];
        }
    }
    for (const auto &[path, codes] : seen) {
        std::string line;
        for (const auto &[code, n] : codes) line += " " + std::to_string(code) + " x" + std::to_string(n);
        std::printf("loss %d %%, %s:%s\n", percent, PathName(path), line.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Percent, PacketLoss, ::testing::Values(10, 30, 100));

}  // namespace
}  // namespace qmtest

#endif  // __linux__
