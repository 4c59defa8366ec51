// qm5xxx-bench: the library against a minimal raw-socket client, in the same
// run, on the simulator over loopback (in this process, on its own thread).
//
// For each kind of operation the exported function and a raw client that
// makes the same exchanges (connect, send, receive until the reply is
// complete, close) run in interleaved slices; each side's median and 99th
// percentile and the ratio of the medians are held to the targets.  Then,
// per call and per side, on the calling thread only (the simulator's thread
// does not count):
//   - the socket, wait and file calls made into the C library, by name
//     (interpose_calls.c);
//   - the heap allocations (alloc_count.cpp); the library's target is none;
// and the waits that run out: the CPU time a silent unit's receive wait and
// a connect that never completes cost (getrusage(RUSAGE_THREAD)), and how
// late after WaitTimeoutMs each timed-out call returns.
//
// It ends with one line per target, "met" or "MISSED", and exits 0 only when
// every target is met.  --advisory-timing reports the timing targets
// (ratios, CPU, lateness) without holding them, for short runs in the test
// suite; failed calls and allocations are held always.
//
// With --windows EXE the same comparison runs under Wine: EXE (the Windows
// client, bench/windows/) against QM_5xxx.dll and a raw Windows Sockets
// client, ratio only (windows_run.cpp).
//
// Loopback only: every unit lives on a fresh 127.x.y.z address.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interpose.h"
#include "measure.h"
#include "net/connection.h"
#include "operations.h"
#include "qm_5xxx.h"
#include "sim.h"
#include "windows_run.h"

namespace {

using bench::Operation;
using bench::Side;
using Clock = std::chrono::steady_clock;

constexpr int kSliceCalls = 16;        // calls of one side in a row
constexpr int kCountedCalls = 200;     // calls counted per side for calls and allocations
// A silent wait of 5 s costs under 5 ms of CPU (a shorter one as much at most).
constexpr double kCpuLimitMs = 5;
constexpr int kCpuLimitWaitMs = 5000;
constexpr double kLatenessLimitMs = 20;
constexpr int kLatenessRuns = 5;       // short timed-out calls per wait kind
constexpr int kShortWaitMs = 200;

struct Options {
    double seconds = 1.0;
    std::string only;
    int wait_ms = 5000;
    bool advisory_timing = false;
    std::string repeat_side;  // lib or raw: only that many calls of one side
    long repeat_calls = 0;
    bench::WindowsOptions windows;
};

const char kUsage[] =
    "usage: qm5xxx-bench [--seconds S] [--only NAME] [--wait-ms MS] [--advisory-timing]\n"
    "       qm5xxx-bench --only NAME --repeat lib|raw N\n"
    "       qm5xxx-bench --windows EXE [--wine WINE] [--dll DLL] [--seconds S] [--only NAME]\n"
    "  --seconds S        time of each side per operation (default 1)\n"
    "  --only NAME        one operation\n"
    "  --wait-ms MS       the WaitTimeoutMs of the silent waits (default 5000)\n"
    "  --advisory-timing  report the timing targets without holding them\n"
    "  --repeat SIDE N    N calls of one side of one operation and nothing else\n"
    "                     (for counting with an outside tool)\n"
    "  --windows EXE      the comparison under Wine, with the Windows client EXE\n";

bool ParseOptions(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](int k) { return i + k < argc; };
        if (a == "--seconds" && value(1)) {
            o->seconds = std::atof(argv[++i]);
        } else if (a == "--only" && value(1)) {
            o->only = argv[++i];
        } else if (a == "--wait-ms" && value(1)) {
            o->wait_ms = std::atoi(argv[++i]);
        } else if (a == "--advisory-timing") {
            o->advisory_timing = true;
        } else if (a == "--repeat" && value(2)) {
            o->repeat_side = argv[++i];
            o->repeat_calls = std::atol(argv[++i]);
        } else if (a == "--windows" && value(1)) {
            o->windows.client = argv[++i];
        } else if (a == "--wine" && value(1)) {
            o->windows.wine = argv[++i];
        } else if (a == "--dll" && value(1)) {
            o->windows.dll = argv[++i];
        } else {
            return false;
        }
    }
    if (!(o->seconds > 0 && o->seconds <= 60)) return false;
    if (o->wait_ms < 10 || o->wait_ms > 60000) return false;
    if (!o->repeat_side.empty() && ((o->repeat_side != "lib" && o->repeat_side != "raw") ||
                                    o->repeat_calls < 1 || o->repeat_calls > 10000000 || o->only.empty()))
        return false;
    return true;
}

// What each target came to; the last lines of the output.
struct Target {
    std::string what;
    std::string value;
    std::string limit;
    bool met;
    bool timing;
};

struct Row {
    const Operation *op;
    Side lib, raw, raw_one;  // raw_one: the first exchange alone
};

// The raw side's exchanges, or only the first of them.
std::vector<bench::RawExchange> FirstExchange(const Operation &op) {
    return std::vector<bench::RawExchange>(op.raw.begin(), op.raw.begin() + 1);
}

void PrintLatency(const std::vector<Row> &rows) {
    std::printf("\nlatency, interleaved in slices of %d calls (microseconds)\n", kSliceCalls);
    std::printf("  %-34s %8s %9s %9s %9s\n", "operation / side", "calls", "median", "p99", "failures");
    for (const auto &row : rows) {
        std::printf("  %s\n", row.op->name);
        for (const Side *s : {&row.lib, &row.raw, &row.raw_one}) {
            if (s->us.empty()) continue;
            std::printf("    %-32s %8zu %9.1f %9.1f %9ld\n", s->label.c_str(), s->us.size(), s->Median(),
                        s->Percentile(0.99), s->failures);
        }
    }
    std::printf("\nlatency histograms (count and share of calls per decade)\n");
    for (const auto &row : rows) {
        std::printf("  %s\n", row.op->name);
        for (const Side *s : {&row.lib, &row.raw, &row.raw_one})
            if (!s->us.empty()) std::printf("    %-22s%s\n", s->label.c_str(), bench::Histogram(s->us).c_str());
    }
}

// "socket 1, connect 1, ..." for the counts of kCountedCalls calls, per call.
std::string Breakdown(const long *counts, int calls) {
    std::string out;
    char part[64];
    for (int i = 0; i < QM_BENCH_CALLS; ++i) {
        if (!counts[i]) continue;
        std::snprintf(part, sizeof part, "%s%s %g", out.empty() ? "" : ", ", qm_bench_call_name(i),
                      double(counts[i]) / calls);
        out += part;
    }
    return out.empty() ? "none" : out;
}

long Total(const long *counts) {
    long t = 0;
    for (int i = 0; i < QM_BENCH_CALLS; ++i) t += counts[i];
    return t;
}

// Calls into the C library and heap allocations per call, each side.
void CountPerCall(qmsim::Simulator &sim, const std::vector<Operation> &ops, const Options &o,
                  std::vector<Target> *targets, int *status) {
    std::printf("\nC library calls per call (calling thread only; %d calls each side)\n", kCountedCalls);
    const bool allocations = bench::AllocationsCounted();
    if (allocations) {
        // The counter itself must see an allocation, or its zeros mean nothing.
        bench::AllocationsBegin();
        char *volatile q = new char[64];
        delete[] q;
        void *volatile p = std::malloc(32);
        std::free(p);
        const long seen = bench::AllocationsEnd();
        if (seen != 2) {
            std::printf("  the allocation counter does not work in this build (%ld of 2 seen)\n", seen);
            *status = 1;
        }
    }
    {
        // Likewise the call counter, with a call that does nothing.
        long seen[QM_BENCH_CALLS];
        qm_bench_calls_begin();
        (void)close(-1);
        qm_bench_calls_end(seen);
        if (seen[QM_BENCH_CALL_close] != 1 || Total(seen) != 1) {
            std::printf("  the call counter does not work in this build (%ld calls seen of 1)\n", Total(seen));
            *status = 1;
        }
    }
    long worst_allocations = 0;
    bool all_closed = true;
    std::string worst_name;
    std::vector<std::pair<std::string, long>> allocation_rows;
    for (const auto &op : ops) {
        if (!o.only.empty() && op.name != o.only) continue;
        std::string unit = bench::AddUnit(sim, op.kind, op.options);
        if (unit.empty()) {
            *status = 1;
            continue;
        }
        // First calls outside the count: lazy set-up in the platform and the C library.
        op.call(unit.c_str());
        bench::RawRun(unit, op.raw);
        long lib[QM_BENCH_CALLS], raw[QM_BENCH_CALLS];
        long failures = 0;
        bench::AllocationsBegin();
        qm_bench_calls_begin();
        for (int i = 0; i < kCountedCalls; ++i) failures += !op.call(unit.c_str());
        qm_bench_calls_end(lib);
        const long a = bench::AllocationsEnd();
        qm_bench_calls_begin();
        for (int i = 0; i < kCountedCalls; ++i) failures += !bench::RawRun(unit, op.raw);
        qm_bench_calls_end(raw);
        const double exchanges = double(op.raw.size());
        std::printf("  %-24s library %5.1f a call (%.1f an exchange), raw %5.1f (%.1f an exchange)\n", op.name,
                    double(Total(lib)) / kCountedCalls, double(Total(lib)) / kCountedCalls / exchanges,
                    double(Total(raw)) / kCountedCalls, double(Total(raw)) / kCountedCalls / exchanges);
        std::printf("    library: %s\n", Breakdown(lib, kCountedCalls).c_str());
        std::printf("    raw:     %s\n", Breakdown(raw, kCountedCalls).c_str());
        if (failures) {
            std::printf("    failed calls: %ld\n", failures);
            *status = 1;
        }
        // Every exchange opens a socket, and every socket opened is closed.
        for (const long *side : {lib, raw}) {
            const long opened = side[QM_BENCH_CALL_socket];
            if (opened < long(op.raw.size()) * kCountedCalls || side[QM_BENCH_CALL_close] < opened) {
                std::printf("    %s: %ld sockets opened, %ld closed, in %zu exchanges\n", side == lib ? "library" : "raw",
                            opened, side[QM_BENCH_CALL_close], op.raw.size() * kCountedCalls);
                all_closed = false;
            }
        }
        allocation_rows.push_back({op.name, a});
        if (a >= worst_allocations) {
            worst_allocations = a;
            worst_name = op.name;
        }
        sim.Execute("remove " + unit);
    }
    targets->push_back({"a socket per exchange, each closed", all_closed ? "yes" : "no", "", all_closed, false});
    if (!allocations) {
        std::printf("\nheap allocations: not counted in this build (sanitizers own malloc)\n");
        return;
    }
    std::printf("\nheap allocations per exported call (calling thread only; target 0)\n");
    for (const auto &r : allocation_rows)
        std::printf("  %-24s %ld in %d calls (%.2f a call)\n", r.first.c_str(), r.second, kCountedCalls,
                    double(r.second) / kCountedCalls);
    if (!allocation_rows.empty()) {
        char value[64];
        std::snprintf(value, sizeof value, "%.2f a call (%s)", double(worst_allocations) / kCountedCalls,
                      worst_allocations ? worst_name.c_str() : "every operation");
        targets->push_back({"heap allocations", value, "0", worst_allocations == 0, false});
    }
}

// One call that runs out its wait: a silent unit's receive wait, or the
// connect wait of a port whose connects never complete.
struct TimedOut {
    int32_t code;
    double wall_ms;
    double cpu_ms;
};

TimedOut RunOut(qmsim::Simulator &sim, const std::string &unit, bool connect_wait, int wait_ms) {
    if (!connect_wait) sim.Execute("fault " + unit + " 14001 silent");
    qm::SetWaitTimeout(wait_ms);
    const double cpu0 = bench::ThreadCpuMs();
    const auto t0 = Clock::now();
    const int32_t code = Qm_IO_Get_Di(unit.c_str());
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double cpu = bench::ThreadCpuMs() - cpu0;
    qm::SetWaitTimeout(qm::kDefaultWaitMs);
    return {code, wall, cpu};
}

void Waits(qmsim::Simulator &sim, const Options &o, std::vector<Target> *targets, int *status) {
    std::string silent = bench::AddUnit(sim, "dio", "");
    std::string hole = bench::NewAddress();
    sim.Execute("blackhole " + hole + " 14001");
    if (silent.empty()) {
        *status = 1;
        return;
    }
    const double cpu_limit = kCpuLimitMs * std::max(1.0, double(o.wait_ms) / kCpuLimitWaitMs);
    const int short_ms = std::min(kShortWaitMs, o.wait_ms);
    std::printf("\nwaits that run out (CPU on the calling thread; lateness = wall time - WaitTimeoutMs)\n");
    double late_max = -1e9, late_min = 1e9;
    int late_runs = 0;
    for (int which = 0; which < 2; ++which) {
        const bool connect_wait = which == 1;
        const std::string &unit = connect_wait ? hole : silent;
        const int32_t want = connect_wait ? QM_E_CONNECT_TIMEOUT : QM_E_RECV_TIMEOUT;
        const char *name = connect_wait ? "connect wait (blackhole)" : "receive wait (silent unit)";
        TimedOut t = RunOut(sim, unit, connect_wait, o.wait_ms);
        std::printf("  %-28s %d ms: code %d after %.1f ms, %.2f ms CPU (%.3f%% of the wait)\n", name, o.wait_ms,
                    int(t.code), t.wall_ms, t.cpu_ms, 100.0 * t.cpu_ms / t.wall_ms);
        bool right = t.code == want;
        char value[64], limit[32];
        std::snprintf(value, sizeof value, "%.2f ms CPU in %d ms", t.cpu_ms, o.wait_ms);
        std::snprintf(limit, sizeof limit, "< %.2f ms", cpu_limit);
        targets->push_back({std::string("CPU of a ") + name, value, limit, right && t.cpu_ms < cpu_limit, true});
        std::vector<double> lateness{t.wall_ms - o.wait_ms};
        for (int i = 0; i < kLatenessRuns; ++i) {
            TimedOut s = RunOut(sim, unit, connect_wait, short_ms);
            right = right && s.code == want;
            lateness.push_back(s.wall_ms - short_ms);
        }
        std::printf("  %-28s lateness of %d runs (%d ms and %d x %d ms):", name, int(lateness.size()), o.wait_ms,
                    kLatenessRuns, short_ms);
        for (double l : lateness) std::printf(" %.1f", l);
        std::printf(" ms\n");
        if (!right) {
            std::printf("    a call did not time out as it should (wanted code %d)\n", int(want));
            *status = 1;
        }
        for (double l : lateness) {
            late_max = std::max(late_max, l);
            late_min = std::min(late_min, l);
        }
        late_runs += int(lateness.size());
    }
    char value[80], limit[32];
    std::snprintf(value, sizeof value, "max %.1f ms (min %.1f, %d runs)", late_max, late_min, late_runs);
    std::snprintf(limit, sizeof limit, "<= %.0f ms", kLatenessLimitMs);
    targets->push_back({"time-out lateness", value, limit, late_max <= kLatenessLimitMs, true});
    sim.Execute("remove " + silent);
}

// The ratio lines of one operation.
void RatioTargets(const Row &row, std::vector<Target> *targets) {
    auto add = [&](const std::string &what, const Side &raw, double limit) {
        const double ratio = row.lib.Median() / std::max(1e-9, raw.Median());
        char value[96], text[32];
        std::snprintf(value, sizeof value, "lib %.1f us, raw %.1f us: %.3f", row.lib.Median(), raw.Median(), ratio);
        std::snprintf(text, sizeof text, "<= %.2f", limit);
        targets->push_back({what, value, text, ratio <= limit, true});
    };
    if (row.op->one_exchange_target > 0) {
        add(std::string(row.op->name) + " / one raw exchange", row.raw_one, row.op->one_exchange_target);
        add(std::string(row.op->name) + " / the same raw exchanges", row.raw, bench::kRatioTarget);
    } else {
        add(row.op->name, row.raw, bench::kRatioTarget);
    }
}

int Repeat(qmsim::Simulator &sim, const Options &o) {
    for (const auto &op : bench::Operations()) {
        if (op.name != o.only) continue;
        std::string unit = bench::AddUnit(sim, op.kind, op.options);
        if (unit.empty()) return 1;
        long failures = 0;
        for (long i = 0; i < o.repeat_calls; ++i)
            failures += o.repeat_side == "lib" ? !op.call(unit.c_str()) : !bench::RawRun(unit, op.raw);
        std::printf("%s, %s: %ld calls, %ld failed\n", op.name, o.repeat_side.c_str(), o.repeat_calls, failures);
        return failures ? 1 : 0;
    }
    std::fprintf(stderr, "no operation '%s'\n", o.only.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!o.windows.client.empty()) return bench::RunWindows(argc, argv, o.windows, o.seconds, o.only);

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
    if (!o.repeat_side.empty()) {
        int r = Repeat(sim, o);
        Qm_Close();
        sim.Stop();
        return r;
    }

    std::printf("qm5xxx-bench: %.2f s of each side per operation, interleaved; simulator in process on loopback\n",
                o.seconds);
    const std::vector<Operation> ops = bench::Operations();
    std::vector<Row> rows;
    std::vector<Target> targets;
    int status = 0;
    for (const auto &op : ops) {
        if (!o.only.empty() && op.name != o.only) continue;
        // A unit of its own for each side keeps the client ports of one
        // side's closed connections from crowding the other's.
        std::string lib_unit = bench::AddUnit(sim, op.kind, op.options);
        std::string raw_unit = bench::AddUnit(sim, op.kind, op.options);
        std::string one_unit = op.one_exchange_target > 0 ? bench::AddUnit(sim, op.kind, op.options) : "";
        if (lib_unit.empty() || raw_unit.empty() || (op.one_exchange_target > 0 && one_unit.empty())) {
            status = 1;
            continue;
        }
        Row row{&op, {}, {}, {}};
        const std::vector<bench::RawExchange> first = FirstExchange(op);
        row.lib.label = "library";
        row.lib.once = [&] { return op.call(lib_unit.c_str()); };
        row.raw.label = op.raw.size() > 1 ? "raw, the same exchanges" : "raw";
        row.raw.once = [&] { return bench::RawRun(raw_unit, op.raw); };
        std::vector<Side *> sides{&row.lib, &row.raw};
        if (!one_unit.empty()) {
            row.raw_one.label = "raw, one exchange";
            row.raw_one.once = [&] { return bench::RawRun(one_unit, first); };
            sides.push_back(&row.raw_one);
        }
        bench::Interleave(sides, o.seconds, kSliceCalls);
        for (Side *s : sides) {
            s->once = nullptr;  // it refers to this loop's locals
            if (s->failures) status = 1;
        }
        sim.Execute("clear-records");
        for (const std::string &u : {lib_unit, raw_unit, one_unit})
            if (!u.empty()) sim.Execute("remove " + u);
        rows.push_back(std::move(row));
    }
    if (!o.only.empty() && rows.empty() && status == 0) {
        std::fprintf(stderr, "no operation '%s'\n", o.only.c_str());
        status = 2;
    }
    PrintLatency(rows);
    for (const auto &row : rows) RatioTargets(row, &targets);
    CountPerCall(sim, ops, o, &targets, &status);
    Waits(sim, o, &targets, &status);
    Qm_Close();
    sim.Stop();

    std::printf("\ntargets%s\n", o.advisory_timing ? " (timing targets reported, not held)" : "");
    for (const auto &t : targets) {
        const bool held = !(t.timing && o.advisory_timing);
        std::printf("  %-46s %-40s %-10s %s\n", t.what.c_str(), t.value.c_str(), t.limit.c_str(),
                    t.met ? "met" : held ? "MISSED" : "MISSED (not held)");
        if (!t.met && held) status = status ? status : 1;
    }
    std::printf("%s\n", status == 0 ? "every target met" : "not every target met");
    return status;
}
