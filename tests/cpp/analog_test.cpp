// The analog units through the C++ interface.
#include <gtest/gtest.h>

#include <algorithm>

#include "cpp/session_fixture.h"
#include "qm5xxx.hpp"

using qmtest::SessionTest;

namespace {

// Drives qm5xxx::AnalogInput and qm5xxx::AnalogOutput against simulated units and compares the
// values returned, the commands received on port 14001 and the simulator's own state. Failures are
// checked in both forms: calls given a std::error_code report through it, and calls without one
// throw qm5xxx::Error. Rejected arguments must leave no trace at the unit, while a queued refusal
// must come back as an error with no words.
class CppAnalog : public SessionTest {};

TEST_F(CppAnalog, InputReadsScaledWordsAndSendsTheSettings) {
    std::string address = Unit("ai", "samples=4 ch1=const:1000 ch2=const:-5 ch8=const:32767");
    const qm5xxx::AnalogInput adc(address);
    EXPECT_EQ(adc.read(1), 1000);
    // Readings are unsigned 16-bit words: -5 arrives as 0xFFFB (65531), and to_signed turns it
    // back into -5.
    EXPECT_EQ(qm5xxx::to_signed(adc.read(2)), -5);
    // Channels 3 to 7 were given no signal and read 0.
    EXPECT_EQ(adc.read_channels(), (std::vector<uint16_t>{1000, 0xFFFB, 0, 0, 0, 0, 0, 32767}));
    EXPECT_EQ(adc.read_channels(2), (std::vector<uint16_t>{1000, 0xFFFB}));
    adc.set_offset_binary(true);
    // Offset binary moves the reading up by half the 16-bit range: 1000 becomes 33768.
    EXPECT_EQ(adc.read(1), 1000 + 0x8000);
    adc.set_range(3);
    adc.set_scan_speed(200);
    adc.set_channel_interval(16);
    adc.set_sample_count(255);
    adc.set_cyclic(0x12, 0x34);
    auto sent = Received(address, 14001);
    ASSERT_GE(sent.size(), 5u);
    // Only the last five commands are compared, as the reads and the coding change came before
    // them. Numbers go out in hex, 200 as C8 and 16 as 10; of the two cyclic arguments the low hex
    // digits are sent, 0x12 and 0x34 giving "p24".
    EXPECT_EQ(std::vector<std::string>(sent.end() - 5, sent.end()),
              (std::vector<std::string>{"g03\r", "sC8\r", "h10\r", "nFF\r", "p24\r"}));
    EXPECT_EQ(sim_->Get(address, "coding"), "1");
}

TEST_F(CppAnalog, InputRejectionsAndFailures) {
    std::string address = Unit("ai");
    const qm5xxx::AnalogInput adc(address);
    std::error_code ec;
    for (int channel : {0, 9}) {
        // Zero is also a valid reading, so only the error code tells a failure from a measurement.
        EXPECT_EQ(adc.read(channel, ec), 0);
        EXPECT_EQ(ec, qm5xxx::status::argument);
    }
    for (int count : {0, 9, -1}) {
        EXPECT_TRUE(adc.read_channels(count, ec).empty());
        EXPECT_EQ(ec, qm5xxx::status::argument);
    }
    EXPECT_THROW(adc.set_range(4), qm5xxx::Error);
    // Has to come before the refused read below, which does reach the unit.
    EXPECT_TRUE(Received(address, 14001).empty());
    sim_->Fault(address, 14001, "refuse");
    EXPECT_TRUE(adc.read_channels(8, ec).empty());
    EXPECT_EQ(ec, qm5xxx::status::refused);
}

TEST_F(CppAnalog, OutputSetsAndReadsBack) {
    std::string address = Unit("ao");
    const qm5xxx::AnalogOutput dac(address);
    dac.write(1, -1);
    dac.write(4, 4095);
    dac.write(2, -2048);
    // Outputs read back as the raw 12-bit word: the -1 written to channel 1 is 0xFFF, or 4095, and
    // -2048 is 0x800.
    EXPECT_EQ(dac.read(1), 4095);
    EXPECT_EQ(dac.read(2), 0x800);
    dac.write_channels({-1, 0, 2047, -2048});
    EXPECT_EQ(dac.read_channels(), (std::vector<uint16_t>{4095, 0, 2047, 2048}));
    EXPECT_EQ(dac.read_channels(3), (std::vector<uint16_t>{4095, 0, 2047}));
    dac.set_offset_binary(true);
    auto sent = Received(address, 14001);
    ASSERT_GE(sent.size(), 4u);
    // Channels count from 1 in the interface but from 0 in the command, so channel 1 is "00" and
    // channel 4 is "03".
    EXPECT_EQ(sent[0], "t000FFF\r");
    EXPECT_EQ(sent[1], "t030FFF\r");
    EXPECT_EQ(sent[2], "t010800\r");
    // Four hex digits per channel: 0FFF, 0000, 07FF, 0800. It is searched for because read-backs
    // were sent before and after it.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "d0FFF000007FF0800\r"), sent.end());
    EXPECT_EQ(sent.back(), "f01\r");
}

TEST_F(CppAnalog, OutputValuesThatWouldWrapAreRejectedBeforeTheCall) {
    std::string address = Unit("ao", "out1=123");
    const qm5xxx::AnalogOutput dac(address);
    // Taken once the unit and the object exist, so only sockets opened by the rejected calls would
    // change the count.
    const int before = counter_->sockets_created();
    // The range check must see the full int: cut to 16 bits, 65535 would become -1, which is a
    // legal output value.
    struct Case {
        const char *what;
        void (*call)(const qm5xxx::AnalogOutput &, std::error_code &);
    } cases[] = {
        {"65535 (-1 in 16 bits)", [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.write(1, 65535, ec); }},
        {"69632 (4096 in 16 bits)",
         [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.write(1, 4096 + 65536, ec); }},
        {"4096", [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.write(1, 4096, ec); }},
        {"channel 5", [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.write(5, 0, ec); }},
        {"no values", [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.write_channels({}, ec); }},
        {"five values",
         [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.write_channels({0, 0, 0, 0, 0}, ec); }},
        {"second 65535",
         [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.write_channels({0, 65535}, ec); }},
        {"read five", [](const qm5xxx::AnalogOutput &d, std::error_code &ec) { d.read_channels(5, ec); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so an error left from the previous one cannot satisfy the check.
        std::error_code ec;
        c.call(dac, ec);
        EXPECT_EQ(ec, qm5xxx::status::argument);
    }
    EXPECT_EQ(counter_->sockets_created(), before);
    // The preset 123 would be lost if a write to channel 1 got through, even one of zero.
    EXPECT_EQ(sim_->Get(address, "out1"), "123");
}

TEST_F(CppAnalog, OutputReadFailureGivesNoWords) {
    std::string address = Unit("ao");
    const qm5xxx::AnalogOutput dac(address);
    sim_->Fault(address, 14001, "refuse");
    std::error_code ec;
    EXPECT_TRUE(dac.read_channels(4, ec).empty());
    EXPECT_EQ(ec, qm5xxx::status::refused);
    // The first read used up the earlier fault, so the throwing form needs its own.
    sim_->Fault(address, 14001, "refuse");
    EXPECT_THROW(dac.read(1), qm5xxx::Error);
}

}  // namespace
