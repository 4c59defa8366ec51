// The one exchange under the units: the command's length, the reply area,
// and a wait for one exchange alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "analog/wait_recorder.h"
#include "net/connection.h"
#include "protocol/exchange.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"
#include "support/fixture.h"

using qmtest::LibraryTest;

namespace {
// Runs qm::Transact and qm::UnitTransact against a simulated "dio" unit, after a first test that
// checks command lengths without any unit. The fixture's tests start from a fresh unit, and the
// last one queues a fault on port 14001 before an exchange that is to fail. The wait and
// connection state are globals of the layer, so that test sets the wait before each exchange and
// reads both globals afterwards.
class Exchange : public LibraryTest {};
}  // namespace

TEST(CommandText, TheLengthIsTheOneTheFormatGives) {
    struct Case {
        qm::CommandText command;
        const char *text;
    } cases[] = {
        {qm::FormatCommand("o%02X\r", 1u), "o01\r"},
        {qm::FormatCommand("g%02d\r", 3), "g03\r"},
        {qm::FormatCommand("t%02X%04X\r", 3u, 0xFFFu), "t030FFF\r"},
        {qm::FormatCommand("d%04X%04X%04X%04X\r", 1u, 2u, 0x1000u, 0xFFFFu), "d000100021000FFFF\r"},
    };
    for (const auto &c : cases) {
        const qm::ByteView view = c.command;
        // Asserted, not just expected, because the next line builds a string from this count and a
        // negative one would turn into a huge size_t.
        ASSERT_EQ(view.count(), int32_t(std::strlen(c.text))) << c.text;
        EXPECT_EQ(std::string(static_cast<const char *>(view.bytes()), size_t(view.count())), c.text);
    }
    // A literal counts without its terminating NUL: "r\r" is an array of three chars but two bytes
    // to send.
    EXPECT_EQ(qm::ByteView("r\r").count(), 2);
    // A byte array counts in full. Only the first of the nine bytes is nonzero, so stopping at a
    // zero would give 1.
    const uint8_t record[9] = {0x13};
    EXPECT_EQ(qm::ByteView(record).count(), 9);
}

TEST_F(Exchange, TheReplyAreaIsZeroFilledUnlessKept) {
    std::string unit = Unit("dio");
    qm::Exchange x;
    x.port = qm::kControllerPort;
    x.expected = qm::kShortReplyLength;
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "zero-filled");
        x.keep_reply_area = keep;
        char reply[qm::kReplyBufferSize];
        // The 'x' fill lets a byte that was left alone be told from one that was zeroed.
        std::memset(reply, 'x', sizeof reply);
        int32_t received = -1;
        ASSERT_EQ(qm::Transact(unit.c_str(), x, "o\r", reply, sizeof reply, &received), QM_OK);
        EXPECT_EQ(received, qm::kShortReplyLength);
        // This is the first byte behind the reply; the next check takes the last byte of the
        // buffer, so the fill has to reach the end.
        EXPECT_EQ(reply[qm::kShortReplyLength], keep ? 'x' : '\0');
        EXPECT_EQ(reply[sizeof reply - 1], keep ? 'x' : '\0');
    }
}

// Whatever the exchange comes to, the layer's wait afterwards is the one it
// had (or the default, when asked), and the exchange itself waited its own.
TEST_F(Exchange, AWaitOfItsOwnIsRestoredOnEveryPath) {
    std::string unit = Unit("dio");
    struct Case {
        const char *fault;
        int32_t code;
    } cases[] = {
        {"", QM_OK},
        {"refuse", QM_E_REFUSED},
        {"silent", QM_E_RECV_TIMEOUT},
        {"close", QM_E_RECV_CLOSED},
    };
    for (const auto &c : cases) {
        for (bool default_after : {false, true}) {
            SCOPED_TRACE(std::string(c.fault) + (default_after ? " / default after" : " / restored"));
            // Queued inside the inner loop because each exchange uses up one fault and every case
            // runs twice.
            if (*c.fault) sim_->Fault(unit, 14001, c.fault);
            // Differs from the exchange's 200 ms, so a wait left behind by the exchange would show
            // in the check at the end.
            qm::SetWaitTimeout(4321);
            qm::ExchangeWait wait;
            wait.ms = 200;
            wait.default_after = default_after;
            char reply[qm::kReplyBufferSize];
            {
                qmtest::WaitRecorder recorder;
                EXPECT_EQ(qm::UnitTransact(unit.c_str(), "o\r", reply, sizeof reply, qm::kShortReplyLength, 0, wait),
                          c.code);
                ASSERT_EQ(recorder.exchanges.size(), 1u);
                ASSERT_FALSE(recorder.exchanges[0].waits.empty());
                // The connect and the receive wait the exchange's wait; a wait
                // after a wake that found nothing (Wine) only what is left.
                const auto &waits = recorder.exchanges[0].waits;
                for (size_t i = 0; i < waits.size(); ++i) {
                    if (i < 2) {
                        EXPECT_EQ(waits[i], 200) << "wait " << i;
                    }
                    EXPECT_LE(waits[i], 200) << "wait " << i;
                }
            }
            EXPECT_EQ(qm::WaitTimeoutMs, default_after ? qm::kDefaultWaitMs : 4321);
            EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        }
    }
}
