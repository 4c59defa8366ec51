// The analog input unit's record: every poll's reading kept for the minutes
// chosen on its card, sent as an event as it comes, and given back as JSON
// rows or as CSV.
#include <algorithm>
#include <cstdio>

#include "driver.h"
#include "qm_5xxx_status.h"
#include "unit_state.h"

namespace panel {

namespace {

// "2026-01-05T10:11:12.345Z": the civil date from the day count (the
// proleptic Gregorian calendar), so that no C library state is involved.
std::string IsoTime(int64_t ms) {
    // Integer division rounds towards zero, so a time before 1970 gives a negative rest: -1 ms
    // becomes day 0 and -1, which the correction turns into day -1 and 86399999 ms.
    int64_t days = ms / 86400000, in_day = ms % 86400000;
    if (in_day < 0) {
        in_day += 86400000;
        --days;
    }
    // Moves day 0 from 1970-01-01 to 1 March of year 0. With years starting in March the leap day
    // is the last of its year and needs no special case.
    days += 719468;
    // 400 years have 146097 days. The subtraction for negative counts makes the division round
    // down.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // Takes the leap days out before dividing by 365. For 1970-01-01, days is 719468, era 4, doe
    // 135080, and this gives 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0; five of them from there have 153 days. In the same example
    // doy is 306 and mp is 10, which gives day 1 and month 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so one is added: 369 + 1600 + 1
    // is 1970.
    const int64_t year = yoe + era * 400 + (month <= 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", int(year), int(month), int(day),
                  int(in_day / 3600000), int(in_day / 60000 % 60), int(in_day / 1000 % 60), int(in_day % 1000));
    return text;
}

}  // namespace

void Driver::AppendSample(UnitState &u, const Reading &r) {
    // The coding in force is stored with each sample, so a later change of that setting does not
    // alter how older words are converted.
    Sample s{r.t_ms, r.code, u.offset_binary(), {}};
    std::copy(r.words, r.words + 8, s.words);
    u.samples.push_back(s);
    ++u.recorded;
    // With 10 minutes kept and a reading at 1000000 ms, samples before 400000 go and one at
    // exactly 400000 stays. A shorter time chosen on the card takes effect here, with the next
    // reading.
    const int64_t oldest = r.t_ms - int64_t(u.keep_minutes) * 60000;
    while (!u.samples.empty() && (u.samples.front().t_ms < oldest || u.samples.size() > kMaxSamples))
        u.samples.pop_front();
    json values = nullptr;
    // A failed poll is recorded and sent as well, with null in place of the values, so that a gap
    // shows as a failure.
    if (r.code >= 0) {
        values = json::array();
        for (uint16_t w : r.words) values.push_back(Value(w, s.offset_binary));
    }
    json event = {{"id", u.id}, {"t", r.t_ms}, {"code", r.code}, {"values", values}};
    if (r.code < 0) event["status"] = qm_status_name(r.code);
    hub_.Publish("sample", Dump(event));
}

Refusal Driver::Samples(const std::string &id, int64_t since_ms, json *out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const UnitState *u = Find(id);
    if (!u) return Refuse(404, "no unit '" + id + "'");
    if (u->target.kind != Kind::AnalogIn) return Refuse(409, "only an ai unit records samples");
    json rows = json::array();
    for (const auto &s : u->samples) {
        // The limit itself is excluded: a caller that passes the time of its last row gets only
        // newer ones.
        if (s.t_ms <= since_ms) continue;
        json row = {s.t_ms, s.code};
        // A failed sample gives eight nulls, so each row keeps the ten entries that the column
        // names promise.
        for (uint16_t w : s.words) row.push_back(s.code < 0 ? json(nullptr) : json(Value(w, s.offset_binary)));
        rows.push_back(row);
    }
    *out = {{"id", id}, {"columns", {"t", "code", "ch1", "ch2", "ch3", "ch4", "ch5", "ch6", "ch7", "ch8"}},
            {"samples", rows}};
    return {};
}

Refusal Driver::SamplesCsv(const std::string &id, const std::vector<int> &channels, std::string *csv,
                           std::string *file_name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const UnitState *u = Find(id);
    if (!u) return Refuse(404, "no unit '" + id + "'");
    if (u->target.kind != Kind::AnalogIn) return Refuse(409, "only an ai unit records samples");
    // No channels asked for means those chosen on the unit's card.
    const std::vector<int> &chosen = channels.empty() ? u->channels : channels;
    std::string out = "time,status";
    for (int c : chosen) out += ",ch" + std::to_string(c);
    out += "\n";
    for (const auto &s : u->samples) {
        out += IsoTime(s.t_ms) + "," + (s.code < 0 ? qm_status_name(s.code) : "ok");
        for (int c : chosen) {
            out += ",";
            // A failed sample leaves its cells empty but keeps the commas, so the columns stay
            // aligned. Channels count from 1 and words from 0.
            if (s.code >= 0) out += std::to_string(Value(s.words[c - 1], s.offset_binary));
        }
        out += "\n";
    }
    *csv = out;
    // The first 19 characters end at the seconds. Without its colons, which some systems do not
    // accept in file names, 2026-01-05T10:11:12 becomes 2026-01-05T101112.
    std::string stamp = IsoTime(WallMs()).substr(0, 19);
    stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
    *file_name = "ai-" + u->target.host + "-" + stamp + ".csv";
    return {};
}

}  // namespace panel
