// The clocked link unit end to end: the sequences the simulated device
// receives, what it clocks back on pin 2, and the raw exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_5xxx.h"
#include "support/fixture.h"
#include "units/clocked_link.h"

using qmtest::LibraryTest;

namespace {

// Runs Qm_Output, Qm_Input, Qm_InOut and Gpio_InOuts against a simulated unit and checks both ends
// of an exchange: the return code and output parameters on the caller's side, and the records the
// simulator kept on the other. A step is one 9-byte record out and one 5-byte reply back, so 17
// steps make 153 and 85 bytes, and 20 steps make 180 and 100. A queued fault shapes one later
// connection, so faults and calls must stay in step. Output parameters are preset to values that
// decoding cannot produce, which exposes a missing write on success or a stray one on failure.
constexpr int kPins = 30704;
// Each value bit, lowest first, takes two steps: 3 for a one or 2 for a zero, then 0. The seven
// bits of 0x55 give the first 14 entries; the closing 3 1 0 starts with the eighth bit, here 1.
const std::vector<int> kOutput55 = {3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0};
// The opening 2 1 0 comes before seven zero bits of 2 0 each, and the closing 2 1 0 carries an
// eighth bit of 0, so 3 + 14 + 3 steps.
const std::vector<int> kInputPlain = {2, 1, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 1, 0};

class Link : public LibraryTest {
protected:
    void Fault(const std::string &unit, const std::string &fault) {
        // The port is spelled out in the command text and has to change together with kPins.
        // Comparing with "ok" makes a fault that the simulator rejects fail the test under its own
        // name.
        EXPECT_EQ(sim_->Exec("fault " + unit + " 30704 " + fault), "ok") << fault;
    }
    // The states byte of each record of a sequence the unit received; fails
    // the test for a record other than 1B 03 00 00 00 SS 00 00 00.
    static std::vector<int> States(const std::string &sequence) {
        EXPECT_EQ(sequence.size() % 9, 0u);
        std::vector<int> states;
        // Only whole records are read, so after a wrong length has been reported above, a cut-off
        // tail cannot reach record[5].
        for (size_t at = 0; at + 9 <= sequence.size(); at += 9) {
            std::string record = sequence.substr(at, 9);
            // The explicit length keeps the zero bytes; without it the string would end after 1B
            // 03.
            std::string expected("\x1B\x03\0\0\0\0\0\0\0", 9);
            // Copying the states byte from the record leaves the other eight bytes to be compared
            // here; the states themselves are for the caller to check.
            expected[5] = record[5];
            EXPECT_EQ(qmtest::Hex(record), qmtest::Hex(expected)) << "record " << at / 9;
            states.push_back(static_cast<unsigned char>(record[5]));
        }
        return states;
    }
    // The sequence of the only connection the unit has seen since the last
    // look.
    std::string OnlySequence(const std::string &unit) {
        auto sent = Received(unit, kPins);
        // Clearing after the read lets a test call this once per exchange; otherwise the second
        // call would find two sequences and fail the count below.
        sim_->ClearRecords();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::string() : sent.back();
    }
};

// 20 replies in hex whose pin 2 carries `input` in replies 3 to 9 and
// `nibble` in replies 11 to 14, every other bit set to `noise`.
std::string InputReplies(int input, int nibble, uint8_t noise) {
    // Bit k of samples is pin 2 of reply k. Input 0x55 with nibble 12 gives 0x2A8 | 0x6000 =
    // 0x62A8. The input has to fit in seven bits, because bit 7 would land in reply 10 and higher
    // ones in the nibble.
    const uint32_t samples = uint32_t(input) << 3 | uint32_t(nibble) << 11;
    std::string bytes;
    for (int k = 0; k < 20; ++k) {
        bytes += char(noise);
        // Bit 2 of the noise is cleared before the sample goes in: with noise 0xFF a sample of 0
        // gives 0xFB and a sample of 1 gives 0xFF.
        bytes += char((noise & ~0x04) | ((samples >> k) & 1) << 2);
        bytes += std::string(3, char(noise));
    }
    return qmtest::Hex(bytes);
}

}  // namespace

TEST_F(Link, OutputClocksSeventeenStepsToTheDevice) {
    std::string unit = Unit("link");
    const char *host = unit.c_str();
    EXPECT_EQ(Qm_Output(host, 0x55), QM_OK);
    std::string sequence = OnlySequence(unit);
    EXPECT_EQ(sequence.size(), 153u);
    EXPECT_EQ(States(sequence), kOutput55);
    EXPECT_EQ(sim_->Get(unit, "last-output"), "85");

    // Bits above 6 are ignored.
    struct Case {
        int32_t value;
        const char *latched;
    } cases[] = {{0xD5, "85"}, {0x80, "0"}, {0xFF, "127"}, {0x7F, "127"}, {0x2A, "42"}};
    // 0xD5 without bit 7 is 0x55, which the simulator reports in decimal as 85; 0x80 leaves 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Qm_Output(host, c.value), QM_OK);
        EXPECT_EQ(sim_->Get(unit, "last-output"), c.latched);
        EXPECT_EQ(OnlySequence(unit).size(), 153u);
    }
    // One call before the table and one for each of its five rows, so adding a row changes this
    // number.
    EXPECT_EQ(sim_->Get(unit, "outputs"), "6");
}

TEST_F(Link, InputReadsThePatternAndTheTypeCode) {
    std::string unit = Unit("link");
    const char *host = unit.c_str();
    struct Case {
        // A row sets either the type code or the raw nibble behind it. Nibbles 15, 14, 12 and 8
        // read as 0, 1, 7 and 31; the other two used here, 13 and 7, read as 127.
        const char *options;
        int32_t input, type;
    } cases[] = {
        {"input=0x55 type=7", 0x55, 7}, {"input=0 type=0", 0, 0},      {"input=127 type=127", 127, 127},
        {"input=42 nibble=14", 42, 1},   {"input=1 nibble=8", 1, 31},   {"input=64 nibble=12", 64, 7},
        {"input=3 nibble=13", 3, 127},   {"input=9 nibble=7", 9, 127},  {"input=127 nibble=15", 127, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        sim_->Set(unit, c.options);
        int32_t input = -1, type = -1;
        EXPECT_EQ(Qm_Input(host, &input, &type), QM_OK);
        EXPECT_EQ(input, c.input);
        EXPECT_EQ(type, c.type);
        std::string sequence = OnlySequence(unit);
        EXPECT_EQ(sequence.size(), 180u);
        // What the library sends does not depend on the unit's inputs, so the same 20 states are
        // expected for every row.
        EXPECT_EQ(States(sequence), kInputPlain);
    }
    // The input sequence's eighth bit is 0: the device latched no pattern,
    // but it did see complete eight-bit frames of zeros.
    EXPECT_EQ(sim_->Get(unit, "last-output"), "-1");
    EXPECT_EQ(sim_->Get(unit, "last-frame"), "0");
}

TEST_F(Link, InOutWritesAndReadsInOneSequence) {
    std::string unit = Unit("link", "input=0x33 type=31");
    int32_t input = -1, type = -1;
    EXPECT_EQ(Qm_InOut(unit.c_str(), 0xD5, &input, &type), QM_OK);
    EXPECT_EQ(input, 0x33);
    EXPECT_EQ(type, 31);
    EXPECT_EQ(sim_->Get(unit, "last-output"), "85");
    // After the opening 2 1 0 come the pulses of 0x55, since bit 7 of 0xD5 is dropped. The closing
    // 3 1 0 has the eighth bit set, and with it the device latches the pattern, unlike after
    // kInputPlain.
    const std::vector<int> expected = {2, 1, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0};
    EXPECT_EQ(States(OnlySequence(unit)), expected);
}

TEST_F(Link, RepliesInPiecesDecodeLikeOnePiece) {
    std::string unit = Unit("link", "input=0x5A type=1");
    const char *host = unit.c_str();
    // Faults queue up: each applies to the next connection in turn.
    const char *faults[] = {"chunks sizes=1,99", "chunks sizes=7,13,40", "bytewise delay=1", "none"};
    // All faults are queued before the first call, and the loop below walks the same list in the
    // same order, so the trace names the fault that its connection received. "none" takes a place
    // in the queue too.
    for (const char *f : faults) Fault(unit, f);
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        int32_t input = -1, type = -1;
        EXPECT_EQ(Qm_Input(host, &input, &type), QM_OK);
        EXPECT_EQ(input, 0x5A);
        EXPECT_EQ(type, 1);
    }
}

TEST_F(Link, OnlyPinTwoOfReplyByteOneIsDecoded) {
    std::string unit = Unit("link");
    const char *host = unit.c_str();
    struct Case {
        int input, nibble;
        int32_t type;
    } cases[] = {{0x55, 12, 7}, {0x00, 0, 127}, {0x7F, 15, 0}, {0x41, 8, 31}, {0x2A, 14, 1}};
    for (const auto &c : cases) {
        // 0x00 and 0xFB set the bits around pin 2 all low and all high, and 0xFF also raises bit 2
        // in the four reply bytes that must not be decoded.
        for (uint8_t noise : {0x00, 0xFB, 0xFF, 0xA3}) {
            SCOPED_TRACE(testing::Message() << "input " << c.input << " noise " << int(noise));
            Fault(unit, "custom sizes=60 hex=" + InputReplies(c.input, c.nibble, noise));
            int32_t input = -1, type = -1;
            EXPECT_EQ(Qm_Input(host, &input, &type), QM_OK);
            EXPECT_EQ(input, c.input);
            EXPECT_EQ(type, c.type);
        }
    }
}

TEST_F(Link, FailedInputWritesNoOutput) {
    std::string unit = Unit("link", "input=5 type=7");
    const char *host = unit.c_str();
    // The cases that expect QM_E_RECV_TIMEOUT have to wait out this limit, so it sets how long the
    // test takes.
    qm::SetWaitTimeout(300);
    struct Case {
        const char *fault;
        int32_t code;
    } cases[] = {
        {"extra", QM_E_RECV_CLOSED},       // more bytes than expected
        {"close-mid", QM_E_RECV_CLOSED},   // half the replies, then closed
        {"close", QM_E_RECV_CLOSED},
        {"silent", QM_E_RECV_TIMEOUT},
        {"custom hex=1B", QM_E_RECV_TIMEOUT},  // one byte, then nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Fault(unit, c.fault);
        int32_t input = -7, type = -7;
        EXPECT_EQ(Qm_Input(host, &input, &type), c.code);
        EXPECT_EQ(input, -7);
        EXPECT_EQ(type, -7);
        // A failed exchange has to close its socket and return the state to Ready, or the call
        // that follows could not connect.
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        EXPECT_EQ(counter_->sockets_open(), 0);
        // The next call connects normally.
        EXPECT_EQ(Qm_InOut(host, 1, &input, &type), QM_OK);
        EXPECT_EQ(input, 5);
        EXPECT_EQ(type, 7);
    }
    // 99 of the 100 bytes, then nothing more.
    Fault(unit, "custom hex=" + InputReplies(0, 0, 0).substr(0, 198));
    int32_t input = -7, type = -7;
    // The nibble ends with reply 14, so the missing last byte carries nothing that is decoded; the
    // call still fails and writes neither value.
    EXPECT_EQ(Qm_Input(host, &input, &type), QM_E_RECV_TIMEOUT);
    EXPECT_EQ(input, -7);
    EXPECT_EQ(type, -7);
}

TEST_F(Link, RawRepliesOnSuccess) {
    std::string unit = Unit("link", "input=0x55 type=7");
    const char *host = unit.c_str();
    // Larger than the 85 bytes expected, which leaves room to see a write past the end.
    uint8_t buffer[100];
    int16_t count = -1;
    // Once the device has seen a data pulse its pin 2 follows the clock
    // edges, so the second of two equal exchanges shows the pattern.
    ASSERT_EQ(Gpio_InOuts(host, 0x155, buffer, &count), QM_OK);
    // The first exchange left its replies here; overwriting them ensures that the checks below see
    // the second one.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(Gpio_InOuts(host, 0x155, buffer, &count), QM_OK);
    EXPECT_EQ(count, 85);
    EXPECT_EQ(buffer[85], 0xEE);
    EXPECT_EQ(sim_->Get(unit, "last-output"), "85");  // the low byte 0x55 was taken
    for (int k = 0; k < 17; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(buffer[5 * k], 0x1B);
        // The two low bits of reply byte 1 repeat the states that step sent; bit 2 is the level
        // read back and is checked separately below.
        EXPECT_EQ(buffer[5 * k + 1] & 0x03, kOutput55[size_t(k)]);
        EXPECT_EQ(buffer[5 * k + 2] | buffer[5 * k + 3] | buffer[5 * k + 4], 0);
    }
    // Pin 2 after each clock edge: input bits 0 to 6, a low level, the
    // nibble 12 (0011 from bit 0), then low.
    const int pin2[17] = {1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    for (int k = 0; k < 17; ++k) EXPECT_EQ((buffer[5 * k + 1] >> 2) & 1, pin2[k]) << "reply " << k;
    // Nothing was cleared in between, so this covers both exchanges, and bit 8 of 0x155 shows in
    // neither.
    for (const auto &sequence : Received(unit, kPins)) EXPECT_EQ(States(sequence), kOutput55);
}

TEST_F(Link, RawRepliesOnFailure) {
    std::string unit = Unit("link");
    const char *host = unit.c_str();
    qm::SetWaitTimeout(300);
    std::string pattern;
    // The 85 bytes run from 0x80 to 0xD4, all different and none equal to 0x1B, so a lost or moved
    // byte shows, and success means that the raw call does not judge reply contents.
    for (int i = 0; i < 85; ++i) pattern += char(0x80 + i);
    Fault(unit, "custom hex=" + qmtest::Hex(pattern));
    uint8_t buffer[100];
    int16_t count = -1;
    ASSERT_EQ(Gpio_InOuts(host, 1, buffer, &count), QM_OK);
    ASSERT_EQ(count, 85);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 85), pattern);

    struct Case {
        const char *fault;
        int32_t code;
        int16_t count;
    } cases[] = {
        {"close-mid", QM_E_RECV_CLOSED, 42},  // the first half of the replies
        {"extra", QM_E_RECV_CLOSED, 85},
        {"silent", QM_E_RECV_TIMEOUT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Fault(unit, c.fault);
        std::memset(buffer, 0xEE, sizeof buffer);
        count = -1;
        EXPECT_EQ(Gpio_InOuts(host, 1, buffer, &count), c.code);
        EXPECT_EQ(count, c.count);
        // With a count of 42 this checks replies 0 to 8, the last of which has only two bytes;
        // with a count of 0 it checks none.
        for (int k = 0; 5 * k + 1 < c.count; ++k) EXPECT_EQ(buffer[5 * k], 0x1B) << "reply " << k;
        // The byte just past the count must be untouched, also when the unit sent more than 85
        // bytes.
        EXPECT_EQ(buffer[c.count], 0xEE);
    }

    // Unreachable units: the connect's or the send's failure, nothing
    // received, so a count of 0 and the buffer untouched, even though the
    // reply area still holds the device's replies to the call before.
    Fault(unit, "custom hex=" + qmtest::Hex(pattern));
    ASSERT_EQ(Gpio_InOuts(host, 1, buffer, &count), QM_OK);
    std::string nobody = qmtest::SimHarness::NewAddress();
    std::string hole = qmtest::SimHarness::NewAddress();
    sim_->Blackhole(hole, kPins);
    struct Unreachable {
        std::string host;
        int32_t code;
    } unreachable[] = {{nobody, QM_E_SEND_FAILED}, {hole, QM_E_CONNECT_TIMEOUT}};
    for (const auto &u : unreachable) {
        SCOPED_TRACE(u.host);
        std::memset(buffer, 0xEE, sizeof buffer);
        count = -1;
        EXPECT_EQ(Gpio_InOuts(u.host.c_str(), 1, buffer, &count), u.code);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), sizeof buffer), std::string(sizeof buffer, '\xEE'));
    }
    // The reply area still holds the pattern, so the untouched buffer above shows that old replies
    // are not copied out on these failures.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(qm::LinkReplyArea), 85), pattern) << "the replies of the call before";
}

TEST_F(Link, RejectedArgumentsSendAndWriteNothing) {
    std::string unit = Unit("link");
    const char *host = unit.c_str();
    // Taken as a baseline, so that sockets created before this point do not matter.
    const int before = counter_->sockets_created();
    uint8_t buffer[100];
    std::memset(buffer, 0xEE, sizeof buffer);
    int16_t count = -1;
    int32_t input = -7, type = -7;
    for (const char *bad : {"", "127.0.0.a", "12345678901234567", "7f.0.0.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Qm_Output(bad, 1), QM_E_ARGUMENT);
        EXPECT_EQ(Qm_Input(bad, &input, &type), QM_E_ARGUMENT);
        EXPECT_EQ(Qm_InOut(bad, 1, &input, &type), QM_E_ARGUMENT);
        EXPECT_EQ(Gpio_InOuts(bad, 1, buffer, &count), QM_E_ARGUMENT);
    }
    EXPECT_EQ(Qm_Output(nullptr, 1), QM_E_ARGUMENT);
    // Each output pointer is null in turn beside a valid one, and the checks below show that the
    // valid one is not written either.
    EXPECT_EQ(Qm_Input(host, nullptr, &type), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_Input(host, &input, nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_InOut(host, 1, nullptr, &type), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_InOut(host, 1, &input, nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(Gpio_InOuts(host, 1, nullptr, &count), QM_E_ARGUMENT);
    EXPECT_EQ(Gpio_InOuts(host, 1, buffer, nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(input, -7);
    EXPECT_EQ(type, -7);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(counter_->sockets_created(), before);
    EXPECT_TRUE(Received(unit, kPins).empty());
}

using LinkClosed = qmtest::ClosedLibraryTest;

TEST_F(LinkClosed, NeedsTheLibraryOpen) {
    std::string unit = Unit("link");
    EXPECT_EQ(Qm_Output(unit.c_str(), 1), QM_E_NOT_READY);
    int32_t input = -7, type = -7;
    EXPECT_EQ(Qm_Input(unit.c_str(), &input, &type), QM_E_NOT_READY);
    EXPECT_EQ(input, -7);
    uint8_t buffer[85];
    std::memset(buffer, 0xEE, sizeof buffer);
    int16_t count = -1;
    EXPECT_EQ(Gpio_InOuts(unit.c_str(), 1, buffer, &count), QM_E_NOT_READY);
    // Here the count is set to 0, whereas a rejected argument leaves it alone; Qm_Input above
    // leaves its values alone in both cases.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(counter_->sockets_created(), 0);
}
