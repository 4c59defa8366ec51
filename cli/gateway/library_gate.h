// The one door through which the gateway's threads call the library: every
// call is timed here (the histogram of call times), and, while
// kOneCallAtATime holds, made one at a time behind the gateway's own mutex.
#ifndef QM_CLI_GATEWAY_LIBRARY_GATE_H
#define QM_CLI_GATEWAY_LIBRARY_GATE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "metrics.h"

namespace gateway {

// The library's calls overlap, each thread on a connection of its own, so
// the readers call it side by side and a silent unit holds up only its own.
// True makes them one at a time again (then a silent unit holds every reader
// for its wait): the figures in docs/benchmarks.md compare the two.
constexpr bool kOneCallAtATime = false;

class LibraryGate {
public:
    // Makes the call `name` (a library function's name) and records its time.
    int32_t Call(const char *name, const std::function<int32_t()> &call) {
        std::unique_lock<std::mutex> one_at_a_time(calls_, std::defer_lock);
        if (kOneCallAtATime) one_at_a_time.lock();
        const auto started = std::chrono::steady_clock::now();
        const int32_t result = call();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::lock_guard<std::mutex> lock(timings_mutex_);
        timings_[name].Observe(seconds);
        return result;
    }

    // Each call's histogram, by name.
    void Timings(const std::function<void(const std::string &, const Histogram &)> &each) const {
        std::lock_guard<std::mutex> lock(timings_mutex_);
        for (const auto &[name, h] : timings_) each(name, h);
    }

private:
    std::mutex calls_;
    mutable std::mutex timings_mutex_;
    std::map<std::string, Histogram> timings_;
};

}  // namespace gateway

#endif
