// qm5xxx-bench: the library against a minimal raw-socket client, side by
// side, on the simulator over loopback (in this process, on its own thread).
//
// For each kind of operation it runs the exported function for a while and
// then a raw client that sends the same bytes (connect, send, receive until
// the reply is complete, close), and prints the calls per second, the
// median and 99th percentile latency, a histogram in decades, and the
// library/raw ratios.  Then:
//   - heap allocations per exported call, counted on the calling thread by
//     the malloc / operator new interposer of this program (the simulator's
//     thread does not count); the library's target is none;
//   - the CPU time a wait costs while a unit stays silent
//     (getrusage(RUSAGE_THREAD) around a timed-out receive): it must block.
//
// Usage: qm5xxx-bench [--seconds S] [--only NAME]   (S per side and operation, default 1)
// Loopback only: every unit lives on a fresh 127.x.y.z address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/connection.h"
#include "qm_5xxx.h"
#include "sim.h"

// ------------------------------------------------ allocation interposer ----
// Counts allocations made on a thread while it has counting switched on.
#if !defined(QM_BENCH_NO_INTERPOSER)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
#endif

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
inline void Note() {
    if (t_counting) ++t_allocations;
}
}  // namespace

#if !defined(QM_BENCH_NO_INTERPOSER)
extern "C" void *malloc(size_t n) {
    Note();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    Note();
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    Note();
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }
void *operator new(size_t n) {
    Note();
    void *p = __libc_malloc(n ? n : 1);
    if (!p) std::abort();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string NewAddress() {
    static std::mt19937 rng(unsigned(Clock::now().time_since_epoch().count()));
    return "127." + std::to_string(16 + rng() % 230) + "." + std::to_string(rng() % 256) + "." +
           std::to_string(1 + rng() % 254);
}

// One exchange of the raw client: what to send, and when the reply is done.
struct RawExchange {
    int port;
    std::string command;
    size_t reply_length;
    bool ends_at_cr;  // a chunk holding a carriage return ends the reply early
};

// The minimal client: connect, send, receive until complete, close.
bool RawRun(const std::string &host, const std::vector<RawExchange> &exchanges) {
    for (const auto &x : exchanges) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(x.port));
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                  send(fd, x.command.data(), x.command.size(), MSG_NOSIGNAL) == ssize_t(x.command.size());
        char buffer[128];
        size_t total = 0;
        while (ok) {
            ssize_t n = recv(fd, buffer + total, sizeof buffer - total, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            bool cr = x.ends_at_cr && std::memchr(buffer + total, '\r', size_t(n));
            total += size_t(n);
            if (total >= x.reply_length || cr) break;
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (!ok) return false;
    }
    return true;
}

struct Operation {
    const char *name;
    const char *kind;
    const char *options;
    std::function<bool(const char *host)> call;  // true on success
    std::vector<RawExchange> raw;
};

std::string Record(uint8_t code, uint8_t mask, uint8_t states) {
    std::string r(9, '\0');
    r[0] = char(code);
    r[1] = char(mask);
    r[5] = char(states);
    return r;
}

std::string InputSequence() {
    // Three opening steps, then seven clock pulses carrying 0, the eighth bit 0, and the closing steps.
    std::string s = Record(0x1B, 3, 2) + Record(0x1B, 3, 1) + Record(0x1B, 3, 0);
    for (int i = 0; i < 7; ++i) s += Record(0x1B, 3, 2) + Record(0x1B, 3, 0);
    return s + Record(0x1B, 3, 2) + Record(0x1B, 3, 1) + Record(0x1B, 3, 0);
}

std::vector<Operation> Operations() {
    std::vector<Operation> ops;
    ops.push_back({"dio get-di", "dio", "di=1", [](const char *h) { return Qm_IO_Get_Di(h) >= 0; },
                   {{14001, "i\r", 7, true}}});
    ops.push_back({"dio set-do", "dio", "", [](const char *h) { return Qm_IO_Set_Do(h, 1) == 0; },
                   {{14001, "o01\r", 7, true}}});
    ops.push_back({"firmware version", "dio", "",
                   [](const char *h) {
                       char b[32];
                       return Qm_Get_Firm_Version(h, b, sizeof b) == 0;
                   },
                   {{14001, "v\r", 25, true}}});
    ops.push_back({"ai get (2 exchanges)", "ai", "samples=4 interval=1 timescale=0",
                   [](const char *h) {
                       uint16_t v = 0;
                       return Qm_5308_AD_Get(h, 1, &v) == 0;
                   },
                   {{14001, "r\r", 13, true}, {14001, "c\r", 53, true}}});
    ops.push_back({"ao get", "ao", "",
                   [](const char *h) {
                       uint16_t w = 0;
                       return Qm_5204_DA_Get(h, 1, &w) == 0;
                   },
                   {{14001, "d\r", 21, true}}});
    ops.push_back({"ao set", "ao", "", [](const char *h) { return Qm_5204_DA_Set(h, 1, 100) == 0; },
                   {{14001, "t000064\r", 21, true}}});
    ops.push_back({"5x60 get-di", "5x60", "di1=1", [](const char *h) { return Qm_5x60_Get_Di(h, 0) >= 0; },
                   {{30704, Record(0x13, 0, 0), 5, true}}});
    ops.push_back({"link input (20 records)", "link", "input=42",
                   [](const char *h) {
                       int32_t in = 0, type = 0;
                       return Qm_Input(h, &in, &type) == 0;
                   },
                   {{30704, InputSequence(), 100, false}}});
    return ops;
}

struct Run {
    long calls = 0;
    long failures = 0;
    double seconds = 0;
    std::vector<double> us;  // latency of each call
    double Rate() const { return seconds > 0 ? double(calls) / seconds : 0; }
    double Percentile(double p) const {
        if (us.empty()) return 0;
        std::vector<double> s = us;
        size_t k = std::min(s.size() - 1, size_t(p * double(s.size() - 1) + 0.5));
        std::nth_element(s.begin(), s.begin() + long(k), s.end());
        return s[k];
    }
};

Run Measure(double seconds, const std::function<bool()> &once) {
    Run r;
    r.us.reserve(200000);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && r.calls < 2000000) {
        auto t0 = Clock::now();
        bool ok = once();
        auto t1 = Clock::now();
        ++r.calls;
        if (!ok) ++r.failures;
        r.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

void Histogram(const char *side, const Run &r) {
    static const char *labels[] = {"1-9 us", "10-99 us", "100-999 us", "1-9.9 ms", "10-99 ms", ">=100 ms"};
    long bins[6] = {};
    for (double us : r.us) {
        int k = us < 10 ? 0 : int(std::floor(std::log10(us)));
        bins[std::min(k, 5)]++;
    }
    std::printf("    %-8s", side);
    for (int k = 0; k < 6; ++k) {
        if (!bins[k]) continue;
        std::printf("  %s: %ld (%.1f%%)", labels[k], bins[k], 100.0 * double(bins[k]) / double(r.us.size()));
    }
    std::printf("\n");
}

std::string Unit(qmsim::Simulator &sim, const Operation &op) {
    std::string address = NewAddress();
    std::string reply = sim.Execute(std::string("unit ") + op.kind + " " + address + " " + op.options);
    if (reply.rfind("ok", 0) != 0) {
        std::fprintf(stderr, "simulator: %s\n", reply.c_str());
        return std::string();
    }
    return address;
}

double ThreadCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return (double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec)) * 1000.0 +
           (double(ru.ru_utime.tv_usec) + double(ru.ru_stime.tv_usec)) / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 1.0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--only NAME]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds > 0 && seconds <= 60)) seconds = 1.0;

    qmsim::Simulator sim;
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    if (Qm_Open() != QM_OK) {
        std::fprintf(stderr, "Qm_Open failed (no usable interface?)\n");
        return 1;
    }

    std::printf("qm5xxx-bench: %.1f s per side and operation, simulator in process on loopback\n\n", seconds);
    std::printf("%-24s %10s %10s %10s %10s %10s %10s %8s %8s\n", "operation", "lib/s", "raw/s", "lib med",
                "raw med", "lib p99", "raw p99", "rate", "median");
    std::printf("%-24s %10s %10s %10s %10s %10s %10s %8s %8s\n", "", "", "", "us", "us", "us", "us", "lib/raw",
                "lib/raw");
    struct Row {
        std::string name;
        Run lib, raw;
    };
    std::vector<Row> rows;
    int status = 0;
    for (const auto &op : Operations()) {
        if (!only.empty() && op.name != only) continue;
        // A fresh unit address for each side keeps the client ports of one
        // side's closed connections from crowding the other.
        std::string lib_unit = Unit(sim, op), raw_unit = Unit(sim, op);
        if (lib_unit.empty() || raw_unit.empty()) {
            status = 1;
            continue;
        }
        Row row{op.name, Measure(seconds, [&] { return op.call(lib_unit.c_str()); }),
                Measure(seconds, [&] { return RawRun(raw_unit, op.raw); })};
        sim.Execute("clear-records");
        std::printf("%-24s %10.0f %10.0f %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", op.name, row.lib.Rate(),
                    row.raw.Rate(), row.lib.Percentile(0.5), row.raw.Percentile(0.5), row.lib.Percentile(0.99),
                    row.raw.Percentile(0.99), row.lib.Rate() / std::max(1.0, row.raw.Rate()),
                    row.lib.Percentile(0.5) / std::max(1e-9, row.raw.Percentile(0.5)));
        if (row.lib.failures || row.raw.failures) {
            std::printf("    failures: library %ld, raw %ld\n", row.lib.failures, row.raw.failures);
            status = 1;
        }
        rows.push_back(std::move(row));
        sim.Execute("remove " + lib_unit);
        sim.Execute("remove " + raw_unit);
    }

    std::printf("\nlatency histograms (count and share of calls per decade)\n");
    for (const auto &row : rows) {
        std::printf("  %s\n", row.name.c_str());
        Histogram("library", row.lib);
        Histogram("raw", row.raw);
    }

#if !defined(QM_BENCH_NO_INTERPOSER)
    std::printf("\nheap allocations per exported call (calling thread only; target 0)\n");
    {
        // The counter itself must see an allocation, or its zeros mean nothing.
        t_allocations = 0;
        t_counting = true;
        char *volatile q = new char[64];
        delete[] q;
        void *volatile p = std::malloc(32);
        std::free(p);
        t_counting = false;
        if (t_allocations != 2) {
            std::printf("  the allocation counter does not work in this build (%ld of 2 seen)\n", t_allocations);
            status = 1;
        }
    }
    for (const auto &op : Operations()) {
        if (!only.empty() && op.name != only) continue;
        std::string unit = Unit(sim, op);
        if (unit.empty()) continue;
        op.call(unit.c_str());  // first call outside the count: lazy initialisation of the platform
        constexpr int kCalls = 200;
        t_allocations = 0;
        t_counting = true;
        for (int i = 0; i < kCalls; ++i) op.call(unit.c_str());
        t_counting = false;
        const long a = t_allocations;
        std::printf("  %-24s %ld allocations in %d calls (%.2f per call)\n", op.name, a, kCalls, double(a) / kCalls);
        if (a != 0) status = 1;
        sim.Execute("remove " + unit);
    }
#else
    std::printf("\nheap allocations: not counted in this build (sanitizers own malloc)\n");
#endif

    // Waits that run out: a silent unit (the receive wait) and a port whose
    // connects never complete (the connect wait).  Blocking costs next to
    // no CPU; a spinning wait would cost about the wall time.
    std::printf("\nwaits that run out (1000 ms each; CPU on the calling thread)\n");
    for (int which = 0; which < 2; ++which) {
        std::string unit;
        int32_t want;
        if (which == 0) {
            unit = Unit(sim, Operations()[0]);
            sim.Execute("fault " + unit + " 14001 silent");
            want = QM_E_RECV_TIMEOUT;
        } else {
            unit = NewAddress();
            sim.Execute("blackhole " + unit + " 14001");
            want = QM_E_CONNECT_TIMEOUT;
        }
        constexpr int kWaitMs = 1000;
        qm::SetWaitTimeout(kWaitMs);
        const double cpu0 = ThreadCpuMs();
        const auto t0 = Clock::now();
        const int32_t code = Qm_IO_Get_Di(unit.c_str());
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double cpu = ThreadCpuMs() - cpu0;
        qm::SetWaitTimeout(qm::kDefaultWaitMs);
        std::printf("  %-22s code %d after %.0f ms wall, %.2f ms CPU (%.2f%% of the wait)\n",
                    which == 0 ? "silent unit (receive)" : "blackhole (connect)", int(code), wall, cpu,
                    100.0 * cpu / wall);
        if (code != want || cpu > 0.05 * wall) {
            std::printf("    the wait did not block as it should\n");
            status = 1;
        }
        if (which == 0) sim.Execute("remove " + unit);
    }

    Qm_Close();
    sim.Stop();
    return status;
}
