// A long mixed sequence of operations against several simulated units with
// random faults, units that go away and come back, the library reopened and
// a unit found by discovery, and clean calls in between, checking after
// every call that the layer is Ready and holds no handle, and every 50 calls
// that the process's descriptors and live heap (the library's, the
// simulator's and the test's together) stay where they were.
//
// Seeded and bounded: QM_SOAK_SEED (default 20261222), QM_SOAK_OPS (default
// 400 operations) and QM_SOAK_SECONDS (default 6) - whichever bound comes
// first ends the run; QM_SOAK_WAIT_MS (default 250) is the library's wait
// for each call that meets a fault or a missing unit, so that those run out
// soon.  The calls without a fault, and the discovery, keep the library's
// own wait: they end as soon as the unit answers, which a busy machine may
// make later than a shortened wait, and one that fails waits its time out
// and fails all the same.  scripts/soak runs several seeds side by side for
// a long soak.  A failure prints the seed and the operation number to replay it.
// The last line printed counts the calls and the exchanges the units saw.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <malloc.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QM_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_SOAK_ASAN 1
#endif
#endif
#if defined(QM_SOAK_ASAN)
// The sanitizer runtime's count (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "faults/export_table.h"
#include "net/connection.h"
#include "support/fixture.h"

using namespace qmtest;

namespace {

long EnvNumber(const char *name, long fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == 0 && n > 0) ? n : fallback;
}

// The bytes of heap in use, or -1 where unknown.  Under AddressSanitizer
// its allocator's own count (freed blocks waiting in its quarantine are not
// in use), else the C library's; the resident size would mostly measure
// the sanitizer's quarantine and shadow memory.
long long HeapInUse() {
#if defined(QM_SOAK_ASAN)
    return (long long)__sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return (long long)mallinfo2().uordblks;
#else
    return -1;
#endif
}

// A number from the simulator's `stats` line, or -1.
long long Stat(SimHarness &sim, const std::string &key) {
    const std::string stats = sim.Exec("stats");
    auto at = stats.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoll(stats.c_str() + at + key.size() + 2);
}

const std::set<int32_t> kKnownCodes = {
    QM_E_NOT_READY,      QM_E_CONNECT_TIMEOUT, QM_E_TCP_SOCKET,    QM_E_EVENT_CREATE,    QM_E_EVENT_SELECT,
    QM_E_HOST_LOOKUP,    QM_E_CONNECT_FAILED,  QM_E_CONNECT_EVENTS, QM_E_NO_CONNECT_EVENT, QM_E_SEND_NOT_OPEN,
    QM_E_SEND_FAILED,    QM_E_RECV_NOT_OPEN,   QM_E_RECV_TIMEOUT,  QM_E_RECV_EVENTS,     QM_E_RECV_FAILED,
    QM_E_RECV_CLOSED,    QM_E_REFUSED,
};

class Soak : public LibraryTest {};

TEST_F(Soak, MixedOperationsWithRandomFaults) {
    const unsigned seed = unsigned(EnvNumber("QM_SOAK_SEED", 20261222));
    const long max_ops = EnvNumber("QM_SOAK_OPS", 400);
    const long max_seconds = EnvNumber("QM_SOAK_SECONDS", 6);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };

    // One unit per kind, and the rows each can answer.
    std::vector<ExportRow> rows;
    std::map<std::string, std::string> unit_of;  // kind -> address
    for (auto &row : ExportTable()) {
        if (!unit_of.count(row.kind)) {
            std::string address = sim_->AddUnit(row.kind, row.unit_options);
            if (address.empty()) continue;  // kind not in this simulator
            unit_of[row.kind] = address;
        }
        rows.push_back(row);
    }
    ASSERT_FALSE(rows.empty());

    const char *faults[] = {"silent", "close", "close-mid", "bytewise delay=1", "chunks sizes=1,3 delay=2",
                            "extra", "refuse", "early-cr", "random", "delay", "hangup"};
    const int kWaitMs = int(EnvNumber("QM_SOAK_WAIT_MS", 250));
    const auto start = std::chrono::steady_clock::now();
    int fds_start = -1;
    long long heap_start = -1, heap_most = 0, exchanges = 0;
    long ops = 0, faulted = 0, failures = 0, rediscovered = 0, checkpoints = 0;
    // Every 50 calls, whatever the call before was: no connection open in
    // the simulator, the same descriptors, and the heap within a bound of
    // where it was at the first checkpoint.
    auto checkpoint = [&] {
        ASSERT_TRUE(sim_->Idle());
        ASSERT_EQ(Stat(*sim_, "connections"), 0);
        ASSERT_EQ(Stat(*sim_, "queued"), 0);
        exchanges += Stat(*sim_, "records");
        sim_->ClearRecords();  // the simulator keeps a record of every connection
        const int fds = OpenFdCount();
        const long long heap = HeapInUse();
        if (++checkpoints == 1) {
            fds_start = fds;
            heap_start = heap;
            return;
        }
        if (fds_start >= 0) {
            ASSERT_EQ(fds, fds_start) << "descriptors grow";
        }
        if (heap_start >= 0) {
            heap_most = std::max(heap_most, heap - heap_start);
            // Generous against noise (a longer record, a fault still queued),
            // far below what a leak per call makes of a long run.
            ASSERT_LT(heap - heap_start, 4LL << 20) << "the heap grows";
        }
    };

    for (; ops < max_ops; ++ops) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(max_seconds)) break;
        if (ops > 0 && ops % 50 == 0) {
            checkpoint();
            if (HasFatalFailure()) return;
        }
        const ExportRow &row = rows[size_t(pick(int(rows.size())))];
        const std::string &unit = unit_of[row.kind];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", operation " + std::to_string(ops) + ": " + row.name);

        const int what = pick(100);
        if (what >= 97) {
            // The library closed and opened again, its one local network the
            // unit's own loopback address, and the unit found by its MAC
            // address there (nothing leaves 127.0.0.0/8).
            Qm_Close();
            counter_->faults.interfaces = {Interface(qm::kIfUp | qm::kIfBroadcast, unit.c_str(), "255.255.255.255")};
            ASSERT_EQ(Qm_Open(), QM_OK);
            char found[20];
            std::memset(found, 0, sizeof found);
            qm::SetWaitTimeout(qm::kDefaultWaitMs);
            EXPECT_EQ(Qm_Get_IPAddress(DefaultMacText(unit).c_str(), found, 16), QM_OK);
            EXPECT_STREQ(found, unit.c_str());
            Qm_Close();
            counter_->faults.interfaces = {Interface(qm::kIfUp | qm::kIfBroadcast, "127.77.0.5", "255.255.255.0")};
            ASSERT_EQ(Qm_Open(), QM_OK);
            ASSERT_EQ(qm::ConnState, qm::ConnStates::Ready);
            ASSERT_EQ(counter_->sockets_open(), 0);
            ASSERT_EQ(counter_->events_open(), 0);
            ++rediscovered;
            continue;
        }
        bool fault = false, gone = false;
        if (what < 30) {
            std::string f = faults[pick(int(sizeof faults / sizeof *faults))];
            if (f == "random") f += " length=" + std::to_string(1 + pick(120)) + " seed=" + std::to_string(rng());
            if (f == "delay") f += " delay=" + std::to_string(pick(2 * kWaitMs));
            sim_->Fault(unit, row.port, f);
            fault = true;
        } else if (what < 33) {
            // The unit goes away (a reboot): nothing listens for this call.
            sim_->Idle();
            sim_->Exec("remove " + unit);
            gone = true;
        }

        qm::SetWaitTimeout(fault || gone ? kWaitMs : qm::kDefaultWaitMs);
        const Outcome got = row.call(unit.c_str());

        ASSERT_EQ(qm::ConnState, qm::ConnStates::Ready);
        ASSERT_EQ(counter_->sockets_open(), 0) << "socket left open";
        ASSERT_EQ(counter_->events_open(), 0) << "event object left open";
        ASSERT_EQ(counter_->double_releases(), 0) << "handle released twice";
        if (!fault && !gone) {
            EXPECT_GE(got.code, 0) << "a clean call failed";
        } else {
            ++faulted;
            EXPECT_TRUE(got.code >= 0 || kKnownCodes.count(got.code)) << "code " << got.code;
        }
        if (got.code < 0) {
            ++failures;
            if (row.on_failure == OnFailure::Untouched) {
                EXPECT_EQ(got.out, row.untouched);
            } else if (row.on_failure == OnFailure::Zeroed) {
                EXPECT_EQ(got.out, row.zeroed);
            }
        }
        if (row.on_failure == OnFailure::Count) {
            ASSERT_GE(got.count, 0);
            ASSERT_LE(got.count, row.reply_lengths[0]);
            EXPECT_TRUE(OnlyFill(got.out.substr(size_t(got.count) * 2))) << "buffer written beyond the count";
        }
        if (gone) {
            ASSERT_EQ(sim_->Exec("unit " + row.kind + " " + unit + (row.unit_options.empty() ? "" : " " + row.unit_options))
                          .rfind("ok", 0),
                      0u);
        }

    }
    checkpoint();
    std::printf("soak: seed %u, %ld operations (%ld with a fault or a missing unit, %ld failed, %ld reopen and "
                "discover) in %lld ms\n",
                seed, ops, faulted, failures, rediscovered,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
    std::printf("soak: %ld calls, %lld exchanges, %ld checkpoints, descriptors %d, heap at most %+lld bytes\n", ops,
                exchanges, checkpoints, fds_start, heap_most);
    EXPECT_GE(ops, std::min<long>(max_ops, 20)) << "too few operations ran";
    EXPECT_GE(checkpoints, 2) << "the descriptors and the heap were never compared";
}

}  // namespace
