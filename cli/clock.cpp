/*
 * Reads the steady clock for intervals, and formats UTC times by integer arithmetic on a
 * millisecond count; the overload without arguments feeds the system clock into the same
 * conversion.
 */
#include "clock.h"

#include <chrono>
#include <cstdio>

namespace cli {

double MonotonicMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string UtcTimestamp(long long unix_ms) {
    long long days = unix_ms / 86400000, ms = unix_ms % 86400000;
    // Division truncates towards zero, so -1 ms first gives day 0 and -1; this makes it day -1 and
    // 86399999 ms, 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 86400000;
        --days;
    }
    // The civil date of a day number (days since 1970-01-01), in the
    // proleptic Gregorian calendar: eras of 400 years from 0000-03-01.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, which puts the leap day last: 0 is March, 9 is December, and 10 and
    // 11 are January and February of the next civil year.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2);
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year, month, day,
                  ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
}

std::string UtcTimestamp() {
    using namespace std::chrono;
    return UtcTimestamp(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace cli
