// The pin-control units (5x60 and clocked link) through the C++ interface.
#include <gtest/gtest.h>

#include "cpp/session_fixture.h"
#include "qm5xxx.hpp"

using qmtest::SessionTest;

namespace {

// Exercises the two unit classes reached on port 30704, comparing what their calls return with the
// state the simulator holds. Each test sets the simulated pins or input first, then calls, then
// reads the simulator or the recorded bytes.
class CppPins : public SessionTest {};

TEST_F(CppPins, TwoInOneOut) {
    std::string address = Unit("5x60", "di1=1 di2=0");
    const qm5xxx::TwoInOneOut unit(address);
    // Input 1 is bit 0 and input 2 is bit 1, so di1=1 di2=0 gives 1 and, further down, di1=0 di2=1
    // gives 2.
    EXPECT_EQ(unit.inputs(), 1);
    EXPECT_TRUE(unit.input(1));
    EXPECT_FALSE(unit.input(2));
    sim_->Set(address, "di1=0 di2=1");
    EXPECT_EQ(unit.inputs(), 2);
    EXPECT_FALSE(unit.output());
    unit.set_output(true);
    EXPECT_TRUE(unit.output());
    EXPECT_EQ(sim_->Get(address, "do"), "1");
    std::error_code ec;
    unit.input(3, ec);
    EXPECT_EQ(ec, qm5xxx::status::argument);
    auto sent = Received(address, 30704);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(qmtest::Hex(sent[0]), "130000000000000000");
    // The last record is the read by output(), so the one before it is set_output(true). The
    // rejected input(3) added none.
    EXPECT_EQ(qmtest::Hex(sent[sent.size() - 2]), "1B0700000004000000");
}

TEST_F(CppPins, ClockedLink) {
    std::string address = Unit("link", "input=0x5A type=7");
    const qm5xxx::ClockedLink link(address);
    qm5xxx::LinkInput in = link.input();
    EXPECT_EQ(in.value, 0x5A);
    EXPECT_EQ(in.type_code, 7);
    link.output(0x55);
    // The simulator gives the value in decimal: 0x55 is compared as "85".
    EXPECT_EQ(sim_->Get(address, "last-output"), std::to_string(0x55));
    in = link.exchange(0x21);
    EXPECT_EQ(in.value, 0x5A);
    EXPECT_EQ(in.type_code, 7);
    EXPECT_EQ(sim_->Get(address, "last-output"), std::to_string(0x21));
    std::vector<uint8_t> raw = link.output_raw(0x7F);
    ASSERT_EQ(raw.size(), qm5xxx::ClockedLink::kRawReplyBytes);
    // The raw reply is a run of five-byte records, so each fifth byte starts a new one.
    for (size_t k = 0; k < raw.size(); k += 5) EXPECT_EQ(raw[k], 0x1B) << k;
    EXPECT_EQ(sim_->Get(address, "last-output"), std::to_string(0x7F));
}

TEST_F(CppPins, ClockedLinkFailures) {
    std::string address = Unit("link");
    const qm5xxx::ClockedLink link(address);
    // The fault spoils one exchange only, which is why it is set again before input() and the
    // exchange after that succeeds.
    sim_->Fault(address, 30704, "close-mid");
    std::error_code ec;
    std::vector<uint8_t> raw = link.output_raw(1, ec);
    EXPECT_TRUE(ec);
    EXPECT_GT(raw.size(), 0u) << "the bytes that arrived come back";
    EXPECT_LT(raw.size(), qm5xxx::ClockedLink::kRawReplyBytes);
    sim_->Fault(address, 30704, "close-mid");
    EXPECT_THROW(link.input(), qm5xxx::Error);
    qm5xxx::LinkInput in = link.exchange(1, ec);  // and the next call works
    EXPECT_FALSE(ec);
    const qm5xxx::ClockedLink bad("127.0.0.a");
    in = bad.input(ec);
    EXPECT_EQ(ec, qm5xxx::status::argument);
    EXPECT_EQ(in.value, 0);
}

}  // namespace
