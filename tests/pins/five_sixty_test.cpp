// The 5x60 two-input/one-output unit on the module's pins, end to end
// against the simulator's pin-control service.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qm_5xxx.h"
#include "support/fixture.h"
#include "protocol/pin_service.h"

using qmtest::LibraryTest;

namespace {

// Exercises Qm_5x60_Get_Di, Qm_5x60_Get_Do and Qm_5x60_Set_Do through the return values, the
// simulated unit's state and the records it received. Each successful call opens its own
// connection, sends one 9-byte record and takes one reply of up to 5 bytes, so a test that shapes
// replies queues one fault per call. The get calls check the reply's code and decode its byte 1,
// while the set call only needs the exchange to succeed. The last test goes below these calls and
// uses the TCP functions directly.
constexpr int kPins = 30704;
const std::string kGet = std::string("\x13\0\0\0\0\0\0\0\0", 9);

class FiveSixty : public LibraryTest {
protected:
    std::string Hex(const std::string &bytes) { return qmtest::Hex(bytes); }
    // Shapes the reply of the next connection to the unit's pin port.
    void Fault(const std::string &unit, const std::string &fault) {
        EXPECT_EQ(sim_->Exec("fault " + unit + " 30704 " + fault), "ok") << fault;
    }
};

}  // namespace

TEST_F(FiveSixty, InputsOutputAndTheRecordsOnTheWire) {
    std::string unit = Unit("5x60", "di1=1 di2=0");
    const char *host = unit.c_str();
    EXPECT_EQ(Qm_5x60_Get_Do(host), 0);
    EXPECT_EQ(Qm_5x60_Set_Do(host, 1), QM_OK);
    EXPECT_EQ(sim_->Get(unit, "do"), "1");
    EXPECT_EQ(Qm_5x60_Get_Do(host), 1);
    EXPECT_EQ(Qm_5x60_Get_Di(host, 0), 1);
    EXPECT_EQ(Qm_5x60_Get_Di(host, 1), 1);
    EXPECT_EQ(Qm_5x60_Get_Di(host, 2), 0);
    sim_->Set(unit, "di1=0 di2=1");
    // Selector 0 returns both inputs in one number, di1 as bit 0 and di2 as bit 1, so di1=0 with
    // di2=1 gives 2.
    EXPECT_EQ(Qm_5x60_Get_Di(host, 0), 2);
    EXPECT_EQ(Qm_5x60_Get_Di(host, 1), 0);
    EXPECT_EQ(Qm_5x60_Get_Di(host, 2), 1);
    EXPECT_EQ(Qm_5x60_Set_Do(host, 0), QM_OK);
    EXPECT_EQ(Qm_5x60_Get_Do(host), 0);
    // Setting the output leaves the inputs as they are.
    EXPECT_EQ(Qm_5x60_Get_Di(host, 0), 2);

    // The two records differ only in byte 5, where 0x04 sets bit 2, the same bit that carries the
    // output in reply byte 1.
    const std::string set1("\x1B\x07\0\0\0\x04\0\0\0", 9), set0("\x1B\x07\0\0\0\0\0\0\0", 9);
    // One record for each of the twelve calls above, in call order; neither set call is preceded
    // by a get of its own.
    const std::vector<std::string> expected = {kGet, set1, kGet, kGet, kGet, kGet, kGet,
                                               kGet, kGet, set0, kGet, kGet};
    auto sent = Received(unit, kPins);
    // This has to stop the test on a mismatch, because the loop below indexes expected by the
    // position in sent.
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Hex(sent[i]), Hex(expected[i])) << "connection " << i;
    // The controller port is never used.
    EXPECT_TRUE(Received(unit, 14001).empty());
}

TEST_F(FiveSixty, DecodesPinsZeroToTwoOfReplyByteOne) {
    std::string unit = Unit("5x60");
    const char *host = unit.c_str();
    struct Row {
        const char *reply;  // hex
        // The columns are bits 0 and 1 together, bit 0, bit 1 and bit 2 of reply byte 1. FA ends
        // in binary 010, so both is 2, in1 is 0, in2 is 1 and out is 0.
        int32_t both, in1, in2, out;
    } rows[] = {
        {"1305000000", 1, 1, 0, 1},
        {"13FB000000", 3, 1, 1, 0},  // bits 3 to 7 ignored
        {"13FAFFFFFF", 2, 0, 1, 0},  // bytes 2 to 4 ignored
        {"1304000000", 0, 0, 0, 1},
        {"130F0D", 3, 1, 1, 1},      // a CR byte ends the reply early
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reply);
        // Four faults for the four calls below, since each call uses up one connection.
        for (int i = 0; i < 4; ++i) Fault(unit, std::string("custom hex=") + r.reply);
        EXPECT_EQ(Qm_5x60_Get_Di(host, 0), r.both);
        EXPECT_EQ(Qm_5x60_Get_Di(host, 1), r.in1);
        EXPECT_EQ(Qm_5x60_Get_Di(host, 2), r.in2);
        EXPECT_EQ(Qm_5x60_Get_Do(host), r.out);
    }
}

TEST_F(FiveSixty, ReplyInPiecesDecodesLikeOnePiece) {
    std::string unit = Unit("5x60", "di1=1 di2=1");
    const char *host = unit.c_str();
    // Successive faults apply to successive connections.
    for (const char *fault : {"chunks sizes=1,4", "chunks sizes=2,1,2", "bytewise", "chunks sizes=4,1"})
        Fault(unit, fault);
    // The number of calls has to match the number of faults queued above, or a leftover fault
    // would shape the connection after them.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Qm_5x60_Get_Di(host, 0), 3) << "connection " << i;
    // Byte 1 is 05, with bit 2 set, so the 1 expected below comes from this reply and not from the
    // unit, whose output was never set.
    Fault(unit, "custom hex=1305000000 sizes=1,4");
    EXPECT_EQ(Qm_5x60_Get_Do(host), 1);
}

TEST_F(FiveSixty, GetStatesAnsweredWithAnotherCodeIsRefused) {
    std::string unit = Unit("5x60", "do=1");
    const char *host = unit.c_str();
    // In the first two replies byte 1 would decode to 1 for both calls, so only the check of the
    // code in byte 0 can turn them into QM_E_REFUSED.
    for (const char *reply : {"1B05000000", "0005000000", "4E0D"}) {
        SCOPED_TRACE(reply);
        Fault(unit, std::string("custom hex=") + reply);
        Fault(unit, std::string("custom hex=") + reply);
        EXPECT_EQ(Qm_5x60_Get_Di(host, 1), QM_E_REFUSED);
        EXPECT_EQ(Qm_5x60_Get_Do(host), QM_E_REFUSED);
    }
    // The set path does not look at the reply.
    Fault(unit, "refuse");
    EXPECT_EQ(Qm_5x60_Set_Do(host, 0), QM_OK);
    Fault(unit, "custom hex=1300000000");
    // The code 13 answers a get, yet the set succeeds. The reply must still arrive with an
    // acceptable length: the next test gets QM_E_RECV_CLOSED from a set whose reply is too long.
    EXPECT_EQ(Qm_5x60_Set_Do(host, 1), QM_OK);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
}

TEST_F(FiveSixty, ExchangeFailuresCloseTheConnection) {
    std::string unit = Unit("5x60", "di1=1");
    const char *host = unit.c_str();
    qm::SetWaitTimeout(300);
    struct Case {
        const char *fault;
        int32_t code;
    } cases[] = {
        {"extra", QM_E_RECV_CLOSED},                       // more than 5 bytes in one chunk
        {"custom hex=130100000000", QM_E_RECV_CLOSED},     // six bytes
        {"close", QM_E_RECV_CLOSED},
        {"close-mid", QM_E_RECV_CLOSED},
        {"silent", QM_E_RECV_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Fault(unit, c.fault);
        EXPECT_EQ(Qm_5x60_Get_Di(host, 1), c.code);
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        // The socket has to be closed after each kind of failure, including those where the unit
        // did not close first.
        EXPECT_EQ(counter_->sockets_open(), 0);
        // The next call connects normally.
        EXPECT_EQ(Qm_5x60_Get_Di(host, 1), 1);
    }
    Fault(unit, "extra");
    EXPECT_EQ(Qm_5x60_Set_Do(host, 1), QM_E_RECV_CLOSED);
    // The fault applied to one connection only, so the same call now succeeds.
    EXPECT_EQ(Qm_5x60_Set_Do(host, 1), QM_OK);
}

TEST_F(FiveSixty, UnreachableUnit) {
    qm::SetWaitTimeout(300);
    // Nothing listens at a fresh address: the refused connect shows at the send.
    std::string nobody = qmtest::SimHarness::NewAddress();
    // The send reports the failure here, while the address that swallows connects, further down,
    // already fails in the connect after the wait set above.
    EXPECT_EQ(Qm_5x60_Get_Do(nobody.c_str()), QM_E_SEND_FAILED);
    EXPECT_EQ(Qm_5x60_Set_Do(nobody.c_str(), 1), QM_E_SEND_FAILED);
    std::string hole = qmtest::SimHarness::NewAddress();
    sim_->Blackhole(hole, kPins);
    EXPECT_EQ(Qm_5x60_Get_Di(hole.c_str(), 0), QM_E_CONNECT_TIMEOUT);
}

TEST_F(FiveSixty, RejectedArgumentsOpenNothing) {
    std::string unit = Unit("5x60");
    const char *host = unit.c_str();
    const int before = counter_->sockets_created();
    // Valid selectors are 0 to 2 and valid states 0 and 1, so 3, 2 and -1 lie just outside the
    // ranges.
    for (int32_t selector : {3, -1, 100}) EXPECT_EQ(Qm_5x60_Get_Di(host, selector), QM_E_ARGUMENT) << selector;
    for (int32_t state : {2, -1, 4}) EXPECT_EQ(Qm_5x60_Set_Do(host, state), QM_E_ARGUMENT) << state;
    for (const char *bad : {"", "127.0.0.a", "12345678901234567"}) {
        EXPECT_EQ(Qm_5x60_Get_Di(bad, 0), QM_E_ARGUMENT) << bad;
        EXPECT_EQ(Qm_5x60_Get_Do(bad), QM_E_ARGUMENT) << bad;
        EXPECT_EQ(Qm_5x60_Set_Do(bad, 0), QM_E_ARGUMENT) << bad;
    }
    EXPECT_EQ(Qm_5x60_Get_Di(nullptr, 0), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5x60_Get_Do(nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5x60_Set_Do(nullptr, 1), QM_E_ARGUMENT);
    EXPECT_EQ(counter_->sockets_created(), before);
    EXPECT_TRUE(Received(unit, kPins).empty());
}

using FiveSixtyClosed = qmtest::ClosedLibraryTest;

TEST_F(FiveSixtyClosed, NeedsTheLibraryOpen) {
    std::string unit = Unit("5x60");
    EXPECT_EQ(Qm_5x60_Get_Do(unit.c_str()), QM_E_NOT_READY);
    EXPECT_EQ(Qm_5x60_Set_Do(unit.c_str(), 1), QM_E_NOT_READY);
    EXPECT_EQ(counter_->sockets_created(), 0);
}

// The module answers every complete record, in order, however the records
// are split across the chunks it receives.
TEST_F(FiveSixty, ModuleAnswersRecordsSplitAcrossSends) {
    std::string unit = Unit("5x60", "di1=1 di2=1");
    const std::string set1("\x1B\x07\0\0\0\x04\0\0\0", 9);
    const std::string records = set1 + kGet + kGet;
    ASSERT_EQ(qm::TcpConnect(unit.c_str(), kPins), QM_OK);
    // The 27 bytes go out as 4, 15 and 8. The first cut falls inside record 0, and the second at
    // offset 19, one byte into the third record, which starts at 18.
    ASSERT_EQ(qm::TcpSend(records.data(), 4), QM_OK);
    // Without a pause TCP may join neighbouring sends into one chunk, and the split would not be
    // tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(qm::TcpSend(records.data() + 4, 15), QM_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(qm::TcpSend(records.data() + 19, 8), QM_OK);
    char replies[32] = {};
    // Three replies of 5 bytes are asked for; the same variable holds the number received
    // afterwards.
    int16_t count = 15;
    EXPECT_EQ(qm::TcpReceiveCount(replies, sizeof replies, &count), QM_OK);
    EXPECT_EQ(qm::TcpClose(), QM_OK);
    EXPECT_EQ(count, 15);
    // The 07 in each reply is both inputs (1 + 2) plus the output (4). The two get replies show
    // the output on, so the set was carried out before them.
    EXPECT_EQ(Hex(std::string(replies, 15)), "1B07000000" "1307000000" "1307000000");
    EXPECT_EQ(sim_->Get(unit, "do"), "1");
}
