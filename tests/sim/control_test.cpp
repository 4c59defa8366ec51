// The qm5xxx-sim program's control port: several clients are served side by
// side (one that keeps its connection open, or waits in `idle`, holds up no
// other), and a line longer than the bound is answered with an error and
// skipped, the connection staying usable.
#include <gtest/gtest.h>

// The simulator runs on Linux only; elsewhere this program has no tests.
#if defined(__linux__)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/sim_harness.h"

extern char **environ;

namespace {

class SimProgram : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef QM_SIM_PROGRAM
        GTEST_SKIP() << "no simulator program in this build";
#else
        // A fresh loopback address, and port 0: the simulator takes a free
        // port and tells it on its ready line.
        address_ = qmtest::SimHarness::NewAddress();
        const std::string where = address_ + ":0";
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {QM_SIM_PROGRAM, "--control", where, "--unit", "dio@" + address_};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The environment as it is; for a test that weighs what the
        // simulator holds, the sanitizer keeps no freed memory aside (it
        // would count as held).
        std::vector<std::string> env;
        bool asan_options = false;
        for (char **e = environ; *e; ++e) {
            env.emplace_back(*e);
            if (quarantine_off_ && env.back().rfind("ASAN_OPTIONS=", 0) == 0) {
                env.back() += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
                asan_options = true;
            }
        }
        if (quarantine_off_ && !asan_options) env.emplace_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        std::vector<char *> envp;
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, QM_SIM_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // Ready when it says so (at most 20 s), with the whole line.
        const std::string ready = "qm5xxx-sim: ready control=" + address_ + ":";
        std::string said;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto told = [&] {
            auto at = said.find(ready);
            return at != std::string::npos && said.find('\n', at) != std::string::npos;
        };
        while (!told() && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, size_t(n));
        }
        close(out[0]);
        ASSERT_TRUE(told()) << said;
        port_ = std::atoi(said.c_str() + said.find(ready) + ready.size());
        ASSERT_GT(port_, 0) << said;
        ASSERT_LE(port_, 65535) << said;
#endif
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }

    int Client() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port_));
        inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        fds_.push_back(fd);
        return fd;
    }
    // The unit's address on one of its ports.
    sockaddr_in UnitPort(int port) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        return sa;
    }
    // A connection to the unit on port (closed after the test), or -1.
    int UnitConnection(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fds_.push_back(fd);
        const sockaddr_in sa = UnitPort(port);
        return connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 ? fd : -1;
    }
    static bool SendAll(int fd, const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    // One reply line (without its newline) within ms, or "(none)".
    std::string Line(int fd, int ms = 5000) {
        std::string &buffer = buffers_[fd];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (buffer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            buffer.append(buf, size_t(n));
        }
        auto nl = buffer.find('\n');
        if (nl == std::string::npos) return "(none)";
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
    }

    // What the peer sends before it closes, within ms; "(open)" when it is
    // still open then.
    std::string UntilClosed(int fd, int ms) {
        std::string got = buffers_[fd];
        buffers_[fd].clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, size_t(n));
        }
        return "(open)";
    }
    // A line of the simulator's /proc status ("VmHWM" and the like), in kB.
    long StatusKb(const char *key) {
        FILE *f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
        if (!f) return -1;
        char line[256];
        long kb = -1;
        const size_t n = std::strlen(key);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
        std::fclose(f);
        return kb;
    }

    bool quarantine_off_ = false;
    pid_t pid_ = -1;
    std::string address_;
    int port_ = 0;  // the control port, as the ready line tells it
    std::vector<int> fds_;
    std::map<int, std::string> buffers_;
};

TEST_F(SimProgram, ClientsAreServedSideBySide) {
    int idle = Client();  // connected, says nothing
    ASSERT_GE(idle, 0);
    int waiting = Client();
    ASSERT_GE(waiting, 0);
    // A connection held open to the unit keeps `idle` waiting.
    int unit = UnitConnection(14001);
    ASSERT_GE(unit, 0);
    ASSERT_TRUE(SendAll(waiting, "idle 4000\n"));

    int other = Client();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendAll(other, "kinds\n"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Line(other, 3000).rfind("ok ", 0), 0u) << "a second client is not served";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    close(unit);
    fds_.erase(std::find(fds_.begin(), fds_.end(), unit));
    EXPECT_EQ(Line(waiting, 6000), "ok");
    ASSERT_TRUE(SendAll(idle, "get " + address_ + " kind\n"));
    EXPECT_EQ(Line(idle), "ok dio");
}

TEST_F(SimProgram, LongLinesAreRefusedAndSkipped) {
    int fd = Client();
    ASSERT_GE(fd, 0);
    // 1 MB without a newline, in pieces, then the end of that line and a command.
    const std::string piece(16 * 1024, 'x');
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(SendAll(fd, piece));
    EXPECT_EQ(Line(fd), "error line longer than 65536 bytes");
    ASSERT_TRUE(SendAll(fd, piece + "\nkinds\n"));
    EXPECT_EQ(Line(fd).rfind("ok ", 0), 0u) << "the connection is not usable after a long line";
    // A line within the bound is an ordinary command.
    ASSERT_TRUE(SendAll(fd, "unknown-" + std::string(1000, 'y') + "\n"));
    EXPECT_EQ(Line(fd).rfind("error unknown command", 0), 0u);
}

// Control clients that say nothing for the idle time-out are closed, with a
// line that says why, so that 16 clients that went quiet no longer keep
// every other one out; one waiting in a command is not cut off.
TEST_F(SimProgram, QuietClientsAreClosedAfterTheIdleTimeOut) {
    // The time-out leaves a busy machine time enough to open the clients
    // and see the seventeenth refused before the quiet ones are closed.
    std::vector<int> quiet;
    for (int i = 0; i < 15; ++i) {
        quiet.push_back(Client());
        ASSERT_GE(quiet.back(), 0);
    }
    ASSERT_TRUE(SendAll(quiet[0], "idle-timeout 2000\n"));
    ASSERT_EQ(Line(quiet[0]), "ok");
    ASSERT_TRUE(SendAll(quiet[0], "fault " + address_ + " 14001 delay delay=8000\n"));
    ASSERT_EQ(Line(quiet[0]), "ok");
    // The sixteenth waits in `idle` longer than the time-out: a connection to
    // the unit, whose reply is held back, stays open meanwhile.
    int waiting = Client();
    ASSERT_GE(waiting, 0);
    int unit = UnitConnection(14001);
    ASSERT_GE(unit, 0);
    ASSERT_TRUE(SendAll(unit, "i\r"));
    // The simulator has taken the connection in (a busy machine may run
    // its loop later than the connect) before the wait for quiet starts.
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        ASSERT_TRUE(SendAll(waiting, "stats\n"));
        taken = Line(waiting).find("connections=0 ") == std::string::npos;
        if (!taken) usleep(10 * 1000);
    }
    ASSERT_TRUE(taken) << "the unit's connection was never taken in";
    ASSERT_TRUE(SendAll(waiting, "idle 4000\n"));
    int refused = Client();
    ASSERT_GE(refused, 0);
    EXPECT_EQ(Line(refused), "error 16 control clients already");

    for (int fd : quiet) EXPECT_EQ(UntilClosed(fd, 10000), "error closed after 2000 ms without a command\n");
    EXPECT_EQ(UntilClosed(waiting, 10000), "error 1 connection(s) open\nerror closed after 2000 ms without a command\n")
        << "the command is answered first";
    int later = Client();
    ASSERT_GE(later, 0);
    ASSERT_TRUE(SendAll(later, "kinds\n"));
    EXPECT_EQ(Line(later).rfind("ok ", 0), 0u) << "a new client is not served";
}

// Sixteen clients ask for the records and never read them: the simulator
// holds a piece of each reply, not the whole (some 4000 records of 2000
// bytes, a reply of 16 MB each, 250 MB in all when every reply was made
// whole), drops them once they have taken nothing for a while, and then
// serves another client the whole reply, every line it announced.
class SimProgramMemory : public SimProgram {
protected:
    SimProgramMemory() { quarantine_off_ = true; }
};

TEST_F(SimProgramMemory, RecordsThatAreNotReadCostAPieceOfTheReply) {
    // A record of 2000 bytes for each datagram to the unit's discovery port.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fds_.push_back(udp);
    const sockaddr_in to = UnitPort(30718);
    const std::string datagram(2000, 'x');
    int control = Client();
    ASSERT_GE(control, 0);
    auto records_now = [&]() -> long long {
        if (!SendAll(control, "stats\n")) return -1;
        const std::string stats = Line(control);
        const auto at = stats.find("records=");
        return at == std::string::npos ? -1 : std::atoll(stats.c_str() + at + 8);
    };
    // A burst at a time, each taken in before the next is sent, so that the
    // simulator's socket has room for every one however busy the machine
    // (the count settles when a burst is in, or when a datagram of it was
    // lost after all).
    long long records = records_now();
    ASSERT_GE(records, 0);
    const long long first = records;
    for (int burst = 0; burst < 128; ++burst) {
        for (int i = 0; i < 32; ++i)
            sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        const long long wanted = first + 32LL * (burst + 1);
        auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (records < wanted && std::chrono::steady_clock::now() < settled) {
            usleep(2000);
            const long long now = records_now();
            ASSERT_GE(now, 0);
            if (now != records) settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            records = now;
        }
    }
    ASSERT_GT(records, 2000) << "too few datagrams reached the simulator";

    const long before = StatusKb("VmHWM");
    ASSERT_GT(before, 0);
    for (int i = 0; i < 16; ++i) {
        int fd = i == 0 ? control : Client();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "records\n"));
    }
    // They hold every place: the next client is refused until they are
    // dropped for having taken nothing for a while (5 s).
    int next = Client();
    ASSERT_GE(next, 0);
    EXPECT_EQ(Line(next), "error 16 control clients already");
    bool served = false;
    for (int attempt = 0; attempt < 60 && !served; ++attempt) {
        usleep(500 * 1000);
        next = Client();
        ASSERT_GE(next, 0);
        served = SendAll(next, "kinds\n") && Line(next).rfind("ok ", 0) == 0;
    }
    EXPECT_TRUE(served) << "clients that do not read are kept";
    const long after = StatusKb("VmHWM");
    EXPECT_LT(after - before, 64 * 1024) << "the replies nobody read took " << (after - before) / 1024 << " MB ("
                                         << before / 1024 << " MB before)";

    // A client that reads gets all of it: "lines N" and N lines.
    ASSERT_TRUE(SendAll(next, "records\n"));
    std::string head;
    long long lines = 0, announced = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((announced < 0 || lines < announced + 1) && std::chrono::steady_clock::now() < end) {
        pollfd p{next, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(next, buf, sizeof buf, 0);
        if (n <= 0) break;
        lines += std::count(buf, buf + n, '\n');
        if (head.size() < 64) head.append(buf, size_t(std::min<ssize_t>(n, 64)));
        if (announced < 0 && head.find('\n') != std::string::npos) announced = std::atoll(head.c_str() + 6);
    }
    EXPECT_EQ(head.rfind("lines " + std::to_string(records) + "\n", 0), 0u) << head.substr(0, 20);
    EXPECT_EQ(lines, records + 1);
    ASSERT_TRUE(SendAll(next, "kinds\n"));
    EXPECT_EQ(Line(next).rfind("ok ", 0), 0u) << "the reply was longer than it said";
}

}  // namespace

#endif  // __linux__
