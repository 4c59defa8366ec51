// The Prometheus text exposition format (version 0.0.4), as far as the
// gateway needs it: families of gauges, counters and histograms, each with
// its HELP and TYPE lines and then its samples, label values escaped.
#ifndef QM_CLI_GATEWAY_METRICS_H
#define QM_CLI_GATEWAY_METRICS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gateway {

using Labels = std::vector<std::pair<std::string, std::string>>;

// A histogram of durations in seconds, with fixed upper bounds.
class Histogram {
public:
    Histogram();
    void Observe(double seconds);
    const std::vector<double> &Bounds() const { return bounds_; }
    // Observations at or below bound i (cumulative, as exposed).
    uint64_t Cumulative(size_t i) const;
    uint64_t Count() const { return count_; }
    double Sum() const { return sum_; }

private:
    std::vector<double> bounds_;
    std::vector<uint64_t> counts_;  // per bucket, not cumulative
    uint64_t count_ = 0;
    double sum_ = 0;
};

class Exposition {
public:
    // Starts a family: "# HELP name help" and "# TYPE name type".
    void Family(const std::string &name, const char *type, const std::string &help);
    void Sample(const std::string &name, const Labels &labels, double value);
    // name_bucket{...,le="..."}, name_sum and name_count.
    void Histogram(const std::string &name, const Labels &labels, const gateway::Histogram &h);
    const std::string &Text() const { return text_; }

private:
    std::string text_;
};

// A label value with '\', '"' and line feeds escaped.
std::string EscapeLabel(const std::string &value);
// A sample value: integers without a fraction, others with enough digits
// to be read back exactly; NaN and the infinities as Prometheus spells them.
std::string SampleValue(double value);

}  // namespace gateway

#endif
