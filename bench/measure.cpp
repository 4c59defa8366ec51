/*
 * Times competing operations in alternating slices and condenses the samples. Interleave refills
 * each Side's us and failures, which Percentile and Histogram can then summarise. ThreadCpuMs is
 * independent of them: a cost is the difference between two readings on one thread.
 */
#include "measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace bench {

using Clock = std::chrono::steady_clock;

double Side::Percentile(double p) const {
    if (us.empty()) return 0;
    // Sorting partially reorders the samples, so it works on a copy.
    std::vector<double> s = us;
    // Nearest rank: with 10 samples, p = 0.5 gives int(4.5 + 0.5) = index 5.
    size_t k = std::min(s.size() - 1, size_t(p * double(s.size() - 1) + 0.5));
    std::nth_element(s.begin(), s.begin() + long(k), s.end());
    return s[k];
}

void Interleave(const std::vector<Side *> &sides, double seconds, int slice_calls) {
    constexpr size_t kMaxSamples = 2000000;
    for (Side *s : sides) {
        s->us.clear();
        s->failures = 0;
        // Warm-up slice: neither its times nor its failures are recorded.
        for (int i = 0; i < slice_calls; ++i) s->once();
    }
    const auto start = Clock::now();
    // The budget is per side, so two sides at 1 s run for about 2 s.
    const auto end = start + std::chrono::duration<double>(seconds * double(sides.size()));
    for (size_t round = 0; Clock::now() < end; ++round) {
        bool full = false;
        for (size_t j = 0; j < sides.size(); ++j) {
            // Odd rounds go backwards, so no side always runs first.
            Side *s = sides[round % 2 == 0 ? j : sides.size() - 1 - j];
            for (int i = 0; i < slice_calls; ++i) {
                auto t0 = Clock::now();
                bool ok = s->once();
                auto t1 = Clock::now();
                if (!ok) ++s->failures;
                s->us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            // Checked only after the round, which keeps the sample counts equal.
            full = full || s->us.size() >= kMaxSamples;
        }
        if (full) break;
    }
}

std::string Histogram(const std::vector<double> &us) {
    static const char *labels[] = {"1-9 us", "10-99 us", "100-999 us", "1-9.9 ms", "10-99 ms", ">=100 ms"};
    long bins[6] = {};
    for (double v : us) {
        // 250 us has log10 2.4, hence bin 2; values under 10 skip the logarithm, which zero would
        // break.
        int k = v < 10 ? 0 : int(std::floor(std::log10(v)));
        bins[std::min(k, 5)]++;
    }
    std::string out;
    char part[64];
    for (int k = 0; k < 6; ++k) {
        if (!bins[k]) continue;
        std::snprintf(part, sizeof part, "  %s: %ld (%.1f%%)", labels[k], bins[k],
                      100.0 * double(bins[k]) / double(us.size()));
        out += part;
    }
    return out;
}

double ThreadCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return (double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec)) * 1000.0 +
           (double(ru.ru_utime.tv_usec) + double(ru.ru_stime.tv_usec)) / 1000.0;
}

}  // namespace bench
