// Discovery over the private namespace's networks: the query goes to each
// network's broadcast address and the units there answer from their own
// addresses.
#include <gtest/gtest.h>

#include <cstring>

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
    // The real list: lo (skipped, its slot stays empty) and qm1..qm3.
    Open({});
    EXPECT_EQ(qm::BroadcastTable[0][0], 0) << "lo is listed first and leaves its slot empty";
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

TEST_F(Discovery, WantedUnitOnlyInTheThirdNetworkWithGapsInTheTable) {
    // Slot 0 loopback, slot 2 point-to-point: both empty and skipped.
    qm::InterfaceRecord p2p = Interface(qm::kIfUp | qm::kIfPointToPoint, "10.77.9.1", "255.255.255.255");
    Open({Loopback(), Ethernet(NetAddress(1, 1)), p2p, Ethernet(NetAddress(2, 1)), Ethernet(NetAddress(3, 1))});
    EXPECT_EQ(qm::BroadcastTable[2][0], 0);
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
        EXPECT_EQ(qm::ConnState, qm::Ready);
    }
}

TEST_F(Discovery, WrongLengthEndsTheNetworkButNotTheSearch) {
    Open({Ethernet(NetAddress(1, 1)), Ethernet(NetAddress(2, 1))});
    std::string first = UnitAt(UnitAddress(1), "mac=00-20-4A-BB-00-02");
    sim_->Fault(first, qm::kDiscoveryPort, "extra text=X count=0");  // 31 bytes, every time
    std::string second = UnitAt(UnitAddress(2), "mac=00-20-4A-AA-00-01");
    // Wanted unit only behind the bad one: not found, and the code of the
    // last network is the time-out.
    EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_E_NOT_FOUND);
    // In the last network the wrong length is the result, not -1008.
    Qm_Close();
    Open({Ethernet(NetAddress(2, 1)), Ethernet(NetAddress(1, 1))});
    EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_E_UDP_LENGTH);
    EXPECT_EQ(found_[0], 0);
    // A good reply in a later network is still found.
    sim_->Ok("clear-faults");
    sim_->Fault(second, qm::kDiscoveryPort, "chunks sizes=29 count=0");
    EXPECT_EQ(Find("00-20-4A-BB-00-02"), QM_OK);
    EXPECT_STREQ(found_, first.c_str());
}

}  // namespace
}  // namespace qmtest
