// The platform's own table of socket operations (the Winsock backend in the
// Windows build, the POSIX one natively), called directly: the outcomes the
// connection layer relies on, on loopback only, and the start of a program.
//
// The interface-list tests need interfaces whose addresses are known; they
// run only where QM_NETNS_LAYOUT names one of the layouts below, each in a
// network namespace of its own (tests/platform/CMakeLists.txt):
//   few:  loopback, 10.77.0.5/24 (up), 10.77.1.5/16 (down);
//   many: loopback and 31 addresses (10.77.N.5/24, N = 0 to 20, and ten more
//         on the first device), more than the broadcast table's 20 slots.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/platform.h"
#include "qm_5xxx.h"
#include "support/child_processes.h"

namespace {

const qm::NetOps &Os() { return qm::PlatformNetOps(); }

uint32_t Addr(const char *text) { return Os().inet_addr(text); }

std::string Text(uint32_t address) {
    char out[16];
    qm::AddressText(address, out);
    return out;
}

std::string Layout() {
    const char *layout = std::getenv("QM_NETNS_LAYOUT");
    return layout ? layout : "";
}

// The socket layer started for one test.
class Platform : public ::testing::Test {
protected:
    void SetUp() override {
        uint16_t in_use = 0;
        ASSERT_EQ(Os().startup(0x0202, &in_use), 0);
        EXPECT_EQ(in_use, 0x0202);
    }
    void TearDown() override { Os().cleanup(); }
};

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(Platform, AddressConversionAndLookup) {
    EXPECT_EQ(Text(Addr("192.168.1.20")), "192.168.1.20");
    EXPECT_EQ(Addr("not an address"), qm::kAddrNone);
    uint32_t address = 0;
    ASSERT_EQ(Os().lookup_host("127.0.0.1", &address), 0);
    EXPECT_EQ(Text(address), "127.0.0.1");
    // A broadcast address resolves to itself (discovery relies on it).
    ASSERT_EQ(Os().lookup_host("10.77.0.255", &address), 0);
    EXPECT_EQ(Text(address), "10.77.0.255");
}

TEST_F(Platform, NegativeOrZeroWaitEndsAtOnce) {
    qm::EventHandle event = Os().create_event();
    ASSERT_NE(event, qm::kNoEvent);
    qm::SocketHandle sock = Os().open_udp_socket();
    ASSERT_NE(sock, qm::kNoSocket);
    ASSERT_EQ(Os().event_select(sock, event, qm::kEventRead), 0);
    for (int32_t ms : {0, -1, -5000, INT32_MIN}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Os().wait_event(event, ms), qm::WaitResult::TimedOut) << ms;
        EXPECT_LT(ElapsedMs(start), 2000) << "a wait of " << ms << " ms did not end at once";
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Os().wait_event(event, 200), qm::WaitResult::TimedOut);
    EXPECT_GE(ElapsedMs(start), 150);
    Os().close_socket(sock);
    Os().close_event(event);
}

// A refused attempt completes with the connect event, which says it was
// refused (kEventRefused, from Windows Sockets' error code of FD_CONNECT);
// the send then fails.
TEST_F(Platform, RefusedConnectSignalsConnectAndTheSendFails) {
    qm::SocketHandle sock = Os().open_tcp_socket();
    qm::EventHandle event = Os().create_event();
    ASSERT_NE(sock, qm::kNoSocket);
    ASSERT_NE(event, qm::kNoEvent);
    ASSERT_EQ(Os().event_select(sock, event, qm::kEventRead | qm::kEventConnect | qm::kEventClose), 0);
    ASSERT_EQ(Os().connect(sock, Addr("127.0.0.1"), 1), qm::ConnectResult::Pending);
    ASSERT_EQ(Os().wait_event(event, 5000), qm::WaitResult::Signalled);
    unsigned events = 0;
    ASSERT_EQ(Os().enum_events(sock, event, &events), 0);
    EXPECT_TRUE(events & qm::kEventConnect) << events;
    EXPECT_TRUE(events & qm::kEventRefused) << events;
    EXPECT_LT(Os().send(sock, "x\r", 2), 0);
    Os().shutdown_both(sock);
    Os().close_socket(sock);
    Os().close_event(event);
}

// A datagram to the socket's own port on loopback: the read event, the
// bytes, the sender's address.
TEST_F(Platform, DatagramRoundTripOnLoopback) {
    qm::SocketHandle sock = Os().open_udp_socket();
    qm::EventHandle event = Os().create_event();
    ASSERT_NE(sock, qm::kNoSocket);
    ASSERT_NE(event, qm::kNoEvent);
    std::mt19937 rng(unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        uint16_t p = uint16_t(40000 + rng() % 20000);
        if (Os().bind_any(sock, p) == 0) port = p;
    }
    ASSERT_NE(port, 0) << "no free UDP port";
    EXPECT_EQ(Os().set_broadcast(sock), 0);
    ASSERT_EQ(Os().send_to(sock, "\x00\x00\x00\xF6", 4, Addr("127.0.0.1"), port), 4);
    ASSERT_EQ(Os().event_select(sock, event, qm::kEventRead), 0);
    ASSERT_EQ(Os().wait_event(event, 5000), qm::WaitResult::Signalled);
    unsigned events = 0;
    ASSERT_EQ(Os().enum_events(sock, event, &events), 0);
    EXPECT_EQ(events, qm::kEventRead);
    char buffer[64] = {};
    uint32_t from = 0;
    ASSERT_EQ(Os().recv_from(sock, buffer, sizeof buffer, &from), 4);
    EXPECT_EQ(std::memcmp(buffer, "\x00\x00\x00\xF6", 4), 0);
    EXPECT_EQ(Text(from), "127.0.0.1");
    // Nothing more is waiting: the next wait runs out.
    EXPECT_EQ(Os().wait_event(event, 100), qm::WaitResult::TimedOut);
    Os().close_event(event);
    Os().close_socket(sock);
}

// ------------------------------------------------------------ programs --

TEST_F(Platform, StartingAProgramThatDoesNotExistFails) {
    const char *argv[] = {"qm5xxx-no-such-program", "-s", "10.77.0.9", "00-11-22-33-44-55", nullptr};
    EXPECT_EQ(Os().run_program("qm5xxx-no-such-program", argv, 1000), -1);
}

// The program started is this test program again, running the test above
// that waits 200 ms; it writes its report file as that test ends.
class Program : public Platform {
protected:
    void SetUp() override {
        Platform::SetUp();
        self_ = ::testing::internal::GetArgvs()[0];
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        report_ = (std::filesystem::temp_directory_path() /
                   ("qm-program-" + std::to_string(stamp) + "-" + std::to_string(std::rand()) + ".xml"))
                      .string();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(report_, ignored);
        Platform::TearDown();
    }
    int Run(int32_t timeout_ms) { return Run(self_, timeout_ms); }
    int Run(const std::string &program, int32_t timeout_ms) {
        const std::string filter = "--gtest_filter=Platform.NegativeOrZeroWaitEndsAtOnce";
        const std::string output = "--gtest_output=xml:" + report_;
        const char *argv[] = {program.c_str(), filter.c_str(), output.c_str(), nullptr};
        return Os().run_program(program.c_str(), argv, timeout_ms);
    }
    bool Ended() const { return std::filesystem::exists(report_); }
    std::string self_, report_;
};

TEST_F(Program, IsWaitedForUntilItEnds) {
    EXPECT_EQ(Run(60000), 0);
    EXPECT_TRUE(Ended()) << "returned before the program ended";
    EXPECT_FALSE(qmtest::ZombieChild()) << "the program was left a zombie";
}

TEST_F(Program, StillRunningWhenTheWaitEndsIsLeftToRun) {
    // The program's own 200 ms wait outlasts a wait of 50 ms for it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(50), 1);
    EXPECT_LT(ElapsedMs(start), 5000) << "the wait was not bounded";
    EXPECT_FALSE(Ended()) << "a program of 200 ms ended within a wait of 50 ms";
    // It goes on by itself and ends.
    for (int i = 0; i < 600 && !Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Ended()) << "the program left to run never ended";
    // Where ended programs stay behind as zombies, the next start reaps it.
    for (int i = 0; qmtest::kZombiesExist && i < 600 && !qmtest::ZombieChild(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::remove(report_);
    EXPECT_EQ(Run(60000), 0);
    EXPECT_FALSE(qmtest::ZombieChild()) << "a program that ended after its wait was never reaped";
}

// A bare name is the system's own program, never one that the current
// folder leads to: copies of this test program planted under a bare name in
// the current folder, in a relative folder named on the search path and
// (on Windows, which looks there first) beside the program are not
// started.  The same name in the system's place is.
class PlantedProgram : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (HasFatalFailure()) return;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        name_ = "qm5xxx-planted-" + std::to_string(stamp) + "-" + std::to_string(std::rand());
        work_ = std::filesystem::temp_directory_path() / name_;
        std::filesystem::create_directories(work_ / "relative");
        old_folder_ = std::filesystem::current_path();
        std::filesystem::current_path(work_);
        const char *path = std::getenv("PATH");
        old_path_ = path ? path : "";
        self_ = std::filesystem::absolute(old_folder_ / self_).string();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::current_path(old_folder_, ignored);
        SetSearchPath(old_path_);
        for (const auto &file : planted_) std::filesystem::remove(file, ignored);
        std::filesystem::remove_all(work_, ignored);
        Program::TearDown();
    }
    // A copy of this program as `folder`/NAME (NAME.exe on Windows; on
    // POSIX a link will do).
    void Plant(const std::filesystem::path &folder) {
        std::error_code error;
#if defined(__linux__)
        const std::filesystem::path file = folder / name_;
        std::filesystem::create_symlink(self_, file, error);
#else
        const std::filesystem::path file = folder / (name_ + ".exe");
        std::filesystem::copy_file(self_, file, error);
#endif
        ASSERT_FALSE(error) << "cannot plant " << file.string() << ": " << error.message();
        planted_.push_back(file);
    }
    static void SetSearchPath(const std::string &path) {
#if defined(__linux__)
        setenv("PATH", path.c_str(), 1);
#else
        _putenv(("PATH=" + path).c_str());
#endif
    }
    // PATH's entries: an empty one, "." and a relative folder, each of which
    // means a folder after the current one; then `more`.
    static std::string RelativeEntries(const std::string &more = std::string()) {
#if defined(__linux__)
        const char separator = ':';
#else
        const char separator = ';';
#endif
        return std::string(1, separator) + "." + separator + "relative" + separator + more;
    }
    std::string name_, old_path_;
    std::filesystem::path work_, old_folder_;
    std::vector<std::filesystem::path> planted_;
};

TEST_F(PlantedProgram, ABareNameIsNeverTakenFromTheCurrentFolder) {
    Plant(work_);
    Plant(work_ / "relative");
    Plant(std::filesystem::path(self_).parent_path());
    if (HasFatalFailure()) return;
    SetSearchPath(RelativeEntries());
    EXPECT_EQ(Run(name_, 60000), -1) << "a planted copy was found";
    EXPECT_FALSE(Ended()) << "a planted copy was started";

    // The system's place: on POSIX an absolute entry of the search path,
    // after the ones passed over; on Windows the system folder (writable in
    // Wine's prefix, not for a test on Windows itself).
#if defined(__linux__)
    std::filesystem::create_directories(work_ / "absolute");
    Plant(work_ / "absolute");
    SetSearchPath(RelativeEntries((work_ / "absolute").string()));
#else
    const char *root = std::getenv("SystemRoot");
    ASSERT_NE(root, nullptr);
    const std::filesystem::path system_folder = std::filesystem::path(root) / "System32";
    std::error_code error;
    std::filesystem::copy_file(self_, system_folder / (name_ + ".exe"), error);
    if (error) GTEST_SKIP() << "cannot write into " << system_folder.string() << ": " << error.message();
    planted_.push_back(system_folder / (name_ + ".exe"));
#endif
    if (HasFatalFailure()) return;
    EXPECT_EQ(Run(name_, 60000), 0);
    EXPECT_TRUE(Ended()) << "the program in the system's place was not started";
    EXPECT_FALSE(qmtest::ZombieChild()) << "the program was left a zombie";
}

// ------------------------------------------------------ interface list --

struct Seen {
    int index = -1;
    qm::InterfaceRecord record{};
};

Seen FindRecord(const qm::InterfaceRecord *records, int n, const char *address) {
    Seen seen;
    for (int i = 0; i < n; ++i)
        if (records[i].address == Addr(address)) {
            seen.index = i;
            seen.record = records[i];
        }
    return seen;
}

TEST_F(Platform, InterfaceListOfKnownInterfaces) {
    if (Layout() != "few") GTEST_SKIP() << "needs QM_NETNS_LAYOUT=few (a network namespace of this run)";
    qm::SocketHandle probe = Os().open_probe_socket();
    ASSERT_NE(probe, qm::kNoSocket);
    static qm::InterfaceRecord records[qm::kMaxInterfaceRecords];
    int n = Os().query_interfaces(probe, records);
    Os().close_socket(probe);
    ASSERT_GE(n, 3);
    ASSERT_LE(n, qm::kMaxInterfaceRecords);

    Seen lo = FindRecord(records, n, "127.0.0.1");
    Seen up = FindRecord(records, n, "10.77.0.5");
    Seen down = FindRecord(records, n, "10.77.1.5");
    ASSERT_GE(lo.index, 0) << "no loopback record";
    ASSERT_GE(up.index, 0) << "no record of 10.77.0.5";
    ASSERT_GE(down.index, 0) << "no record of the interface that is down";
    EXPECT_TRUE(lo.record.flags & qm::kIfLoopback);
    EXPECT_TRUE(lo.record.flags & qm::kIfUp);
    EXPECT_EQ(Text(up.record.mask), "255.255.255.0");
    EXPECT_TRUE(up.record.flags & qm::kIfUp);
    EXPECT_FALSE(up.record.flags & (qm::kIfLoopback | qm::kIfPointToPoint));
    EXPECT_EQ(Text(down.record.mask), "255.255.0.0");
    EXPECT_FALSE(down.record.flags & qm::kIfUp);

    // The library's own table from the same list: the usable records in
    // their order, loopback left out.
    qm::ResetConnectionLayerForTests();
    ASSERT_EQ(Qm_Open(), QM_OK);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    const bool up_first = up.index < down.index;
    EXPECT_STREQ(qm::BroadcastTable[up_first ? 0 : 1], "10.77.0.255");
    EXPECT_STREQ(qm::BroadcastTable[up_first ? 1 : 0], "10.77.255.255");
    EXPECT_STREQ(qm::BroadcastTable[2], "");
    Qm_Close();
    qm::ResetConnectionLayerForTests();
}

// More addresses than the table has slots: the whole list is read and the
// first 20 usable records fill the table.
TEST_F(Platform, InterfaceListLongerThanTheTableFillsIt) {
    if (Layout() != "many") GTEST_SKIP() << "needs QM_NETNS_LAYOUT=many (a network namespace of this run)";
    qm::SocketHandle probe = Os().open_probe_socket();
    ASSERT_NE(probe, qm::kNoSocket);
    static qm::InterfaceRecord records[qm::kMaxInterfaceRecords];
    int n = Os().query_interfaces(probe, records);
    Os().close_socket(probe);
    ASSERT_GT(n, qm::kMaxInterfaces) << "the whole list";
    std::vector<std::string> usable;
    for (int i = 0; i < n; ++i)
        if (!(records[i].flags & (qm::kIfLoopback | qm::kIfPointToPoint)))
            usable.push_back(Text((records[i].address & records[i].mask) | ~records[i].mask));
    ASSERT_GE(usable.size(), size_t(21));

    qm::ResetConnectionLayerForTests();
    ASSERT_EQ(Qm_Open(), QM_OK);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    for (int i = 0; i < qm::kMaxInterfaces; ++i) EXPECT_EQ(qm::BroadcastTable[i], usable[size_t(i)]) << i;
    EXPECT_STREQ(qm::BroadcastTable[qm::kMaxInterfaces], "");
    Qm_Close();
    qm::ResetConnectionLayerForTests();
}

}  // namespace
