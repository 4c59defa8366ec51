// Discovery over the private namespace's networks: the query goes to each
// network's broadcast address and the units there answer from their own
// addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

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
    ASSERT_EQ(qm::UdpReceiveFrom(buffer, 100, 30, sender), QM_OK);
    EXPECT_STREQ(sender, unit.c_str());
    EXPECT_EQ(qm::UdpReceiveFrom(buffer, 100, 30, sender), QM_E_UDP_TIMEOUT) << "a second reply, from " << sender;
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

}  // namespace
}  // namespace qmtest
