// IP address assignment: the setup record encoder, the argument checks and
// the octet test, the dialogue on the configuration port (on 127.x, with the
// ARP tool recorded instead of started), and in the private namespace the
// whole story with the stand-in ARP tool and with the system's own.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "netconfig/discovery.h"
#include "netconfig/ip_assignment.h"
#include "netns.h"
#include "support/child_processes.h"
#include "support/late_reader.h"

namespace qmtest {
namespace {

std::string Encoded(int index, const uint8_t octets[4], int32_t bits) {
    uint8_t record[qm::kSetupRecordMaxBytes];
    int n = qm::BuildSetupRecord(index, octets, bits, record);
    char wire[qm::kSetupRecordMaxChars];
    int chars = qm::EncodeSetupRecord(record, n, wire);
    return std::string(wire, size_t(chars));
}

std::string Zeros(int pairs) { return std::string(size_t(2 * pairs), '0'); }

// What the module receives after "M" for an address and bit count.
std::string ExpectedSetup(const std::string &address, int32_t bits) {
    uint32_t a = qm::PlatformNetOps().inet_addr(address.c_str());
    uint8_t octets[4];
    std::memcpy(octets, &a, 4);
    std::string out = "S0\r";
    for (int i = 1; i <= 5; ++i) out += Encoded(i, octets, bits);
    return out + "RS\r";
}

TEST(SetupRecords, EncodedAsTheyTravel) {
    const uint8_t octets[4] = {192, 168, 0, 10};
    EXPECT_EQ(Encoded(1, octets, 8),
              ":20000010C0A8000A0000080000000000000000004C010000B136000000000000C0000000FF\\");
    EXPECT_EQ(Encoded(2, octets, 8), ":20002010" + Zeros(32) + "FF\\");
    EXPECT_EQ(Encoded(3, octets, 8), ":20004010" + Zeros(32) + "FF\\");
    EXPECT_EQ(Encoded(4, octets, 8), ":18006010" + Zeros(24) + "FF\\");
    EXPECT_EQ(Encoded(5, octets, 8), ":00000001FF\\");
    const uint8_t other[4] = {10, 255, 1, 0};
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(Encoded(i, other, 32), Encoded(i, octets, 8)) << "record " << i;
    EXPECT_EQ(Encoded(1, other, 32).substr(0, 23), ":200000100AFF0100000020");
    EXPECT_EQ(Encoded(1, octets, 8).size(), 76u);
    EXPECT_EQ(Encoded(4, octets, 8).size(), 60u);
    uint8_t record[qm::kSetupRecordMaxBytes];
    EXPECT_EQ(qm::BuildSetupRecord(0, octets, 8, record), 0);
    EXPECT_EQ(qm::BuildSetupRecord(6, octets, 8, record), 0);
}

const char kMac[] = "00-20-4A-12-34-56";

uint32_t Addr(const char *text) { return qm::PlatformNetOps().inet_addr(text); }

// A MAC text with the separator the platform's ARP tool takes.
std::string ToolMac(const std::string &mac, char separator = qm::PlatformNetOps().arp_mac_separator) {
    std::string out = mac;
    for (size_t i = 2; i < out.size(); i += 3) out[i] = separator;
    return out;
}

class Assignment : public NetconfigTest {
protected:
    void OpenWithReference(const char *address, const char *mask) {
        Open({Interface(qm::kIfUp | qm::kIfBroadcast, address, mask)});
        recorder_ = std::make_unique<SpawnRecorder>(sim_.get());
    }
    std::unique_ptr<SpawnRecorder> recorder_;
};

TEST_F(Assignment, EmptySubnetReferenceComesFirst) {
    // Not opened: -100 whatever the arguments, null pointers included.
    EXPECT_EQ(Qm_Set_IPAddress(nullptr, nullptr, -1), QM_E_NOT_READY);
    EXPECT_EQ(Qm_Set_IPAddress(kMac, "192.168.1.20", 8), QM_E_NOT_READY);
    OpenWithReference("192.168.1.10", "255.255.255.0");
    EXPECT_STREQ(qm::SubnetReference, "192.168.1.255");
    Qm_Close();
    EXPECT_EQ(qm::SubnetReference[0], 0);
    EXPECT_EQ(Qm_Set_IPAddress(kMac, "192.168.1.20", 8), QM_E_NOT_READY);
    open_library_ = false;
    EXPECT_TRUE(recorder_->calls.empty());
    EXPECT_EQ(counter_->sockets_created(), 1) << "only the probe socket of Qm_Open";
}

TEST_F(Assignment, ArgumentsAndTheOctetTest) {
    OpenWithReference("192.168.1.10", "255.255.255.0");  // reference 192.168.1.255
    struct {
        const char *mac;
        const char *address;
        int32_t bits;
        int32_t expected;
    } rejected[] = {
        {"00-20-4a-12-34-56", "192.168.1.20", 8, QM_E_ARGUMENT},
        {"00-20-4A:12-34-56", "192.168.1.20", 8, QM_E_ARGUMENT},
        {nullptr, "192.168.1.20", 8, QM_E_ARGUMENT},
        {kMac, "192.168.1.20", -1, QM_E_ARGUMENT},
        {kMac, "192.168.1.20", 33, QM_E_ARGUMENT},
        {kMac, nullptr, 8, QM_E_ARGUMENT},
        {kMac, "192.168.1.20;ls", 8, QM_E_ARGUMENT},
        {kMac, "192.168.1.200.1.1", 8, QM_E_ARGUMENT},  // 17 characters
        {kMac, "255.255.255.255", 8, QM_E_ARGUMENT},
        {kMac, "192.168.2.20", 8, QM_E_SUBNET},  // 2 has a bit that 1 lacks
        {kMac, "10.0.0.1", 8, QM_E_SUBNET},
        {kMac, "193.168.1.20", 8, QM_E_SUBNET},
        // No unit lives at the unspecified address or at its network's own
        // network and broadcast addresses.
        {kMac, "0.0.0.0", 8, QM_E_SUBNET},
        {kMac, "0", 8, QM_E_ARGUMENT},  // not four numbers
        {kMac, "000.00.0.0", 8, QM_E_SUBNET},
        {kMac, "192.168.1.0", 8, QM_E_SUBNET},
        {kMac, "192.168.1.255", 8, QM_E_SUBNET},
        {kMac, "192.168.001.255", 8, QM_E_SUBNET},
        {kMac, "192.168.1.256", 8, QM_E_ARGUMENT},
    };
    for (const auto &c : rejected) {
        EXPECT_EQ(Qm_Set_IPAddress(c.mac, c.address, c.bits), c.expected)
            << (c.mac ? c.mac : "(null)") << " " << (c.address ? c.address : "(null)") << " " << c.bits;
    }
    EXPECT_TRUE(recorder_->calls.empty()) << "no ARP tool for a rejected call";
    EXPECT_EQ(counter_->sockets_created(), 1);

    // Accepted: the ARP tool is started with separate words, the MAC text
    // with the separator the platform's tool takes whichever the caller
    // wrote, and waited for as long as the wait time; the connects (kept off
    // the network here) fail at once.
    struct {
        const char *mac;
        const char *address;
        int32_t bits;
        char separator;  // the tool's
    } accepted[] = {
        {kMac, "192.168.1.20", 0, ':'},
        {"00:20:4A:12:34:56", "192.168.1.254", 32, ':'},
        {kMac, "192.168.1.20", 0, '-'},
        {"00:20:4A:12:34:56", "192.168.1.254", 32, '-'},
        {kMac, "192.168.1.1", 8, qm::PlatformNetOps().arp_mac_separator},
    };
    qm::SetWaitTimeout(1234);
    for (const auto &c : accepted) {
        SCOPED_TRACE(std::string(c.mac) + " for a tool taking '" + c.separator + "'");
        recorder_->calls.clear();
        recorder_->table.arp_mac_separator = c.separator;
        EXPECT_EQ(Qm_Set_IPAddress(c.mac, c.address, c.bits), QM_E_CONNECT_FAILED) << c.address;
        ASSERT_EQ(recorder_->calls.size(), 1u);
        EXPECT_EQ(recorder_->calls[0], (std::vector<std::string>{"arp", "arp", "-s", c.address, ToolMac(kMac, c.separator)}));
        EXPECT_EQ(recorder_->waits, std::vector<int32_t>{1234});
        recorder_->waits.clear();
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    }
}

// Leading zeros are decimal, and the tool, the probe and the dialogue all
// get the plain text of the address the octet test passed.
TEST_F(Assignment, LeadingZerosAreDecimalAndTheToolGetsThePlainText) {
    OpenWithReference("192.168.1.10", "255.255.255.0");
    std::vector<std::string> connects;
    static std::vector<std::string> *seen;
    seen = &connects;
    recorder_->table.connect = [](qm::SocketHandle, uint32_t address, uint16_t port) {
        char text[16];
        qm::AddressText(address, text);
        seen->push_back(std::string(text) + ":" + std::to_string(port));
        return qm::ConnectResult::Failed;
    };
    EXPECT_EQ(Qm_Set_IPAddress(kMac, "192.168.001.010", 8), QM_E_CONNECT_FAILED);
    ASSERT_EQ(recorder_->calls.size(), 1u);
    EXPECT_EQ(recorder_->calls[0][3], "192.168.1.10");
    EXPECT_EQ(connects, (std::vector<std::string>{"192.168.1.10:1", "192.168.1.10:9999"}));
}

// Every address rule against the network of the reference, for prefixes
// from /8 to /32: four numbers only; no 0.x.x.x; nothing outside the
// network, even where the octet test passes; the network and broadcast
// addresses of every prefix up to /30 (a /31 or /32 has neither).  Whatever
// is refused never reaches the ARP tool; whatever passes does (the connects,
// kept off the network, then fail at once).
TEST_F(Assignment, EveryAddressRuleForEveryPrefix) {
    constexpr int32_t kPasses = QM_E_CONNECT_FAILED;
    struct Case {
        const char *address;
        int32_t expected;
    };
    const struct {
        const char *interface;
        const char *mask;
        std::vector<Case> cases;
    } networks[] = {
        {"10.1.2.3", "255.0.0.0",  // reference 10.255.255.255
         {{"10.0.0.0", QM_E_SUBNET}, {"10.255.255.255", QM_E_SUBNET}, {"10.0.0.1", kPasses},
          {"10.255.255.254", kPasses}, {"8.1.1.1", QM_E_SUBNET}}},
        {"10.77.5.5", "255.255.0.0",  // reference 10.77.255.255
         {{"10.77.0.0", QM_E_SUBNET}, {"10.77.255.255", QM_E_SUBNET}, {"10.77.1.0", kPasses},
          {"10.77.1.255", kPasses}, {"10.76.1.1", QM_E_SUBNET}, {"10.0.0.0", QM_E_SUBNET}}},
        {"10.77.1.5", "255.255.255.0",  // reference 10.77.1.255
         {{"10.77.1.0", QM_E_SUBNET}, {"10.77.1.255", QM_E_SUBNET}, {"10.77.1.1", kPasses},
          {"10.77.1.254", kPasses}, {"10.0.0.0", QM_E_SUBNET}, {"10.0.1.1", QM_E_SUBNET},
          {"0.0.0.1", QM_E_SUBNET}, {"0.77.1.1", QM_E_SUBNET}, {"000.0.0.1", QM_E_SUBNET},
          {"10.77.1", QM_E_ARGUMENT}, {"10.77.257", QM_E_ARGUMENT}, {"10.333", QM_E_ARGUMENT},
          {"168641793", QM_E_ARGUMENT}, {"10.77.1.1.", QM_E_ARGUMENT}, {"10.77..1", QM_E_ARGUMENT},
          {"010.077.001.001", kPasses}}},
        {"192.168.1.130", "255.255.255.128",  // reference 192.168.1.255, a /25
         {{"192.168.1.128", QM_E_SUBNET}, {"192.168.1.255", QM_E_SUBNET}, {"192.168.1.127", QM_E_SUBNET},
          {"192.168.1.0", QM_E_SUBNET}, {"192.168.1.129", kPasses}, {"192.168.1.254", kPasses}}},
        {"10.0.0.5", "255.255.255.252",  // reference 10.0.0.7, a /30
         {{"10.0.0.4", QM_E_SUBNET}, {"10.0.0.7", QM_E_SUBNET}, {"10.0.0.5", kPasses}, {"10.0.0.6", kPasses},
          {"10.0.0.3", QM_E_SUBNET}, {"10.0.0.1", QM_E_SUBNET}}},
        {"10.0.0.6", "255.255.255.254",  // reference 10.0.0.7, a /31: both addresses are hosts
         {{"10.0.0.6", kPasses}, {"10.0.0.7", kPasses}, {"10.0.0.5", QM_E_SUBNET}, {"0.0.0.7", QM_E_SUBNET}}},
        {"10.0.0.7", "255.255.255.255",  // reference 10.0.0.7, a /32
         {{"10.0.0.7", kPasses}, {"10.0.0.6", QM_E_SUBNET}, {"10.0.0.3", QM_E_SUBNET}}},
    };
    recorder_ = std::make_unique<SpawnRecorder>(sim_.get());
    for (const auto &n : networks) {
        Qm_Close();
        Open({Interface(qm::kIfUp | qm::kIfBroadcast, n.interface, n.mask)});
        for (const auto &c : n.cases) {
            SCOPED_TRACE(std::string(c.address) + " in the network of " + n.interface + "/" + n.mask);
            recorder_->calls.clear();
            EXPECT_EQ(Qm_Set_IPAddress(kMac, c.address, 8), c.expected);
            EXPECT_EQ(recorder_->calls.size(), c.expected == kPasses ? 1u : 0u) << "the ARP tool";
            EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        }
    }

    // Without a mask (a reference from elsewhere) the host part is the
    // reference's trailing one bits.
    EXPECT_TRUE(qm::IsUnusableUnitAddress(Addr("192.168.4.0"), Addr("192.168.4.255"), 0));
    EXPECT_TRUE(qm::IsUnusableUnitAddress(Addr("192.168.3.127"), Addr("192.168.3.127"), 0));
    EXPECT_FALSE(qm::IsUnusableUnitAddress(Addr("192.168.3.126"), Addr("192.168.3.127"), 0));
    EXPECT_TRUE(qm::IsUnusableUnitAddress(Addr("192.168.3.128"), Addr("192.168.3.127"), 0)) << "outside";
    EXPECT_FALSE(qm::IsUnusableUnitAddress(Addr("127.77.0.5"), Addr("127.77.0.5"), Addr("255.255.255.255")));
    EXPECT_TRUE(qm::IsUnusableUnitAddress(Addr("0.0.0.0"), Addr("127.77.0.5"), Addr("255.255.255.255")));
}

// A reference that is no address text counts as all ones: no network is
// known, so only the addresses no network gives a unit are refused.
TEST_F(Assignment, UnreadableReferencePassesEveryAddressButZeroFirst) {
    OpenWithReference("192.168.1.10", "255.255.255.0");
    std::strcpy(qm::SubnetReference, "X");
    EXPECT_EQ(Qm_Set_IPAddress(kMac, "10.0.0.1", 8), QM_E_CONNECT_FAILED);
    EXPECT_EQ(Qm_Set_IPAddress(kMac, "192.168.1.0", 8), QM_E_CONNECT_FAILED);
    EXPECT_EQ(recorder_->calls.size(), 2u);
    EXPECT_EQ(Qm_Set_IPAddress(kMac, "0.0.0.1", 8), QM_E_SUBNET);
    EXPECT_EQ(Qm_Set_IPAddress(kMac, "0.255.255.254", 8), QM_E_SUBNET);
    EXPECT_EQ(recorder_->calls.size(), 2u);
}

// The dialogue with a unit on 127.x that takes the new address when the
// ARP tool maps it to its MAC.
class Dialogue : public Assignment {
protected:
    void SetUp() override {
        Assignment::SetUp();
        wait_ms_ = 300;
        OpenWithReference("127.0.0.1", "255.0.0.0");  // reference 127.255.255.255
        old_ = Unit("dio", std::string("mac=") + kMac);
        new_ = SimHarness::NewAddress();
    }
    std::string old_, new_;
};

TEST_F(Dialogue, SendsTheSetupAndTheUnitMoves) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Qm_Set_IPAddress(kMac, new_.c_str(), 8), QM_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    ASSERT_EQ(recorder_->calls.size(), 1u);
    EXPECT_EQ(recorder_->calls[0], (std::vector<std::string>{"arp", "arp", "-s", new_, ToolMac(kMac)}));
    auto received = Received(new_, qm::kConfigPort);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Printable(received[0]), Printable("M" + ExpectedSetup(new_, 8)));
    auto records = sim_->Records(new_, qm::kConfigPort);
    EXPECT_EQ(records[0].notes, "") << "the unit found nothing wrong";
    EXPECT_EQ(sim_->Get(new_, "setup"), new_ + "/8");
    EXPECT_EQ(sim_->Get(new_, "address"), new_);
    EXPECT_EQ(Qm_IO_Get_Di(new_.c_str()), 0) << "the unit answers at its new address";
    EXPECT_LT(Qm_IO_Get_Di(old_.c_str()), 0) << "and no longer at the old one";
}

TEST_F(Dialogue, GreetingAtOnceIsSeenByEveryCall) {
    // The configuration port greets as soon as it accepts, so the greeting
    // may come with the connect notification: the dialogue must see it all
    // the same, every time.  The events after each connect are read a
    // little late, so that it does come with the connect wherever the
    // platform lets it; the fixed pauses are left out (what is at stake is
    // the first wait).
    EXPECT_EQ(sim_->Get(old_, "greeting-delay"), "0");
    struct NoPauses {
        NoPauses() : inner(&qm::Net()), table(*inner) {
            table.sleep_ms = [](int32_t) {};
            qm::SetNetOps(&table);
        }
        ~NoPauses() { qm::SetNetOps(inner); }
        const qm::NetOps *inner;
        qm::NetOps table;
    } no_pauses;
    LateReader late(20, LateReader::ConnectWaitOnly);
    std::map<int32_t, int> codes;
    for (int i = 0; i < 100; ++i) ++codes[Qm_Set_IPAddress(kMac, new_.c_str(), 8)];
    EXPECT_EQ(codes, (std::map<int32_t, int>{{QM_OK, 100}}));
    EXPECT_EQ(sim_->Get(new_, "setup"), new_ + "/8");
}

TEST_F(Dialogue, GreetingDelayIsAUnitOption) {
    sim_->Set(old_, "greeting-delay=600");  // later than the wait of 300 ms
    EXPECT_EQ(sim_->Get(old_, "greeting-delay"), "600");
    EXPECT_EQ(Qm_Set_IPAddress(kMac, new_.c_str(), 8), QM_E_RECV_TIMEOUT);
    sim_->Set(old_, "greeting-delay=100");
    EXPECT_EQ(Qm_Set_IPAddress(kMac, new_.c_str(), 8), QM_OK);
    EXPECT_EQ(sim_->Exec("set " + new_ + " greeting-delay=60001").rfind("error", 0), 0u);
}

TEST_F(Dialogue, SilentModuleGivesTheWaitsCode) {
    const char *faults[] = {"silent", "silent skip=1"};  // no greeting; no answer to "M"
    for (const char *fault : faults) {
        sim_->Fault(new_, qm::kConfigPort, fault);
        EXPECT_EQ(Qm_Set_IPAddress(kMac, new_.c_str(), 8), QM_E_RECV_TIMEOUT) << fault;
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    }
    auto received = Received(new_, qm::kConfigPort);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "");
    EXPECT_EQ(received[1], "M");
}

TEST_F(Dialogue, ClosedAfterGreetingGivesTheReceiveCode) {
    sim_->Fault(new_, qm::kConfigPort, "close skip=1");
    EXPECT_EQ(Qm_Set_IPAddress(kMac, new_.c_str(), 8), QM_E_RECV_CLOSED);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
}

TEST_F(Dialogue, ConnectionBreaksAfterTheAnswerToM) {
    sim_->Fault(new_, qm::kConfigPort, "close-mid skip=1");
    EXPECT_EQ(Qm_Set_IPAddress(kMac, new_.c_str(), 8), QM_E_CLOSE_NOT_OPEN);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    auto received = Received(new_, qm::kConfigPort);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].find("RS"), std::string::npos);
    EXPECT_EQ(sim_->Get(new_, "setup"), "-");
}

TEST_F(Dialogue, SendFailureAfterMStopsTheRecords) {
    // The send after "M" fails: it releases the connection, nothing further
    // reaches the platform, and the close finds nothing open.
    recorder_->sends_before_failure = 1;
    EXPECT_EQ(Qm_Set_IPAddress(kMac, new_.c_str(), 8), QM_E_CLOSE_NOT_OPEN);
    EXPECT_EQ(recorder_->sends, 2) << "M, then the failed S0";
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
}

#if defined(__linux__)
// The whole story in the private network: found by its MAC address, given a
// new address through the stand-in ARP tool, found there afterwards.
class NamespaceAssignment : public PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wait_ms_ = 300;
        Open({});
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        char log[] = "/tmp/qm-arp-log-XXXXXX";
        int fd = mkstemp(log);
        ASSERT_GE(fd, 0);
        close(fd);
        log_ = log;
    }
    void TearDown() override {
        if (!log_.empty()) unlink(log_.c_str());
        if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
        unsetenv("QM_ARP_LOG");
        unsetenv("QM_ARP_CONTROL");
        PrivateNetworkTest::TearDown();
    }
    std::string Log() {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string old_path_, log_;
};

std::string StandInDirectory() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/stand-in";
}

TEST_F(NamespaceAssignment, FoundMovedAndFoundAgainWithTheStandInTool) {
    ASSERT_EQ(access((StandInDirectory() + "/arp").c_str(), X_OK), 0) << "stand-in ARP tool missing";
    ControlBridge bridge(sim_.get());
    ASSERT_TRUE(bridge.ok());
    setenv("PATH", (StandInDirectory() + ":" + old_path_).c_str(), 1);
    setenv("QM_ARP_LOG", log_.c_str(), 1);
    setenv("QM_ARP_CONTROL", bridge.where().c_str(), 1);

    const std::string old_address = UnitAt(UnitAddress(1), std::string("mac=") + kMac);
    const std::string new_address = UnitAddress(1);
    // Nothing holds the probe back: the static entry (the stand-in's claim)
    // is there before the probe and the dialogue because the library waits
    // for the tool.

    char found[16];
    ASSERT_EQ(Qm_Get_IPAddress(kMac, found, sizeof found), QM_OK);
    EXPECT_EQ(found, old_address);
    ASSERT_EQ(Qm_Set_IPAddress(kMac, new_address.c_str(), 24), QM_OK) << Log();
    EXPECT_EQ(Log(), "-s " + new_address + " " + ToolMac(kMac) + "\nclaim: ok " + old_address + "\n");
    EXPECT_FALSE(ZombieChild()) << "the ARP tool was left a zombie";
    ASSERT_TRUE(sim_->Idle());
    EXPECT_EQ(sim_->Get(new_address, "setup"), new_address + "/24");
    ASSERT_EQ(Qm_Get_IPAddress(kMac, found, sizeof found), QM_OK);
    EXPECT_EQ(found, new_address);
}

TEST_F(NamespaceAssignment, AnArpPlantedInTheCurrentFolderIsNotRun) {
    // Copies that only record that they ran, in the current folder and in a
    // relative folder, named on the search path before the stand-in by an
    // empty entry, "." and the relative folder.  Only the stand-in runs.
    ASSERT_EQ(access((StandInDirectory() + "/arp").c_str(), X_OK), 0) << "stand-in ARP tool missing";
    char folder[] = "/tmp/qm-planted-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Back in the old folder, and the planted copies gone, however the test ends.
    struct Planted {
        std::filesystem::path work, old_folder = std::filesystem::current_path();
        ~Planted() {
            std::error_code ignored;
            std::filesystem::current_path(old_folder, ignored);
            std::filesystem::remove_all(work, ignored);
        }
    } planted{folder};
    std::filesystem::create_directory(planted.work / "relative");
    for (const auto &place : {planted.work, planted.work / "relative"}) {
        std::ofstream(place / "arp") << "#!/bin/sh\necho \"planted in $(pwd): $*\" >> \"$QM_ARP_LOG\"\n";
        std::filesystem::permissions(place / "arp", std::filesystem::perms::owner_all);
    }
    std::filesystem::current_path(planted.work);
    ControlBridge bridge(sim_.get());
    ASSERT_TRUE(bridge.ok());
    setenv("PATH", (":.:relative:" + StandInDirectory() + ":" + old_path_).c_str(), 1);
    setenv("QM_ARP_LOG", log_.c_str(), 1);
    setenv("QM_ARP_CONTROL", bridge.where().c_str(), 1);

    const std::string old_address = UnitAt(UnitAddress(1), std::string("mac=") + kMac);
    const std::string new_address = UnitAddress(1);
    EXPECT_EQ(Qm_Set_IPAddress(kMac, new_address.c_str(), 24), QM_OK) << Log();
    EXPECT_EQ(Log(), "-s " + new_address + " " + ToolMac(kMac) + "\nclaim: ok " + old_address + "\n");
}

TEST_F(NamespaceAssignment, TheSystemsArpToolAddsTheStaticEntry) {
    // The system's own tool, from the search path, inside the namespace.
    setenv("PATH", ("/usr/sbin:/sbin:" + old_path_).c_str(), 1);
    if (system("command -v arp >/dev/null 2>&1") != 0) {
        if (InCi()) FAIL() << "the system's arp tool (net-tools) is not installed";
        GTEST_SKIP() << "the system's arp tool (net-tools) is not installed";
    }
    // On-link addresses with no unit behind them: the entry is made, the
    // connects then wait in vain.  The tool takes only one form of the MAC
    // text; the caller may write either.  It has been waited for, so the
    // entry is there when the call returns, and it has been reaped.
    struct {
        std::string address;
        const char *mac;
    } cases[] = {{NetAddress(1, 50), "00-20-4A-65-43-21"}, {NetAddress(1, 51), "00:20:4A:65:43:22"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac);
        EXPECT_EQ(Qm_Set_IPAddress(c.mac, c.address.c_str(), 24), QM_E_CONNECT_TIMEOUT);
        EXPECT_FALSE(ZombieChild()) << "the ARP tool was left a zombie";
        std::string line;
        std::ifstream arp("/proc/net/arp");
        for (std::string l; std::getline(arp, l);)
            if (l.rfind(c.address + " ", 0) == 0) line = l;
        ASSERT_FALSE(line.empty()) << "no neighbour entry for " << c.address;
        std::string mac = ToolMac(c.mac, ':');
        for (char &ch : mac) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(line.find(mac), std::string::npos) << line;
        EXPECT_NE(line.find("0x6"), std::string::npos) << "a complete, permanent entry: " << line;
        EXPECT_NE(line.find("qm1"), std::string::npos) << line;
    }
}

#endif  // __linux__

}  // namespace
}  // namespace qmtest
