// Hostile peers against every export that talks to a unit: a peer on
// loopback that trickles its reply, sends bytes without end and without a
// line end, sends NUL bytes, sends one-byte pieces just within the wait,
// resets the connection mid-reply, accepts and never reads, or closes its
// sending side; and, inside the private network namespace, floods discovery
// with replies that do not match.  Each call must come back with the code
// its exchange path gives that behaviour, within the bound of its waits
// (generous margins: the bound of the waits plus two seconds), with no
// socket or event object held, nothing released twice and no descriptor
// left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "faults/export_table.h"
#include "netconfig/discovery.h"
#include "netconfig/netns.h"
#include "support/fixture.h"
#include "support/hostile_peer.h"

namespace qmtest {
namespace {

// The wait of a call that must wait out its peer, and that of a call whose
// outcome comes from what the peer does (a reset, a close, bytes it sends):
// long enough that a busy machine, which may be late to run the peer, never
// turns the peer's act into a time-out.  Such a call ends when the peer
// acts, so the longer wait costs nothing unless the library fails.
constexpr int32_t kWaitMs = 300;
constexpr int32_t kActWaitMs = 3000;
constexpr int64_t kMarginMs = 2000;

struct Behaviour {
    const char *name;
    HostilePlan plan;
};

std::vector<Behaviour> Behaviours() {
    auto plan = [](Hostile kind, int gap_ms = 100) {
        HostilePlan s;
        s.kind = kind;
        s.gap_ms = gap_ms;
        return s;
    };
    return {
        {"trickle: a byte every 100 ms", plan(Hostile::Trickle, 100)},
        {"one-byte pieces just within the wait", plan(Hostile::Trickle, kWaitMs * 4 / 5)},
        {"endless bytes without a line end", plan(Hostile::Endless)},
        {"NUL bytes", plan(Hostile::Nul)},
        {"reset mid-reply", plan(Hostile::Reset)},
        {"accepts and never reads", plan(Hostile::NeverRead)},
        {"half-close", plan(Hostile::HalfClose)},
    };
}

// The codes a behaviour may give on the export's exchange path.
std::vector<int32_t> Expected(const ExportRow &row, Hostile kind) {
    if (row.path == Path::Config) {
        // Only the two waits for the module's data can fail; what it sends
        // is never examined.
        switch (kind) {
        case Hostile::Trickle:
        case Hostile::Endless: return {QM_OK};
        case Hostile::Nul:  // the burst is the greeting; nothing answers "M"
        case Hostile::NeverRead: return {QM_E_RECV_TIMEOUT};
        case Hostile::Reset: return {QM_E_SEND_FAILED, QM_E_RECV_FAILED, QM_E_RECV_CLOSED};
        case Hostile::HalfClose: return {QM_E_RECV_CLOSED};
        }
    }
    switch (kind) {
    case Hostile::Trickle:  // never a whole reply within the one wait
    case Hostile::NeverRead: return {QM_E_RECV_TIMEOUT};
    case Hostile::Endless: return {QM_E_RECV_CLOSED};  // more bytes than the reply's length
    case Hostile::Nul:
        // 64 bytes: more than a text or pin reply, less than a link reply.
        return {row.reply_lengths.front() < 64 ? QM_E_RECV_CLOSED : QM_E_RECV_TIMEOUT};
    case Hostile::Reset: return {QM_E_RECV_FAILED, QM_E_RECV_CLOSED};
    case Hostile::HalfClose: return {QM_E_RECV_CLOSED};
    }
    return {};
}

// The wait for a behaviour: the short one only where every outcome allowed
// is a time-out.
int32_t WaitMs(const ExportRow &row, Hostile kind) {
    const std::vector<int32_t> codes = Expected(row, kind);
    return codes == std::vector<int32_t>{QM_E_RECV_TIMEOUT} ? kWaitMs : kActWaitMs;
}

// The longest the export may take: each exchange its connect and one wait
// for its reply (the dialogue two, after the probe), and the fixed pauses.
int64_t BoundMs(const ExportRow &row, int32_t wait_ms) {
    if (row.path == Path::Config) return 4 * wait_ms + 600 + kMarginMs;
    return int64_t(row.reply_lengths.size()) * 2 * wait_ms + kMarginMs;
}

std::vector<ExportRow> Rows() {
    std::vector<ExportRow> rows = ExportTable();
    for (auto &r : NetconfigTable())
        if (r.path == Path::Config) rows.push_back(r);
    return rows;
}

std::string Name(const ::testing::TestParamInfo<size_t> &info) {
    std::string name = Rows()[info.param].name;
    for (auto &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class HostilePeers : public LibraryTest, public ::testing::WithParamInterface<size_t> {
protected:
    void TearDown() override {
        if (confined_) qm::SetNetOps(saved_);
        LibraryTest::TearDown();
    }
    // For the address assignment: the ARP tool recorded instead of started,
    // and the library reopened with the peer's own address as its one local
    // network, so that the address passes the subnet test and nothing
    // leaves 127.0.0.0/8.
    void ForAssignment(const std::string &host) {
        if (!confined_) {
            saved_ = &qm::Net();
            ops_ = *saved_;
            ops_.run_program = [](const char *, const char *const *, int32_t) { return 0; };
            qm::SetNetOps(&ops_);
            confined_ = true;
        }
        Qm_Close();
        counter_->faults.interfaces = {Interface(qm::kIfUp | qm::kIfBroadcast, host.c_str(), "255.255.255.255")};
        ASSERT_EQ(Qm_Open(), QM_OK);
    }
    // A peer with the behaviour on the row's port, at a fresh address.
    std::unique_ptr<HostilePeer> Peer(const ExportRow &row, const HostilePlan &plan, std::string *host) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            *host = HostilePeerAddress();
            auto peer = std::make_unique<HostilePeer>(*host, std::vector<int>{row.port}, plan);
            if (peer->ok()) return peer;
        }
        return nullptr;
    }
    bool confined_ = false;
    const qm::NetOps *saved_ = nullptr;
    qm::NetOps ops_{};
};

TEST_P(HostilePeers, EveryBehaviourEndsWithinTheBound) {
    const ExportRow row = Rows()[GetParam()];
    for (const auto &b : Behaviours()) {
        SCOPED_TRACE(row.name + " / " + b.name);
        const int fds_before = OpenFdCount();
        const int32_t wait_ms = WaitMs(row, b.plan.kind);
        int64_t took = 0;
        Outcome got;
        {
            std::string host;
            HostilePlan plan = b.plan;
            plan.greets = row.path == Path::Config;
            std::unique_ptr<HostilePeer> peer = Peer(row, plan, &host);
            ASSERT_NE(peer, nullptr) << "no loopback address for the peer";
            if (row.path == Path::Config) ForAssignment(host);
            qm::SetWaitTimeout(wait_ms);
            const auto start = std::chrono::steady_clock::now();
            got = row.call(host.c_str());
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count();
            EXPECT_GE(peer->accepted(), 1) << "the peer was never reached";
        }
        const std::vector<int32_t> codes = Expected(row, b.plan.kind);
        EXPECT_TRUE(std::find(codes.begin(), codes.end(), got.code) != codes.end()) << "code " << got.code;
        EXPECT_LT(took, BoundMs(row, wait_ms)) << "the call outlasted its waits";
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        EXPECT_EQ(counter_->sockets_open(), 0) << "a socket was left open";
        EXPECT_EQ(counter_->events_open(), 0) << "an event object was left open";
        EXPECT_EQ(counter_->double_releases(), 0) << "a handle was released twice";
        EXPECT_EQ(qm::WaitTimeoutMs == wait_ms || qm::WaitTimeoutMs == qm::kDefaultWaitMs, true) << qm::WaitTimeoutMs;
        if (fds_before >= 0) {
            EXPECT_EQ(OpenFdCount(), fds_before) << "descriptors left open";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, HostilePeers, ::testing::Range(size_t(0), Rows().size()), Name);

// ------------------------------------------------------------ floods --

// `count` datagrams of the hexadecimal text `one`, `gap_ms` apart (1 ms: a
// thousand a second), as a simulator fault; `wanted_at` >= 0 puts the
// datagram `wanted` in that place among them.
std::string Flood(const std::string &one, int count, int wanted_at = -1, const std::string &wanted = "",
                  int gap_ms = 1) {
    std::string hex, sizes;
    for (int i = 0; i < count; ++i) {
        const std::string &d = i == wanted_at ? wanted : one;
        hex += d;
        sizes += (i ? "," : "") + std::to_string(d.size() / 2);
    }
    return "custom hex=" + hex + " sizes=" + sizes + " delay=" + std::to_string(gap_ms);
}

// A discovery reply (30 bytes) carrying the MAC text's address.
std::string ReplyHex(const std::string &mac_text) {
    std::string mac;
    for (size_t i = 0; i < mac_text.size(); i += 3) mac += mac_text.substr(i, 2);
    return std::string(6, '0') + "F7" + std::string(40, '0') + mac;
}

// Datagrams of other devices, a thousand a second, cannot hide the unit:
// its reply amid them is found within the network's wait, however many of
// them the socket takes first.  On loopback, so in the native suite and
// through the DLL alike: the library's one network is the unit's own
// address, which the query reaches, and the flood comes from that address
// too (the search tells devices apart by the MAC address in the reply
// alone).  The wanted reply comes after 700 or 800 datagrams: a search
// that paused 10 ms after each datagram took 100 a second, the socket's
// buffer filled within a few hundred milliseconds and the reply was
// dropped (-1008).
class FloodedDiscovery : public LibraryTest {};

TEST_F(FloodedDiscovery, TheUnitsReplyAmidAThousandDatagramsASecondIsFound) {
    const std::string unit = Unit("dio");
    const std::string mac = DefaultMacText(unit);
    Qm_Close();
    counter_->faults.interfaces = {Interface(qm::kIfUp | qm::kIfBroadcast, unit.c_str(), "255.255.255.255")};
    ASSERT_EQ(Qm_Open(), QM_OK);
    const struct {
        const char *what;
        std::string fault;
    } cases[] = {
        {"8-byte datagrams", Flood("0102030405060708", 1000, 800, ReplyHex(mac))},
        {"30-byte replies of other units", Flood(ReplyHex("00-20-4A-AA-00-01"), 800, 700, ReplyHex(mac))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim_->Fault(unit, qm::kDiscoveryPort, c.fault);
        qm::SetWaitTimeout(3000);
        char found[32] = "x";
        EXPECT_EQ(Qm_Get_IPAddress(mac.c_str(), found, 16), QM_OK);
        EXPECT_EQ(found, unit);
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        EXPECT_EQ(counter_->sockets_open(), 0);
        sim_->Ok("clear-faults");
    }
}

// ------------------------------------------------------------ discovery --

// Floods of datagrams that do not match, inside the private network: each
// network's search still ends when its wait runs out, and a wanted unit that
// answers amid the flood is found.
class HostileDiscovery : public PrivateNetworkTest {};

std::string Repeated(const std::string &hex, int times, int bytes_each) {
    std::string out, sizes;
    for (int i = 0; i < times; ++i) {
        out += hex;
        sizes += (i ? "," : "") + std::to_string(bytes_each);
    }
    return "custom hex=" + out + " sizes=" + sizes;
}

TEST_F(HostileDiscovery, FloodsEndWithTheWaitOfEachNetwork) {
    Open({Ethernet(NetAddress(1, 1)), Ethernet(NetAddress(2, 1))});
    std::string flood1 = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string flood2 = UnitAt(UnitAddress(2), "mac=00-20-4A-AA-00-02");
    const std::string foreign = std::string(48, '0') + "00204AAA0001";
    struct Case {
        const char *what;
        std::string fault;
    } cases[] = {
        {"30-byte replies of another unit every 20 ms", Repeated(foreign, 100, 30) + " delay=20"},
        {"31-byte datagrams every 20 ms", Repeated(std::string(62, 'B'), 100, 31) + " delay=20"},
        {"1-byte datagrams every 20 ms", Repeated("01", 100, 1) + " delay=20"},
        {"oversized datagrams every 20 ms", Repeated(std::string(300, 'C'), 100, 150) + " delay=20"},
        {"a datagram just within each wait", Repeated(foreign, 10, 30) + " delay=" + std::to_string(kWaitMs * 4 / 5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim_->Fault(flood1, qm::kDiscoveryPort, c.fault);
        sim_->Fault(flood2, qm::kDiscoveryPort, c.fault);
        qm::SetWaitTimeout(kWaitMs);
        char found[32] = "x";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Qm_Get_IPAddress("00-20-4A-BB-00-02", found, 16), QM_E_NOT_FOUND);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(2 * (110 + kWaitMs) + kMarginMs));
        EXPECT_STREQ(found, "");
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        EXPECT_EQ(counter_->sockets_open(), 0);
        EXPECT_EQ(counter_->events_open(), 0);
        sim_->Ok("clear-faults");
    }
    // The wanted unit answers in the second network while both flood.
    std::string wanted = UnitAt(UnitAddress(2), "mac=00-20-4A-BB-00-02");
    sim_->Fault(wanted, qm::kDiscoveryPort, "delay delay=100");
    sim_->Fault(flood1, qm::kDiscoveryPort, cases[1].fault);
    sim_->Fault(flood2, qm::kDiscoveryPort, cases[0].fault);
    qm::SetWaitTimeout(kActWaitMs);  // the reply is found, however late a busy machine runs the unit
    char found[32] = "x";
    EXPECT_EQ(Qm_Get_IPAddress("00-20-4A-BB-00-02", found, 16), QM_OK);
    EXPECT_EQ(found, wanted);
}

// Other devices on the unit's network send a thousand datagrams a second
// between them; the wanted unit answers 800 ms into the flood, when a
// search that took 100 a second had long had its socket's buffer fill up,
// and is found within the network's wait.
TEST_F(HostileDiscovery, AThousandDatagramsASecondOfOtherDevicesCannotHideTheUnit) {
    Open({Ethernet(NetAddress(1, 1))});
    std::string small = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string other = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-03");
    std::string wanted = UnitAt(UnitAddress(1), "mac=00-20-4A-BB-00-02");
    // 500 a second each for a second: 8-byte datagrams, and replies of
    // another unit (the simulator holds 1024 datagrams to send at most).
    sim_->Fault(small, qm::kDiscoveryPort, Flood("0102030405060708", 500, -1, "", 2));
    sim_->Fault(other, qm::kDiscoveryPort, Flood(ReplyHex("00-20-4A-AA-00-03"), 500, -1, "", 2));
    sim_->Fault(wanted, qm::kDiscoveryPort, "delay delay=800");
    qm::SetWaitTimeout(3000);
    char found[32] = "x";
    EXPECT_EQ(Qm_Get_IPAddress("00-20-4A-BB-00-02", found, 16), QM_OK);
    EXPECT_EQ(found, wanted);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
}

}  // namespace
}  // namespace qmtest
