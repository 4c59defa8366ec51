// The C++ interface's status codes, errors and library session.
#include <gtest/gtest.h>

#include <type_traits>

#include "cpp/session_fixture.h"
#include "qm5xxx.hpp"

using qmtest::SessionTest;

namespace {

// Checks how status codes behave as std::error_code values, what an Error carries, and how a
// Library object opens and closes the library. The session tests watch qm::ConnState, which is
// shared by the whole process: Ready while a session is open, Closed otherwise. Only one session
// can be open at a time, so their fixture turns off the automatic opening and each test opens its
// own. The last test covers the conversion of 16-bit words to signed numbers.
TEST(StatusCategory, EveryCodeOfTheTableMapsToItsMeaning) {
    const std::error_category &category = qm5xxx::status_category();
    EXPECT_STREQ(category.name(), "qm5xxx");
    EXPECT_EQ(&category, &qm5xxx::status_category()) << "one category instance";
    for (const auto &info : qm_status_table) {
        SCOPED_TRACE(info.code);
        std::error_code ec(info.code, category);
        EXPECT_EQ(ec.message(), info.meaning);
        // This equality needs both the number and the category to match.
        EXPECT_EQ(ec, static_cast<qm5xxx::status>(info.code));
        EXPECT_EQ(bool(ec), info.code != 0);
    }
    EXPECT_EQ(std::error_code(-7777, category).message(), "unknown status code");
    EXPECT_STREQ(qm5xxx::status_name(QM_E_RECV_TIMEOUT), "recv-timeout");
}

TEST(StatusCategory, EnumConvertsAndComparesAsAnErrorCode) {
    // This trait is what lets a plain status be assigned to a std::error_code, as on the next
    // line.
    static_assert(std::is_error_code_enum<qm5xxx::status>::value, "status is an error code enum");
    std::error_code ec = qm5xxx::status::refused;
    EXPECT_EQ(ec.value(), QM_E_REFUSED);
    EXPECT_EQ(&ec.category(), &qm5xxx::status_category());
    EXPECT_EQ(ec, qm5xxx::make_error_code(qm5xxx::status::refused));
    EXPECT_NE(ec, qm5xxx::status::recv_timeout);
    // A generic code of the same number is not one of ours.
    EXPECT_NE(std::error_code(QM_E_REFUSED, std::generic_category()), qm5xxx::status::refused);
}

TEST(StatusCategory, TimeoutsAndArgumentsMeetTheGenericConditions) {
    // Comparing with a std::errc asks the category for a match, not for equal numbers, so three
    // different codes can all equal timed_out.
    for (auto s : {qm5xxx::status::connect_timeout, qm5xxx::status::recv_timeout, qm5xxx::status::udp_timeout}) {
        std::error_code ec = s;
        EXPECT_EQ(ec, std::errc::timed_out) << ec.value();
    }
    std::error_code argument = qm5xxx::status::argument;
    EXPECT_EQ(argument, std::errc::invalid_argument);
    std::error_code refused = qm5xxx::status::refused;
    EXPECT_NE(refused, std::errc::timed_out);
    EXPECT_NE(refused, std::errc::invalid_argument);
}

TEST(Error, CarriesCodeNameMeaningAndContext) {
    qm5xxx::Error error(qm5xxx::status::recv_timeout, "DigitalIo::input (127.0.0.9)");
    EXPECT_EQ(error.status_code(), QM_E_RECV_TIMEOUT);
    EXPECT_EQ(error.code(), qm5xxx::status::recv_timeout);
    EXPECT_STREQ(error.name(), "recv-timeout");
    EXPECT_STREQ(error.meaning(), "no data within the wait time");
    std::string what = error.what();
    // Searched for, not compared whole, so the wording around the context and the meaning may
    // change.
    EXPECT_NE(what.find("DigitalIo::input (127.0.0.9)"), std::string::npos) << what;
    EXPECT_NE(what.find("no data within the wait time"), std::string::npos) << what;
    const std::system_error &base = error;  // catchable as a system_error
    EXPECT_EQ(base.code().value(), QM_E_RECV_TIMEOUT);
}

class Session : public SessionTest {
protected:
    // Runs after the SessionTest constructor and before SetUp(), which reads the flag. session_
    // then stays empty, and the base TearDown() skips its check for Ready.
    Session() { open_session_ = false; }
};

TEST_F(Session, LifetimeOpensAndClosesTheLibrary) {
    static_assert(!std::is_copy_constructible<qm5xxx::Library>::value, "move-only");
    static_assert(!std::is_copy_assignable<qm5xxx::Library>::value, "move-only");
    static_assert(std::is_nothrow_move_constructible<qm5xxx::Library>::value, "movable");
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Closed);
    {
        qm5xxx::Library library;
        EXPECT_TRUE(library.is_open());
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        qm5xxx::Library moved(std::move(library));
        // Reading the moved-from object is intended: it must know that it no longer owns the
        // session.
        EXPECT_FALSE(library.is_open());
        EXPECT_TRUE(moved.is_open());
        {
            qm5xxx::Library gone(std::move(library));  // owns nothing: closes nothing
        }
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready) << "a moved-from session closed the library";
    }
    // Leaving the block destroyed both objects, but only the one that owned the session closed the
    // library.
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Closed);
    qm5xxx::Library again;  // the session ended, so a new one may open
    EXPECT_TRUE(again.is_open());
}

TEST_F(Session, OnlyOneSessionAtATime) {
    qm5xxx::Library first;
    try {
        qm5xxx::Library second;
        FAIL() << "a second session opened";
    } catch (const qm5xxx::Error &error) {
        EXPECT_EQ(error.code(), qm5xxx::status::not_ready);
    }
    std::error_code ec;
    // With an error_code the constructor does not throw. The object exists but holds no session,
    // so is_open() or ec must be checked.
    qm5xxx::Library third(ec);
    EXPECT_EQ(ec, qm5xxx::status::not_ready);
    EXPECT_FALSE(third.is_open());
    // The refused sessions left the open one alone.
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    // close() ends the session before the object's lifetime does, which makes room for the next
    // one.
    first.close();
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Closed);
    qm5xxx::Library again(ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(again.is_open());
}

TEST_F(Session, MoveAssignmentClosesTheSessionItReplaces) {
    qm5xxx::Library library;
    std::error_code ec;
    // The right-hand side is built first, while the old session is still open, so it is refused.
    // The assignment then closes the old session and takes over the empty one, leaving none open.
    // To replace a session, close it first.
    library = qm5xxx::Library(ec);  // refused while one is open: an empty session
    EXPECT_EQ(ec, qm5xxx::status::not_ready);
    EXPECT_FALSE(library.is_open());
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Closed) << "the replaced session was closed";
    qm5xxx::Library fresh;
    EXPECT_TRUE(fresh.is_open());
}

TEST_F(Session, StartUpFailuresAreReportedAndLeaveNoSession) {
    // Each case switches on one fault and names the code that opening must then report.
    struct Case {
        const char *what;
        int32_t code;
        void (*arrange)(qmtest::NetFaults &);
    } cases[] = {
        {"start-up", QM_E_SOCKET_STARTUP, [](qmtest::NetFaults &f) { f.startup = true; }},
        {"version", QM_E_SOCKET_VERSION, [](qmtest::NetFaults &f) { f.version = 0x0101; }},
        {"probe", QM_E_PROBE_SOCKET, [](qmtest::NetFaults &f) { f.probe_socket = true; }},
        {"interface list", QM_E_INTERFACE_LIST, [](qmtest::NetFaults &f) { f.interface_list = true; }},
        {"no interface", QM_E_NO_INTERFACE, [](qmtest::NetFaults &f) { f.interfaces.clear(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the settings, put back at the end of each pass. Without that, faults would
        // pile up and an earlier one could hide the code of a later case.
        qmtest::NetFaults saved = counter_->faults;
        c.arrange(counter_->faults);
        try {
            qm5xxx::Library library;
            ADD_FAILURE() << "opened";
        } catch (const qm5xxx::Error &error) {
            EXPECT_EQ(error.status_code(), c.code);
        }
        std::error_code ec;
        // The fault is still on, so the constructor that does not throw must report the same code.
        qm5xxx::Library quiet(ec);
        EXPECT_EQ(ec.value(), c.code);
        EXPECT_FALSE(quiet.is_open());
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Closed);
        counter_->faults = saved;
    }
    // A failed start-up does not count as an open session.
    qm5xxx::Library library;
    EXPECT_TRUE(library.is_open());
}

TEST_F(Session, PortNumberIsKeptForTheApplication) {
    qm5xxx::Library library;
    EXPECT_EQ(qm5xxx::Library::port_number(), 10001);
    qm5xxx::Library::set_port_number(20002);
    EXPECT_EQ(qm5xxx::Library::port_number(), 20002);
    std::error_code ec;
    // A rejected number, whether reported through ec or thrown, leaves the stored one alone: 20002
    // is still there at the end.
    qm5xxx::Library::set_port_number(0, ec);
    EXPECT_EQ(ec, qm5xxx::status::argument);
    EXPECT_THROW(qm5xxx::Library::set_port_number(-5), qm5xxx::Error);
    EXPECT_EQ(qm5xxx::Library::port_number(), 20002);
}

TEST(Signed, WordsInTwosComplement) {
    EXPECT_EQ(qm5xxx::to_signed(0x0000), 0);
    EXPECT_EQ(qm5xxx::to_signed(0x7FFF), 32767);
    // From 0x8000 up, 65536 is taken off: 32768 becomes -32768 and 65535 becomes -1. 0x7FFF is the
    // highest word left as it is.
    EXPECT_EQ(qm5xxx::to_signed(0x8000), -32768);
    EXPECT_EQ(qm5xxx::to_signed(0xFFFF), -1);
}

}  // namespace
