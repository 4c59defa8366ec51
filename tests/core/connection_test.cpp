// The connection layer: lifecycle, broadcast table, TCP primitives and
// their failure paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <memory>

#include "net/connection.h"
#include "protocol/codec.h"
#include "protocol/host_text.h"
#include "qm_5xxx.h"
#include "support/fixture.h"
#include "support/late_reader.h"
#include "support/strict_winsock.h"

using namespace qm;
using qmtest::Interface;
using qmtest::LibraryTest;
using qmtest::NetCounter;

namespace {

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

bool AllSlotsEmpty() {
    for (auto &slot : BroadcastTable)
        if (slot[0]) return false;
    return true;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { ResetConnectionLayerForTests(); }
    void TearDown() override {
        EXPECT_EQ(counter.sockets_open(), 0);
        EXPECT_EQ(counter.double_releases(), 0);
        Qm_Close();
        ResetConnectionLayerForTests();
    }
    void Fake(std::vector<InterfaceRecord> records) {
        counter.faults.fake_interfaces = true;
        counter.faults.interfaces = std::move(records);
    }
    NetCounter counter;
};

}  // namespace

TEST_F(Lifecycle, UsableRecordsFillTheSlotsInOrder) {
    Fake({Interface(kIfUp | kIfLoopback, "127.0.0.1", "255.0.0.0"),
          Interface(kIfUp | kIfBroadcast, "192.168.1.10", "255.255.255.0"),
          Interface(kIfUp | kIfPointToPoint, "10.8.0.2", "255.255.255.255"),
          Interface(kIfUp, "10.1.2.3", "255.0.0.0")});
    ASSERT_EQ(Qm_Open(), QM_OK);
    EXPECT_EQ(ConnState, ConnStates::Ready);
    EXPECT_EQ(WaitTimeoutMs, 5000);
    EXPECT_STREQ(BroadcastTable[0], "192.168.1.255");
    EXPECT_STREQ(BroadcastTable[1], "10.255.255.255");
    EXPECT_STREQ(BroadcastTable[2], "");
    EXPECT_STREQ(BroadcastTable[20], "");
    EXPECT_STREQ(SubnetReference, "192.168.1.255");
    EXPECT_EQ(SubnetMask, PlatformNetOps().inet_addr("255.255.255.0"));
    EXPECT_EQ(counter.sockets_created(), 1);  // the probe socket, closed again

    EXPECT_EQ(Qm_Close(), QM_OK);
    EXPECT_EQ(ConnState, ConnStates::Closed);
    EXPECT_TRUE(AllSlotsEmpty());
    EXPECT_STREQ(SubnetReference, "");
}

TEST_F(Lifecycle, OpenFailures) {
    struct Case {
        const char *what;
        void (*arrange)(qmtest::NetFaults &);
        int32_t code;
        ConnStates state_after;
    } cases[] = {
        {"only loopback", [](qmtest::NetFaults &f) {
             f.fake_interfaces = true;
             f.interfaces = {Interface(kIfUp | kIfLoopback, "127.0.0.1", "255.0.0.0")};
         }, QM_E_NO_INTERFACE, ConnStates::Closed},
        {"no interface at all", [](qmtest::NetFaults &f) { f.fake_interfaces = true; }, QM_E_NO_INTERFACE, ConnStates::Closed},
        {"interface list fails", [](qmtest::NetFaults &f) { f.interface_list = true; }, QM_E_INTERFACE_LIST, ConnStates::Closed},
        {"probe socket fails", [](qmtest::NetFaults &f) { f.probe_socket = true; }, QM_E_PROBE_SOCKET, ConnStates::Closed},
        {"start-up fails", [](qmtest::NetFaults &f) { f.startup = true; }, QM_E_SOCKET_STARTUP, ConnStates::Closed},
        {"version 1.1 in use", [](qmtest::NetFaults &f) { f.version = 0x0101; }, QM_E_SOCKET_VERSION, ConnStates::Closed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetConnectionLayerForTests();
        counter.faults = qmtest::NetFaults{};
        c.arrange(counter.faults);
        EXPECT_EQ(Qm_Open(), c.code);
        EXPECT_EQ(ConnState, c.state_after);
        EXPECT_TRUE(AllSlotsEmpty());
        EXPECT_EQ(counter.sockets_open(), 0) << "probe socket left open";
        // Nothing can use the network after a failed open.
        EXPECT_EQ(TcpConnect("127.0.0.1", 14001), QM_E_NOT_READY);
        EXPECT_EQ(UdpSendTo("127.0.0.1", 30718, "x", 1), QM_E_UDP_NOT_READY);
        Qm_Close();
    }
}

TEST_F(Lifecycle, TwentyRecordsFitAndFillSlotsZeroToNineteen) {
    std::vector<InterfaceRecord> records(20, Interface(kIfUp, "10.0.0.1", "255.255.255.0"));
    Fake(records);
    ASSERT_EQ(Qm_Open(), QM_OK);
    for (int i = 0; i < 20; ++i) EXPECT_STREQ(BroadcastTable[i], "10.0.0.255");
    EXPECT_STREQ(BroadcastTable[20], "");
}

// A host with many addresses (a container or VPN host): the whole list is
// read, its usable records fill the table until it is full, the rest are
// passed over; a usable record behind many unusable ones still counts.
TEST_F(Lifecycle, LongInterfaceListsFillTheTableFromTheirUsableRecords) {
    struct Case {
        const char *what;
        int loopbacks, usable;
        int filled;
    } cases[] = {
        {"21 usable", 0, 21, 20},
        {"300 usable", 0, 300, 20},
        {"40 loopback, then 3 usable", 40, 3, 3},
        {"a full buffer of loopbacks, then 1 usable", kMaxInterfaceRecords - 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetConnectionLayerForTests();
        std::vector<InterfaceRecord> records(size_t(c.loopbacks), Interface(kIfUp | kIfLoopback, "127.0.0.9", "255.0.0.0"));
        for (int i = 0; i < c.usable; ++i) {
            std::string address = "10.77." + std::to_string(i % 250) + ".5";
            records.push_back(Interface(kIfUp | kIfBroadcast, address.c_str(), "255.255.255.0"));
        }
        Fake(records);
        ASSERT_EQ(Qm_Open(), QM_OK);
        for (int i = 0; i < c.filled; ++i)
            EXPECT_EQ(BroadcastTable[i], "10.77." + std::to_string(i) + ".255") << "slot " << i;
        for (int i = c.filled; i < kBroadcastSlots; ++i) EXPECT_STREQ(BroadcastTable[i], "") << "slot " << i;
        EXPECT_STREQ(SubnetReference, "10.77.0.255");
        Qm_Close();
    }
}

TEST_F(Lifecycle, RealInterfaceListOpens) {
    // Whatever this machine has: a usable interface gives 0, none gives -14.
    int32_t code = Qm_Open();
    EXPECT_TRUE(code == QM_OK || code == QM_E_NO_INTERFACE) << code;
}

TEST_F(Lifecycle, PortNumberSetting) {
    EXPECT_EQ(Qm_Get_PortNo(), 10001);
    EXPECT_EQ(Qm_Set_PortNo(0), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_Set_PortNo(-5), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_Get_PortNo(), 10001);
    EXPECT_EQ(Qm_Set_PortNo(1), QM_OK);
    EXPECT_EQ(Qm_Get_PortNo(), 1);
    EXPECT_EQ(Qm_Set_PortNo(70000), QM_OK);
    EXPECT_EQ(Qm_Get_PortNo(), 70000);
}

TEST_F(Lifecycle, CloseWithoutOpenAndTcpBeforeOpen) {
    EXPECT_EQ(Qm_Close(), QM_OK);
    EXPECT_EQ(TcpConnect("127.0.0.1", 14001), QM_E_NOT_READY);
    EXPECT_EQ(counter.sockets_created(), 0);
    EXPECT_EQ(counter.events_created(), 0);
    EXPECT_EQ(TcpSend("x", 1), QM_E_SEND_NOT_OPEN);
    int32_t n = 0;
    char buf[8];
    EXPECT_EQ(TcpReceive(buf, 8, &n), QM_E_RECV_NOT_OPEN);
    EXPECT_EQ(TcpClose(), QM_E_CLOSE_NOT_OPEN);
}

// ------------------------------------------------------------ TCP -------

class Tcp : public LibraryTest {
protected:
    // Connects to a digital I/O unit whose controller answers with `fault`,
    // and sends a read command.
    std::string Prepare(const std::string &fault) {
        std::string unit = Unit("dio");
        if (!fault.empty()) sim_->Fault(unit, 14001, fault);
        EXPECT_EQ(TcpConnect(unit.c_str(), 14001), QM_OK);
        EXPECT_EQ(ConnState, ConnStates::TcpOpen);
        EXPECT_EQ(TcpSend("o\r", 2), QM_OK);
        return unit;
    }
    char buffer[128] = {};
};

TEST_F(Tcp, ReceiveLineRules) {
    struct Case {
        const char *fault;
        int32_t expected_len;
        int32_t code;
        const char *received;  // what the buffer holds at the start
    } cases[] = {
        {"custom text=AB sizes=2", 7, QM_E_RECV_TIMEOUT, "AB"},  // no CR, too short: waits on
        {"custom hex=41420D sizes=3", 7, QM_OK, "AB\r"},
        {"custom hex=4142434445460D sizes=2,5 delay=40", 7, QM_OK, "ABCDEF\r"},
        {"custom text=ABCDEFG sizes=3,4 delay=40", 7, QM_OK, "ABCDEFG"},
        {"custom hex=410D sizes=2", 7, QM_OK, "A\r"},
        {"custom text=ABCDEFGH", 7, QM_E_RECV_CLOSED, "ABCDEFGH"},
        {"custom hex=4142430D45464748", 7, QM_E_RECV_CLOSED, "ABC\rEFGH"},  // CR, but too many
        {"close", 7, QM_E_RECV_CLOSED, ""},
        {"silent", 7, QM_E_RECV_TIMEOUT, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        SetWaitTimeout(400);
        std::memset(buffer, 0, sizeof buffer);
        Prepare(c.fault);
        EXPECT_EQ(TcpReceiveLine(buffer, 50, c.expected_len), c.code);
        EXPECT_STREQ(buffer, c.received);
        EXPECT_EQ(ConnState, ConnStates::TcpOpen);
        if (c.code == QM_E_RECV_CLOSED && c.received[0]) {
            EXPECT_TRUE(SocketHeld()) << "too many bytes: the handles stay for TcpClose";
        } else if (c.code != QM_OK) {
            EXPECT_FALSE(SocketHeld());
            EXPECT_FALSE(EventHeld());
        }
        EXPECT_EQ(TcpClose(), QM_OK);
        EXPECT_EQ(ConnState, ConnStates::Ready);
        EXPECT_EQ(TcpClose(), QM_E_CLOSE_NOT_OPEN);
    }
}

TEST_F(Tcp, AWakeWithNothingRecordedIsNeitherDataNorAClose) {
    // The event set with no network event recorded: the receive waits on
    // for the reply, and a wait that only ever wakes so runs out.
    SetWaitTimeout(300);
    Prepare("");
    counter_->faults.empty_wakes = 3;
    int32_t n = -1;
    EXPECT_EQ(TcpReceiveLine(buffer, 50, 7, &n), QM_OK);
    EXPECT_STREQ(buffer, "Yo  00\r");
    EXPECT_EQ(TcpClose(), QM_OK);

    Prepare("silent");
    counter_->faults.empty_wakes = 1 << 30;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TcpReceive(buffer, 50, &n), QM_E_RECV_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 290);
    counter_->faults.empty_wakes = 0;
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(Tcp, DataJustBeforeCloseIsReadFirst) {
    Prepare("close-mid");  // half of "Yo  00\r", then the close
    EXPECT_EQ(TcpReceiveLine(buffer, 50, 7), QM_E_RECV_CLOSED);
    EXPECT_STREQ(buffer, "Yo ");
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(Tcp, ReceiveCountRules) {
    const std::string forty(40, 'a'), fortyfive(45, 'b'), fifty(50, 'c');
    struct Case {
        std::string fault;
        int32_t code;
        int16_t count;
    } cases[] = {
        {"custom sizes=40,45 delay=40 text=" + forty + fortyfive, QM_OK, 85},
        {"custom sizes=40,50 delay=40 text=" + forty + fifty, QM_E_RECV_CLOSED, 85},
        {"custom sizes=40 text=" + forty, QM_E_RECV_TIMEOUT, 40},
        {"custom sizes=10 hex=0D0D0D0D0D0D0D0D0D0D", QM_E_RECV_TIMEOUT, 10},  // CRs mean nothing here
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        SetWaitTimeout(400);
        Prepare(c.fault);
        int16_t count = 85;
        EXPECT_EQ(TcpReceiveCount(buffer, 112, &count), c.code);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(TcpClose(), QM_OK);
    }
}

TEST_F(Tcp, SilentPeerTimesOutAfterTheWait) {
    SetWaitTimeout(300);
    Prepare("silent");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TcpReceiveLine(buffer, 50, 7), QM_E_RECV_TIMEOUT);
    int64_t took = ElapsedMs(start);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(Tcp, RefusedConnectCountsAsOpenAndTheSendFails) {
    std::string nobody = qmtest::SimHarness::NewAddress();
    EXPECT_EQ(TcpConnect(nobody.c_str(), 14001), QM_OK);
    EXPECT_EQ(ConnState, ConnStates::TcpOpen);
    EXPECT_EQ(TcpSend("o\r", 2), QM_E_SEND_FAILED);
    EXPECT_EQ(ConnState, ConnStates::Ready);
    EXPECT_EQ(TcpClose(), QM_E_CLOSE_NOT_OPEN);
}

TEST_F(Tcp, RefusedConnectSignalsNothingMore) {
    // A receive on a refused connection hears neither data nor a close: the
    // wait runs out, as with Windows Sockets.
    std::string nobody = qmtest::SimHarness::NewAddress();
    SetWaitTimeout(300);
    ASSERT_EQ(TcpConnect(nobody.c_str(), 9999), QM_OK);
    int32_t n = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TcpReceive(buffer, 50, &n), QM_E_RECV_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 290);
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(Tcp, UnansweredConnectTimesOut) {
    std::string address = qmtest::SimHarness::NewAddress();
    sim_->Blackhole(address, 14001);
    SetWaitTimeout(300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TcpConnect(address.c_str(), 14001), QM_E_CONNECT_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 290);
    EXPECT_EQ(ConnState, ConnStates::Ready);
}

TEST_F(Tcp, ConnectFailuresReleaseWhatWasCreated) {
    std::string unit = Unit("dio");
    const int before = counter_->sockets_created();
    struct Case {
        const char *what;
        bool qmtest::NetFaults::*fault;
        int32_t code;
    } cases[] = {
        {"socket", &qmtest::NetFaults::tcp_socket, QM_E_TCP_SOCKET},
        {"event", &qmtest::NetFaults::create_event, QM_E_EVENT_CREATE},
        {"event selection", &qmtest::NetFaults::event_select, QM_E_EVENT_SELECT},
        {"connect", &qmtest::NetFaults::connect, QM_E_CONNECT_FAILED},
        {"reading the events", &qmtest::NetFaults::enum_events, QM_E_CONNECT_EVENTS},
        {"no connect event", &qmtest::NetFaults::drop_connect_event, QM_E_NO_CONNECT_EVENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        counter_->faults.*c.fault = true;
        EXPECT_EQ(TcpConnect(unit.c_str(), 14001), c.code);
        counter_->faults.*c.fault = false;
        EXPECT_EQ(ConnState, ConnStates::Ready);
        EXPECT_EQ(counter_->sockets_open(), 0);
        EXPECT_EQ(counter_->events_open(), 0);
    }
    EXPECT_EQ(TcpConnect("ABCDEF", 14001), QM_E_HOST_LOOKUP);
    EXPECT_EQ(counter_->sockets_created() - before, 5);  // none for the lookup failure nor the socket failure
}

TEST_F(Tcp, ReceiveFailuresReleaseTheHandles) {
    struct Case {
        const char *what;
        bool qmtest::NetFaults::*fault;
        int32_t code;
    } cases[] = {
        {"recv", &qmtest::NetFaults::recv, QM_E_RECV_FAILED},
        {"reading the events", &qmtest::NetFaults::enum_events, QM_E_RECV_EVENTS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Prepare("");
        counter_->faults.*c.fault = true;
        int32_t n = -1;
        EXPECT_EQ(TcpReceive(buffer, 50, &n), c.code);
        counter_->faults.*c.fault = false;
        EXPECT_EQ(ConnState, ConnStates::TcpOpen);
        EXPECT_EQ(counter_->sockets_open(), 0);
        EXPECT_EQ(TcpClose(), QM_OK);
    }
}

TEST_F(Tcp, SendFailureReturnsToReady) {
    std::string unit = Unit("dio");
    ASSERT_EQ(TcpConnect(unit.c_str(), 14001), QM_OK);
    counter_->faults.send = true;
    EXPECT_EQ(TcpSend("o\r", 2), QM_E_SEND_FAILED);
    EXPECT_EQ(ConnState, ConnStates::Ready);
    EXPECT_EQ(counter_->sockets_open(), 0);
}

TEST_F(Tcp, SecondConnectWhileOpenIsNotReady) {
    std::string unit = Unit("dio");
    ASSERT_EQ(TcpConnect(unit.c_str(), 14001), QM_OK);
    EXPECT_EQ(TcpConnect(unit.c_str(), 14001), QM_E_NOT_READY);
    EXPECT_EQ(counter_->sockets_open(), 1);
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(Tcp, NoDescriptorOutlivesAnExchange) {
    std::string unit = Unit("dio");
    ASSERT_TRUE(sim_->Idle());
    int before = qmtest::OpenFdCount();
    if (before < 0) return;  // no descriptor count on this platform; the handle counter still checks
    SetWaitTimeout(200);
    for (const char *fault : {"", "silent", "close", "extra", "refuse"}) {
        if (*fault) sim_->Fault(unit, 14001, fault);
        ASSERT_EQ(TcpConnect(unit.c_str(), 14001), QM_OK);
        TcpSend("o\r", 2);
        TcpReceiveLine(buffer, 50, 7);
        TcpClose();
    }
    ASSERT_TRUE(sim_->Idle());
    EXPECT_EQ(qmtest::OpenFdCount(), before);
}

// ------------------------------------------- events read together -------
//
// Windows Sockets records a read or close event once; one that is read
// together with another is not recorded again.  Here the events are read
// late, once the peer's bytes or close are there, so that they come in the
// same reading as the event before them, as they may for a Windows
// program: on the strict table (the platform's own where there is none).

namespace {

class TogetherTcp : public LibraryTest {
protected:
    TogetherTcp() { base_ = &qmtest::StrictWinsockOps(); }
    void SetUp() override {
        LibraryTest::SetUp();
        SetWaitTimeout(1000);
        late_ = std::make_unique<qmtest::LateReader>(300);
    }
    void TearDown() override {
        late_.reset();
        LibraryTest::TearDown();
    }
    // The reading that was made last, where the strict table tells it.
    void ExpectReading(size_t index, unsigned events, const char *what) {
        if (!qmtest::HaveStrictWinsock()) return;
        ASSERT_GT(late_->readings.size(), index);
        EXPECT_EQ(late_->readings[index], events) << what;
    }
    std::unique_ptr<qmtest::LateReader> late_;
    char buffer[128] = {};
};

}  // namespace

TEST_F(TogetherTcp, GreetingThatCameWithTheConnectIsReceived) {
    std::string unit = Unit("dio");  // its configuration port greets as soon as it accepts
    ASSERT_EQ(TcpConnect(unit.c_str(), 9999), QM_OK);
    ExpectReading(0, kEventConnect | kEventRead, "the greeting came with the connect");
    int32_t n = 0;
    EXPECT_EQ(TcpReceive(buffer, 100, &n), QM_OK);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, 4), "*** ");
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(TogetherTcp, CloseThatCameWithTheConnectGivesClosed) {
    std::string unit = Unit("dio");
    sim_->Fault(unit, 9999, "hangup");
    ASSERT_EQ(TcpConnect(unit.c_str(), 9999), QM_OK);
    ExpectReading(0, kEventConnect | kEventClose, "the close came with the connect");
    int32_t n = -1;
    EXPECT_EQ(TcpReceive(buffer, 100, &n), QM_E_RECV_CLOSED) << "not a silent unit";
    EXPECT_FALSE(SocketHeld());
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(TogetherTcp, CloseThatCameWithDataComesAfterAllOfIt) {
    // "Yo " and the close, read together; taken two bytes at a time, the
    // last byte still comes before the close.
    std::string unit = Unit("dio");
    sim_->Fault(unit, 14001, "close-mid");
    ASSERT_EQ(TcpConnect(unit.c_str(), 14001), QM_OK);
    ASSERT_EQ(TcpSend("o\r", 2), QM_OK);
    int32_t n = -1;
    ASSERT_EQ(TcpReceive(buffer, 2, &n), QM_OK);
    EXPECT_EQ(std::string(buffer, size_t(n)), "Yo");
    ExpectReading(1, kEventRead | kEventClose, "the close came with the data");
    ASSERT_EQ(TcpReceive(buffer + 2, 2, &n), QM_OK);
    EXPECT_EQ(std::string(buffer, size_t(2 + n)), "Yo ");
    EXPECT_EQ(TcpReceive(buffer, 2, &n), QM_E_RECV_CLOSED);
    EXPECT_EQ(TcpClose(), QM_OK);
}

TEST_F(TogetherTcp, CloseAfterAPartialLineEndsTheLine) {
    std::string unit = Unit("dio");
    sim_->Fault(unit, 14001, "close-mid");
    ASSERT_EQ(TcpConnect(unit.c_str(), 14001), QM_OK);
    ASSERT_EQ(TcpSend("o\r", 2), QM_OK);
    EXPECT_EQ(TcpReceiveLine(buffer, 50, 7), QM_E_RECV_CLOSED);
    EXPECT_STREQ(buffer, "Yo ");
    EXPECT_EQ(TcpClose(), QM_OK);
}

// ------------------------------------------------ one wait per reply ----

namespace {

// 21 bytes, one at a time and 150 ms apart: about three seconds in all.
std::string Trickle21() {
    std::string sizes;
    for (int i = 0; i < 21; ++i) sizes += i ? ",1" : "1";
    return "custom text=ABCDEFGHIJKLMNOPQRSTU sizes=" + sizes + " delay=150";
}

}  // namespace

// A reply that comes in many small pieces, each well within the wait, is
// still bounded by one wait as a whole: the time-out code, with what arrived
// kept in the buffer and the handles released.
TEST_F(Tcp, ATrickledReplyRunsOutOfTimeAfterOneWait) {
    for (bool line : {true, false}) {
        SCOPED_TRACE(line ? "TcpReceiveLine" : "TcpReceiveCount");
        SetWaitTimeout(400);
        std::memset(buffer, 0, sizeof buffer);
        Prepare(Trickle21());
        auto start = std::chrono::steady_clock::now();
        if (line) {
            int32_t received = -1;
            EXPECT_EQ(TcpReceiveLine(buffer, 50, 21, &received), QM_E_RECV_TIMEOUT);
            EXPECT_GE(received, 1);
            EXPECT_LT(received, 21);
        } else {
            int16_t count = 21;
            EXPECT_EQ(TcpReceiveCount(buffer, 50, &count), QM_E_RECV_TIMEOUT);
            EXPECT_GE(count, 1);
            EXPECT_LT(count, 21);
        }
        const int64_t took = ElapsedMs(start);
        EXPECT_GE(took, 390);
        EXPECT_LT(took, 2000) << "each piece started a fresh wait";
        EXPECT_EQ(std::string(buffer).substr(0, 2), "AB");
        EXPECT_FALSE(SocketHeld());
        EXPECT_FALSE(EventHeld());
        EXPECT_EQ(TcpClose(), QM_OK);
    }
    // The same reply within a wait long enough for all of it is whole.
    SetWaitTimeout(6000);
    Prepare(Trickle21());
    EXPECT_EQ(TcpReceiveLine(buffer, 50, 21), QM_OK);
    EXPECT_EQ(std::string(buffer, 21), "ABCDEFGHIJKLMNOPQRSTU");
    EXPECT_EQ(TcpClose(), QM_OK);
}

// ------------------------------------------------------ host texts -----

TEST(AddressText, DecimalPartsWhateverTheirLeadingZeros) {
    struct Case {
        const char *text;
        const char *address;  // null: no address text
    } cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"010.0.0.1", "10.0.0.1"},
        {"192.168.001.010", "192.168.1.10"},
        {"0127.0.0.08", "127.0.0.8"},
        {"000.000.000.000", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"0", "0.0.0.0"},
        {"1.2", "1.0.0.2"},
        {"10.1.300", "10.1.1.44"},
        {"3232235796", "192.168.1.20"},
        {"1.2.3.256", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1..2.3", nullptr},
        {"1.2.3.", nullptr},
        {".1.2.3", nullptr},
        {"", nullptr},
        {"ABC", nullptr},
        {"1.2.3.4A", nullptr},
        {"4294967296", nullptr},
        {"99999999999999999999", nullptr},
    };
    for (const auto &c : cases) {
        uint32_t address = 0x5A5A5A5A;
        const bool ok = ParseAddressText(c.text, &address);
        EXPECT_EQ(ok, c.address != nullptr) << c.text;
        if (ok && c.address) {
            char text[16];
            AddressText(address, text);
            EXPECT_STREQ(text, c.address) << c.text;
        }
    }
    uint32_t address = 0;
    EXPECT_FALSE(ParseAddressText(nullptr, &address));
}

namespace {

// A name service that knows "ABCD" (as the unit under test) and counts its
// lookups.
std::string g_named_unit;
int g_lookups = 0;
const NetOps &NamingOps() {
    static const NetOps table = [] {
        NetOps t = PlatformNetOps();
        t.lookup_host = [](const char *name, uint32_t *address) {
            ++g_lookups;
            if (std::strcmp(name, "ABCD") != 0 || g_named_unit.empty()) return -1;
            *address = PlatformNetOps().inet_addr(g_named_unit.c_str());
            return 0;
        };
        return t;
    }();
    return table;
}

class Hosts : public LibraryTest {
protected:
    Hosts() { base_ = &NamingOps(); }
    void TearDown() override {
        g_named_unit.clear();
        LibraryTest::TearDown();
    }
};

// "a.b.c.d" with leading zeros: three digits each and four for the last,
// 16 characters (what an octal reading would take elsewhere).
std::string Padded(const std::string &address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char out[24];
    std::snprintf(out, sizeof out, "%03u.%03u.%03u.%04u", a, b, c, d);
    return out;
}

}  // namespace

// Leading zeros are decimal: the padded text reaches the same unit, and no
// name is looked up for it.
TEST_F(Hosts, LeadingZerosReachTheUnitTheyName) {
    std::string unit = Unit("dio");
    sim_->Set(unit, "di=0xA5");
    const std::string padded = Padded(unit);
    ASSERT_EQ(padded.size(), 16u);
    g_lookups = 0;
    EXPECT_EQ(Qm_IO_Get_Di(padded.c_str()), 0xA5) << padded;
    EXPECT_EQ(g_lookups, 0);
    EXPECT_EQ(Received(unit, 14001), std::vector<std::string>{"i\r"});
}

// A name is looked up once per call, and the connects of the call go to the
// address that lookup gave; the next call looks it up afresh.
TEST_F(Hosts, ANameIsLookedUpOncePerCall) {
    std::string unit = Unit("ai", "ch1=7");
    g_named_unit = unit;
    g_lookups = 0;
    uint16_t word = 0;
    EXPECT_EQ(Qm_5308_AD_Get("ABCD", 1, &word), QM_OK);  // two exchanges
    EXPECT_EQ(word, 7);
    EXPECT_EQ(g_lookups, 1);
    EXPECT_EQ(Received(unit, 14001), (std::vector<std::string>{"r\r", "c\r"}));
    EXPECT_EQ(Qm_5308_AD_Get("ABCD", 1, &word), QM_OK);
    EXPECT_EQ(g_lookups, 2);
    g_named_unit.clear();
    EXPECT_EQ(Qm_5308_AD_Get("ABCD", 1, &word), QM_E_ARGUMENT);
    EXPECT_EQ(g_lookups, 3);
}

// Digits and dots that are no address never reach the name service, which
// would read them its own way (octal, for one).
TEST_F(Hosts, DigitsThatAreNoAddressAreNeverLookedUp) {
    g_lookups = 0;
    for (const char *text : {"0377.0.0.1", "1.2.3.0400", "020224222270", "1..2", "1.2.3.4.5"}) {
        EXPECT_EQ(CheckHostText(text), -1) << text;
        EXPECT_EQ(Qm_IO_Get_Do(text), QM_E_ARGUMENT) << text;
        EXPECT_EQ(TcpConnect(text, 14001), QM_E_HOST_LOOKUP) << text;
    }
    EXPECT_EQ(g_lookups, 0);
    EXPECT_EQ(counter_->sockets_created(), 1) << "only the probe socket of Qm_Open";
}
