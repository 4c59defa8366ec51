// Calls from several threads at once: each thread has its own connection,
// its own waits and its own clocked link areas, so calls that overlap give
// the results they give alone, a silent unit holds up only the thread that
// calls it, and nothing is left open.
//
// The handle counter of the usual fixture keeps lists that only one thread
// may use; the table here counts with atomics instead, in front of the
// platform's own, and fakes the one interface the library opens on.  No
// GoogleTest assertion is made in a calling thread: each thread gathers what
// it saw, and the test thread checks it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "qm_5xxx.h"
#include "support/net_counter.h"
#include "support/sim_harness.h"

namespace {

// ------------------------------------------------ a counter for many threads

struct Counts {
    std::atomic<int> sockets{0};  // opened and not closed (the probe socket included)
    std::atomic<int> events{0};   // created and not closed
};
Counts g_counts;
std::vector<qm::InterfaceRecord> g_interfaces;

class ThreadSafeCounter {
public:
    ThreadSafeCounter() {
        ops_ = qm::PlatformNetOps();
        ops_.query_interfaces = [](qm::SocketHandle, qm::InterfaceRecord *records) {
            std::copy(g_interfaces.begin(), g_interfaces.end(), records);
            return int(g_interfaces.size());
        };
        ops_.open_probe_socket = [] { return Opened(qm::PlatformNetOps().open_probe_socket()); };
        ops_.open_tcp_socket = [] { return Opened(qm::PlatformNetOps().open_tcp_socket()); };
        ops_.open_udp_socket = [] { return Opened(qm::PlatformNetOps().open_udp_socket()); };
        ops_.close_socket = [](qm::SocketHandle s) {
            g_counts.sockets.fetch_sub(1);
            qm::PlatformNetOps().close_socket(s);
        };
        ops_.create_event = [] {
            qm::EventHandle e = qm::PlatformNetOps().create_event();
            if (e != qm::kNoEvent) g_counts.events.fetch_add(1);
            return e;
        };
        ops_.close_event = [](qm::EventHandle e) {
            g_counts.events.fetch_sub(1);
            qm::PlatformNetOps().close_event(e);
        };
        ops_.run_program = [](const char *, const char *const *, int32_t) { return 0; };  // never an ARP tool
        qm::SetNetOps(&ops_);
    }
    ~ThreadSafeCounter() { qm::SetNetOps(nullptr); }
    ThreadSafeCounter(const ThreadSafeCounter &) = delete;
    ThreadSafeCounter &operator=(const ThreadSafeCounter &) = delete;

private:
    static qm::SocketHandle Opened(qm::SocketHandle s) {
        if (s != qm::kNoSocket) g_counts.sockets.fetch_add(1);
        return s;
    }
    qm::NetOps ops_{};
};

// Runs body(thread index) on `threads` threads that start together.
void RunTogether(int threads, const std::function<void(int)> &body) {
    std::mutex m;
    std::condition_variable go;
    bool started = false;
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            {
                std::unique_lock<std::mutex> lock(m);
                go.wait(lock, [&] { return started; });
            }
            body(k);
        });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        started = true;
    }
    go.notify_all();
    for (auto &t : pool) t.join();
}

// ------------------------------------------------------------- the fixture

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        qm::ResetConnectionLayerForTests();
        g_counts.sockets = 0;
        g_counts.events = 0;
        g_interfaces = {qmtest::Interface(qm::kIfUp | qm::kIfBroadcast, "127.77.0.5", "255.255.255.0")};
        counter_ = std::make_unique<ThreadSafeCounter>();
        fds_before_ = qmtest::OpenFdCount();
        sim_ = qmtest::SimHarness::Create();
        ASSERT_NE(sim_, nullptr) << "no simulator";
    }
    void TearDown() override {
        EXPECT_EQ(g_counts.sockets.load(), 0) << "sockets left open (or closed twice)";
        EXPECT_EQ(g_counts.events.load(), 0) << "event objects left open (or closed twice)";
        EXPECT_TRUE(sim_->Idle()) << "the simulator still has a connection open: " << sim_->Exec("stats");
        // (Before Qm_Close: on Windows a close of a closed library may stop
        // the socket layer, and the simulator's control connection with it.)
        Qm_Close();
        sim_.reset();
        // The simulator in this process has closed its own descriptors.
        if (fds_before_ >= 0) {
            EXPECT_EQ(qmtest::OpenFdCount(), fds_before_) << "descriptors left open";
        }
        counter_.reset();
        qm::ResetConnectionLayerForTests();
    }

    std::string Unit(const std::string &kind, const std::string &options) {
        std::string address = sim_->AddUnit(kind, options);
        EXPECT_FALSE(address.empty()) << sim_->last_error();
        return address;
    }

    std::unique_ptr<ThreadSafeCounter> counter_;
    std::unique_ptr<qmtest::SimHarness> sim_;
    int fds_before_ = -1;
};

// One call and whether it gave the unit's values.
struct Call {
    const char *name;
    std::function<bool(const char *host)> right;
};

// A unit with the calls that read it and what they must give.
struct LabUnit {
    std::string kind, options;
    std::vector<Call> calls;
    std::string address;
};

std::string Text(const char *text, size_t n) { return std::string(text, strnlen(text, n)); }

// Eight units of five kinds, two of most kinds with different values, so
// that a result that came from another thread's exchange shows.
std::vector<LabUnit> Lab() {
    auto firmware = [](const char *expected) {
        return Call{"Qm_Get_Firm_Version", [expected](const char *h) {
                        char text[32] = {};
                        return Qm_Get_Firm_Version(h, text, 21) == QM_OK && Text(text, 21) == expected;
                    }};
    };
    auto dio = [&](int di, const char *fw) {
        return std::vector<Call>{
            {"Qm_IO_Get_Di", [di](const char *h) { return Qm_IO_Get_Di(h) == di; }},
            {"Qm_IO_Get_Do", [](const char *h) { return Qm_IO_Get_Do(h) == 1; }},
            {"Qm_IO_Set_Do", [](const char *h) { return Qm_IO_Set_Do(h, 1) == QM_OK; }},  // what it already holds
            firmware(fw)};
    };
    auto five_sixty = [&](int inputs, int output) {
        return std::vector<Call>{
            {"Qm_5x60_Get_Di", [inputs](const char *h) { return Qm_5x60_Get_Di(h, 0) == inputs; }},
            {"Qm_5x60_Get_Di 2", [inputs](const char *h) { return Qm_5x60_Get_Di(h, 2) == (inputs >> 1); }},
            {"Qm_5x60_Get_Do", [output](const char *h) { return Qm_5x60_Get_Do(h) == output; }}};
    };
    auto link = [&](int input, int type) {
        return std::vector<Call>{
            {"Qm_Input", [input, type](const char *h) {
                 int32_t in = -1, code = -1;
                 return Qm_Input(h, &in, &code) == QM_OK && in == input && code == type;
             }},
            {"Qm_InOut", [input, type](const char *h) {
                 int32_t in = -1, code = -1;
                 return Qm_InOut(h, 0x11, &in, &code) == QM_OK && in == input && code == type;
             }},
            {"Gpio_InOuts", [](const char *h) {
                 uint8_t raw[128];
                 int16_t count = 0;
                 return Gpio_InOuts(h, 0x22, raw, &count) == QM_OK && count == 85 && raw[0] == 0x1B;
             }}};
    };
    return {
        {"dio", "di=0x5A do=1 firmware=UNIT-DIO-A", dio(0x5A, "UNIT-DIO-A          "), ""},
        {"dio", "di=0xA5 do=1 firmware=UNIT-DIO-B", dio(0xA5, "UNIT-DIO-B          "), ""},
        {"5x60", "di1=1 di2=0 do=1", five_sixty(1, 1), ""},
        {"5x60", "di1=0 di2=1 do=0", five_sixty(2, 0), ""},
        {"ai", "samples=1 timescale=0 ch1=const:1000 ch2=const:-2000 ch8=const:77",
         {{"Qm_5308_AD_Get_MultiChannel",
           [](const char *h) {
               uint16_t words[8] = {};
               return Qm_5308_AD_Get_MultiChannel(h, 8, words) == QM_OK && words[0] == 1000 &&
                      words[1] == uint16_t(-2000) && words[7] == 77;
           }},
          {"Qm_5308_AD_Get", [](const char *h) {
               uint16_t word = 0;
               return Qm_5308_AD_Get(h, 2, &word) == QM_OK && word == uint16_t(-2000);
           }}},
         ""},
        {"ao", "out1=100 out2=200 out3=300 out4=400",
         {{"Qm_5204_DA_Get_MultiChannel",
           [](const char *h) {
               uint16_t words[4] = {};
               return Qm_5204_DA_Get_MultiChannel(h, 4, words) == QM_OK && words[0] == 100 && words[1] == 200 &&
                      words[2] == 300 && words[3] == 400;
           }},
          {"Qm_5204_DA_Set", [](const char *h) { return Qm_5204_DA_Set(h, 3, 300) == QM_OK; }}},  // as it stands
         ""},
        {"link", "input=0x55 type=7", link(0x55, 7), ""},
        {"link", "input=0x2A type=31", link(0x2A, 31), ""},
    };
}

}  // namespace

// 8 threads make 500 calls each, every thread going round all eight units
// from a unit of its own, so that calls to one unit overlap as well as calls
// to different units: every result is the unit's.
TEST_F(Threads, EightThreadsOfFiveHundredCallsGetOnlyRightResults) {
    std::vector<LabUnit> lab = Lab();
    for (auto &u : lab) {
        u.address = Unit(u.kind, u.options);
        ASSERT_FALSE(u.address.empty());
    }
    ASSERT_EQ(Qm_Open(), QM_OK);
    constexpr int kThreads = 8, kCalls = 500;
    struct Seen {
        int right = 0;
        std::vector<std::string> wrong;  // the first few
        bool ready_after = false;
        int32_t wait_after = 0;
    };
    std::vector<Seen> seen(kThreads);
    RunTogether(kThreads, [&](int k) {
        Seen &s = seen[size_t(k)];
        for (int i = 0; i < kCalls; ++i) {
            const LabUnit &u = lab[size_t(k + i) % lab.size()];
            const Call &call = u.calls[size_t(i / int(lab.size())) % u.calls.size()];
            if (call.right(u.address.c_str())) {
                ++s.right;
            } else if (s.wrong.size() < 5) {
                s.wrong.push_back(std::string(call.name) + " on " + u.kind + " at " + u.address + " (call " +
                                  std::to_string(i) + ")");
            }
        }
        s.ready_after = qm::ConnState == qm::ConnStates::Ready;
        s.wait_after = qm::WaitTimeoutMs;
    });
    for (int k = 0; k < kThreads; ++k) {
        SCOPED_TRACE("thread " + std::to_string(k));
        const Seen &s = seen[size_t(k)];
        EXPECT_EQ(s.right, kCalls);
        for (const auto &w : s.wrong) ADD_FAILURE() << "wrong result: " << w;
        EXPECT_TRUE(s.ready_after);
        EXPECT_EQ(s.wait_after, qm::kDefaultWaitMs) << "the analog read leaves the default wait";
    }
}

// A silent unit holds up only the thread that calls it, for its own wait:
// another thread, with the default wait, makes call after call meanwhile.
TEST_F(Threads, ASilentUnitHoldsUpOnlyItsOwnCaller) {
    const std::string silent = Unit("dio", ""), answering = Unit("dio", "di=7");
    sim_->Fault(silent, 14001, "silent count=0");
    ASSERT_EQ(Qm_Open(), QM_OK);
    std::atomic<int> phase{0};  // 1: the silent call has started; 2: it has returned
    int32_t silent_code = 0, silent_wait = 0;
    int during = 0, wrong = 0, other_wait = 0;
    RunTogether(2, [&](int k) {
        if (k == 0) {
            qm::SetWaitTimeout(1500);
            silent_wait = qm::WaitTimeoutMs;
            phase = 1;
            silent_code = Qm_IO_Get_Di(silent.c_str());
            phase = 2;
            return;
        }
        while (phase.load() == 0) std::this_thread::yield();
        other_wait = qm::WaitTimeoutMs;
        // Calls that started after the silent call did and ended before it
        // returned: none if calls waited for each other.
        for (int n = 0; n < 100000 && phase.load() == 1; ++n) {
            const int32_t got = Qm_IO_Get_Di(answering.c_str());
            if (got != 7) ++wrong;
            else if (phase.load() == 1) ++during;
        }
    });
    EXPECT_EQ(silent_code, QM_E_RECV_TIMEOUT);
    EXPECT_EQ(silent_wait, 1500);
    EXPECT_EQ(other_wait, qm::kDefaultWaitMs) << "the wait is each thread's own";
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(during, 0) << "no call got through while the silent unit was waited for";
}

// Searches by MAC address in four threads at once, each for a unit of its
// own, with four local "networks" (each unit's own loopback address), while
// another thread reads a unit: each search walks the networks on sockets of
// its own and finds its own unit's address.
TEST_F(Threads, SearchesSideBySideEachFindTheirOwnUnit) {
    constexpr int kSearches = 4;
    std::vector<std::string> units, macs;
    g_interfaces.clear();
    for (int k = 0; k < kSearches; ++k) {
        macs.push_back("00-20-4A-7E-00-0" + std::to_string(k));
        units.push_back(Unit("dio", "mac=" + macs.back()));
        g_interfaces.push_back(qmtest::Interface(qm::kIfUp | qm::kIfBroadcast, units.back().c_str(), "255.255.255.255"));
    }
    const std::string reader = Unit("dio", "di=9");
    ASSERT_EQ(Qm_Open(), QM_OK);
    std::vector<int32_t> codes(kSearches, 1);
    std::vector<std::string> found(kSearches);
    std::atomic<int> searching{kSearches};
    int reads = 0, wrong_reads = 0;
    RunTogether(kSearches + 1, [&](int k) {
        if (k == kSearches) {
            while (searching.load() > 0 && reads < 100000) {
                if (Qm_IO_Get_Di(reader.c_str()) != 9) ++wrong_reads;
                ++reads;
            }
            return;
        }
        qm::SetWaitTimeout(300);  // each network without the unit costs one wait
        char address[32] = {};
        codes[size_t(k)] = Qm_Get_IPAddress(macs[size_t(k)].c_str(), address, int32_t(sizeof address));
        found[size_t(k)] = address;
        searching.fetch_sub(1);
    });
    for (int k = 0; k < kSearches; ++k) {
        SCOPED_TRACE(macs[size_t(k)]);
        EXPECT_EQ(codes[size_t(k)], QM_OK);
        EXPECT_EQ(found[size_t(k)], units[size_t(k)]);
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(wrong_reads, 0);
}

// Calls made before Qm_Open, while the library is closed, or in the gaps of
// a Qm_Close and Qm_Open made while they run give -100 (nothing was sent),
// never a crash and never a wrong value; once it is open they succeed.
TEST_F(Threads, CallsWhileTheLibraryIsClosedGiveNotReady) {
    const std::string unit = Unit("dio", "di=0x33");
    constexpr int kThreads = 4, kCycles = 10;
    std::atomic<bool> stop{false};
    std::atomic<int> not_ready{0}, right{0}, other{0}, before_open{0};
    std::atomic<int> seen_closed{0};
    RunTogether(kThreads + 1, [&](int k) {
        if (k == kThreads) {
            // Every thread's first call is made before the library opens.
            while (before_open.load() < kThreads) std::this_thread::yield();
            for (int cycle = 0; cycle < kCycles; ++cycle) {
                const int seen = seen_closed.load();
                if (Qm_Open() != QM_OK) other.fetch_add(1);
                const int was = right.load();
                for (int spin = 0; spin < 200000 && right.load() == was; ++spin) std::this_thread::yield();
                Qm_Close();
                // Until a thread has found it closed (bounded).
                for (int spin = 0; spin < 200000 && seen_closed.load() == seen; ++spin) std::this_thread::yield();
            }
            stop = true;
            return;
        }
        bool first = true;
        while (!stop.load()) {
            const int32_t got = Qm_IO_Get_Di(unit.c_str());
            if (got == QM_E_NOT_READY) {
                not_ready.fetch_add(1);
                seen_closed.fetch_add(1);
            } else if (got == 0x33) {
                right.fetch_add(1);
            } else {
                other.fetch_add(1);
            }
            if (first) {
                before_open.fetch_add(got == QM_E_NOT_READY ? 1 : kThreads + 1);
                first = false;
            }
        }
    });
    EXPECT_EQ(before_open.load(), kThreads) << "a call before Qm_Open did not give -100";
    EXPECT_GT(right.load(), 0);
    EXPECT_GE(not_ready.load(), kThreads + kCycles);
    EXPECT_EQ(other.load(), 0) << "a call gave something other than the value or -100";
}
