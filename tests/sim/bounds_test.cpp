// The simulator against careless and hostile clients: everything it holds
// for a peer is bounded, it does not spin when a peer stops reading or when
// descriptors run out, quiet connections are closed, blackholes give their
// descriptors back, and a removed unit's ports are free at once.  Raw
// sockets on 127.0.0.0/8 against the in-process simulator.
#include <gtest/gtest.h>

// The simulator runs on Linux only; elsewhere this program has no tests.
#if defined(__linux__)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "sim.h"
#include "support/sim_harness.h"

namespace {

using qmtest::OpenFdCount;
using qmtest::SimHarness;

// The loop's wake-ups during ms.  A free function on purpose: it runs
// while no descriptor can be had, when the sanitizer's check of a virtual
// call (which needs a pipe) would fail.
long long WakeupsOf(qmsim::Simulator &sim, int ms) {
    auto wakeups = [&sim] {
        std::string stats = sim.Execute("stats");
        auto at = stats.find("wakeups=");
        return at == std::string::npos ? -1LL : std::stoll(stats.substr(at + 8));
    };
    long long before = wakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return wakeups() - before;
}

class SimBounds : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.Start(&error)) << error;
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
    }

    std::string Exec(const std::string &line) {
        std::string reply = sim_.Execute(line);
        while (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }
    std::string AddUnit(const std::string &kind) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::string address = SimHarness::NewAddress();
            if (Exec("unit " + kind + " " + address).rfind("ok", 0) == 0) return address;
        }
        ADD_FAILURE() << "no unit";
        return std::string();
    }
    // The numbers of `stats`.
    std::map<std::string, long long> Stats() {
        std::map<std::string, long long> out;
        std::istringstream in(Exec("stats"));
        std::string word;
        in >> word;  // "ok"
        while (in >> word) {
            auto eq = word.find('=');
            out[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
        }
        return out;
    }
    long long WakeupsDuring(int ms) { return WakeupsOf(sim_, ms); }
    // Waits (at most ms) until stats key has the value.
    bool StatReaches(const std::string &key, long long value, int ms = 5000) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (Stats()[key] == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string NotesOf(const std::string &address, int port) {
        std::string notes;
        for (const auto &r : sim_.Records())
            if (r.address == address && r.port == port) notes += r.notes + "|";
        return notes;
    }
    static sockaddr_in Address(const std::string &address, int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        return sa;
    }
    // A connected TCP socket (blocking), or -1.
    int Connect(const std::string &address, int port, int receive_buffer = 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in sa = Address(address, port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        fds_.push_back(fd);
        return fd;
    }
    // Whether the peer closed fd within ms (what arrives before is read and dropped).
    static bool ClosedWithin(int fd, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
        return false;
    }

    qmsim::Simulator sim_;
    std::vector<int> fds_;
};

// A pin-control client that sends records and never reads the replies:
// once the socket is full the loop waits for room instead of spinning, and
// past the bound of unread replies the client is dropped.
TEST_F(SimBounds, PinClientThatNeverReadsIsDroppedWithoutSpinning) {
    const std::string unit = AddUnit("5x60");
    const std::string record("\x13\x00\x00\x00\x00\x00\x00\x00\x00", 9);
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += record;

    // Records until the simulator holds replies it cannot send.  A loop
    // that gets the processor late finds megabytes of records waiting and
    // may queue past the bound in one go, dropping the client before a
    // backlog is seen: then again, on a new connection.
    int fd = -1;
    bool stuck = false;
    for (int attempt = 0; attempt < 5 && !stuck; ++attempt) {
        fd = Connect(unit, qmsim::kPinPort, 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(StatReaches("connections", 1));
        for (int i = 0; i < 20000 && !stuck; ++i) {
            if (send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
            stuck = Stats()["queued"] > 0;
        }
        if (!stuck) ASSERT_TRUE(StatReaches("connections", 0));
    }
    ASSERT_TRUE(stuck) << "the replies never backed up";
    // The records sent before the backlog showed are worked off first (the
    // loop's passes over them are no spinning, and may end in the drop);
    // then the loop must be quiet while the peer does not read.
    for (int i = 0; i < 30 && WakeupsDuring(100) > 5; ++i) {
    }
    EXPECT_LT(WakeupsDuring(500), 50) << "the loop spins on a peer that does not read";

    // More records: the client is dropped once the unread replies pass the bound.
    bool dropped = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 100000 && !dropped && std::chrono::steady_clock::now() < give_up; ++i) {
        ssize_t n = send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) dropped = true;
        EXPECT_LE(Stats()["queued"], static_cast<long long>(qmsim::kMaxQueuedBytes));
        if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (Stats()["connections"] == 0) dropped = true;
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(StatReaches("connections", 0));
    EXPECT_NE(NotesOf(unit, qmsim::kPinPort).find("replies unread"), std::string::npos);
}

// Bytes without a carriage return on the controller port, and bytes the
// configuration port cannot use: the peer is dropped at the bound, and the
// record keeps only the first bytes.
TEST_F(SimBounds, EndlessBytesWithoutALineEndAreDropped) {
    const std::string unit = AddUnit("dio");
    for (int port : {qmsim::kControllerPort, qmsim::kConfigPort}) {
        SCOPED_TRACE(port);
        int fd = Connect(unit, port);
        ASSERT_GE(fd, 0);
        std::string junk(64 * 1024, 'A');
        if (port == qmsim::kConfigPort) junk = "MS0\r:" + std::string(64 * 1024, '0');
        size_t sent = 0;
        for (int i = 0; i < 1000 && sent < 4 * 1024 * 1024; ++i) {
            ssize_t n = send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent += size_t(n);
            if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(ClosedWithin(fd, 5000)) << "not dropped after " << sent << " bytes";
        EXPECT_NE(NotesOf(unit, port).find("received unused"), std::string::npos);
        for (const auto &r : sim_.Records()) EXPECT_LE(r.received.size(), qmsim::kMaxRecordBytes);
    }
}

// A flood of garbage datagrams and of queries whose answers are held back:
// the records and the queue of replies stay at their bounds, and the unit
// still answers a query afterwards.
TEST_F(SimBounds, DatagramFloodStaysBounded) {
    const std::string unit = AddUnit("dio");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fds_.push_back(fd);
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = Address(unit, qmsim::kDiscoveryPort);
    const std::string query("\x00\x00\x00\xF6", 4);
    ASSERT_EQ(Exec("fault " + unit + " 30718 delay delay=1000 count=0"), "ok");
    for (int i = 0; i < 3 * int(qmsim::kMaxRecords); ++i) {
        const std::string garbage = i % 2 ? query : std::string(1 + i % 40, char(i));
        sendto(fd, garbage.data(), garbage.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room in the socket
    }
    ASSERT_TRUE(StatReaches("records", static_cast<long long>(qmsim::kMaxRecords))) << Exec("stats");
    EXPECT_EQ(Stats()["datagrams"], static_cast<long long>(qmsim::kMaxDatagrams));

    ASSERT_EQ(Exec("clear-faults"), "ok");
    EXPECT_TRUE(StatReaches("datagrams", 0));
    char reply[64];
    ssize_t n = -1;
    for (int i = 0; i < 100 && n != 30; ++i) {
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        n = recv(fd, reply, sizeof reply, 0);
    }
    EXPECT_EQ(n, 30) << "no answer after the flood";
}

// A connection that stays quiet is closed after the idle time-out; one
// whose reply is held back on purpose is not.
TEST_F(SimBounds, QuietConnectionsAreClosed) {
    const std::string unit = AddUnit("dio");
    ASSERT_EQ(Exec("idle-timeout 300"), "ok");
    ASSERT_EQ(Exec("fault " + unit + " 14001 delay delay=800"), "ok");
    int delayed = Connect(unit, qmsim::kControllerPort);
    int quiet = Connect(unit, qmsim::kControllerPort);
    ASSERT_GE(delayed, 0);
    ASSERT_GE(quiet, 0);
    ASSERT_EQ(send(delayed, "i\r", 2, MSG_NOSIGNAL), 2);
    EXPECT_TRUE(ClosedWithin(quiet, 5000)) << "a quiet connection is kept";
    pollfd p{delayed, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char reply[32];
    EXPECT_EQ(recv(delayed, reply, sizeof reply, 0), 7) << "the delayed reply did not come";
    EXPECT_NE(NotesOf(unit, qmsim::kControllerPort).find("without traffic"), std::string::npos);
    EXPECT_EQ(Exec("idle-timeout x"), "error usage: idle-timeout MS");
}

// Descriptors run out: the loop pauses accepting instead of spinning, and
// the queued connections are served once descriptors are free again.
TEST_F(SimBounds, AcceptFailureBacksOff) {
    const std::string unit = AddUnit("dio");
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        fds_.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    // The clients connect first (the sockets exist already); then no new
    // descriptor can be had, so the simulator's accepts fail.
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd : clients) {
        sockaddr_in sa = Address(unit, qmsim::kControllerPort);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    const long long wakeups = WakeupsOf(sim_, 500);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(wakeups, 100) << "the loop spins while accepts fail";

    for (int fd : clients) {
        ASSERT_EQ(send(fd, "i\r", 2, MSG_NOSIGNAL), 2);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "not served once descriptors were free";
        char reply[32];
        EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 7);
    }
}

// Blackholes hold two descriptors each, until clear-faults frees them; the
// same blackhole twice takes nothing more.
TEST_F(SimBounds, BlackholesGiveTheirDescriptorsBack) {
    const int before = OpenFdCount();
    for (int i = 0; i < 20; ++i) {
        const std::string address = SimHarness::NewAddress();
        ASSERT_EQ(Exec("blackhole " + address + " 14001"), "ok");
        ASSERT_EQ(Exec("blackhole " + address + " 14001"), "ok");
    }
    EXPECT_EQ(OpenFdCount(), before + 40);
    EXPECT_EQ(Stats()["blackholes"], 20);
    ASSERT_EQ(Exec("clear-faults"), "ok");
    EXPECT_EQ(OpenFdCount(), before);
    EXPECT_EQ(Stats()["blackholes"], 0);
    // Past the bound the oldest goes.
    std::vector<std::string> holes;
    for (size_t i = 0; i < qmsim::kMaxBlackholes + 5; ++i) {
        holes.push_back(SimHarness::NewAddress());
        ASSERT_EQ(Exec("blackhole " + holes.back() + " 14001"), "ok");
    }
    EXPECT_EQ(Stats()["blackholes"], static_cast<long long>(qmsim::kMaxBlackholes));
    EXPECT_EQ(OpenFdCount(), before + 2 * int(qmsim::kMaxBlackholes));
    ASSERT_EQ(Exec("clear-faults"), "ok");
}

// `remove` answers once the ports are closed: the same address can be
// taken again at once, every time, and nothing listens there meanwhile.
TEST_F(SimBounds, RemoveFreesThePortsBeforeItAnswers) {
    const std::string address = AddUnit("dio");
    ASSERT_FALSE(address.empty());
    const int fds = OpenFdCount();
    int failures = 0;
    std::string first_failure;
    for (int cycle = 0; cycle < 1200; ++cycle) {
        std::string removed = Exec("remove " + address);
        std::string added = Exec("unit dio " + address);
        if (removed != "ok" || added.rfind("ok", 0) != 0) {
            if (!failures++) first_failure = "cycle " + std::to_string(cycle) + ": " + removed + " / " + added;
            Exec("unit dio " + address);
        }
    }
    EXPECT_EQ(failures, 0) << first_failure;
    EXPECT_EQ(OpenFdCount(), fds);

    ASSERT_EQ(Exec("remove " + address), "ok");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(fd);
    sockaddr_in sa = Address(address, qmsim::kControllerPort);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << "a removed unit still listens";
    EXPECT_EQ(errno, ECONNREFUSED);
}

// Many units, each with four descriptors of its own, are served one after
// another; after half of them have left and others have come (taking the
// descriptor numbers the leavers gave back), every unit there answers and
// no one answers at an address that was left.
TEST_F(SimBounds, ManyUnitsAreServedAndTheirDescriptorsTakenAgain) {
    constexpr int kUnits = 200;
    auto ask = [](const std::string &address) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = Address(address, qmsim::kControllerPort);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return std::string("refused");
        }
        timeval two_seconds{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
        std::string reply;
        char buffer[64];
        if (send(fd, "i\r", 2, MSG_NOSIGNAL) == 2) {
            for (int chunk = 0; chunk < 8 && reply.find('\r') == std::string::npos; ++chunk) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, size_t(n));
            }
        }
        close(fd);
        return reply;
    };
    std::vector<std::string> units;
    for (int i = 0; i < kUnits; ++i) units.push_back(AddUnit("dio"));
    for (const auto &unit : units) ASSERT_EQ(ask(unit).size(), 7u) << unit;

    std::vector<std::string> left, now;
    for (int i = 0; i < kUnits; ++i) {
        if (i % 2) {
            ASSERT_EQ(Exec("remove " + units[size_t(i)]), "ok");
            left.push_back(units[size_t(i)]);
            now.push_back(AddUnit("dio"));
        } else {
            now.push_back(units[size_t(i)]);
        }
    }
    for (const auto &unit : now) EXPECT_EQ(ask(unit).size(), 7u) << unit;
    for (const auto &unit : left) EXPECT_EQ(ask(unit), "refused") << unit;
}

}  // namespace

#endif  // __linux__
