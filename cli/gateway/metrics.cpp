/*
 * Collects durations in buckets and renders metrics as text. An observation raises one bucket, and
 * the running totals that the format wants are added up only when a histogram is written out.
 * Family and Sample append to one growing text, so a caller writes a family's header before its
 * samples.
 */
#include "metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace gateway {

Histogram::Histogram()
    : bounds_{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10},
      counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double seconds) {
    // 0.003 passes 0.0005, 0.001 and 0.0025 and stops at index 3, the bucket up to 0.005. A value
    // equal to a bound stays in that bound's bucket, and one above 10 ends in the extra last slot.
    size_t i = 0;
    while (i < bounds_.size() && seconds > bounds_[i]) ++i;
    ++counts_[i];
    ++count_;
    sum_ += seconds;
}

uint64_t Histogram::Cumulative(size_t i) const {
    uint64_t total = 0;
    for (size_t k = 0; k <= i && k < counts_.size(); ++k) total += counts_[k];
    return total;
}

std::string EscapeLabel(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string SampleValue(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[40];
    if (value == std::floor(value) && std::fabs(value) < 1e15) std::snprintf(text, sizeof text, "%.0f", value);
    else {
        // The shortest form that reads back as the same double.
        for (int digits = 15; digits <= 17; ++digits) {
            // 0.1 already reads back exactly with 15 digits; 0.1 + 0.2 needs 17 and comes out as
            // 0.30000000000000004.
            std::snprintf(text, sizeof text, "%.*g", digits, value);
            if (std::strtod(text, nullptr) == value) break;
        }
    }
    return text;
}

namespace {

std::string LabelText(const Labels &labels) {
    if (labels.empty()) return "";
    std::string out = "{";
    for (size_t i = 0; i < labels.size(); ++i)
        out += (i ? "," : "") + labels[i].first + "=\"" + EscapeLabel(labels[i].second) + "\"";
    return out + "}";
}

}  // namespace

void Exposition::Family(const std::string &name, const char *type, const std::string &help) {
    std::string escaped;
    for (char c : help) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    text_ += "# HELP " + name + " " + escaped + "\n# TYPE " + name + " " + type + "\n";
}

void Exposition::Sample(const std::string &name, const Labels &labels, double value) {
    text_ += name + LabelText(labels) + " " + SampleValue(value) + "\n";
}

void Exposition::Histogram(const std::string &name, const Labels &labels, const gateway::Histogram &h) {
    Labels with_le = labels;
    // The "le" label is added once, at the end, and its value replaced on each pass; the pass
    // beyond the last bound writes "+Inf", whose total equals the count.
    with_le.emplace_back("le", "");
    for (size_t i = 0; i <= h.Bounds().size(); ++i) {
        with_le.back().second = i < h.Bounds().size() ? SampleValue(h.Bounds()[i]) : "+Inf";
        Sample(name + "_bucket", with_le, double(h.Cumulative(i)));
    }
    Sample(name + "_sum", labels, h.Sum());
    Sample(name + "_count", labels, double(h.Count()));
}

}  // namespace gateway
