// The digital I/O unit through the C++ interface, and what every unit class
// shares: values returned, failures thrown as qm5xxx::Error or reported
// through std::error_code.
#include <gtest/gtest.h>

#include "cpp/session_fixture.h"
#include "qm5xxx.hpp"

using qmtest::SessionTest;

namespace {

// Drives one digital I/O unit object against a simulated unit and checks both ways a call reports
// failure. A test gets an address, builds the object from it, arranges a fault through sim_ and
// then makes the call. Building the object raises no error here, even with a bad host text or no
// session; the error comes from the first call that needs the unit.
class CppDigitalIo : public SessionTest {};

TEST_F(CppDigitalIo, ValuesComeBackAsReturnValues) {
    std::string address = Unit("dio", "di=0xA5");
    const qm5xxx::DigitalIo unit(address);
    EXPECT_EQ(unit.host(), address);
    EXPECT_EQ(unit.input(), 0xA5);
    EXPECT_EQ(unit.output(), 0);
    unit.set_output(true);
    EXPECT_EQ(unit.output(), 1);
    EXPECT_EQ(sim_->Get(address, "do"), "1");
    unit.set_output(false);
    EXPECT_EQ(sim_->Get(address, "do"), "0");

    std::error_code ec = qm5xxx::status::refused;  // cleared by a success
    EXPECT_EQ(unit.input(ec), 0xA5);
    EXPECT_FALSE(ec);

    auto sent = Received(address, 14001);
    // Six calls above went to the unit, one command each, in call order: input, output, set,
    // output, set, input. The two sets are therefore at indexes 2 and 4.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[2], "o01\r");
    EXPECT_EQ(sent[4], "o00\r");
}

TEST_F(CppDigitalIo, FailuresThrowErrorWithTheLibrarysCode) {
    std::string address = Unit("dio");
    const qm5xxx::DigitalIo unit(address);
    qm::SetWaitTimeout(300);
    struct Case {
        const char *fault;
        qm5xxx::status code;
    } cases[] = {
        {"refuse", qm5xxx::status::refused},
        {"silent", qm5xxx::status::recv_timeout},
        {"close", qm5xxx::status::recv_closed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        sim_->Fault(address, 14001, c.fault);
        try {
            unit.input();
            ADD_FAILURE() << "no exception";
        } catch (const qm5xxx::Error &error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_NE(std::string(error.what()).find(address), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("DigitalIo::input"), std::string::npos) << error.what();
        }
        // A failed exchange must leave the library open for the next one.
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    }
    // And the same without exceptions.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        sim_->Fault(address, 14001, c.fault);
        std::error_code ec;
        // 0 is also a real output state, so only ec tells a failure from an output that is off.
        EXPECT_EQ(unit.output(ec), 0);
        EXPECT_EQ(ec, c.code);
    }
    sim_->Fault(address, 14001, "silent");
    std::error_code ec;
    unit.set_output(true, ec);
    EXPECT_EQ(ec, std::errc::timed_out);
}

TEST_F(CppDigitalIo, HostTextsTheLibraryRejectsAndOnesItWouldCutShort) {
    std::string address = Unit("dio");
    const int before = counter_->sockets_created();
    // Empty, not numeric, 17 characters where a dotted IPv4 address has at most 15, and a valid
    // address followed by a NUL and more text. Read as a C string, the last would pass as the real
    // unit's address.
    for (const std::string &host : {std::string(""), std::string("127.0.0.a"), std::string("12345678901234567"),
                                    address + std::string(1, '\0') + "junk"}) {
        SCOPED_TRACE(qmtest::Printable(host));
        const qm5xxx::DigitalIo unit(host);
        EXPECT_THROW(unit.input(), qm5xxx::Error);
        std::error_code ec;
        unit.set_output(true, ec);
        EXPECT_EQ(ec, qm5xxx::status::argument);
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
    // Rejection has to come before a socket is created, so the count stays put.
    EXPECT_EQ(counter_->sockets_created(), before);
    EXPECT_TRUE(Received(address, 14001).empty());
}

TEST_F(CppDigitalIo, WithoutASessionTheLibraryIsNotReady) {
    std::string address = Unit("dio");
    session_.reset();
    const qm5xxx::DigitalIo unit(address);
    std::error_code ec;
    unit.input(ec);
    EXPECT_EQ(ec, qm5xxx::status::not_ready);
    EXPECT_THROW(unit.set_output(true), qm5xxx::Error);
}

TEST_F(CppDigitalIo, UnreachableUnitTimesOutOnConnect) {
    std::string address = sim_->NewAddress();
    // Nothing accepts the connection here, so the wait ends in connect_timeout, not the
    // recv_timeout of a silent unit.
    sim_->Blackhole(address, 14001);
    qm::SetWaitTimeout(300);
    const qm5xxx::DigitalIo unit(address);
    std::error_code ec;
    unit.input(ec);
    EXPECT_EQ(ec, qm5xxx::status::connect_timeout);
    EXPECT_EQ(ec, std::errc::timed_out);
}

}  // namespace
