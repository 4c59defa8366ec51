// The UDP primitives against a simulated unit's discovery port on 127.x
// (unicast: no broadcast, no namespace needed).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "net/connection.h"
#include "netconfig/discovery.h"
#include "netns.h"

namespace qmtest {
namespace {

// The cast is needed because 0xF6 does not fit a signed char and brace initialisation refuses the
// narrowing. The array has no terminator and starts with zeros, so its length 4 goes along
// wherever it is used; read as a C string it would be empty.
const char kQuery[4] = {0, 0, 0, char(0xF6)};

// Gives each test a digital I/O unit of its own with a known MAC, and a wait short enough that
// receives meant to run out cost little.
class Udp : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Comes after the base SetUp because Qm_Open sets the wait to 5000 ms and would overwrite
        // an earlier value.
        qm::SetWaitTimeout(150);
        unit_ = Unit("dio", "mac=00-20-4A-01-02-03");
    }
    // Hands the code back instead of asserting, so the failure tests can compare it with the error
    // they provoke.
    int32_t Send() { return qm::UdpSendTo(unit_.c_str(), qm::kDiscoveryPort, kQuery, 4); }
    // One datagram within the thread's wait, as the discovery walk takes
    // them; *length its length (-1 for one longer than the room).
    static int32_t Receive(char *buffer, char *sender, int32_t *length, int32_t room = 100) {
        // The return code and the length are separate results: a datagram too long for the room
        // still gives QM_OK, with length -1, so callers have to check both.
        return qm::UdpReceiveDatagram(buffer, room, sender, qm::WaitTimeout(), length);
    }
    std::string unit_;
};

TEST_F(Udp, RepliesComeInTurnThenTheWaitRunsOut) {
    // Two datagrams of 30 bytes, then nothing.
    std::string two(60, '\0');
    // Offsets 29 and 59 are the last bytes of the two 30-byte halves. Finding i at buffer[29]
    // therefore shows that reply i came whole, in order and not merged with the other.
    two[29] = 1;
    two[59] = 2;
    sim_->Fault(unit_, qm::kDiscoveryPort, "custom hex=" + Hex(two) + " sizes=30,30 delay=5");
    ASSERT_EQ(Send(), QM_OK);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::UdpOpen);
    for (int i = 1; i <= 2; ++i) {
        char buffer[100] = {}, sender[20] = {};
        int32_t length = 0;
        ASSERT_EQ(Receive(buffer, sender, &length), QM_OK) << "reply " << i;
        EXPECT_EQ(length, 30);
        EXPECT_EQ(buffer[29], i);
        EXPECT_STREQ(sender, unit_.c_str());
    }
    char buffer[100], sender[20];
    int32_t length = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(buffer, sender, &length), QM_E_UDP_TIMEOUT);
    // Ten milliseconds below the 150 ms wait, as slack for timer rounding; an immediate return
    // would still fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    EXPECT_EQ(qm::ConnState, qm::ConnStates::UdpOpen);
    EXPECT_EQ(counter_->sockets_open(), 1) << "a time-out keeps the socket for another receive";
    EXPECT_EQ(qm::UdpClose(), QM_OK);
    // The first close has already put the state back, so a second one reports that nothing is
    // open.
    EXPECT_EQ(qm::UdpClose(), QM_E_UDP_CLOSE_NOT_OPEN);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    // The unit saw the query itself.
    auto records = sim_->Records(unit_, qm::kDiscoveryPort);
    ASSERT_EQ(records.size(), 1u);
    // Built with an explicit length, since the leading zero bytes would otherwise end the string
    // at once.
    EXPECT_EQ(records[0].received, std::string(kQuery, 4));
}

TEST_F(Udp, ADatagramOfAnotherLengthComesWithItsLengthAndTheCloseReleasesIt) {
    const struct {
        const char *fault;
        // The normal reply has 30 bytes: the first fault cuts it to 29, the second appends one
        // character and makes 31. Neither is an error for the receive, which leaves judging the
        // length to its caller.
        int32_t length;
    } cases[] = {{"chunks sizes=29", 29}, {"extra text=X", 31}};
    for (const auto &c : cases) {
        sim_->Fault(unit_, qm::kDiscoveryPort, c.fault);
        ASSERT_EQ(Send(), QM_OK);
        char buffer[100], sender[20] = {};
        int32_t length = 0;
        EXPECT_EQ(Receive(buffer, sender, &length), QM_OK) << c.fault;
        EXPECT_EQ(length, c.length) << c.fault;
        EXPECT_STREQ(sender, unit_.c_str()) << "the sender text is set";
        EXPECT_EQ(counter_->sockets_open(), 1) << "held for the next datagram";
        EXPECT_EQ(qm::ConnState, qm::ConnStates::UdpOpen);
        EXPECT_EQ(qm::UdpClose(), QM_OK);
        EXPECT_EQ(counter_->sockets_open(), 0);
        EXPECT_EQ(counter_->events_open(), 0);
    }
}

TEST_F(Udp, LongerThanTheRoomFailsAndKeepsTheSender) {
    // The receive room is 100 bytes: a datagram that fits comes whole; a
    // longer one fails the receive on every platform (Windows Sockets
    // reports WSAEMSGSIZE) and is lost, its sender known (length -1).
    const struct {
        size_t length;
        // 100 is the last length that fits, 101 the first that does not; 400 shows that a large
        // excess is treated the same way.
        int32_t received;
    } cases[] = {{100, 100}, {101, -1}, {400, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        sim_->Fault(unit_, qm::kDiscoveryPort, "custom text=" + std::string(c.length, 'L'));
        ASSERT_EQ(Send(), QM_OK);
        // Eight spare bytes follow the room. They start as zero and the payload is all 'L', so an
        // overrun would show in the byte at index kDiscoveryReplyRoom.
        char buffer[qm::kDiscoveryReplyRoom + 8], sender[20] = {};
        std::memset(buffer, 0, sizeof buffer);
        int32_t length = 0;
        EXPECT_EQ(Receive(buffer, sender, &length, qm::kDiscoveryReplyRoom), QM_OK);
        EXPECT_EQ(length, c.received);
        EXPECT_STREQ(sender, unit_.c_str()) << "the sender text is set";
        EXPECT_EQ(buffer[qm::kDiscoveryReplyRoom], 0) << "nothing written beyond the room";
        EXPECT_EQ(qm::UdpClose(), QM_OK);
        EXPECT_EQ(counter_->sockets_open(), 0);
        EXPECT_EQ(counter_->events_open(), 0);
    }
}

TEST_F(Udp, AUnitWithAClaimedAddressAnswersOnceFromItsOwn) {
    // Claimed and not moved (its dialogue failed): the unit holds both
    // addresses, yet a query to either gets one reply, from its own.
    const std::string claimed = SimHarness::NewAddress();
    sim_->Ok("claim " + claimed + " 00-20-4A-01-02-03");
    for (const std::string &to : {claimed, unit_}) {
        SCOPED_TRACE(to);
        ASSERT_EQ(qm::UdpSendTo(to.c_str(), qm::kDiscoveryPort, kQuery, 4), QM_OK);
        char buffer[100] = {}, sender[20] = {};
        int32_t length = 0;
        ASSERT_EQ(Receive(buffer, sender, &length), QM_OK);
        EXPECT_EQ(length, 30);
        EXPECT_STREQ(sender, unit_.c_str());
        // A second answer, for instance one from the claimed address, would arrive here and turn
        // the expected time-out into QM_OK.
        EXPECT_EQ(Receive(buffer, sender, &length), QM_E_UDP_TIMEOUT);
        EXPECT_EQ(qm::UdpClose(), QM_OK);
    }
}

TEST_F(Udp, NotReadyAndNotOpen) {
    char buffer[100], sender[20];
    int32_t length = 0;
    EXPECT_EQ(Receive(buffer, sender, &length), QM_E_UDP_NOT_OPEN);
    EXPECT_EQ(qm::UdpClose(), QM_E_UDP_CLOSE_NOT_OPEN);
    // While a TCP exchange is open nothing UDP starts.
    ASSERT_EQ(qm::TcpConnect(unit_.c_str(), 14001), QM_OK);
    int before = counter_->sockets_created();
    EXPECT_EQ(Send(), QM_E_UDP_NOT_READY);
    // An unchanged count proves that the refusal comes before a socket is created, not after one
    // was made and released.
    EXPECT_EQ(counter_->sockets_created(), before);
    EXPECT_EQ(qm::TcpClose(), QM_OK);
    Qm_Close();
    EXPECT_EQ(Send(), QM_E_UDP_NOT_READY);
    // The fixture still takes the library as open, so the test hands it back in that state.
    ASSERT_EQ(Qm_Open(), QM_OK);
}

TEST_F(Udp, SendFailuresReleaseWhatWasCreated) {
    struct {
        // A pointer to member picks the fault flag, so one loop body can switch each failure on
        // and off.
        bool NetFaults::*fault;
        int32_t code;
    } cases[] = {
        {&NetFaults::udp_socket, QM_E_UDP_SOCKET},
        {&NetFaults::create_event, QM_E_EVENT_CREATE},
        {&NetFaults::send, QM_E_UDP_SEND_FAILED},
    };
    for (const auto &c : cases) {
        counter_->faults.*c.fault = true;
        EXPECT_EQ(Send(), c.code);
        counter_->faults.*c.fault = false;
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        EXPECT_EQ(counter_->sockets_open(), 0);
        EXPECT_EQ(counter_->events_open(), 0);
    }
    // Three of the query's four bytes count as sent, which has a code of its own; -1 switches the
    // fault off again.
    counter_->faults.send_short = 3;
    EXPECT_EQ(Send(), QM_E_UDP_SEND_PARTIAL);
    counter_->faults.send_short = -1;
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    EXPECT_EQ(counter_->sockets_open(), 0);
}

// Unlike a time-out, these failures release the socket and event at once, yet the state stays
// UdpOpen. UdpClose therefore still succeeds with no socket left, and each round needs a new Send.
TEST_F(Udp, ReceiveFailuresReleaseAndLeaveUdpOpen) {
    struct {
        bool NetFaults::*fault;
        int32_t code;
    } cases[] = {
        {&NetFaults::event_select, QM_E_EVENT_SELECT},
        {&NetFaults::enum_events, QM_E_RECV_EVENTS},
        {&NetFaults::recv, QM_E_UDP_RECV_FAILED},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Send(), QM_OK);
        counter_->faults.*c.fault = true;
        char buffer[100], sender[20];
        int32_t length = 0;
        EXPECT_EQ(Receive(buffer, sender, &length), c.code);
        counter_->faults.*c.fault = false;
        EXPECT_EQ(counter_->sockets_open(), 0);
        EXPECT_EQ(counter_->events_open(), 0);
        EXPECT_EQ(qm::ConnState, qm::ConnStates::UdpOpen);
        EXPECT_EQ(qm::UdpClose(), QM_OK);
    }
}

// The search by MAC address takes a reply from the wanted unit only,
// compared by its MAC bytes (the walk over one network: the unit's own
// address in the broadcast table's only slot).
TEST_F(Udp, TheSearchTakesOnlyTheReplyWithItsOwnMac) {
    auto only_the_unit = [this] {
        std::memset(qm::BroadcastTable, 0, sizeof qm::BroadcastTable);
        // The extra byte copies the terminator; the memset before it leaves the remaining slots
        // empty, so the search has one address to ask.
        std::memcpy(qm::BroadcastTable[0], unit_.c_str(), unit_.size() + 1);
    };
    const struct {
        const char *mac;
        // The two wrong addresses differ from the unit's in the last byte and in the first, so a
        // comparison that skipped either end would be caught.
        int32_t code;
    } cases[] = {{"00-20-4A-01-02-03", QM_OK}, {"00-20-4A-01-02-04", QM_E_NOT_FOUND}, {"01-20-4A-01-02-03", QM_E_NOT_FOUND}};
    for (const auto &c : cases) {
        only_the_unit();
        char address[20] = {};
        EXPECT_EQ(Qm_Get_IPAddress(c.mac, address, 20), c.code) << c.mac;
        EXPECT_STREQ(address, c.code == QM_OK ? unit_.c_str() : "") << c.mac;
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        // Not open here means that the search closed its own socket, whether or not it found the
        // unit.
        EXPECT_EQ(qm::UdpClose(), QM_E_UDP_CLOSE_NOT_OPEN);
    }
    // The time-out closes the socket itself.
    sim_->Fault(unit_, qm::kDiscoveryPort, "silent");
    only_the_unit();
    char address[20] = {};
    EXPECT_EQ(Qm_Get_IPAddress("00-20-4A-01-02-03", address, 20), QM_E_NOT_FOUND);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    EXPECT_EQ(qm::UdpClose(), QM_E_UDP_CLOSE_NOT_OPEN);
}

}  // namespace
}  // namespace qmtest
