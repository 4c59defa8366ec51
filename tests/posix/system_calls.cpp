// The system calls of each step on the POSIX backend.  An exchange with a
// unit costs socket, connect, a poll for the connect, send, a poll for the
// reply, recv, shutdown and close: the socket is non-blocking from its
// creation, and what a poll has told is not asked again (no fcntl, ioctl or
// getsockopt on the way).  The calls are counted on the calling thread only
// (the in-process simulator's thread is not counted) by the benchmark's call
// counter, linked into this program: its definitions of the socket calls
// stand in front of the C library's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "interpose.h"
#include "net/connection.h"
#include "net/platform.h"
#include "qm_5xxx.h"
#include "support/sim_harness.h"

namespace {

// The calls on this thread while `body` runs, by name (only those made).
template <typename Body>
std::map<std::string, int> Counted(Body body) {
    long counts[QM_BENCH_CALLS];
    qm_bench_calls_begin();
    body();
    qm_bench_calls_end(counts);
    std::map<std::string, int> out;
    for (int c = 0; c < QM_BENCH_CALLS; ++c)
        if (counts[c] != 0) out[qm_bench_call_name(c)] = int(counts[c]);
    return out;
}

std::string Show(const std::map<std::string, int> &calls) {
    std::string s;
    for (const auto &[name, n] : calls) s += name + " " + std::to_string(n) + ", ";
    return s;
}

}  // namespace

namespace {

class SystemCalls : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = qmtest::SimHarness::Create();
        ASSERT_TRUE(sim_);
        ASSERT_EQ(Qm_Open(), QM_OK);
    }
    void TearDown() override { Qm_Close(); }
    std::unique_ptr<qmtest::SimHarness> sim_;
};

TEST_F(SystemCalls, AnExchangeCostsTheCallsItNeedsAndNoQuery) {
    const std::map<std::string, int> one = {{"socket", 1}, {"connect", 1}, {"send", 1},
                                            {"recv", 1},   {"shutdown", 1}, {"close", 1}};
    struct Case {
        const char *name;
        const char *kind;
        int exchanges;
        bool (*call)(const char *host);
    };
    const Case cases[] = {
        {"dio get-di", "dio", 1, [](const char *h) { return Qm_IO_Get_Di(h) >= 0; }},
        {"ao set", "ao", 1, [](const char *h) { return Qm_5204_DA_Set(h, 1, 100) == QM_OK; }},
        {"firmware version", "dio", 1,
         [](const char *h) {
             char text[32];
             return Qm_Get_Firm_Version(h, text, sizeof text) == QM_OK;
         }},
        {"ai get", "ai", 2,
         [](const char *h) {
             uint16_t value = 0;
             return Qm_5308_AD_Get(h, 1, &value) == QM_OK;
         }},
    };
    for (const Case &c : cases) {
        const std::string unit = sim_->AddUnit(c.kind, c.kind == std::string("ai") ? "timescale=0" : "");
        ASSERT_FALSE(unit.empty()) << sim_->last_error();
        ASSERT_TRUE(c.call(unit.c_str())) << c.name;  // the first call outside the count
        bool ok = false;
        const auto calls = Counted([&] { ok = c.call(unit.c_str()); });
        EXPECT_TRUE(ok) << c.name;
        // A connect that completes within its own call (the kernel may
        // finish a loopback handshake at once) needs no poll.
        std::map<std::string, int> want;
        for (const auto &[name, n] : one) want[name] = n * c.exchanges;
        auto made = calls;
        const int polls = made["poll"];
        EXPECT_GE(polls, c.exchanges) << c.name;
        made["poll"] = want["poll"] = 0;
        EXPECT_LE(polls, 2 * c.exchanges) << c.name;
        EXPECT_EQ(made, want) << c.name << ": " << Show(calls);
    }
}

// A refused attempt is told by the poll; its cause (a refusal, not an
// unreachable host) costs one query of the socket's error, and only a
// failed attempt makes it.
TEST_F(SystemCalls, ARefusedConnectIsToldByThePollAndOneErrorQuery) {
    const std::string unit = qmtest::SimHarness::NewAddress();  // nothing listens there
    int32_t code = 0;
    const auto calls = Counted([&] { code = Qm_IO_Get_Di(unit.c_str()); });
    EXPECT_EQ(code, QM_E_SEND_FAILED);
    EXPECT_LE(calls.count("getsockopt") ? calls.at("getsockopt") : 0, 1) << Show(calls);
    EXPECT_EQ(calls.count("fcntl"), 0u) << Show(calls);
}

// The backend's own sockets are non-blocking and close-on-exec from their
// creation; a socket from elsewhere tied to an event is made non-blocking
// then, and its kind is asked (a datagram socket records a datagram as a
// read, where a stream socket would look for a close).
TEST_F(SystemCalls, SocketsFromElsewhereAreMadeNonBlockingWhenTied) {
    const qm::NetOps &os = qm::PlatformNetOps();
    const qm::SocketHandle own = os.open_tcp_socket();
    ASSERT_NE(own, qm::kNoSocket);
    EXPECT_TRUE(::fcntl(int(own), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(int(own), F_GETFD) & FD_CLOEXEC);
    os.close_socket(own);

    const int foreign = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(os.bind_any(foreign, 0), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(foreign, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    const qm::EventHandle event = os.create_event();
    ASSERT_NE(event, qm::kNoEvent);
    ASSERT_EQ(os.event_select(foreign, event, qm::kEventRead), 0);
    EXPECT_TRUE(::fcntl(foreign, F_GETFL) & O_NONBLOCK);
    char none[4];
    EXPECT_EQ(os.recv_from(foreign, none, sizeof none, nullptr), -1);  // nothing there: no block

    const qm::SocketHandle sender = os.open_udp_socket();
    ASSERT_NE(sender, qm::kNoSocket);
    ASSERT_EQ(os.send_to(sender, "ping", 4, os.inet_addr("127.0.0.1"), ntohs(bound.sin_port)), 4);
    EXPECT_EQ(os.wait_event(event, 2000), qm::WaitResult::Signalled);
    unsigned events = 0;
    EXPECT_EQ(os.enum_events(foreign, event, &events), 0);
    EXPECT_EQ(events, qm::kEventRead);
    os.close_socket(sender);
    os.close_socket(foreign);
    os.close_event(event);
}

}  // namespace

namespace {

// What a poll reports is taken for no more than it says: once the close
// has been recorded, the end of the stream that keeps the socket readable
// is no read event (the poll no longer asks for the close then).
TEST_F(SystemCalls, AfterTheCloseTheEndOfTheStreamIsNoReadEvent) {
    const qm::NetOps &os = qm::PlatformNetOps();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&where), &length), 0);

    const qm::SocketHandle sock = os.open_tcp_socket();
    const qm::EventHandle event = os.create_event();
    ASSERT_NE(sock, qm::kNoSocket);
    ASSERT_NE(event, qm::kNoEvent);
    ASSERT_EQ(os.event_select(sock, event, qm::kEventRead | qm::kEventConnect | qm::kEventClose), 0);
    ASSERT_EQ(os.connect(sock, where.sin_addr.s_addr, ntohs(where.sin_port)), qm::ConnectResult::Pending);
    unsigned events = 0;
    ASSERT_EQ(os.wait_event(event, 2000), qm::WaitResult::Signalled);
    ASSERT_EQ(os.enum_events(sock, event, &events), 0);
    EXPECT_EQ(events, qm::kEventConnect);

    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ::close(peer);
    ASSERT_EQ(os.wait_event(event, 2000), qm::WaitResult::Signalled);
    ASSERT_EQ(os.enum_events(sock, event, &events), 0);
    EXPECT_EQ(events, qm::kEventClose);
    EXPECT_EQ(os.wait_event(event, 100), qm::WaitResult::TimedOut);
    ASSERT_EQ(os.enum_events(sock, event, &events), 0);
    EXPECT_EQ(events, 0u);

    os.close_socket(sock);
    os.close_event(event);
    ::close(listener);
}

}  // namespace
