// The library's revision text and a unit's firmware version text, and the
// bounded copy they share.
#include <gtest/gtest.h>

#include <cstring>

#include "qm_5xxx.h"
#include "support/fixture.h"

using qmtest::LibraryTest;

namespace {

// Twenty characters, so a full copy with its NUL takes 21 bytes; the lengths 20 and 21 in the
// tables below sit on either side of that limit.
const std::string kRevision = "QM-5xxx.dll Rev.2001";
constexpr char kFill = '#';

// Every byte starts as kFill, so a write past the expected end shows up as a changed byte. This
// works because no expected text contains '#'.
struct Buffer {
    char bytes[64];
    Buffer() { std::memset(bytes, kFill, sizeof bytes); }
    // The first n bytes as they stand.
    std::string Head(size_t n) const { return std::string(bytes, n); }
    bool UntouchedFrom(size_t from) const {
        for (size_t i = from; i < sizeof bytes; ++i)
            if (bytes[i] != kFill) return false;
        return true;
    }
};

// Calls that need an open library and a simulated unit use this fixture; the LibraryVersion tests
// use plain TEST because they must pass without either.
class FirmwareVersion : public LibraryTest {};

}  // namespace

TEST(LibraryVersion, BoundedCopyByPointer) {
    qm::ResetConnectionLayerForTests();  // works before Qm_Open
    struct Case {
        int32_t length;
        int32_t result;
        size_t copied;         // bytes written, the NUL included
        int32_t length_after;  // what *length holds afterwards
    } cases[] = {
        {100, QM_OK, 21, 20}, {21, QM_OK, 21, 20}, {20, QM_OK, 20, 20},
        {5, QM_OK, 5, 5},     {1, QM_OK, 1, 1},
        {0, QM_E_ARGUMENT, 0, 0}, {-1, QM_E_ARGUMENT, 0, -1}, {INT32_MIN, QM_E_ARGUMENT, 0, INT32_MIN},
    };
    // A length that is too short truncates and still succeeds, without a NUL: 5 gives "QM-5x" and
    // leaves length at 5. With 21 the NUL fits too, yet length becomes 20, since it counts text
    // characters only. Rejected lengths stay as passed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Buffer buffer;
        int32_t length = c.length;
        EXPECT_EQ(Qm_Get_DllVersion(buffer.bytes, &length), c.result);
        EXPECT_EQ(length, c.length_after);
        // The NUL is added as a one-character std::string because appending the literal "\0" would
        // add nothing. substr then cuts the 21 bytes down to what the case allows.
        std::string expected = (kRevision + std::string(1, '\0')).substr(0, c.copied);
        EXPECT_EQ(buffer.Head(c.copied), expected);
        EXPECT_TRUE(buffer.UntouchedFrom(c.copied));
    }
    // A null argument is refused before the other one is changed: length keeps 100 and the buffer
    // keeps its fill.
    int32_t length = 100;
    EXPECT_EQ(Qm_Get_DllVersion(nullptr, &length), QM_E_ARGUMENT);
    EXPECT_EQ(length, 100);
    Buffer buffer;
    EXPECT_EQ(Qm_Get_DllVersion(buffer.bytes, nullptr), QM_E_ARGUMENT);
    EXPECT_TRUE(buffer.UntouchedFrom(0));
}

TEST(LibraryVersion, BoundedCopyByValue) {
    qm::ResetConnectionLayerForTests();
    // Created ahead of the calls so that its count covers all of them.
    qmtest::NetCounter counter;
    struct Case {
        int32_t length;
        int32_t result;
        size_t copied;
    } cases[] = {
        {100, QM_OK, 21}, {21, QM_OK, 21}, {20, QM_OK, 20}, {10, QM_OK, 10},
        {0, QM_E_ARGUMENT, 0}, {-1, QM_E_ARGUMENT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Buffer buffer;
        EXPECT_EQ(Qm_Get_Dll_Version(buffer.bytes, c.length), c.result);
        EXPECT_EQ(buffer.Head(c.copied), (kRevision + std::string(1, '\0')).substr(0, c.copied));
        EXPECT_TRUE(buffer.UntouchedFrom(c.copied));
    }
    EXPECT_EQ(Qm_Get_Dll_Version(nullptr, 100), QM_E_ARGUMENT);
    EXPECT_EQ(counter.sockets_created(), 0);  // no network, no library state needed
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Closed);
}

TEST_F(FirmwareVersion, EveryUnitKindAnswers) {
    for (const char *kind : {"dio", "ai", "ao", "5x60", "link"}) {
        SCOPED_TRACE(kind);
        std::string unit = Unit(kind);
        Buffer buffer;
        ASSERT_EQ(Qm_Get_Firm_Version(unit.c_str(), buffer.bytes, 64), QM_OK);
        EXPECT_EQ(std::strlen(buffer.bytes), 20u);
        EXPECT_EQ(std::string(buffer.bytes), sim_->Get(unit, "firmware"));
        // Exactly one two-byte request may reach the unit; a retry or an additional command would
        // fail here.
        auto sent = Received(unit, 14001);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], "v\r");
    }
}

TEST_F(FirmwareVersion, BoundedCopyOfTheReply) {
    // The configured text has 19 characters, one short of the 20 the reply carries, so the padding
    // space is part of the expected result.
    std::string unit = Unit("dio", "firmware=5308-AI_FW_Ver.1.23");
    const std::string text = "5308-AI_FW_Ver.1.23 ";  // padded to 20 by the unit
    struct Case {
        // Replies holding a zero byte need an explicit size, because construction from a plain
        // literal would stop at that byte.
        std::string reply;  // empty: the model answers
        int32_t length;
        std::string expected;  // the bytes written, NUL included where copied
    } cases[] = {
        {"", 64, text + std::string(1, '\0')},
        {"", 21, text + std::string(1, '\0')},
        {"", 20, text},
        {"", 10, text.substr(0, 10)},
        // 10 bytes ending in CR: the text is bytes 4 to 9, the CR included.
        {"Yv  ABCDE\r", 64, std::string("ABCDE\r") + std::string(1, '\0')},
        // A zero byte inside the text ends it.
        {std::string("Yv  AB\0CDEFGHIJKLMNOPQ\r", 24), 64, std::string("AB") + std::string(1, '\0')},
        // Reply bytes 1 to 3 and 24 are not read.
        {"?xyz01234567890123456789!", 64, std::string("01234567890123456789") + std::string(1, '\0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qmtest::Printable(c.reply) + " length " + std::to_string(c.length));
        // Hex lets the reply carry CR and zero bytes inside a text command. The cases answered by
        // the model come first, before any fault is set.
        if (!c.reply.empty()) sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex(c.reply));
        Buffer buffer;
        EXPECT_EQ(Qm_Get_Firm_Version(unit.c_str(), buffer.bytes, c.length), QM_OK);
        EXPECT_EQ(buffer.Head(c.expected.size()), c.expected);
        EXPECT_TRUE(buffer.UntouchedFrom(c.expected.size()));
    }
}

TEST_F(FirmwareVersion, FailuresLeaveTheBufferUntouched) {
    std::string unit = Unit("dio");
    const char *h = unit.c_str();
    // Taken as a baseline because the fixture may already have created sockets; the check below
    // compares against it, not against zero.
    const int sockets = counter_->sockets_created();
    struct Case {
        const char *host;
        bool buffer;
        int32_t length;
    } rejected[] = {
        {h, true, 0}, {h, true, -1}, {h, true, INT32_MIN}, {h, false, 64},
        {"", true, 64}, {nullptr, true, 64}, {"127.0.0.z", true, 64},
    };
    // Each row spoils one argument and keeps the others valid, so the error can only come from
    // that one.
    for (const auto &c : rejected) {
        Buffer buffer;
        // Streaming a null char pointer is undefined, hence the "null" substitute in the message.
        EXPECT_EQ(Qm_Get_Firm_Version(c.host, c.buffer ? buffer.bytes : nullptr, c.length), QM_E_ARGUMENT)
            << (c.host ? c.host : "null") << " " << c.length;
        EXPECT_TRUE(buffer.UntouchedFrom(0));
    }
    // Bad arguments must be caught before any traffic: no request arrives and no socket is
    // created.
    EXPECT_TRUE(Received(unit, 14001).empty());
    EXPECT_EQ(counter_->sockets_created(), sockets);

    // Shortens the wait that the "silent" case has to sit through before it reports a timeout.
    qm::SetWaitTimeout(300);
    struct Failure {
        const char *fault;
        int32_t code;
    } failures[] = {
        {"refuse", QM_E_REFUSED},
        {"silent", QM_E_RECV_TIMEOUT},
        {"close", QM_E_RECV_CLOSED},
        {"extra", QM_E_RECV_CLOSED},
    };
    // The buffer is written only once the whole exchange has succeeded, so each network failure
    // leaves all 64 bytes as they were.
    for (const auto &f : failures) {
        SCOPED_TRACE(f.fault);
        sim_->Fault(unit, 14001, f.fault);
        Buffer buffer;
        EXPECT_EQ(Qm_Get_Firm_Version(h, buffer.bytes, 64), f.code);
        EXPECT_TRUE(buffer.UntouchedFrom(0));
    }
}

// Has its own suite name because GoogleTest does not allow TEST and TEST_F in one suite.
TEST(FirmwareVersionClosed, BeforeOpenIsNotReady) {
    qm::ResetConnectionLayerForTests();
    Buffer buffer;
    // Host, buffer and length are all valid, which leaves the closed state as the only reason to
    // fail.
    EXPECT_EQ(Qm_Get_Firm_Version("127.0.0.1", buffer.bytes, 64), QM_E_NOT_READY);
    EXPECT_TRUE(buffer.UntouchedFrom(0));
}
