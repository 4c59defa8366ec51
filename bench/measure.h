// Latency samples, measured in interleaved slices so that whatever drifts
// on the machine (other work, frequency, the simulator's state) falls on
// every side alike.
#ifndef QM_BENCH_MEASURE_H
#define QM_BENCH_MEASURE_H

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Side {
    std::string label;
    std::function<bool()> once;  // one call; true on success
    std::vector<double> us;      // latency of each call, microseconds
    long failures = 0;

    double Percentile(double p) const;
    double Median() const { return Percentile(0.5); }
};

// Runs the sides in rounds: each round gives every side a slice of
// slice_calls calls, the order reversed from one round to the next (A B,
// B A, ...), until each side has run about seconds (or a bound on the
// samples is reached).  One slice of each runs first unmeasured.
void Interleave(const std::vector<Side *> &sides, double seconds, int slice_calls);

// "  1-9 us: N (P%)  10-99 us: ..." for the decades that hold samples.
std::string Histogram(const std::vector<double> &us);

// CPU time of the calling thread so far, milliseconds.
double ThreadCpuMs();

}  // namespace bench

#endif
