// Test support for the network configuration suites: a private network
// namespace with networks of its own for the discovery broadcasts and the
// ARP tool, a control bridge through which a stand-in ARP tool reaches the
// simulator, and a platform table that records (instead of starting) the
// ARP tool for the tests that run on 127.0.0.0/8.
//
// The namespace: the test process itself leaves the machine's network
// (unshare of a new network namespace; without root also a new user
// namespace, as `unshare -rn` does), brings up lo and adds three veth pairs
// qmN/qmNp, N = 1 to 3, with 10.77.N.1/24 on qmN.  The addresses
// 10.77.N.128 to 10.77.N.191 are local (a local route over lo), so units of
// the simulator can live there, and a broadcast to 10.77.N.255 leaves
// through qmN and is heard by the simulator's broadcast socket.  Before any
// broadcast the fixture checks that it is in a namespace other than the one
// it started in and that the interface list holds only its own devices.
#ifndef QM_TESTS_NETCONFIG_NETNS_H
#define QM_TESTS_NETCONFIG_NETNS_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#endif

#include "support/fixture.h"

namespace qmtest {

constexpr int kNetworks = 3;

inline std::string NetAddress(int network, int host) {
    return "10.77." + std::to_string(network) + "." + std::to_string(host);
}

inline bool InCi() {
    const char *ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

#if defined(__linux__)

inline ino_t NetNamespaceId() {
    struct stat st {};
    return stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

inline bool WriteFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// The devices of the private network; nothing else may be listed there.
inline bool OnlyOwnDevices(std::string *why) {
    std::set<std::string> own = {"lo"};
    for (int n = 1; n <= kNetworks; ++n) {
        own.insert("qm" + std::to_string(n));
        own.insert("qm" + std::to_string(n) + "p");
    }
    struct if_nameindex *list = if_nameindex();
    if (!list) {
        *why = "cannot list the interfaces";
        return false;
    }
    bool ok = true;
    int count = 0;
    for (struct if_nameindex *i = list; i->if_index != 0; ++i, ++count) {
        if (!own.count(i->if_name)) {
            *why = std::string("foreign interface ") + i->if_name + " in the network namespace";
            ok = false;
        }
    }
    if_freenameindex(list);
    if (ok && count != int(own.size())) {
        *why = "the private network's devices are missing";
        ok = false;
    }
    return ok;
}

struct PrivateNetwork {
    bool ready = false;
    std::string why;
    ino_t original = 0;
};

// Enters the private network once per process; later calls report the
// outcome of the first.  Must run before the process starts threads of its
// own (the simulator's thread is started afterwards and inherits it).
inline const PrivateNetwork &EnterPrivateNetwork() {
    static PrivateNetwork net = [] {
        PrivateNetwork n;
        n.original = NetNamespaceId();
        if (const char *prepared = std::getenv("QM_NETNS_PREPARED"); prepared && std::string(prepared) == "1") {
            // A wrapper has put the whole run into a namespace already.
            n.ready = OnlyOwnDevices(&n.why);
            return n;
        }
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (uid == 0) {
            if (unshare(CLONE_NEWNET) != 0) {
                n.why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
                return n;
            }
        } else {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
                n.why = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno) +
                        " (unprivileged user namespaces may be disabled)";
                return n;
            }
            WriteFile("/proc/self/setgroups", "deny");
            if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
                !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
                n.why = "cannot map the user into the new user namespace";
                return n;
            }
        }
        if (NetNamespaceId() == n.original) {
            n.why = "still in the original network namespace";
            return n;
        }
        std::string script = "set -e; ip link set lo up";
        for (int k = 1; k <= kNetworks; ++k) {
            std::string d = "qm" + std::to_string(k), net = "10.77." + std::to_string(k);
            script += "; ip link add " + d + " type veth peer name " + d + "p";
            script += "; ip addr add " + net + ".1/24 brd + dev " + d;
            script += "; ip link set " + d + " up; ip link set " + d + "p up";
            script += "; ip route add local " + net + ".128/26 dev lo";
        }
        std::string command = "sh -c '" + script + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            n.why = "cannot set up the private network's devices (is iproute2 installed?)";
            return n;
        }
        n.ready = OnlyOwnDevices(&n.why);
        return n;
    }();
    return net;
}

// True only inside the private network; the reason otherwise.
inline bool InsidePrivateNetwork(std::string *why) {
    const PrivateNetwork &net = EnterPrivateNetwork();
    if (!net.ready) {
        *why = net.why;
        return false;
    }
    if (std::getenv("QM_NETNS_PREPARED") == nullptr && NetNamespaceId() == net.original) {
        *why = "not in a network namespace of our own";
        return false;
    }
    return OnlyOwnDevices(why);
}

// A control port for programs that the test starts (the stand-in ARP tool):
// each connection sends one command line and gets the simulator's reply.
class ControlBridge {
public:
    explicit ControlBridge(SimHarness *sim) : sim_(sim) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ControlBridge() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string where() const { return "127.0.0.1:" + std::to_string(port_); }
    bool ok() const { return port_ != 0; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string line;
            char ch = 0;
            // One line, bounded in length and time.
            for (int i = 0; i < 512 && !stop_; ++i) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0 || read(c, &ch, 1) != 1 || ch == '\n') break;
                line += ch;
            }
            std::string reply = sim_->Exec(line) + "\n";
            (void)!write(c, reply.data(), reply.size());
            close(c);
        }
    }
    SimHarness *sim_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#endif  // __linux__

// A platform table in front of the counting one: the ARP tool is recorded
// instead of started (and, when a simulator is given, the mapping is passed
// to it as the stand-in does), and connects outside 127.0.0.0/8 fail at once
// so that nothing leaves this machine.
struct SpawnRecorder {
    static SpawnRecorder *&Current() {
        static SpawnRecorder *current = nullptr;
        return current;
    }
    explicit SpawnRecorder(SimHarness *sim_for_claims) : sim(sim_for_claims) {
        inner = qm::Net();
        table = inner;
        table.run_program = [](const char *program, const char *const *argv, int32_t timeout_ms) {
            SpawnRecorder *self = Current();
            std::vector<std::string> words{program};
            for (int i = 0; argv[i]; ++i) words.push_back(argv[i]);
            self->calls.push_back(words);
            self->waits.push_back(timeout_ms);
            if (self->sim && words.size() == 5 && words[2] == "-s") self->sim->Exec("claim " + words[3] + " " + words[4]);
            return 0;
        };
        table.send = [](qm::SocketHandle s, const void *data, int count) {
            SpawnRecorder *self = Current();
            if (self->sends_before_failure >= 0 && self->sends++ >= self->sends_before_failure) return -1;
            if (self->sends_before_failure < 0) ++self->sends;
            return self->inner.send(s, data, count);
        };
        table.connect = [](qm::SocketHandle s, uint32_t address, uint16_t port) {
            if (reinterpret_cast<const unsigned char *>(&address)[0] != 127) return qm::ConnectResult::Failed;
            return Current()->inner.connect(s, address, port);
        };
        Current() = this;
        qm::SetNetOps(&table);
    }
    // The fixture's counter removes the table (its TearDown runs before
    // this member goes).
    ~SpawnRecorder() { Current() = nullptr; }
    SimHarness *sim;
    qm::NetOps inner{};
    qm::NetOps table{};
    std::vector<std::vector<std::string>> calls;  // program, then argv
    std::vector<int32_t> waits;                     // the longest wait for each
    int sends = 0;                  // sends that reached the platform
    int sends_before_failure = -1;  // from this many sends on every send fails
};

// The library opened by the test itself, with interface records of its
// choice (the platform's own list when none are given).
class NetconfigTest : public LibraryTest {
protected:
    NetconfigTest() { open_library_ = false; }
    void Open(const std::vector<qm::InterfaceRecord> &records) {
        if (records.empty()) {
            counter_->faults.fake_interfaces = false;
        } else {
            counter_->faults.interfaces = records;
        }
        ASSERT_EQ(Qm_Open(), QM_OK);
        open_library_ = true;
        if (wait_ms_ > 0) qm::SetWaitTimeout(wait_ms_);
    }
    int32_t wait_ms_ = 0;  // the wait time after each Open (Qm_Open sets 5000)
    static qm::InterfaceRecord Ethernet(const std::string &address, const char *mask = "255.255.255.0") {
        return Interface(qm::kIfUp | qm::kIfBroadcast, address.c_str(), mask);
    }
    static qm::InterfaceRecord Loopback() { return Interface(qm::kIfUp | qm::kIfLoopback, "127.0.0.1", "255.0.0.0"); }
};

// Tests that broadcast or start the ARP tool: they run only inside the
// private network, fail under CI=true when it cannot be had, and are skipped
// with the reason elsewhere.
class PrivateNetworkTest : public NetconfigTest {
protected:
    void SetUp() override {
#if defined(__linux__)
        std::string why;
        if (std::getenv("QM_SIM_CONTROL") && !std::getenv("QM_NETNS_PREPARED")) {
            why = "the simulator runs in another process, outside this test's network namespace";
        } else if (InsidePrivateNetwork(&why)) {
            NetconfigTest::SetUp();
            return;
        }
        if (InCi()) FAIL() << "no private network namespace: " << why;
        GTEST_SKIP() << "no private network namespace: " << why;
#else
        GTEST_SKIP() << "network namespaces exist only on Linux; the native suite runs these tests";
#endif
    }
    // A fresh address in the unit range of network n.
    static std::string UnitAddress(int network) {
        static int next = 0;
        return NetAddress(network, 128 + (next++ % 64));
    }
    std::string UnitAt(const std::string &address, const std::string &options = "") {
        std::string reply = sim_->Ok("unit dio " + address + (options.empty() ? "" : " " + options));
        EXPECT_FALSE(reply.empty()) << sim_->last_error();
        return address;
    }
};

}  // namespace qmtest

#endif
