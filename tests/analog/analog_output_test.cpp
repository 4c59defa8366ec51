// The 5204 analog output unit: set one channel, set several in one command,
// read the outputs back, against the simulator.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "analog/channel_reads.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"
#include "support/fixture.h"

using qmtest::LibraryTest;

namespace {

// Gives the tests below their suite name and nothing more; the simulator, the network counter and
// the unit helpers they use come from LibraryTest.
class AnalogOutput : public LibraryTest {};

// "Yd  ", four words of four characters, CR (21 bytes).
std::string WordsReply(const std::string &words) { return "Yd  " + words + "\r"; }

}  // namespace

// The command is "t", the channel less one in two digits, the code in four hexadecimal digits, and
// CR. A negative value is sent as its low 12 bits: -2048 becomes 0800, and -1 becomes 0FFF, the
// same code as 4095, so the unit cannot tell those two apart.
TEST_F(AnalogOutput, SetOneChannelSendsItsCode) {
    std::string unit = Unit("ao");
    struct Case {
        int32_t channel;
        int16_t value;
        const char *sent;
        const char *key;
        const char *code;  // what the unit holds afterwards
    } cases[] = {
        {1, -1, "t000FFF\r", "out1", "4095"},
        {4, 4095, "t030FFF\r", "out4", "4095"},
        {2, -2048, "t010800\r", "out2", "2048"},
        {3, 0, "t020000\r", "out3", "0"},
        {3, 2047, "t0207FF\r", "out3", "2047"},
        {2, 1, "t010001\r", "out2", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        sim_->Idle();
        // The records are cleared for each case so that the single command expected below can only
        // be this case's own.
        sim_->ClearRecords();
        EXPECT_EQ(Qm_5204_DA_Set(unit.c_str(), c.channel, c.value), QM_OK);
        auto sent = Received(unit, 14001);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.sent);
        EXPECT_EQ(sim_->Get(unit, c.key), c.code);
    }
}

TEST_F(AnalogOutput, SetSeveralSendsOneCommandWithFourCodes) {
    // The cases share one unit and each starts from the outputs the case before left. That is how
    // the second case shows channels 3 and 4 being cleared: they held 07FF and 0800 from the
    // first.
    std::string unit = Unit("ao", "out1=1 out2=2 out3=3 out4=4");
    struct Case {
        int32_t count;
        // Must hold at least count elements, since the call gets only the bare pointer. In the
        // third case -5 is sent as 4096 - 5 = 4091, which is 0FFB.
        std::vector<int16_t> values;
        const char *sent;
        const char *outputs;
    } cases[] = {
        {4, {-1, 0, 2047, -2048}, "d0FFF000007FF0800\r", "0FFF000007FF0800"},
        // The channels beyond count are set to code 0000; elements beyond
        // count are not looked at (here one outside the range).
        {2, {5, 4095, 9999}, "d00050FFF00000000\r", "00050FFF00000000"},
        {1, {-5, 9999, 9999, 9999}, "d0FFB000000000000\r", "0FFB000000000000"},
        {3, {1, 2, 3}, "d0001000200030000\r", "0001000200030000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        sim_->Idle();
        sim_->ClearRecords();
        EXPECT_EQ(Qm_5204_DA_Set_MultiChannel(unit.c_str(), c.count, c.values.data()), QM_OK);
        auto sent = Received(unit, 14001);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.sent);
        // "d", four codes of four digits and CR make 1 + 16 + 1 = 18 bytes, whatever the count.
        EXPECT_EQ(sent[0].size(), 18u);
        EXPECT_EQ(sim_->Get(unit, "outputs"), c.outputs);
    }
}

// The range has to be checked on the full value, before it is cut to 12 bits: cut first, -2049
// would pass as 07FF, and 4096 and -32768 as 0000, all codes the unit accepts.
TEST_F(AnalogOutput, RejectedSetsSendNothing) {
    std::string unit = Unit("ao");
    const char *h = unit.c_str();
    // Taken after the fixture's own set-up, so a socket opened by a rejected call shows as a
    // difference.
    const int sockets = counter_->sockets_created();
    const int16_t ok4[4] = {0, 1, 2, 3};
    // The bad value stands behind a good one, so the call has to check each element within count
    // before it sends anything.
    const int16_t bad_second[2] = {0, 4096};
    const int16_t bad_first[2] = {-2049, 0};
    struct Case {
        const char *what;
        std::function<int32_t()> call;
    } cases[] = {
        {"value -2049", [&] { return Qm_5204_DA_Set(h, 1, -2049); }},
        {"value 4096", [&] { return Qm_5204_DA_Set(h, 1, 4096); }},
        {"value -32768", [&] { return Qm_5204_DA_Set(h, 1, INT16_MIN); }},
        {"channel 0", [&] { return Qm_5204_DA_Set(h, 0, 1); }},
        {"channel 5", [&] { return Qm_5204_DA_Set(h, 5, 1); }},
        {"empty host", [&] { return Qm_5204_DA_Set("", 1, 1); }},
        {"lower-case host", [&] { return Qm_5204_DA_Set("127.0.0.b", 1, 1); }},
        {"several: count 0", [&] { return Qm_5204_DA_Set_MultiChannel(h, 0, ok4); }},
        {"several: count 5", [&] { return Qm_5204_DA_Set_MultiChannel(h, 5, ok4); }},
        {"several: count -1", [&] { return Qm_5204_DA_Set_MultiChannel(h, -1, ok4); }},
        {"several: null", [&] { return Qm_5204_DA_Set_MultiChannel(h, 2, nullptr); }},
        {"several: second 4096", [&] { return Qm_5204_DA_Set_MultiChannel(h, 2, bad_second); }},
        {"several: first -2049", [&] { return Qm_5204_DA_Set_MultiChannel(h, 2, bad_first); }},
        {"several: null host", [&] { return Qm_5204_DA_Set_MultiChannel(nullptr, 4, ok4); }},
    };
    for (const auto &c : cases) EXPECT_EQ(c.call(), QM_E_ARGUMENT) << c.what;
    EXPECT_TRUE(Received(unit, 14001).empty());
    EXPECT_EQ(counter_->sockets_created(), sockets);
    EXPECT_EQ(sim_->Get(unit, "outputs"), "0000000000000000");
}

// Two sets are followed by five reads, some answered by the simulated unit itself and some by a
// prepared reply. A prepared reply serves one exchange only, so the read after it sees the real
// outputs again.
TEST_F(AnalogOutput, ReadBackDeliversTheWordsAsSent) {
    std::string unit = Unit("ao");
    const char *h = unit.c_str();
    ASSERT_EQ(Qm_5204_DA_Set(h, 2, -1), QM_OK);
    ASSERT_EQ(Qm_5204_DA_Set(h, 4, 100), QM_OK);
    uint16_t word = 0;
    ASSERT_EQ(Qm_5204_DA_Get(h, 2, &word), QM_OK);
    EXPECT_EQ(word, 4095);  // the code, never -1
    uint16_t words[4] = {9, 9, 9, 9};
    ASSERT_EQ(Qm_5204_DA_Get_MultiChannel(h, 4, words), QM_OK);
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[1], 4095);
    EXPECT_EQ(words[2], 0);
    EXPECT_EQ(words[3], 100);

    // Words are delivered as the unit sends them.
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(WordsReply("0FFFFFFF8000 12 ")));
    std::fill(std::begin(words), std::end(words), 9);
    ASSERT_EQ(Qm_5204_DA_Get_MultiChannel(h, 4, words), QM_OK);
    EXPECT_EQ(words[0], 4095);
    // No cut to 12 bits on the way back: a word above 0FFF reaches the caller whole.
    EXPECT_EQ(words[1], 0xFFFF);
    EXPECT_EQ(words[2], 0x8000);
    EXPECT_EQ(words[3], 0x0100);  // " 1" gives 1, "2 " gives 0
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(WordsReply("00010002000300A4")));
    ASSERT_EQ(Qm_5204_DA_Get(h, 4, &word), QM_OK);
    EXPECT_EQ(word, 0xA4);

    // Count 2 writes elements 0 and 1 only.
    std::fill(std::begin(words), std::end(words), 9);
    // Answered from the real outputs, so the second word is channel 2's 4095 again and not the 2
    // of the prepared reply.
    ASSERT_EQ(Qm_5204_DA_Get_MultiChannel(h, 2, words), QM_OK);
    EXPECT_EQ(words[1], 4095);
    EXPECT_EQ(words[2], 9);
    EXPECT_EQ(words[3], 9);

    auto sent = Received(unit, 14001);
    ASSERT_EQ(sent.size(), 7u);
    // Entries 0 and 1 are the two sets. The one-channel reads also send the plain "d" and pick
    // their word out of the full reply.
    for (size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i], "d\r");
}

TEST_F(AnalogOutput, FailedReadsClearTheirOutputs) {
    std::string unit = Unit("ao", "out1=1 out2=2 out3=3 out4=4");
    const char *h = unit.c_str();
    // Keeps the silent cases short, as each of their reads waits until this time runs out.
    qm::SetWaitTimeout(300);
    struct Case {
        const char *fault;
        int32_t code;
    } cases[] = {
        {"refuse", QM_E_REFUSED},
        {"silent", QM_E_RECV_TIMEOUT},
        {"close", QM_E_RECV_CLOSED},
        {"extra", QM_E_RECV_CLOSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        sim_->Fault(unit, 14001, c.fault);
        // A marker no read here delivers, which tells a word set to 0 from one never written.
        uint16_t word = 0x7777;
        EXPECT_EQ(Qm_5204_DA_Get(h, 1, &word), c.code);
        EXPECT_EQ(word, 0);
        // Set again because the read above has used up the first fault.
        sim_->Fault(unit, 14001, c.fault);
        uint16_t words[4] = {0x7777, 0x7777, 0x7777, 0x7777};
        EXPECT_EQ(Qm_5204_DA_Get_MultiChannel(h, 3, words), c.code);
        EXPECT_EQ(words[0], 0);
        EXPECT_EQ(words[1], 0);
        EXPECT_EQ(words[2], 0);
        // Clearing stops at count: the fourth element lies beyond the three asked for and keeps
        // its marker.
        EXPECT_EQ(words[3], 0x7777);
    }
    // Nobody listens at this address. The connection layer counts a refused connect as open, so
    // the failure comes from the send.
    std::string nobody = qmtest::SimHarness::NewAddress();
    uint16_t word = 0x7777;
    EXPECT_EQ(Qm_5204_DA_Get(nobody.c_str(), 1, &word), QM_E_SEND_FAILED);
    EXPECT_EQ(word, 0);

    // Argument failures leave the outputs alone.
    word = 0x7777;
    // Fresh markers: unlike a failed exchange, a rejected argument must return before the outputs
    // are cleared.
    uint16_t words[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    EXPECT_EQ(Qm_5204_DA_Get(h, 5, &word), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5204_DA_Get(h, 0, &word), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5204_DA_Get("", 1, &word), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5204_DA_Get(h, 1, nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5204_DA_Get_MultiChannel(h, 5, words), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5204_DA_Get_MultiChannel(h, 0, words), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5204_DA_Get_MultiChannel(h, 4, nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5204_DA_Get_MultiChannel("127.0.0.x", 4, words), QM_E_ARGUMENT);
    EXPECT_EQ(word, 0x7777);
    for (uint16_t w : words) EXPECT_EQ(w, 0x7777);
}

TEST_F(AnalogOutput, ShortReadBackServesOnlyTheWordsThatArrived) {
    // The words of channels 1 and 2 arrive, then the line end (or the line
    // ended at a carriage return before them, all in one piece): a
    // read-back that delivers a word beyond them fails as any read-back
    // does.
    std::string unit = Unit("ao");
    const char *h = unit.c_str();
    // In both replies the words start at the fifth character, so channel 2's word is at offset 4 +
    // 4 = 8 and channel 3's would start at 12, where neither reply has a word.
    for (const std::string reply : {"Yd  0FFF0001\r", "Yd\r 0FFF0001"}) {
        SCOPED_TRACE(qmtest::Printable(reply));
        // When a read of several channels fails, the words that did arrive are cleared too: count
        // 4 gives four zeros although 0FFF and 0001 were received. Each row sets the short reply
        // anew, as it serves one exchange.
        qmtest::CheckChannelReads(
            {
                {1, 0, QM_OK, {0x0FFF}},
                {2, 0, QM_OK, {0x0001}},
                {3, 0, QM_E_REFUSED, {0}},
                {0, 2, QM_OK, {0x0FFF, 0x0001, 0x7777}},
                {0, 4, QM_E_REFUSED, {0, 0, 0, 0}},
                {0, 3, QM_E_REFUSED, {0, 0, 0, 0x7777}},
            },
            0x7777, [&] { sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(reply)); },
            [&](int32_t channel, uint16_t *word) { return Qm_5204_DA_Get(h, channel, word); },
            [&](int32_t count, uint16_t *words) { return Qm_5204_DA_Get_MultiChannel(h, count, words); });
    }
    // The sets deliver no word: a short reply to them is no failure.
    const int16_t values[4] = {1, 2, 3, 4};
    // "Y" alone is enough for a set to count as accepted.
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex("Y\r"));
    EXPECT_EQ(Qm_5204_DA_Set(h, 1, 1), QM_OK);
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex("Y\r"));
    EXPECT_EQ(Qm_5204_DA_Set_MultiChannel(h, 4, values), QM_OK);
}

// The library's own argument checks would stop a bad channel or code, so the refusals by the unit
// are provoked with raw commands through UnitTransact. The first names channel 04, the second
// sends code 1000.
TEST_F(AnalogOutput, SetsReportRefusals) {
    std::string unit = Unit("ao");
    // The simulated unit refuses codes above 0FFF and channels above 03, and
    // keeps its outputs.
    for (const char *command : {"t040001\r", "t001000\r"}) {
        char reply[50] = {};
        EXPECT_EQ(qm::UnitTransact(unit.c_str(), command, reply, sizeof reply, 21), QM_E_REFUSED)
            << qmtest::Printable(command);
    }
    char reply[50] = {};
    // The first two codes are valid and the last two are not. The unit must refuse the command as
    // a whole, so the outputs read below are still all zero.
    EXPECT_EQ(qm::UnitTransact(unit.c_str(), "d000100021000FFFF\r", reply, sizeof reply, 21), QM_E_REFUSED);
    EXPECT_EQ(sim_->Get(unit, "outputs"), "0000000000000000");

    const int16_t values[4] = {1, 2, 3, 4};
    // Here the commands are valid and the refusal is forced, which shows that both set calls pass
    // the unit's refusal on to the caller.
    sim_->Fault(unit, 14001, "refuse");
    EXPECT_EQ(Qm_5204_DA_Set(unit.c_str(), 1, 1), QM_E_REFUSED);
    sim_->Fault(unit, 14001, "refuse");
    EXPECT_EQ(Qm_5204_DA_Set_MultiChannel(unit.c_str(), 4, values), QM_E_REFUSED);
    // Its offset-binary setting takes the shared command.
    EXPECT_EQ(Qm_5204_DA_Set_OffsetBinary(unit.c_str(), 1), QM_OK);
    EXPECT_EQ(sim_->Get(unit, "coding"), "1");
}
