// The tool's clocks: a monotonic one for periods and trace times, and the
// UTC time of day for timestamps.
#ifndef QM_CLI_CLOCK_H
#define QM_CLI_CLOCK_H

#include <string>

namespace cli {

// Milliseconds of a monotonic clock (microsecond resolution in the
// fraction).
double MonotonicMs();

// The current UTC time as "2026-12-22T17:10:00.123Z".
std::string UtcTimestamp();

// A time in milliseconds since 1970-01-01 UTC in that form.
std::string UtcTimestamp(long long unix_ms);

}  // namespace cli

#endif
