// The 5308 analog input unit: the six settings, the two-exchange read with
// its wait-time rule, and the scaling, against the simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "analog/channel_reads.h"
#include "analog/wait_recorder.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"
#include "support/fixture.h"
#include "units/analog.h"

using qmtest::LibraryTest;

namespace {

// Drives the exported analog calls against a simulated unit and checks return codes, output words,
// the commands the unit received and the waits used. A read is two exchanges, "r" for the status
// and "c" for the conversion, so a test shapes it by queueing up to two faults on port 14001,
// which the exchanges use up in order. The scaling tests call the arithmetic directly and need no
// unit. The library's wait time is state shared between reads: a read that reaches the conversion
// leaves it at the default, so tests that depend on it set it again before each read.
class AnalogInput : public LibraryTest {};

// "Yr  " and the four status bytes as hexadecimal pairs, then CR (13 bytes).
std::string StatusReply(int coding, int byte1, int factor, int samples) {
    // Four characters, eight digits and the CR make 13, so 16 bytes leave room for the NUL. Each
    // value must lie in 0 to 255, since a wider one would print more than two digits and shift the
    // fields after it. Factor 101 and 100 samples give "Yr  00006564" and the CR.
    char text[16];
    std::snprintf(text, sizeof text, "Yr  %02X%02X%02X%02X\r", coding, byte1, factor, samples);
    return text;
}

// "Yc  ", eight six-character fields (missing ones "000000"), CR (53 bytes).
std::string ConversionReply(std::vector<std::string> fields) {
    // Fixing the count at eight keeps the reply at its full length, 4 + 8 * 6 + 1, however few
    // fields a test names.
    fields.resize(8, "000000");
    std::string out = "Yc  ";
    for (const auto &f : fields) out += f;
    return out + "\r";
}

// The next read of the unit sees this status, then this conversion reply.
void ShapeRead(qmtest::SimHarness &sim, const std::string &unit, const std::string &status,
               const std::string &conversion) {
    // The status must be queued first because the read asks for it first. Hexadecimal carries the
    // blanks and the CR of a reply through the fault text.
    sim.Fault(unit, 14001, "custom hex=" + qmtest::Hex(status));
    sim.Fault(unit, 14001, "custom hex=" + qmtest::Hex(conversion));
}

}  // namespace

// ------------------------------------------------------------- settings

TEST_F(AnalogInput, SettingsSendTheirCommandsAndTheUnitKeepsThem) {
    std::string unit = Unit("ai");
    // The closures below use this pointer, so unit must stay alive and unchanged until they have
    // run.
    const char *h = unit.c_str();
    // Expected values are hexadecimal pairs, so 200 goes out as C8. The cyclic command instead
    // takes the low four bits of each argument: 0x12 and 0x34 send "24", and -1 with 0 sends "F0".
    // The order matters, because the last row of each setting decides what the unit holds at the
    // end.
    struct Case {
        std::function<int32_t()> call;
        const char *sent;
    } cases[] = {
        {[&] { return Qm_5308_AD_Set_OffsetBinary(h, 0); }, "f00\r"},
        {[&] { return Qm_5308_AD_Set_OffsetBinary(h, 1); }, "f01\r"},
        {[&] { return Qm_5204_DA_Set_OffsetBinary(h, 1); }, "f01\r"},
        {[&] { return Qm_5308_AD_Set_Range(h, 0); }, "g00\r"},
        {[&] { return Qm_5308_AD_Set_Range(h, 3); }, "g03\r"},
        {[&] { return Qm_5308_AD_Set_ScanSpeed(h, 0); }, "s00\r"},
        {[&] { return Qm_5308_AD_Set_ScanSpeed(h, 255); }, "sFF\r"},
        {[&] { return Qm_5308_AD_Set_ScanSpeed(h, 200); }, "sC8\r"},
        {[&] { return Qm_5308_AD_Set_ChannelInterval(h, 1); }, "h01\r"},
        {[&] { return Qm_5308_AD_Set_ChannelInterval(h, 255); }, "hFF\r"},
        {[&] { return Qm_5308_AD_Set_ChannelInterval(h, 16); }, "h10\r"},
        {[&] { return Qm_5308_AD_Set_NumOfSampling(h, 1); }, "n01\r"},
        {[&] { return Qm_5308_AD_Set_NumOfSampling(h, 255); }, "nFF\r"},
        {[&] { return Qm_5308_AD_Set_NumOfSampling(h, 4); }, "n04\r"},
        {[&] { return Qm_5308_AD_Set_Cyclic(h, 2, 5); }, "p25\r"},
        {[&] { return Qm_5308_AD_Set_Cyclic(h, 0x12, 0x34); }, "p24\r"},
        {[&] { return Qm_5308_AD_Set_Cyclic(h, -1, 0); }, "pF0\r"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.call(), QM_OK) << qmtest::Printable(c.sent);
    auto sent = Received(unit, 14001);
    // The sizes must agree before the loop below indexes both lists with the same i; each call
    // sends exactly one command.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], cases[i].sent) << "command " << i;

    // The simulator reports its settings as decimal text. The coding was last written by the 5204
    // call, which sends the same "f" command as the 5308 one.
    EXPECT_EQ(sim_->Get(unit, "coding"), "1");
    EXPECT_EQ(sim_->Get(unit, "range"), "3");
    EXPECT_EQ(sim_->Get(unit, "scan-speed"), "200");
    EXPECT_EQ(sim_->Get(unit, "interval"), "16");
    EXPECT_EQ(sim_->Get(unit, "samples"), "4");
    // Both cyclic arguments are kept as one byte, the first in the high four bits: F and 0 give
    // 240.
    EXPECT_EQ(sim_->Get(unit, "cyclic"), std::to_string(0xF0));
}

TEST_F(AnalogInput, RejectedSettingsSendNothing) {
    std::string unit = Unit("ai");
    const char *h = unit.c_str();
    // Compared again at the end: an unchanged count shows that the arguments are checked before a
    // socket is even created, which an empty command record alone would not show.
    const int sockets = counter_->sockets_created();
    struct Case {
        const char *what;
        std::function<int32_t(const char *)> call;
    } cases[] = {
        {"coding 2", [](const char *x) { return Qm_5308_AD_Set_OffsetBinary(x, 2); }},
        {"coding -1", [](const char *x) { return Qm_5308_AD_Set_OffsetBinary(x, -1); }},
        {"output coding 2", [](const char *x) { return Qm_5204_DA_Set_OffsetBinary(x, 2); }},
        {"range 4", [](const char *x) { return Qm_5308_AD_Set_Range(x, 4); }},
        {"range -1", [](const char *x) { return Qm_5308_AD_Set_Range(x, -1); }},
        {"scan speed 256", [](const char *x) { return Qm_5308_AD_Set_ScanSpeed(x, 256); }},
        {"scan speed -1", [](const char *x) { return Qm_5308_AD_Set_ScanSpeed(x, -1); }},
        {"interval 0", [](const char *x) { return Qm_5308_AD_Set_ChannelInterval(x, 0); }},
        {"interval 256", [](const char *x) { return Qm_5308_AD_Set_ChannelInterval(x, 256); }},
        {"samples 0", [](const char *x) { return Qm_5308_AD_Set_NumOfSampling(x, 0); }},
        {"samples 256", [](const char *x) { return Qm_5308_AD_Set_NumOfSampling(x, 256); }},
        {"samples INT32_MIN", [](const char *x) { return Qm_5308_AD_Set_NumOfSampling(x, INT32_MIN); }},
    };
    // The host is good here, so the value alone causes the error. The rows sit just outside each
    // range: 255 is accepted as a scan speed and 256 is not, and 0 is a valid scan speed but not a
    // valid interval or sample count.
    for (const auto &c : cases) EXPECT_EQ(c.call(h), QM_E_ARGUMENT) << c.what;
    // A bad host text fails every setting, even with good values.
    std::function<int32_t(const char *)> good[] = {
        [](const char *x) { return Qm_5308_AD_Set_OffsetBinary(x, 0); },
        [](const char *x) { return Qm_5204_DA_Set_OffsetBinary(x, 0); },
        [](const char *x) { return Qm_5308_AD_Set_Range(x, 0); },
        [](const char *x) { return Qm_5308_AD_Set_ScanSpeed(x, 0); },
        [](const char *x) { return Qm_5308_AD_Set_ChannelInterval(x, 1); },
        [](const char *x) { return Qm_5308_AD_Set_NumOfSampling(x, 1); },
        [](const char *x) { return Qm_5308_AD_Set_Cyclic(x, 0, 0); },
    };
    // The cast on nullptr gives the list a single element type. A null host is replaced in the
    // message because a null character pointer must not be streamed.
    for (const char *host : {static_cast<const char *>(""), "127.0.0.a", static_cast<const char *>(nullptr)})
        for (size_t i = 0; i < std::size(good); ++i)
            EXPECT_EQ(good[i](host), QM_E_ARGUMENT) << "setting " << i << " host " << (host ? host : "null");
    EXPECT_TRUE(Received(unit, 14001).empty());
    EXPECT_EQ(counter_->sockets_created(), sockets);
}

TEST_F(AnalogInput, RefusalsAreReported) {
    std::string unit = Unit("ai");
    // The simulated unit itself refuses what is out of range, and keeps its
    // settings.
    for (const char *command : {"g04\r", "h00\r", "n00\r", "f02\r", "gA1\r"}) {
        char reply[qm::kReplyBufferSize] = {};
        // Sending the raw command goes past the range checks of the setting calls, which would
        // stop a value such as range 4 before it reached the unit.
        EXPECT_EQ(qm::UnitTransact(unit.c_str(), command, reply, sizeof reply, qm::kShortReplyLength), QM_E_REFUSED)
            << qmtest::Printable(command);
    }
    // These are the values the simulated unit starts with, so none of the five refused commands
    // left a trace.
    EXPECT_EQ(sim_->Get(unit, "range"), "0");
    EXPECT_EQ(sim_->Get(unit, "interval"), "10");
    EXPECT_EQ(sim_->Get(unit, "samples"), "1");
    EXPECT_EQ(sim_->Get(unit, "coding"), "0");
    // A refusal line, whatever follows the N.
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex("N  g03\r"));
    // Range 3 passes the library's own check, so the refusal can only come from the reply, even
    // though the text after the N repeats the command.
    EXPECT_EQ(Qm_5308_AD_Set_Range(unit.c_str(), 3), QM_E_REFUSED);
}

// -------------------------------------------------------------- scaling

TEST(AnalogInputScaling, FieldTotals) {
    // The sign does not turn at 0x800000 but at 0x808000: 0x807FFF stays 8421375, while 0x808000
    // becomes 8421376 - 16777216 = -8355840, which is 255 samples of -32768. Blanks show that
    // digits are taken in pairs: " 1 2 3" gives 01, 02 and 03, but in "0 1 23" the pairs "0 " and
    // "1 " count as 0 and only "23" remains.
    struct Case {
        const char *field;
        int32_t total;
    } cases[] = {
        {"000000", 0},         {"00000A", 10},        {"FFFFFF", -1},       {"FFFFF6", -10},
        {"7FFFFF", 8388607},   {"800000", 8388608},   {"807FFF", 8421375},  {"808000", -8355840},
        {"808001", -8355839},  {"123456", 0x123456},  {" 1 2 3", 0x010203}, {"0 1 23", 0x000023},
    };
    for (const auto &c : cases) EXPECT_EQ(qm::AdFieldTotal(c.field), c.total) << c.field;
}

TEST(AnalogInputScaling, QuotientsRoundHalfAwayFromZeroAndWrap) {
    // The total is divided by the count, rounded, and cut to 16 bits: 10 / 4 = 2.5 gives 3 and -10
    // / 4 gives -3. With coding 0 the result is signed, so 32768 wraps to -32768. Offset binary
    // adds 0x8000 before the cut and gives 0 to 65535, so -3 becomes 0x7FFD and -32768 becomes 0.
    struct Case {
        int32_t total, count, coding, result;
    } cases[] = {
        // sample count 4, two's complement
        {10, 4, 0, 3}, {-10, 4, 0, -3}, {6, 4, 0, 2}, {-6, 4, 0, -2},
        {1, 4, 0, 0},  {-1, 4, 0, 0},   {0, 4, 0, 0}, {2, 4, 0, 1}, {-2, 4, 0, -1},
        // offset binary
        {0, 4, 1, 0x8000}, {10, 4, 1, 0x8003}, {-10, 4, 1, 0x7FFD},
        // the negative end of the 24-bit range, and wrapping beyond 16 bits
        {-8355840, 255, 0, -32768}, {-8355840, 255, 1, 0x0000},
        {8388607, 1, 0, -1},        {8388607, 1, 1, 0x7FFF},
        {32768, 1, 0, -32768},      {65536 + 5, 1, 0, 5},   {-32769, 1, 0, 32767},
        {8421375, 255, 0, -32511},   {255 * 32767, 255, 0, 32767},
        // no samples: the result of a zero quotient, without dividing
        {10, 0, 0, 0}, {-10, 0, 0, 0}, {0, 0, 0, 0}, {8388607, 0, 1, 32768},
        // any nonzero coding flag means offset binary
        {4, 4, 0xFF, 0x8001},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qm::AdScale(c.total, c.count, c.coding), c.result)
            << c.total << " / " << c.count << " coding " << c.coding;
}

TEST_F(AnalogInput, RepliesAreScaledEndToEnd) {
    std::string unit = Unit("ai");
    // The same rules through a whole read, with words compared as 16-bit patterns. With 255
    // samples the neighbouring totals 8388607 and 8388608 fall on either side of a half, with
    // remainders 127 and 128, and give 32896 and 32897. With 0 samples each channel gives the zero
    // of its coding, 0 or 0x8000.
    struct Case {
        std::string status;
        std::vector<std::string> fields;
        std::vector<uint16_t> words;
    } cases[] = {
        {StatusReply(0, 0, 1, 4),
         {"00000A", "FFFFF6", "000006", "FFFFFA", "000001", "FFFFFF", "000000", "000002"},
         {3, uint16_t(-3), 2, uint16_t(-2), 0, 0, 0, 1}},
        {StatusReply(1, 0, 1, 4),
         {"000000", "00000A", "FFFFF6", "808000", "7FFFFF", "800000", "FFFFFF", "000004"},
         {0x8000, 0x8003, 0x7FFD, uint16_t(0x8000 - 2088960), uint16_t(0x8000 + 2097152),
          uint16_t(0x8000 + 2097152), 0x8000, 0x8001}},
        {StatusReply(0, 0, 1, 255), {"808000", "7FFFFF", "800000", "807FFF"}, {0x8000, 32896, 32897, 33025}},
        {StatusReply(1, 0, 1, 255), {"808000"}, {0x0000}},
        {StatusReply(0, 0, 1, 1), {"7FFFFF", "000001"}, {0xFFFF, 1}},
        {StatusReply(0, 0, 1, 0), {"7FFFFF", "808000", "000001"}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {StatusReply(1, 0, 1, 0), {"7FFFFF", "808000"}, {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qmtest::Printable(c.status));
        ShapeRead(*sim_, unit, c.status, ConversionReply(c.fields));
        uint16_t words[8];
        // No expected word is 0xAAAA, so a listed channel that the read failed to write shows up
        // as a mismatch.
        std::fill(std::begin(words), std::end(words), 0xAAAA);
        ASSERT_EQ(Qm_5308_AD_Get_MultiChannel(unit.c_str(), 8, words), QM_OK);
        // A row may list fewer than eight words; the channels beyond its list are not compared.
        for (size_t k = 0; k < c.words.size(); ++k) EXPECT_EQ(words[k], c.words[k]) << "channel " << k + 1;
    }
}

TEST_F(AnalogInput, ShortStatusReplyEndsTheRead) {
    // The status bytes never arrived: no coding, sample count or wait is
    // taken from the zero fill (it would read as offset binary, 208 samples
    // and a wait of 21632 ms), and no conversion is asked for.
    std::string unit = Unit("ai", "ch1=7");
    // Three ways to lack a status byte: none at all, three of the four, and three of them behind
    // an early carriage return. The figures above fit together as 208 * 208 / 2 = 21632.
    for (const char *status : {"Yr\r", "Yr  000000\r", "Yr\r 000000"}) {
        SCOPED_TRACE(qmtest::Printable(status));
        // Idle comes before ClearRecords so that the check on received commands sees this pass
        // alone.
        sim_->Idle();
        sim_->ClearRecords();
        sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(status));
        // 700 differs from the default, so the check below would notice if the read had reset the
        // wait. Only a read that gets as far as the conversion does that.
        qm::SetWaitTimeout(700);
        uint16_t word = 0x5A5A;
        EXPECT_EQ(Qm_5308_AD_Get(unit.c_str(), 1, &word), QM_E_REFUSED);
        EXPECT_EQ(word, 0x5A5A);
        EXPECT_EQ(qm::WaitTimeoutMs, 700);
        EXPECT_EQ(Received(unit, 14001), std::vector<std::string>{"r\r"});
    }
    // Status bytes complete, the line ended right after them, or at a
    // carriage return before them with all of them in the same piece: a
    // whole status.
    for (const char *status : {"Yr  00000101\r", "Yr\r 00000101"}) {
        // Both texts hold the digits at characters 4 to 11, giving factor 1 and one sample, so the
        // field 000009 comes back as 9.
        SCOPED_TRACE(qmtest::Printable(status));
        ShapeRead(*sim_, unit, status, ConversionReply({"000009"}));
        uint16_t word = 0;
        EXPECT_EQ(Qm_5308_AD_Get(unit.c_str(), 1, &word), QM_OK);
        EXPECT_EQ(word, 9);
    }
}

TEST_F(AnalogInput, ShortConversionReplyServesOnlyTheChannelsThatArrived) {
    // Fields of channels 1 and 2 arrive, then the line end; or the line
    // ended at a carriage return before them, all in one piece.
    std::string unit = Unit("ai");
    // Two's complement and one sample, so each word is simply the low 16 bits of its field: FFFFFE
    // is -2, or 0xFFFE.
    const std::string status = StatusReply(0, 0, 1, 1);
    const char *h = unit.c_str();
    for (const std::string conversion : {"Yc  000010FFFFFE\r", "Yc\r 000010FFFFFE"}) {
        SCOPED_TRACE(qmtest::Printable(conversion));
        // A row with a channel number is a single read; a row with channel 0 is a multi-channel
        // read of the count beside it. Asking for three channels when two arrived fails as a whole
        // and writes not even those two. Every read uses up its two queued replies, so the shaping
        // is handed over as a callback instead of being done once.
        qmtest::CheckChannelReads(
            {
                {1, 0, QM_OK, {0x10}},
                {2, 0, QM_OK, {0xFFFE}},
                {3, 0, QM_E_REFUSED, {0x5A5A}},
                {8, 0, QM_E_REFUSED, {0x5A5A}},
                {0, 2, QM_OK, {0x10, 0xFFFE, 0x5A5A}},
                {0, 3, QM_E_REFUSED, {0x5A5A, 0x5A5A, 0x5A5A}},
            },
            0x5A5A, [&] { ShapeRead(*sim_, unit, status, conversion); },
            [&](int32_t channel, uint16_t *word) { return Qm_5308_AD_Get(h, channel, word); },
            [&](int32_t count, uint16_t *words) { return Qm_5308_AD_Get_MultiChannel(h, count, words); });
    }
    // The failed reads had reached the conversion exchange too, so the wait is back at its default
    // after them as well.
    EXPECT_EQ(qm::WaitTimeoutMs, qm::kDefaultWaitMs);
    // A conversion reply of full length is whole, line ends inside or not.
    ShapeRead(*sim_, unit, status, "Yc  \r" + ConversionReply({"000010"}).substr(5));
    // Here the CR takes the place of the first digit of channel 1 and the length stays 53, so
    // channel 8, the last field, still counts as arrived. The starting value shows that the 0 was
    // really written.
    uint16_t word = 0x5A5A;
    EXPECT_EQ(Qm_5308_AD_Get(unit.c_str(), 8, &word), QM_OK);
    EXPECT_EQ(word, 0);
}

// ---------------------------------------------------------- the two reads

TEST_F(AnalogInput, ReadsChannelsFromTheUnitsSignals) {
    // Each channel gets a signal of its own, and a word is the mean of four samples. Channels 5 to
    // 7 have no signal set, and channel 5 is checked to read 0.
    std::string unit = Unit("ai", "samples=4 ch1=const:1000 ch2=-500 ch3=ramp:0:2 ch4=sine:1000:4 ch8=32767");
    const char *h = unit.c_str();
    uint16_t words[8];
    ASSERT_EQ(Qm_5308_AD_Get_MultiChannel(h, 8, words), QM_OK);
    EXPECT_EQ(int16_t(words[0]), 1000);
    EXPECT_EQ(int16_t(words[1]), -500);
    EXPECT_EQ(int16_t(words[2]), 3);  // samples 0 2 4 6
    EXPECT_EQ(int16_t(words[3]), 0);  // one period: 0 1000 0 -1000
    EXPECT_EQ(int16_t(words[4]), 0);
    EXPECT_EQ(int16_t(words[7]), 32767);

    uint16_t word = 0;
    // The ramp runs on from the previous read: 8 + 10 + 12 + 14 = 44, and 44 / 4 = 11.
    ASSERT_EQ(Qm_5308_AD_Get(h, 3, &word), QM_OK);
    EXPECT_EQ(word, 11);  // samples 8 10 12 14

    // The coding and sample count set through the library take effect at
    // the next read.
    ASSERT_EQ(Qm_5308_AD_Set_OffsetBinary(h, 1), QM_OK);
    // One sample per read makes the next four reads step through the sine one point at a time,
    // where four samples averaged a full period to 0.
    ASSERT_EQ(Qm_5308_AD_Set_NumOfSampling(h, 1), QM_OK);
    sim_->Set(unit, "ch4=sine:1000:4");
    // The points 0, 1000, 0 and -1000 are each moved up by 0x8000, so the last one reads 31768.
    for (uint16_t expected : {0x8000, 0x8000 + 1000, 0x8000, 0x8000 - 1000}) {
        ASSERT_EQ(Qm_5308_AD_Get(h, 4, &word), QM_OK);
        EXPECT_EQ(word, expected);
    }
    ASSERT_EQ(Qm_5308_AD_Get(h, 2, &word), QM_OK);
    EXPECT_EQ(word, 0x8000 - 500);

    auto sent = Received(unit, 14001);
    // Guards the four index accesses below. The pairs show that each read asks for the status
    // anew, which is how a changed coding or sample count is noticed.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], "r\r");
    EXPECT_EQ(sent[1], "c\r");
    EXPECT_EQ(sent[2], "r\r");
    EXPECT_EQ(sent[3], "c\r");
}

TEST_F(AnalogInput, ReadArgumentsAreCheckedFirst) {
    std::string unit = Unit("ai");
    const char *h = unit.c_str();
    // Taken before the calls so that the final comparison covers every rejected one.
    const int sockets = counter_->sockets_created();
    uint16_t word = 0x1234;
    uint16_t words[8] = {0x1234};
    // Channels are numbered from 1 to 8, so 0 is rejected as well as 9.
    for (int32_t channel : {0, 9, -1}) EXPECT_EQ(Qm_5308_AD_Get(h, channel, &word), QM_E_ARGUMENT) << channel;
    EXPECT_EQ(Qm_5308_AD_Get(h, 1, nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5308_AD_Get("", 1, &word), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5308_AD_Get("127.0.0.x", 1, &word), QM_E_ARGUMENT);
    for (int32_t count : {0, 9, -1}) EXPECT_EQ(Qm_5308_AD_Get_MultiChannel(h, count, words), QM_E_ARGUMENT) << count;
    EXPECT_EQ(Qm_5308_AD_Get_MultiChannel(h, 8, nullptr), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_5308_AD_Get_MultiChannel(nullptr, 8, words), QM_E_ARGUMENT);
    // A rejected call must leave the caller's memory alone too, not only return the error.
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_TRUE(Received(unit, 14001).empty());
    EXPECT_EQ(counter_->sockets_created(), sockets);
}

TEST_F(AnalogInput, MultiChannelWritesOnlyCountElements) {
    std::string unit = Unit("ai", "ch1=1 ch2=2 ch3=3 ch4=4 ch5=5");
    uint16_t words[8];
    // The array is larger than the count asked for, so a read that stored all eight converted
    // channels would overwrite the marks in the last five.
    std::fill(std::begin(words), std::end(words), 0xBEEF);
    ASSERT_EQ(Qm_5308_AD_Get_MultiChannel(unit.c_str(), 3, words), QM_OK);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 2);
    EXPECT_EQ(words[2], 3);
    for (int k = 3; k < 8; ++k) EXPECT_EQ(words[k], 0xBEEF) << k;
}

TEST_F(AnalogInput, FailuresLeaveTheOutputUntouched) {
    std::string unit = Unit("ai", "ch1=7");
    const char *h = unit.c_str();
    qm::SetWaitTimeout(300);
    // The last column counts the commands the unit received: 1 means that the read ended with the
    // status exchange, 2 that it failed in the conversion.
    struct Case {
        const char *status_fault;      // empty: the model answers
        const char *conversion_fault;  // empty: not reached or the model answers
        int32_t code;
        size_t exchanges;
    } cases[] = {
        {"refuse", "", QM_E_REFUSED, 1},
        {"silent", "", QM_E_RECV_TIMEOUT, 1},
        {"close", "", QM_E_RECV_CLOSED, 1},
        {"", "refuse", QM_E_REFUSED, 2},
        {"", "silent", QM_E_RECV_TIMEOUT, 2},
        {"", "extra", QM_E_RECV_CLOSED, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status_fault) + "/" + c.conversion_fault);
        // Ending the earlier activity before clearing keeps the count of exchanges below to this
        // case alone.
        sim_->Idle();
        sim_->ClearRecords();
        // Faults are used in order, so a conversion fault needs "none" queued ahead of it; that
        // entry lets the model answer the status exchange normally.
        if (*c.status_fault) sim_->Fault(unit, 14001, c.status_fault);
        else if (*c.conversion_fault) sim_->Fault(unit, 14001, "none");
        if (*c.conversion_fault) sim_->Fault(unit, 14001, c.conversion_fault);
        // The wait has to be set for each read, because one that reached the conversion put it
        // back to 5000. Without this the later silent cases would wait far longer than 300 ms.
        qm::SetWaitTimeout(300);
        uint16_t word = 0x5A5A;
        uint16_t words[2] = {0x5A5A, 0x5A5A};
        EXPECT_EQ(Qm_5308_AD_Get(h, 1, &word), c.code);
        EXPECT_EQ(word, 0x5A5A);
        EXPECT_EQ(Received(unit, 14001).size(), c.exchanges);
        // The multi-channel read fails the same way.
        if (*c.status_fault) sim_->Fault(unit, 14001, c.status_fault);
        else if (*c.conversion_fault) sim_->Fault(unit, 14001, "none");
        if (*c.conversion_fault) sim_->Fault(unit, 14001, c.conversion_fault);
        qm::SetWaitTimeout(300);
        // The faults were used up by the single read, which is why they are queued a second time
        // for this call.
        EXPECT_EQ(Qm_5308_AD_Get_MultiChannel(h, 2, words), c.code);
        EXPECT_EQ(words[0], 0x5A5A);
        EXPECT_EQ(words[1], 0x5A5A);
        // A failure of either exchange must hand the connection layer back ready for the next
        // call.
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    }
    sim_->Idle();
    uint16_t word = 0;
    // With no fault left in the queue, an ordinary read works straight after all the failures.
    EXPECT_EQ(Qm_5308_AD_Get(h, 1, &word), QM_OK);
    EXPECT_EQ(word, 7);
}

// ------------------------------------------------------- the wait time

TEST_F(AnalogInput, WaitIsRaisedForTheConversionExchangeAlone) {
    std::string unit = Unit("ai", "ch1=5");
    // The wait is raised when factor times samples exceeds 10000, and then becomes half the
    // product, rounded down: 101 * 100 = 10100 gives 5050, and 255 * 255 = 65025 gives 32512. A
    // product of exactly 10000, or of 0, leaves the wait at what the caller had set.
    struct Case {
        int factor, samples;
        int32_t before;      // the wait set before the read
        int32_t conversion;  // the wait of every wait of the conversion exchange
    } cases[] = {
        {100, 100, 1234, 1234},  // 10000: not raised, left as it was
        {101, 100, 1234, 5050},
        {255, 255, 1234, 32512},
        {200, 51, 5000, 5100},
        {0, 255, 777, 777},
        {255, 0, 777, 777},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + " x " + std::to_string(c.samples));
        ShapeRead(*sim_, unit, StatusReply(0, 0, c.factor, c.samples), ConversionReply({"000001"}));
        qm::SetWaitTimeout(c.before);
        // Created after the replies are queued and the wait is set, and gone at the end of the
        // pass, so it holds this read's two exchanges only.
        qmtest::WaitRecorder recorder;
        uint16_t word = 0;
        ASSERT_EQ(Qm_5308_AD_Get(unit.c_str(), 1, &word), QM_OK);
        // The read ends at the default and does not go back to the wait the caller had set, even
        // where no raise took place.
        EXPECT_EQ(qm::WaitTimeoutMs, qm::kDefaultWaitMs);
        ASSERT_EQ(recorder.exchanges.size(), 2u);
        EXPECT_EQ(recorder.exchanges[0].sent, "r\r");
        EXPECT_EQ(recorder.exchanges[1].sent, "c\r");
        ASSERT_GE(recorder.exchanges[0].waits.size(), 2u);  // connect, then at least one receive
        ASSERT_GE(recorder.exchanges[1].waits.size(), 2u);
        // The status exchange still runs with the caller's wait, since the factor and sample count
        // are known only from its reply.
        for (int32_t w : recorder.exchanges[0].waits) EXPECT_EQ(w, c.before) << "status exchange";
        for (int32_t w : recorder.exchanges[1].waits) EXPECT_EQ(w, c.conversion) << "conversion exchange";
    }
}

// The raised wait bounds the conversion reply as a whole: a reply that
// trickles in waits only for what is left of it, piece by piece.
TEST_F(AnalogInput, TheRaisedWaitBoundsTheWholeConversionReply) {
    std::string unit = Unit("ai", "ch1=5");
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(StatusReply(0, 0, 101, 100)));  // 10100: 5050 ms
    std::string sizes;
    // Builds "1,1,...,1" with 53 entries, so that each byte of the conversion reply is sent as a
    // piece of its own.
    for (int i = 0; i < 53; ++i) sizes += i ? ",1" : "1";
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(ConversionReply({"000064"})) + " sizes=" + sizes + " delay=5");
    qmtest::WaitRecorder recorder;
    uint16_t word = 0;
    ASSERT_EQ(Qm_5308_AD_Get(unit.c_str(), 1, &word), QM_OK);
    // The field 000064 is 100, and 100 samples make it 1.
    EXPECT_EQ(word, 1);
    ASSERT_EQ(recorder.exchanges.size(), 2u);
    const std::vector<int32_t> &waits = recorder.exchanges[1].waits;  // connect, then the receives
    // At least four entries make waits[1] valid and leave at least two pairs of receives to
    // compare in the loop.
    ASSERT_GE(waits.size(), 4u);
    EXPECT_EQ(waits[1], 5050) << "the first piece waits the whole raised wait";
    // Equal neighbours are allowed, as two pieces may arrive within the same millisecond.
    for (size_t i = 2; i < waits.size(); ++i) EXPECT_LE(waits[i], waits[i - 1]) << "wait " << i;
    // The delays of the 53 pieces must add up to more than 100 ms by the last receive; a wait
    // started afresh for each piece would still show 5050 here.
    EXPECT_LT(waits.back(), 5050 - 100) << "later pieces wait only for what is left";
}

TEST_F(AnalogInput, WaitAfterFailedExchanges) {
    std::string unit = Unit("ai");
    uint16_t word = 0;
    // A failed status exchange: no conversion, the wait as it was.
    sim_->Fault(unit, 14001, "refuse");
    // 700 is neither the default nor a raised value, so the checks can tell a wait left alone from
    // one that was reset.
    qm::SetWaitTimeout(700);
    EXPECT_EQ(Qm_5308_AD_Get(unit.c_str(), 1, &word), QM_E_REFUSED);
    EXPECT_EQ(qm::WaitTimeoutMs, 700);
    // A failed conversion after a raise: 5000 again.
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(StatusReply(0, 0, 255, 255)));
    sim_->Fault(unit, 14001, "refuse");
    qm::SetWaitTimeout(700);
    {
        qmtest::WaitRecorder recorder;
        EXPECT_EQ(Qm_5308_AD_Get(unit.c_str(), 1, &word), QM_E_REFUSED);
        ASSERT_EQ(recorder.exchanges.size(), 2u);
        // Shows that the raise really was in force when the conversion failed, so the reset
        // checked next follows a raised wait.
        for (int32_t w : recorder.exchanges[1].waits) EXPECT_EQ(w, 32512);
    }
    EXPECT_EQ(qm::WaitTimeoutMs, qm::kDefaultWaitMs);
    // A failed conversion without a raise: 5000 as well.
    sim_->Fault(unit, 14001, "none");
    sim_->Fault(unit, 14001, "close");
    qm::SetWaitTimeout(700);
    // The model's own status passes first because of "none"; the connection is then closed during
    // the conversion.
    EXPECT_EQ(Qm_5308_AD_Get(unit.c_str(), 1, &word), QM_E_RECV_CLOSED);
    EXPECT_EQ(qm::WaitTimeoutMs, qm::kDefaultWaitMs);
}

TEST_F(AnalogInput, LongConversionSucceedsOnlyWithTheRaisedWait) {
    // The model converts for factor x samples x 0.4 ms x timescale: here
    // about a second, beyond the short wait this test sets.
    qm::SetWaitTimeout(300);
    // The conversion takes 101 * 100 * 0.4 * 0.25 = 1010 ms, well over the 300 ms set but within
    // the raised 5050 ms. The second unit needs 1000 ms, nearly the same, yet its product of 10000
    // gives no raise.
    std::string raised = Unit("ai", "interval=101 samples=100 timescale=0.25 ch1=9");  // 10100: 5050 ms
    std::string plain = Unit("ai", "interval=100 samples=100 timescale=0.25 ch1=9");   // 10000: no raise
    uint16_t word = 0;
    EXPECT_EQ(Qm_5308_AD_Get(raised.c_str(), 1, &word), QM_OK);
    EXPECT_EQ(word, 9);
    EXPECT_EQ(qm::WaitTimeoutMs, qm::kDefaultWaitMs);
    // The first read left the wait at 5000, which would be long enough for the second conversion;
    // it must be short again for the timeout to occur.
    qm::SetWaitTimeout(300);
    word = 0x4444;
    EXPECT_EQ(Qm_5308_AD_Get(plain.c_str(), 1, &word), QM_E_RECV_TIMEOUT);
    EXPECT_EQ(word, 0x4444);
    EXPECT_EQ(qm::WaitTimeoutMs, qm::kDefaultWaitMs);
}

TEST(AnalogInputClosed, BeforeOpenIsNotReady) {
    // Puts the layer back to its state before opening; this test uses no fixture that would open
    // it. The arguments below are all valid, so the error comes from that state and not from an
    // argument check.
    qm::ResetConnectionLayerForTests();
    uint16_t word = 0x1111;
    EXPECT_EQ(Qm_5308_AD_Set_Range("127.0.0.1", 1), QM_E_NOT_READY);
    EXPECT_EQ(Qm_5308_AD_Get("127.0.0.1", 1, &word), QM_E_NOT_READY);
    EXPECT_EQ(word, 0x1111);
}
