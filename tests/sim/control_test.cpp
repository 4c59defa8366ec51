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
        // A free port on a fresh loopback address, for the control port.
        address_ = qmtest::SimHarness::NewAddress();
        const std::string where = address_ + ":14999";
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {QM_SIM_PROGRAM, "--control", where, "--unit", "dio@" + address_};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, QM_SIM_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // Ready when it says so (at most 20 s).
        std::string said;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (said.find("ready") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, size_t(n));
        }
        close(out[0]);
        ASSERT_NE(said.find("ready"), std::string::npos) << said;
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
        sa.sin_port = htons(14999);
        inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        fds_.push_back(fd);
        return fd;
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

    pid_t pid_ = -1;
    std::string address_;
    std::vector<int> fds_;
    std::map<int, std::string> buffers_;
};

TEST_F(SimProgram, ClientsAreServedSideBySide) {
    int idle = Client();  // connected, says nothing
    ASSERT_GE(idle, 0);
    int waiting = Client();
    ASSERT_GE(waiting, 0);
    // A connection held open to the unit keeps `idle` waiting.
    int unit = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(unit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(14001);
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    ASSERT_EQ(connect(unit, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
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

}  // namespace

#endif  // __linux__
