// Discovery over the private namespace's networks: the query goes to each
// network's broadcast address and the units there answer from their own
// addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "netconfig/discovery.h"
#include "netns.h"

namespace qmtest {
namespace {

class Discovery : public PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wait_ms_ = 150;
    }
    int32_t Find(const char *mac) {
        std::memset(found_, 'x', sizeof found_);
        return Qm_Get_IPAddress(mac, found_, 16);
    }
    size_t Queries(const std::string &address) { return sim_->Records(address, qm::kDiscoveryPort).size(); }
    char found_[32];
};

TEST_F(Discovery, FindsTheUnitThroughThePlatformsInterfaceList) {
    // The real list: lo (listed first, skipped) and qm1..qm3 in slots 0 to 2.
    Open({});
    EXPECT_STREQ(qm::BroadcastTable[0], "10.77.1.255") << "lo takes no slot";
    EXPECT_STREQ(qm::BroadcastTable[2], "10.77.3.255");
    EXPECT_STREQ(qm::BroadcastTable[3], "");
    std::string other = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string wanted = UnitAt(UnitAddress(2), "mac=00-20-4A-BB-00-02");
    EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_OK);
    EXPECT_STREQ(found_, wanted.c_str());
    EXPECT_EQ(Queries(other), 1u) << "the first network was queried too";
}

TEST_F(Discovery, AnotherUnitAnswersFirstInTheSameNetwork) {
    Open({Ethernet(NetAddress(1, 1))});
    std::string other = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string wanted = UnitAt(UnitAddress(1), "mac=00-20-4A-BB-00-02");
    sim_->Fault(wanted, qm::kDiscoveryPort, "delay delay=40");
    EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_OK);
    EXPECT_STREQ(found_, wanted.c_str());
    EXPECT_EQ(Queries(other), 1u);
}

TEST_F(Discovery, WantedUnitOnlyInTheThirdNetworkPastLoopbackAndPointToPoint) {
    // The loopback and point-to-point records take no slot.
    qm::InterfaceRecord p2p = Interface(qm::kIfUp | qm::kIfPointToPoint, "10.77.9.1", "255.255.255.255");
    Open({Loopback(), Ethernet(NetAddress(1, 1)), p2p, Ethernet(NetAddress(2, 1)), Ethernet(NetAddress(3, 1))});
    EXPECT_STREQ(qm::BroadcastTable[1], "10.77.2.255");
    EXPECT_STREQ(qm::BroadcastTable[3], "");
    std::string decoy = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string wanted = UnitAt(UnitAddress(3), "mac=00-20-4A:CC-00-03");
    EXPECT_EQ(Find("00:20:4A:CC:00:03"), QM_OK);
    EXPECT_STREQ(found_, wanted.c_str());
}

TEST_F(Discovery, AUnitWhoseDialogueFailedAfterItsClaimAnswersOnce) {
    Open({Ethernet(NetAddress(1, 1))});
    const char mac[] = "00-20-4A-BB-00-02";
    std::string unit = UnitAt(UnitAddress(1), std::string("mac=") + mac);
    std::string claimed = UnitAddress(1);
    {
        // The ARP tool's entry leads the new address to the unit (the
        // recorder claims it); the dialogue then fails (the recorder lets no
        // connect out of 127.0.0.0/8), so the unit keeps both addresses.
        const qm::NetOps *before = &qm::Net();
        SpawnRecorder recorder(sim_.get());
        EXPECT_EQ(Qm_Set_IPAddress(mac, claimed.c_str(), 24), QM_E_CONNECT_FAILED);
        qm::SetNetOps(before);
    }
    ASSERT_EQ(sim_->Get(claimed, "address"), unit) << "claimed, and not moved";
    // One query to the network's broadcast address: one reply, from the
    // unit's own address.
    const char query[4] = {0, 0, 0, char(0xF6)};
    ASSERT_EQ(qm::UdpSendTo(NetAddress(1, 255).c_str(), qm::kDiscoveryPort, query, 4), QM_OK);
    char buffer[100] = {}, sender[20] = {};
    int32_t length = 0;
    ASSERT_EQ(qm::UdpReceiveDatagram(buffer, 100, sender, qm::WaitTimeout(), &length), QM_OK);
    EXPECT_EQ(length, 30);
    EXPECT_STREQ(sender, unit.c_str());
    EXPECT_EQ(qm::UdpReceiveDatagram(buffer, 100, sender, qm::WaitTimeout(), &length), QM_E_UDP_TIMEOUT)
        << "a second reply, from " << sender;
    EXPECT_EQ(qm::UdpClose(), QM_OK);
    EXPECT_EQ(Find(mac), QM_OK);
    EXPECT_STREQ(found_, unit.c_str());
}

TEST_F(Discovery, NoMatchAnywhereIsNotFoundAfterAWaitPerNetwork) {
    Open({Ethernet(NetAddress(1, 1)), Ethernet(NetAddress(2, 1))});
    std::string decoy = UnitAt(UnitAddress(2), "mac=00-20-4A-AA-00-01");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_E_NOT_FOUND);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * (150 + 110)));
    EXPECT_EQ(found_[0], 0) << "empty text after a failure";
    EXPECT_EQ(Queries(decoy), 1u);
}

TEST_F(Discovery, TheLastNetworkTriedGivesTheResult) {
    // 10.99.0.255 has no route in the namespace: the send fails at once.
    const qm::InterfaceRecord unreachable = Ethernet("10.99.0.5");
    const qm::InterfaceRecord silent = Ethernet(NetAddress(1, 1));
    struct {
        std::vector<qm::InterfaceRecord> records;
        int32_t expected;
    } cases[] = {
        {{unreachable, silent}, QM_E_NOT_FOUND},
        {{silent, unreachable}, QM_E_UDP_SEND_FAILED},
    };
    for (const auto &c : cases) {
        Qm_Close();
        Open(c.records);
        EXPECT_EQ(Find("00-20-4A-BB-00-02"), c.expected);
        EXPECT_EQ(found_[0], 0);
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    }
}

// A datagram of another length is passed over like a reply from another
// unit: the wanted unit that answers after it is still found, and without
// it the network's search ends in the time-out.
TEST_F(Discovery, AnotherLengthIsPassedOver) {
    Open({Ethernet(NetAddress(1, 1))});
    std::string noisy = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    sim_->Fault(noisy, qm::kDiscoveryPort, "extra text=X count=0");  // 31 bytes, every time
    EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_E_NOT_FOUND);
    EXPECT_EQ(found_[0], 0);
    // 29 bytes, and one longer than the 100-byte room.
    std::string wanted = UnitAt(UnitAddress(1), "mac=00-20-4A-BB-00-02");
    sim_->Fault(wanted, qm::kDiscoveryPort, "delay delay=60 count=0");
    for (const std::string &fault : {std::string("chunks sizes=29 count=0"),
                                      "custom text=" + std::string(120, 'L') + " count=0"}) {
        SCOPED_TRACE(fault);
        sim_->Fault(noisy, qm::kDiscoveryPort, fault);
        EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_OK);
        EXPECT_STREQ(found_, wanted.c_str());
    }
}

// Non-matching replies that keep coming do not stretch a network's search
// beyond its wait: datagrams every 40 ms for two seconds, with a wait of
// 150 ms, end the search long before they stop.
TEST_F(Discovery, AFloodOfForeignRepliesEndsWithTheWait) {
    Open({Ethernet(NetAddress(1, 1))});
    std::string decoy = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    // 50 datagrams 40 ms apart: 30-byte replies of another unit, or 31 bytes.
    const std::string foreign = std::string(48, '0') + "00204AAA0001";
    for (const std::string &one : {foreign, std::string(62, 'A')}) {
        SCOPED_TRACE(std::to_string(one.size() / 2) + "-byte datagrams");
        std::string bytes, sizes;
        for (int i = 0; i < 50; ++i) {
            bytes += one;
            sizes += (i ? "," : "") + std::to_string(one.size() / 2);
        }
        sim_->Fault(decoy, qm::kDiscoveryPort, "custom hex=" + bytes + " sizes=" + sizes + " delay=40");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_E_NOT_FOUND);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
            << "the flood held the search";
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    }
}

// The walk behind both the search by MAC address and the tool's scan: every
// network queried in table order, every reply reported with its network,
// datagrams of another length reported as passed over, and the outcome of
// each network; the library's wait is the walk's own and comes back after.
struct Walked {
    std::vector<std::string> lines;
    static bool Record(void *context, const qm::DiscoveryEvent &e) {
        auto *self = static_cast<Walked *>(context);
        std::string line = std::to_string(e.network) + "/" + std::to_string(e.networks) + " " + e.broadcast;
        switch (e.kind) {
        case qm::DiscoveryEvent::kNetwork: line += " query"; break;
        case qm::DiscoveryEvent::kReply: {
            char mac[qm::kMacTextLength + 1];
            qm::FormatMacText(e.mac, ':', mac);
            line += std::string(" reply ") + mac + " from " + e.sender;
            break;
        }
        case qm::DiscoveryEvent::kPassedOver: line += " passed over " + std::to_string(e.length); break;
        case qm::DiscoveryEvent::kNetworkEnd: line += " end " + std::to_string(e.code); break;
        }
        self->lines.push_back(line);
        return false;
    }
};

TEST_F(Discovery, TheWalkReportsEveryReplyOfEveryNetwork) {
    Open({Ethernet(NetAddress(1, 1)), Ethernet(NetAddress(2, 1)), Ethernet(NetAddress(1, 2))});
    std::string a = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string b = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-02");
    std::string c = UnitAt(UnitAddress(2), "mac=00-20-4A-AA-00-03");
    sim_->Fault(b, qm::kDiscoveryPort, "delay delay=40 count=0");
    sim_->Fault(c, qm::kDiscoveryPort, "chunks sizes=29 count=0");  // 29 bytes, then 1
    const std::string n1 = " " + NetAddress(1, 255), n2 = " " + NetAddress(2, 255);
    const std::vector<std::string> first = {
        " query", " reply 00:20:4A:AA:00:01 from " + a, " reply 00:20:4A:AA:00:02 from " + b, " end -504"};
    const std::vector<std::string> second = {" query", " passed over 29", " passed over 1", " end -504"};
    for (bool once : {true, false}) {
        SCOPED_TRACE(once ? "each address once" : "every slot");
        Walked walked;
        qm::DiscoveryWalk walk{Walked::Record, &walked};
        walk.wait_ms = 200;
        walk.each_address_once = once;
        qm::SetWaitTimeout(1234);
        EXPECT_EQ(qm::WalkDiscovery(walk), QM_E_NOT_FOUND);
        EXPECT_EQ(qm::WaitTimeoutMs, 1234);
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        // The third slot names the first network again.
        const std::string of = once ? "/2" : "/3";
        std::vector<std::string> expected;
        for (const auto &line : first) expected.push_back("0" + of + n1 + line);
        for (const auto &line : second) expected.push_back("1" + of + n2 + line);
        if (!once)
            for (const auto &line : first) expected.push_back("2" + of + n1 + line);
        EXPECT_EQ(walked.lines, expected);
    }
}

// A callback that ends the walk ends it at once: no further network is
// queried, and the walk's outcome is success.
TEST_F(Discovery, TheWalkEndsWhenTheCallbackSaysSo) {
    Open({Ethernet(NetAddress(1, 1)), Ethernet(NetAddress(2, 1))});
    std::string first = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string second = UnitAt(UnitAddress(2), "mac=00-20-4A-AA-00-02");
    int replies = 0;
    qm::DiscoveryWalk walk{[](void *context, const qm::DiscoveryEvent &e) {
                               return e.kind == qm::DiscoveryEvent::kReply && ++*static_cast<int *>(context) == 1;
                           },
                           &replies};
    EXPECT_EQ(qm::WalkDiscovery(walk), QM_OK);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(Queries(second), 0u);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    Qm_Close();
    EXPECT_EQ(qm::WalkDiscovery(walk), QM_E_NOT_READY) << "no network to walk";
    EXPECT_EQ(replies, 1);
    Open({Ethernet(NetAddress(1, 1))});
}

}  // namespace
}  // namespace qmtest
