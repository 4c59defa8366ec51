// qm5xxx-bench-scale: the library at scale, one measurement per run, each
// printed as rows of a markdown table (scripts/bench-scale runs them all).
//
//   qm5xxx-bench-scale units --sim PATH --units N [--seconds S]
//       The simulator as a process of its own, serving N units on addresses
//       127.80.x.y of their own (kinds in turn: dio, ao, 5x60, ai converting
//       at once), and this
//       process calling them one after another for S seconds.  One row:
//       calls, exchanges, exchanges per second, failures, the simulator's
//       processor time per exchange, and its resident memory (VmRSS) before and after, its peak
//       (VmHWM) after.
//
//   qm5xxx-bench-scale lab --sim PATH --units N --silent S --threads T [--wait MS] [--rounds R]
//       The simulator with N units as above, S of them silent (every
//       (N/S)th unit accepts and never answers, on its controller port and
//       on its pins), and T threads of this process reading every unit once
//       a round, each thread taking the next unit not yet read.  One row:
//       the time of a round (the mean over R rounds) against the design's
//       floor, ceil(S / T) waits (one wait once T >= S), and the calls that
//       gave the unit's answer, the silent units' time-out and anything else.
//
//   qm5xxx-bench-scale connects --sim PATH --units N --threads T [--seconds S]
//       T threads reading the N units in turn for S seconds, as fast as they
//       go.  One row: the exchanges a second over the run and in its slowest
//       second, failures, and what the connections left behind: the sockets
//       in TIME_WAIT at the end (every call closes first, so each leaves one
//       on this side), against the kernel's cap on them and its port range.
//
//   qm5xxx-bench-scale networks --sim PATH --tool PATH --networks N [--wait MS]
//       Inside a network namespace of the run's own with N networks
//       10.77.K.0/24 (scripts/lib/netns-layout.sh, layout nets-N) and a
//       unit on each: the search by MAC address for the unit of the network
//       searched last, the search for a MAC address no unit has, and
//       `qm5xxx scan`.  One row each: the time taken against the sum of the
//       pauses and waits of the discovery walk for that many networks.
//       Refuses to run unless it is in a namespace other than the one named
//       by QM_NETNS_OUTER (the run's starting namespace) and the interfaces
//       are the layout's alone.
//
// Exit status: 0 when every call succeeded as it should, 1 otherwise, 2 for
// a wrong command line, 3 when the networks part refuses to run.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "qm_5xxx.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ------------------------------------------------------------ children ----

// A program started by this one, its stdout on a pipe; stopped by its PID.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

bool Start(const std::vector<std::string> &argv, Child *child) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        // Four descriptors a unit and one a connection: the hard limit.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    child->pid = pid;
    child->out = pipe_fds[0];
    return true;
}

// Reads the child's output until a line starting with prefix (true) or its
// end, or until limit_ms has passed.
bool ReadUntil(const Child &child, const std::string &prefix, int limit_ms, std::string *output) {
    const auto start = Clock::now();
    std::string line;
    for (;;) {
        const int left = limit_ms - int(MsSince(start));
        if (left <= 0) return false;
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n <= 0) return prefix.empty();
        for (ssize_t i = 0; i < n; ++i) {
            if (output) *output += buffer[i];
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (!prefix.empty() && line.rfind(prefix, 0) == 0) return true;
            line.clear();
        }
    }
}

// Waits for the child to end, at most limit_ms; then ends it (SIGTERM,
// then SIGKILL) by its PID.  Its exit status, or -1 when it had to be ended.
int Reap(Child *child, int limit_ms, bool ask_first) {
    if (child->pid < 0) return -1;
    if (ask_first) kill(child->pid, SIGTERM);
    int status = 0, result = -1;
    for (int waited = 0;; waited += 10) {
        const pid_t done = waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (waited >= limit_ms) {
            kill(child->pid, SIGKILL);
            waitpid(child->pid, &status, 0);
            break;
        }
        usleep(10 * 1000);
    }
    if (child->out >= 0) close(child->out);
    child->pid = -1;
    child->out = -1;
    return result;
}

// The simulator with the units given, ready to serve.  With control_port,
// it also takes text commands on a port of loopback that it picks, which
// *control_port gets.
bool StartSimulator(const std::string &sim, const std::vector<std::string> &units, Child *child,
                    int *control_port = nullptr) {
    std::vector<std::string> argv{sim};
    for (const auto &u : units) {
        argv.push_back("--unit");
        argv.push_back(u);
    }
    if (control_port) {
        argv.push_back("--control");
        argv.push_back("127.0.0.1:0");
    }
    if (!Start(argv, child)) {
        std::fprintf(stderr, "cannot start %s\n", sim.c_str());
        return false;
    }
    std::string output;
    if (!ReadUntil(*child, "qm5xxx-sim: ready", 30000, &output)) {
        std::fprintf(stderr, "the simulator did not get ready\n");
        Reap(child, 2000, true);
        return false;
    }
    if (control_port) {
        const size_t at = output.rfind("control=127.0.0.1:");
        *control_port = at == std::string::npos ? 0 : std::atoi(output.c_str() + at + 18);
        if (*control_port <= 0) {
            std::fprintf(stderr, "the simulator named no control port: %s\n", output.c_str());
            Reap(child, 2000, true);
            return false;
        }
    }
    return true;
}

// One text command on the simulator's control port; true when it answers
// "ok".
bool SimCommand(int port, const std::string &line) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    const std::string out = line + "\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    }
    close(fd);
    if (reply.rfind("ok", 0) != 0) std::fprintf(stderr, "simulator: %s -> %s\n", line.c_str(), reply.c_str());
    return reply.rfind("ok", 0) == 0;
}

// VmRSS and VmHWM of a process in KiB (-1 when unreadable), and the
// processor time it has used (user and system) in milliseconds.
struct Memory {
    long rss_kib = -1;
    long hwm_kib = -1;
    double cpu_ms = 0;
};

Memory MemoryOf(pid_t pid) {
    Memory m;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long value = 0;
        if (std::sscanf(line, "VmRSS: %ld kB", &value) == 1) m.rss_kib = value;
        if (std::sscanf(line, "VmHWM: %ld kB", &value) == 1) m.hwm_kib = value;
    }
    std::fclose(f);
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    if ((f = std::fopen(path, "r")) != nullptr) {
        // After the command's closing parenthesis: fields 3 on; utime and
        // stime are fields 14 and 15, in clock ticks.
        char text[1024] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        text[n] = 0;
        unsigned long utime = 0, stime = 0;
        if (const char *rest = std::strrchr(text, ')');
            rest && std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            m.cpu_ms = double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
        std::fclose(f);
    }
    return m;
}

std::string Mib(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(kib) / 1024.0);
    return kib < 0 ? std::string("?") : std::string(text);
}

// ------------------------------------------------------------ options ----

struct Options {
    std::string part, sim, tool;
    int units = 0, networks = 0, wait_ms = qm::kDefaultWaitMs;
    int silent = 0, threads = 1, rounds = 1;
    double seconds = 5;
};

bool ParseOptions(int argc, char **argv, Options *o) {
    if (argc < 2) return false;
    o->part = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        char *end = nullptr;
        if (key == "--sim") o->sim = value;
        else if (key == "--tool") o->tool = value;
        else if (key == "--units") o->units = int(std::strtol(value.c_str(), &end, 10));
        else if (key == "--networks") o->networks = int(std::strtol(value.c_str(), &end, 10));
        else if (key == "--wait") o->wait_ms = int(std::strtol(value.c_str(), &end, 10));
        else if (key == "--seconds") o->seconds = std::strtod(value.c_str(), &end);
        else if (key == "--silent") o->silent = int(std::strtol(value.c_str(), &end, 10));
        else if (key == "--threads") o->threads = int(std::strtol(value.c_str(), &end, 10));
        else if (key == "--rounds") o->rounds = int(std::strtol(value.c_str(), &end, 10));
        else return false;
        if (end && *end) return false;
    }
    if ((argc - 2) % 2 != 0 || o->sim.empty()) return false;
    if (o->part == "units") return o->units >= 1 && o->units <= 2000 && o->seconds > 0 && o->seconds <= 3600;
    const bool threads = o->threads >= 1 && o->threads <= 256;
    if (o->part == "lab")
        return o->units >= 1 && o->units <= 2000 && o->silent >= 0 && o->silent <= o->units && threads &&
               o->rounds >= 1 && o->rounds <= 1000 && o->wait_ms >= 1;
    if (o->part == "connects") return o->units >= 1 && o->units <= 2000 && threads && o->seconds > 0 && o->seconds <= 3600;
    // The broadcast table has 20 slots.
    if (o->part == "networks") return !o->tool.empty() && o->networks >= 1 && o->networks <= 20 && o->wait_ms >= 1;
    return false;
}

// -------------------------------------------------------------- units ----

struct Kind {
    const char *name;
    int exchanges;  // per call
};
const Kind kKinds[] = {{"dio", 1}, {"ao", 1}, {"5x60", 1}, {"ai", 2}};

// One read of the unit's kind; true when it succeeded.
bool CallUnit(int kind, const char *host) {
    uint16_t word = 0;
    switch (kind) {
    case 0: return Qm_IO_Get_Di(host) >= 0;
    case 1: return Qm_5204_DA_Get(host, 1, &word) == QM_OK;
    case 2: return Qm_5x60_Get_Di(host, 0) >= 0;
    default: return Qm_5308_AD_Get(host, 1, &word) == QM_OK;
    }
}

// N units on addresses 127.80.x.y of their own, the kinds in turn: their
// addresses, and the simulator's unit options.
void LabUnits(int n, std::vector<std::string> *hosts, std::vector<std::string> *units) {
    for (int k = 0; k < n; ++k) {
        hosts->push_back("127.80." + std::to_string(k / 200) + "." + std::to_string(k % 200 + 1));
        // The analog input units convert at once: the row measures the
        // exchanges, not the unit's conversion time.
        units->push_back(std::string(kKinds[k % 4].name) + "@" + hosts->back() + (k % 4 == 3 ? ",timescale=0" : ""));
    }
}

int RunUnits(const Options &o) {
    std::vector<std::string> hosts, units;
    LabUnits(o.units, &hosts, &units);
    Child sim;
    if (!StartSimulator(o.sim, units, &sim)) return 1;
    const Memory before = MemoryOf(sim.pid);

    long calls = 0, exchanges = 0, failed = 0;
    int32_t opened = Qm_Open();
    const auto start = Clock::now();
    double elapsed_ms = 0;
    if (opened == QM_OK) {
        for (size_t k = 0;; k = (k + 1) % hosts.size()) {
            const int kind = int(k % 4);
            if (!CallUnit(kind, hosts[k].c_str())) ++failed;
            ++calls;
            exchanges += kKinds[kind].exchanges;
            elapsed_ms = MsSince(start);
            if (elapsed_ms >= o.seconds * 1000) break;
        }
        Qm_Close();
    } else {
        std::fprintf(stderr, "Qm_Open: %d\n", int(opened));
    }
    const Memory after = MemoryOf(sim.pid);
    Reap(&sim, 5000, true);

    std::printf("| %d | %ld | %ld | %.0f | %ld | %.1f us | %s | %s | %s |\n", o.units, calls, exchanges,
                elapsed_ms > 0 ? exchanges * 1000.0 / elapsed_ms : 0.0, failed,
                exchanges > 0 ? (after.cpu_ms - before.cpu_ms) * 1000.0 / double(exchanges) : 0.0,
                Mib(before.rss_kib).c_str(),
                Mib(after.rss_kib).c_str(), Mib(after.hwm_kib).c_str());
    return opened == QM_OK && failed == 0 && calls > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- lab ----

// Whether unit k of n is one of the s silent ones: every (n/s)th from the
// first, so that they spread over the kinds and over the round.
bool Silent(int k, int n, int s) { return s > 0 && k % (n / s) == 0 && k / (n / s) < s; }

int RunLab(const Options &o) {
    std::vector<std::string> hosts, units;
    LabUnits(o.units, &hosts, &units);
    Child sim;
    int control = 0;
    if (!StartSimulator(o.sim, units, &sim, &control)) return 1;
    bool ready = true;
    for (int k = 0; k < o.units && ready; ++k) {
        if (!Silent(k, o.units, o.silent)) continue;
        ready = SimCommand(control, "fault " + hosts[size_t(k)] + " 14001 silent count=0") &&
                SimCommand(control, "fault " + hosts[size_t(k)] + " 30704 silent count=0");
    }
    if (!ready || Qm_Open() != QM_OK) {
        std::fprintf(stderr, "the lab could not be set up\n");
        Reap(&sim, 5000, true);
        return 1;
    }
    std::atomic<long> right{0}, timed_out{0}, other{0};
    double total_ms = 0;
    for (int round = 0; round < o.rounds; ++round) {
        std::atomic<int> next{0};
        auto read = [&] {
            for (int k = next++; k < o.units; k = next++) {
                // This thread's wait, each time: the analog read leaves the
                // default behind it.
                qm::SetWaitTimeout(o.wait_ms);
                const char *host = hosts[size_t(k)].c_str();
                int32_t code = 0;
                uint16_t word = 0;
                switch (k % 4) {
                case 0: code = Qm_IO_Get_Di(host); break;
                case 1: code = Qm_5204_DA_Get(host, 1, &word); break;
                case 2: code = Qm_5x60_Get_Di(host, 0); break;
                default: code = Qm_5308_AD_Get(host, 1, &word); break;
                }
                if (Silent(k, o.units, o.silent)) (code == QM_E_RECV_TIMEOUT ? timed_out : other)++;
                else (code >= 0 ? right : other)++;
            }
        };
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < o.threads; ++t) threads.emplace_back(read);
        for (auto &t : threads) t.join();
        total_ms += MsSince(start);
    }
    Qm_Close();
    Reap(&sim, 5000, true);
    const long floor_ms = long((o.silent + o.threads - 1) / o.threads) * o.wait_ms;
    std::printf("| %d | %d | %d | %d | %.0f ms | %ld ms | %ld | %ld | %ld |\n", o.units, o.silent, o.threads, o.rounds,
                total_ms / o.rounds, floor_ms, right.load(), timed_out.load(), other.load());
    return other == 0 && right == long(o.units - o.silent) * o.rounds ? 0 : 1;
}

// ----------------------------------------------------------- connects ----

// The TCP sockets of this network namespace in TIME_WAIT (state 06 of
// /proc/net/tcp); -1 when the table cannot be read.
long TimeWaitSockets() {
    FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    long count = 0;
    if (!std::fgets(line, sizeof line, f)) count = -1;  // the heading
    while (count >= 0 && std::fgets(line, sizeof line, f)) {
        unsigned state = 0;
        if (std::sscanf(line, " %*d: %*x:%*x %*x:%*x %x", &state) == 1 && state == 0x06) ++count;
    }
    std::fclose(f);
    return count;
}

std::string ProcText(const char *path) {
    std::string text;
    if (FILE *f = std::fopen(path, "r")) {
        char buffer[128] = {};
        if (std::fgets(buffer, sizeof buffer, f)) text = buffer;
        std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char &c : text)
        if (c == '\t') c = ' ';
    return text.empty() ? "?" : text;
}

int RunConnects(const Options &o) {
    std::vector<std::string> hosts, units;
    LabUnits(o.units, &hosts, &units);
    Child sim;
    if (!StartSimulator(o.sim, units, &sim)) return 1;
    if (Qm_Open() != QM_OK) {
        Reap(&sim, 5000, true);
        return 1;
    }
    const long tw_before = TimeWaitSockets();
    const int seconds = int(o.seconds + 0.999);
    std::vector<std::atomic<long>> per_second(size_t(seconds) + 1);
    std::atomic<long> failed{0};
    const auto start = Clock::now();
    auto run = [&](int t) {
        for (size_t k = size_t(t) * hosts.size() / size_t(o.threads);; k = (k + 1) % hosts.size()) {
            const int kind = int(k % 4);
            const bool ok = CallUnit(kind, hosts[k].c_str());
            const double ms = MsSince(start);
            if (ms >= o.seconds * 1000) break;
            if (!ok) ++failed;
            per_second[size_t(ms / 1000)] += kKinds[kind].exchanges;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) threads.emplace_back(run, t);
    for (auto &t : threads) t.join();
    const double elapsed_ms = MsSince(start);
    const long tw_after = TimeWaitSockets();
    Qm_Close();
    Reap(&sim, 5000, true);
    long exchanges = 0, slowest = -1;
    for (int s = 0; s < seconds; ++s) {
        const long n = per_second[size_t(s)];
        exchanges += n;
        if (double(s + 1) * 1000 <= o.seconds * 1000 && (slowest < 0 || n < slowest)) slowest = n;  // whole seconds
    }
    std::printf("| %d | %d | %.0f s | %ld | %.0f | %ld | %ld | %ld (%ld before) | %s | %s |\n", o.units, o.threads,
                elapsed_ms / 1000, exchanges, exchanges * 1000.0 / elapsed_ms, slowest, failed.load(), tw_after,
                tw_before, ProcText("/proc/sys/net/ipv4/tcp_max_tw_buckets").c_str(),
                ProcText("/proc/sys/net/ipv4/ip_local_port_range").c_str());
    return failed == 0 && exchanges > 0 ? 0 : 1;
}

// ----------------------------------------------------------- networks ----

// The layout's devices (qmveth0 .. qmveth(2N-1)) and lo, nothing else, in
// a network namespace other than the run's starting one.
bool InOwnNamespace(int networks, std::string *why) {
    const char *outer = std::getenv("QM_NETNS_OUTER");
    struct stat st {};
    if (!outer || !*outer) {
        *why = "QM_NETNS_OUTER (the starting network namespace's inode) is not set";
        return false;
    }
    if (stat("/proc/self/ns/net", &st) != 0) {
        *why = "cannot read this process's network namespace";
        return false;
    }
    if (std::to_string(st.st_ino) == outer) {
        *why = "still in the starting network namespace";
        return false;
    }
    struct if_nameindex *list = if_nameindex();
    if (!list) {
        *why = "cannot list the interfaces";
        return false;
    }
    int count = 0;
    bool ok = true;
    for (struct if_nameindex *i = list; i->if_index != 0; ++i, ++count) {
        const std::string name = i->if_name;
        bool own = name == "lo";
        for (int d = 0; d < 2 * networks && !own; ++d) own = name == "qmveth" + std::to_string(d);
        if (!own) {
            *why = "foreign interface " + name + " in the network namespace";
            ok = false;
        }
    }
    if_freenameindex(list);
    if (ok && count != 2 * networks + 1) {
        *why = "the layout's devices are missing";
        ok = false;
    }
    return ok;
}

std::string UnitAddress(int network) { return "10.77." + std::to_string(network) + ".140"; }

std::string UnitMac(int network) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "00-20-4A-77-%02X-8C", network);
    return mac;
}

// One row: what was called, its outcome, the time against the prescribed sum.
void Row(int networks, const char *call, const std::string &outcome, double measured_ms, long prescribed_ms) {
    std::printf("| %d | %s | %s | %.0f ms | %ld ms | %+.0f ms |\n", networks, call, outcome.c_str(), measured_ms,
                prescribed_ms, measured_ms - double(prescribed_ms));
}

int RunNetworks(const Options &o) {
    std::string why;
    if (!InOwnNamespace(o.networks, &why)) {
        std::fprintf(stderr, "qm5xxx-bench-scale: refusing to broadcast: %s (run it through scripts/bench-scale)\n",
                     why.c_str());
        return 3;
    }
    std::vector<std::string> units;
    for (int k = 1; k <= o.networks; ++k) units.push_back("dio@" + UnitAddress(k) + ",mac=" + UnitMac(k));
    Child sim;
    if (!StartSimulator(o.sim, units, &sim)) return 1;

    int status = 0;
    const int32_t opened = Qm_Open();
    int filled = 0, last = 0;
    for (int slot = 0; opened == QM_OK && slot < qm::kBroadcastSlots; ++slot) {
        int a = 0, b = 0, k = 0, d = 0;
        if (qm::BroadcastTable[slot][0] == 0) continue;
        ++filled;
        if (std::sscanf(qm::BroadcastTable[slot], "%d.%d.%d.%d", &a, &b, &k, &d) == 4) last = k;
    }
    if (opened != QM_OK || filled != o.networks || last < 1 || last > o.networks) {
        std::fprintf(stderr, "Qm_Open: %d, %d networks in the broadcast table (%d wanted)\n", int(opened), filled,
                     o.networks);
        Qm_Close();
        Reap(&sim, 5000, true);
        return 1;
    }
    qm::SetWaitTimeout(o.wait_ms);

    // The walk's fixed parts per network: a pause before the query and one
    // after it; a network without the wanted unit adds the full wait, and
    // the wanted unit's reply a pause after it (the replies of the other
    // units are taken without one).
    const long pauses = 100 + 10;
    const long per_network = pauses + o.wait_ms;
    const long after_match = 10;

    char address[32] = {};
    auto start = Clock::now();
    int32_t code = Qm_Get_IPAddress(UnitMac(last).c_str(), address, int32_t(sizeof address));
    double ms = MsSince(start);
    const bool found = code == QM_OK && UnitAddress(last) == address;
    Row(o.networks, "`Qm_Get_IPAddress`, the unit of the last network",
        found ? "found" : "code " + std::to_string(code) + " \"" + address + "\"", ms,
        (o.networks - 1) * per_network + pauses + after_match);
    if (!found) status = 1;

    start = Clock::now();
    code = Qm_Get_IPAddress("00-20-4A-FF-FF-FE", address, int32_t(sizeof address));
    ms = MsSince(start);
    Row(o.networks, "`Qm_Get_IPAddress`, a MAC no unit has", code == QM_E_NOT_FOUND ? "-1008" : std::to_string(code),
        ms, o.networks * per_network);
    if (code != QM_E_NOT_FOUND) status = 1;
    Qm_Close();

    // The tool: the same walk, every reply kept, then each unit's firmware
    // text (one exchange each, no pause).
    Child tool;
    std::string output;
    start = Clock::now();
    if (Start({o.tool, "--json", "scan", "--quiet", "--wait", std::to_string(o.wait_ms)}, &tool)) {
        ReadUntil(tool, "", o.networks * (o.wait_ms + 1000) + 10000, &output);
        const int exit_status = Reap(&tool, 5000, false);
        ms = MsSince(start);
        const std::string count = "\"count\":" + std::to_string(o.networks);
        const bool all = exit_status == 0 && output.find(count) != std::string::npos;
        Row(o.networks, "`qm5xxx scan`", all ? std::to_string(o.networks) + " found" : "exit " + std::to_string(exit_status),
            ms, o.networks * per_network);
        if (!all) {
            std::fprintf(stderr, "qm5xxx scan: %s\n", output.c_str());
            status = 1;
        }
    } else {
        std::fprintf(stderr, "cannot start %s\n", o.tool.c_str());
        status = 1;
    }
    Reap(&sim, 5000, true);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: qm5xxx-bench-scale units --sim PATH --units N [--seconds S]\n"
                     "       qm5xxx-bench-scale lab --sim PATH --units N --silent S --threads T [--wait MS] [--rounds R]\n"
                     "       qm5xxx-bench-scale connects --sim PATH --units N --threads T [--seconds S]\n"
                     "       qm5xxx-bench-scale networks --sim PATH --tool PATH --networks N (1-20) [--wait MS]\n");
        return 2;
    }
    if (o.part == "units") return RunUnits(o);
    if (o.part == "lab") return RunLab(o);
    if (o.part == "connects") return RunConnects(o);
    return RunNetworks(o);
}
