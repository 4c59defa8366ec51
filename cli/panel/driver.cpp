/*
 * Keeps the panel's units up to date and carries out the operations asked of them. Requests from
 * the HTTP side check arguments, change state or queue a job, and return; the threads started by
 * Run take jobs and due polls in Serve and make the blocking library calls. They share units_,
 * jobs_, queue_ and scan_ under mutex_, which is released around those calls, so a unit is marked
 * busy before and looked up again by id after. Changes are published through the hub with the lock
 * held. Start opens the library, Stop ends the threads.
 */
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>

#include "common.h"
#include "json_text.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"
#include "net/connection.h"
#include "probe.h"
#include "scan.h"
#include "trace.h"

namespace panel {

// ------------------------------------------------------------ unit kinds

namespace {

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// JSON text that never throws: a byte that is not UTF-8 becomes U+FFFD.
using cli::Dump;

json StatusJson(int32_t code, const std::string &call, const std::string &cause = std::string()) {
    json s = {{"code", code}, {"word", qm_status_name(code)}, {"meaning", qm_status_meaning(code)}};
    if (!call.empty()) s["call"] = call;
    // What the tool saw behind the code ("connection refused by ...").
    if (!cause.empty()) s["cause"] = cause;
    return s;
}

// The codes of a unit that does not answer at all (nothing listens, the
// connect or the reply never comes): the unit is "silent" rather than
// "failing".
bool NoAnswer(int32_t code) {
    // Only these codes make a unit Silent; another negative code from a poll makes it Failing. In
    // Execute an operation other than retry counts as a failed try only with one of these, and
    // otherwise leaves the unit's health as it is.
    return code == QM_E_CONNECT_TIMEOUT || code == QM_E_CONNECT_FAILED || code == QM_E_NO_CONNECT_EVENT ||
           code == QM_E_SEND_FAILED || code == QM_E_RECV_TIMEOUT || code == QM_E_HOST_LOOKUP;
}

// The firmware text as the card shows it: its line end dropped, other
// control bytes made visible.
std::string Printable(const char *text) {
    // All CR and LF bytes go, wherever they stand: "1.2\r\n" becomes "1.2". A byte 0x01 or 0xB0
    // becomes '?', so the result is plain ASCII.
    std::string out;
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n') continue;
        out += (c < 0x20 || c >= 0x7F) ? '?' : char(c);
    }
    return out;
}

// A reading of the analog input unit in the coding it was read in.
int Value(uint16_t word, bool offset_binary) { return offset_binary ? int(word) - 32768 : int(int16_t(word)); }

// "2026-01-05T10:11:12.345Z": the civil date from the day count (the
// proleptic Gregorian calendar), so that no C library state is involved.
std::string IsoTime(int64_t ms) {
    // Worked example: 0 ms gives day 0, shifted to 719468, era 4, day 135080 of the era, year 369
    // of the era, day 306 of a year that starts on 1 March and mp 10, so 1 January, and the year
    // is 369 + 1600 + 1 = 1970.
    int64_t days = ms / 86400000, in_day = ms % 86400000;
    // C++ division rounds toward zero, so -1 ms gives day 0 and a remainder of -1; this turns it
    // into day -1 and 86399999, the last millisecond of 31 December 1969.
    if (in_day < 0) {
        in_day += 86400000;
        --days;
    }
    // Moves the origin to 1 March of year 0, so that the leap day is the last day of a counted
    // year and needs no case of its own.
    days += 719468;
    // An era is 400 years, always 146097 days; the subtraction for negative days makes the
    // division round down.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March, 0 to 11, which is why 10 and 11 become January and February
    // and add one to the year.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", int(year), int(month), int(day),
                  int(in_day / 3600000), int(in_day / 60000 % 60), int(in_day / 1000 % 60), int(in_day % 1000));
    return text;
}

Refusal Refuse(int status, const std::string &message) { return Refusal{status, message}; }

// A unit with a scale: its channels' engineering values beside the readings
// ("scaled", null before the first reading) and their units ("units"); a
// channel without a scale has null in both.
void AddScaledValues(const UnitEntry &target, const json &readings, json *values) {
    if (!target.Scaled()) return;
    // A reading of 6500 with gain 0.01 and offset -40 gives 25 in "scaled" and the unit's text in
    // "units". Before the first reading "scaled" is null as a whole, while "units" is already
    // filled.
    json scaled = readings.is_array() ? json::array() : json(nullptr), units = json::array();
    for (size_t c = 0; c < size_t(cli::AnalogChannels(target.kind)); ++c) {
        const cli::ChannelScale &s = target.scale[c];
        units.push_back(s.set ? json(s.unit) : json(nullptr));
        if (readings.is_array())
            scaled.push_back(s.set && c < readings.size() ? json(s.Apply(readings[c].get<int>())) : json(nullptr));
    }
    (*values)["scaled"] = scaled;
    (*values)["units"] = units;
}

// Arguments: an object with only the keys named.
Refusal CheckKeys(const json &args, std::initializer_list<const char *> allowed) {
    if (!args.is_object()) return Refuse(400, "expected a JSON object");
    for (const auto &item : args.items()) {
        bool known = false;
        for (const char *k : allowed) known = known || item.key() == k;
        if (!known) {
            std::string list;
            for (const char *k : allowed) list += (list.empty() ? "" : ", ") + std::string(k);
            return Refuse(400, "unknown field '" + item.key() + "'" + (list.empty() ? "" : " (expected " + list + ")"));
        }
    }
    return {};
}

// A JSON integer in [lo, hi]; a number above what int64 holds (kept
// unsigned by the parser) is out of range, not wrapped.
bool IntIn(const json &v, int lo, int hi, int *out) {
    if (!v.is_number_integer()) return false;
    // Must come before the cast: 18446744073709551615 would become -1 as int64 and pass where lo
    // is below 0, as in -2048 to 4095. A negative hi is taken as 0 here only to keep its
    // conversion from wrapping; the range test below still applies.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(hi < 0 ? 0 : hi)) return false;
    const int64_t n = v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) : v.get<int64_t>();
    if (n < lo || n > hi) return false;
    *out = int(n);
    return true;
}

// An integer field in [lo, hi].  Absent: *present is false (and it is a
// refusal only when required).
Refusal IntArg(const json &args, const char *key, int lo, int hi, int *out, bool required, bool *present = nullptr) {
    if (present) *present = false;
    auto it = args.find(key);
    if (it == args.end()) {
        if (required) return Refuse(400, std::string("field '") + key + "' is missing");
        // Absent and optional: *out keeps the caller's value, which is how QueueScan gets its
        // default wait of 1000 ms.
        return {};
    }
    if (!IntIn(*it, lo, hi, out))
        return Refuse(400, std::string("field '") + key + "' must be an integer from " + std::to_string(lo) + " to " +
                               std::to_string(hi));
    if (present) *present = true;
    return {};
}

// An array of `min_n` to `max_n` integers in [lo, hi].
Refusal IntList(const json &value, const char *key, size_t min_n, size_t max_n, int lo, int hi, std::vector<int> *out) {
    std::string what = std::string("field '") + key + "' must be an array of " + std::to_string(min_n) +
                       (min_n == max_n ? "" : " to " + std::to_string(max_n)) + " integers from " + std::to_string(lo) +
                       " to " + std::to_string(hi);
    if (!value.is_array() || value.size() < min_n || value.size() > max_n) return Refuse(400, what);
    out->clear();
    for (const auto &v : value) {
        int n = 0;
        if (!IntIn(v, lo, hi, &n)) return Refuse(400, what);
        out->push_back(n);
    }
    return {};
}

}  // namespace

bool ParseKind(const std::string &text, Kind *kind) { return cli::ParseUnitKind(text, kind); }

const char *KindName(Kind kind) { return cli::UnitKindName(kind); }

std::string KindList() { return cli::UnitKindList(); }

// HostText works on the string in place: on success the returned text is empty and *host may have
// been rewritten to the address form, which AddUnit relies on to find duplicates.
std::string CheckHost(std::string *host) { return cli::HostText()(*host); }

bool ParseUnitEntry(const std::string &text, UnitEntry *target, std::string *error) {
    return cli::ParseUnitText(text, false, target, error);
}

bool LoadLabUnits(const std::string &path, std::vector<UnitEntry> *units, std::string *error) {
    // Read into a list of its own and appended only on success, so a bad file leaves the caller's
    // units as they were.
    std::vector<UnitEntry> read;
    if (!cli::LoadLab(path, &read, error)) return false;
    units->insert(units->end(), read.begin(), read.end());
    return true;
}

// ------------------------------------------------------------ the state

namespace {

enum class Health { Waiting, Ok, Failing, Silent };

const char *HealthName(Health h) {
    switch (h) {
    case Health::Ok: return "ok";
    case Health::Failing: return "failing";
    case Health::Silent: return "silent";
    case Health::Waiting: break;
    }
    return "waiting";
}

// The analog input unit's settings in the order they are sent.
struct SettingInfo {
    const char *key;
    int lo, hi;
    int32_t (*call)(const char *, int32_t);
    const char *call_name;
};
// A row's position is its index in UnitState::settings and in Execute's settings_done. Coding must
// stay first: offset_binary() reads settings[0], and with another row there the readings would be
// decoded by the wrong setting.
const SettingInfo kSettings[] = {
    {"coding", 0, 1, Qm_5308_AD_Set_OffsetBinary, "Qm_5308_AD_Set_OffsetBinary"},
    {"range", 0, 3, Qm_5308_AD_Set_Range, "Qm_5308_AD_Set_Range"},
    {"scan_speed", 0, 255, Qm_5308_AD_Set_ScanSpeed, "Qm_5308_AD_Set_ScanSpeed"},
    {"interval", 1, 255, Qm_5308_AD_Set_ChannelInterval, "Qm_5308_AD_Set_ChannelInterval"},
    {"samples", 1, 255, Qm_5308_AD_Set_NumOfSampling, "Qm_5308_AD_Set_NumOfSampling"},
};
constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

// Stands apart from every value that a request can set, the lowest being the -2048 of an analog
// output; 0 or -1 could not serve, as both are values an output may hold.
constexpr int kUnset = -100000;  // a value the panel has not learnt yet

json Known(int v) { return v == kUnset ? json(nullptr) : json(v); }

}  // namespace

struct Sample {
    int64_t t_ms;
    // Negative for a failed poll; the words are then not readings and are shown as null or left
    // empty.
    int32_t code;
    // Kept with each sample so that rows taken before a change of coding are still decoded the way
    // they were read.
    bool offset_binary;
    uint16_t words[8];
};

// Everything the panel knows of one unit, guarded by the driver's mutex_. A reference to it must
// not be used across an unlock, because RemoveUnit may erase the unit while a thread is in a
// library call; the id is what is carried across.
struct Driver::UnitState {
    std::string id;
    UnitEntry target;
    Health health = Health::Waiting;
    int32_t code = 0;  // the failure, while failing or silent
    std::string call;  // the call that failed
    std::string cause;  // what lay behind its code, when the tool saw it
    int64_t failed_since_ms = 0;
    int backoff_ms = 0;
    int tries = 0;  // failed tries in a row
    int64_t next_try_ms = 0;
    Clock::time_point next_due = Clock::now();
    bool busy = false;  // a thread of the worker is making its calls
    uint64_t polls = 0;  // successful polls
    int64_t updated_ms = 0;
    bool firmware_known = false;  // read since the unit last failed
    bool have_firmware = false;   // read at least once: the text is shown
    std::string firmware;
    // dio: input byte, output; 5x60: input bits, output; link: input
    // pattern, type code.
    int a = kUnset, b = kUnset;
    int set[4] = {kUnset, kUnset, kUnset, kUnset};  // ao: values set; link: set[0] the last pattern out
    bool have_words = false;
    uint16_t words[8] = {};  // ai: the last reading; ao: the read-back words
    // One kUnset for each row of kSettings: a row added there without one here would start as 0
    // and look like a known value.
    int settings[kSettingCount] = {kUnset, kUnset, kUnset, kUnset, kUnset};
    int cyclic[2] = {kUnset, kUnset};
    // ai acquisition
    std::vector<int> channels{1, 2, 3, 4};
    int period_ms = kDefaultAnalogMs;
    bool paused = false;
    int keep_minutes = 10;
    std::deque<Sample> samples;
    // Counts every sample appended, failed polls included, and does not fall when old ones are
    // dropped from samples.
    uint64_t recorded = 0;
    json last_action;  // null, or the last job's outcome
    // A coding not learnt yet counts as two's complement, since kUnset is not 1.
    bool offset_binary() const { return settings[0] == 1; }
};

struct Driver::JobEntry {
    uint64_t id = 0;
    std::string unit;  // empty for a scan
    std::string op;
    // Checked in QueueJob or QueueScan before they are stored; Execute reads the fields without
    // testing them again.
    json args;
    std::string what;  // "output set to 1"
    bool done = false;
    int32_t code = 0;
    std::string call;
    std::string cause;
    std::string error;  // a failure that has no status code (the unit went away)
    int64_t queued_ms = 0, done_ms = 0;
};

// The result of one round of calls, filled without the lock by the thread that makes them and
// applied to the unit afterwards. The code stays 0 unless a Step fails.
struct Reading {
    int32_t code = 0;
    std::string call;
    std::string cause;
    Clock::time_point started, ended;
    int64_t t_ms = 0;
    bool firmware_read = false;
    std::string firmware;
    int a = kUnset, b = kUnset;
    uint16_t words[8] = {};
    // Lets calls be chained: true goes on, false stops with the code, the call's name and its
    // cause noted. A positive result is a value, such as an input byte, and does not touch code.
    bool Step(const char *name, int32_t result) {
        if (result >= 0) return true;
        code = result;
        call = name;
        cause = cli::FailureCause(result);  // on the thread that made the call
        return false;
    }
};

Driver::Driver(Hub &hub) : hub_(hub), scan_(json::object()) {}

Driver::~Driver() { Stop(); }

int32_t Driver::Start() {
    // Shared with the thread because Start may return, and drop its own copy, while set_value is
    // still finishing there.
    auto opened = std::make_shared<std::promise<int32_t>>();
    auto result = opened->get_future();
    worker_ = std::thread([this, opened] { Run(opened); });
    // Waits for Qm_Open on the worker thread. On failure Run has returned or is about to, so the
    // join is short and leaves nothing for Stop to join.
    int32_t code = result.get();
    if (code != QM_OK) worker_.join();
    return code;
}

void Driver::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock: otherwise a thread that has just seen stop_ false could miss the
        // notify below and sleep on.
        stop_ = true;
    }
    wake_.notify_all();
    // Joining worker_ is enough, since Run joins the other threads first. A thread inside a
    // library call finishes that call, and for a job its remaining calls, before it sees stop_.
    if (worker_.joinable()) worker_.join();
}

Driver::UnitState *Driver::Find(const std::string &id) {
    for (auto &u : units_)
        if (u->id == id) return u.get();
    return nullptr;
}

const Driver::UnitState *Driver::Find(const std::string &id) const {
    for (const auto &u : units_)
        if (u->id == id) return u.get();
    return nullptr;
}

int Driver::PeriodMs(const UnitState &u) const { return u.target.kind == Kind::AnalogIn ? u.period_ms : kPollMs; }

// A paused unit is skipped by Serve but still takes jobs, so a setting or a retry goes through
// while it is paused.
bool Driver::Polled(const UnitState &u) const { return !(u.target.kind == Kind::AnalogIn && u.paused); }

// Needs mutex_ held. It is the one form in which a unit leaves the driver, used for replies,
// events and the snapshot alike, so a key added here appears in all three.
json Driver::UnitJson(const UnitState &u) const {
    json j = {{"id", u.id},
              {"kind", KindName(u.target.kind)},
              {"host", u.target.host},
              {"name", u.target.name},
              {"health", HealthName(u.health)},
              {"polls", u.polls},
              {"updated", u.updated_ms ? json(u.updated_ms) : json(nullptr)},
              {"firmware", u.have_firmware ? json(u.firmware) : json(nullptr)},
              {"period_ms", PeriodMs(u)},
              {"wait_ms", kLibraryWaitMs},
              {"last_action", u.last_action}};
    if (u.health == Health::Failing || u.health == Health::Silent) {
        j["status"] = StatusJson(u.code, u.call, u.cause);
        j["failed_since"] = u.failed_since_ms;
        j["retry_ms"] = u.backoff_ms;
        j["next_try"] = u.next_try_ms;
        j["tries"] = u.tries;
    } else {
        j["status"] = nullptr;
    }
    json v = json::object();
    switch (u.target.kind) {
    case Kind::Dio:
        v = {{"input", Known(u.a)}, {"output", Known(u.b)}};
        break;
    case Kind::FiveSixty:
        v = {{"inputs", u.a == kUnset ? json(nullptr) : json::array({u.a & 1, (u.a >> 1) & 1})},
             {"output", Known(u.b)}};
        break;
    case Kind::AnalogIn: {
        json settings = json::object();
        for (size_t i = 0; i < kSettingCount; ++i) settings[kSettings[i].key] = Known(u.settings[i]);
        settings["cyclic"] =
            u.cyclic[0] == kUnset ? json(nullptr) : json::array({u.cyclic[0], u.cyclic[1]});
        json last = nullptr, words = nullptr;
        // Null until the first reading, so that the zeros the array starts with are not shown as
        // measurements.
        if (u.have_words) {
            last = json::array();
            words = json::array();
            // The raw word goes beside its decoded value: 0xFFFF is -1 in two's complement and
            // 32767 in offset binary.
            for (uint16_t w : u.words) {
                last.push_back(Value(w, u.offset_binary()));
                words.push_back(w);
            }
        }
        v = {{"last", last},
             {"words", words},
             {"coding", u.offset_binary() ? "offset-binary" : "twos-complement"},
             {"settings", settings},
             {"acquisition",
              {{"channels", u.channels},
               {"period_ms", u.period_ms},
               {"paused", u.paused},
               {"keep_minutes", u.keep_minutes}}},
             {"recorded", u.recorded},
             {"kept", u.samples.size()}};
        AddScaledValues(u.target, u.have_words ? last : json(nullptr), &v);
        break;
    }
    case Kind::AnalogOut: {
        json readback = nullptr;
        if (u.have_words) {
            readback = json::array();
            for (int i = 0; i < 4; ++i) readback.push_back(u.words[i]);
        }
        json set = json::array();
        for (int s : u.set) set.push_back(Known(s));
        v = {{"readback", readback}, {"set", set}};
        AddScaledValues(u.target, readback, &v);
        break;
    }
    case Kind::Link:
        v = {{"input", Known(u.a)}, {"type_code", Known(u.b)}, {"output", Known(u.set[0])}};
        break;
    }
    j["values"] = v;
    return j;
}

// Callers hold mutex_, which keeps the event's number in step with the state that Snapshot takes.
void Driver::PublishUnit(const UnitState &u) { hub_.Publish("unit", Dump(UnitJson(u))); }

json Driver::JobJson(const JobEntry &job) const {
    json j = {{"id", job.id}, {"unit", job.unit}, {"op", job.op}, {"what", job.what}, {"done", job.done},
              {"queued", job.queued_ms}};
    if (job.done) {
        // Both tests are needed: a job whose unit was removed has an error text and still the code
        // 0.
        j["ok"] = job.error.empty() && job.code >= 0;
        j["finished"] = job.done_ms;
        if (!job.error.empty()) j["error"] = job.error;
        else if (job.code < 0) j["status"] = StatusJson(job.code, job.call, job.cause);
    }
    return j;
}

// ------------------------------------------------------ HTTP side requests

Refusal Driver::AddUnit(const UnitEntry &given, json *unit) {
    // The address in its one spelling (127.077.001.012 is 127.77.1.12, a
    // name is looked up), so that a unit already shown is found whatever
    // the text was.
    UnitEntry target = given;
    // Done before the lock, since looking up a name can take time and would hold up every worker
    // and request.
    std::string bad = CheckHost(&target.host);
    if (!bad.empty()) return Refuse(400, "field 'host': " + bad);
    if (target.name.size() > 80) return Refuse(400, "field 'name': at most 80 characters");
    std::lock_guard<std::mutex> lock(mutex_);
    if (units_.size() >= kMaxUnits) return Refuse(409, "the panel holds " + std::to_string(kMaxUnits) + " units at most");
    // The address alone decides, whatever the kind: one unit cannot have two cards polling it as
    // different things.
    for (const auto &u : units_)
        if (u->target.host == target.host)
            return Refuse(409, "the unit at " + target.host +
                                   (given.host == target.host ? std::string() : " ('" + given.host + "')") +
                                   " has a card already: " + u->id + ", as the " + KindName(u->target.kind) + " unit" +
                                   (u->target.name.empty() ? std::string() : " '" + u->target.name + "'"));
    auto u = std::make_unique<UnitState>();
    u->id = "u" + std::to_string(next_unit_++);
    u->target = target;
    u->next_due = Clock::now();
    if (unit) *unit = UnitJson(*u);
    PublishUnit(*u);
    units_.push_back(std::move(u));
    wake_.notify_all();
    return {};
}

Refusal Driver::RemoveUnit(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(units_.begin(), units_.end(), [&](const auto &u) { return u->id == id; });
    if (it == units_.end()) return Refuse(404, "no unit '" + id + "'");
    // Jobs still queued for the unit stay and end with "the unit was removed"; a poll under way
    // finds no unit by this id and its reading is dropped.
    units_.erase(it);
    hub_.Publish("removed", Dump({{"id", id}}));
    return {};
}

// Checks the whole request before queueing, so a bad one is answered at once and sends nothing to
// the unit. *job is filled only on success.
Refusal Driver::QueueJob(const std::string &unit_id, const std::string &op, const json &args, json *job) {
    std::lock_guard<std::mutex> lock(mutex_);
    UnitState *u = Find(unit_id);
    if (!u) return Refuse(404, "no unit '" + unit_id + "'");
    const Kind kind = u->target.kind;
    auto entry = std::make_unique<JobEntry>();
    entry->args = args;
    Refusal r;
    // Sets r when the kind does not fit, so the || chains below can return r whichever check
    // refused. Being first in the chain, it answers 409 before the arguments are looked at.
    auto only = [&](std::initializer_list<Kind> kinds) {
        for (Kind k : kinds)
            if (k == kind) return true;
        r = Refuse(409, "'" + op + "' is not an operation of the " + KindName(kind) + " unit");
        return false;
    };
    if (op == "do") {
        int value = 0;
        if (!only({Kind::Dio, Kind::FiveSixty}) || (r = CheckKeys(args, {"value"})) ||
            (r = IntArg(args, "value", 0, 1, &value, true)))
            return r;
        entry->what = "output set to " + std::to_string(value);
    } else if (op == "ao") {
        if (!only({Kind::AnalogOut}) || (r = CheckKeys(args, {"channel", "value", "values"}))) return r;
        if (args.contains("values")) {
            std::vector<int> values;
            if (args.contains("channel") || args.contains("value"))
                return Refuse(400, "give either 'channel' and 'value' or 'values'");
            // The limits also keep each value within int16_t, to which Execute casts it.
            if ((r = IntList(args["values"], "values", 1, 4, -2048, 4095, &values))) return r;
            entry->what = "channels 1 to " + std::to_string(values.size()) + " set";
        } else {
            int channel = 0, value = 0;
            if ((r = IntArg(args, "channel", 1, 4, &channel, true)) || (r = IntArg(args, "value", -2048, 4095, &value, true)))
                return r;
            entry->what = "channel " + std::to_string(channel) + " set to " + std::to_string(value);
        }
    } else if (op == "ai-settings") {
        if (!only({Kind::AnalogIn}) ||
            (r = CheckKeys(args, {"coding", "range", "scan_speed", "interval", "samples", "cyclic"})))
            return r;
        if (args.empty()) return Refuse(400, "no setting given");
        std::string what;
        // Every setting is checked before any is sent. For {"coding": 1, "samples": 16} the text
        // becomes "coding 1, samples 16 set".
        for (const auto &s : kSettings) {
            int v = 0;
            bool present = false;
            if ((r = IntArg(args, s.key, s.lo, s.hi, &v, false, &present))) return r;
            if (present) what += (what.empty() ? "" : ", ") + std::string(s.key) + " " + std::to_string(v);
        }
        if (args.contains("cyclic")) {
            std::vector<int> pair;
            if ((r = IntList(args["cyclic"], "cyclic", 2, 2, 0, 15, &pair))) return r;
            what += (what.empty() ? "" : ", ") + std::string("cyclic ") + std::to_string(pair[0]) + "/" +
                    std::to_string(pair[1]);
        }
        entry->what = what + " set";
    } else if (op == "link-output") {
        int value = 0;
        if (!only({Kind::Link}) || (r = CheckKeys(args, {"value"})) || (r = IntArg(args, "value", 0, 127, &value, true)))
            return r;
        char text[48];
        std::snprintf(text, sizeof text, "pattern 0x%02X clocked out", value);
        entry->what = text;
    } else if (op == "firmware" || op == "retry") {
        if ((r = CheckKeys(args, {}))) return r;
        entry->what = op == "firmware" ? "firmware read" : "tried again";
    } else {
        return Refuse(404, "no operation '" + op + "' (operations: do, ao, ai-settings, acquisition, link-output, "
                                                  "firmware, retry)");
    }
    // Comes after the checks, so a wrong request gets its own message even when the queue is full;
    // no job number is used up by a refusal.
    if (queue_.size() >= kMaxQueuedJobs) return Refuse(503, "too many operations are waiting; try again shortly");
    entry->unit = unit_id;
    entry->op = op;
    entry->id = next_job_++;
    entry->queued_ms = WallMs();
    queue_.push_back(entry->id);
    if (job) *job = JobJson(*entry);
    jobs_[entry->id] = std::move(entry);
    // Keep the latest jobs; a job that is not done yet stays.
    for (auto it = jobs_.begin(); jobs_.size() > 256 && it != jobs_.end();)
        it = it->second->done ? jobs_.erase(it) : std::next(it);
    wake_.notify_all();
    return {};
}

Refusal Driver::QueueScan(const json &args, json *job) {
    Refusal r;
    int wait_ms = 1000;
    if ((r = CheckKeys(args, {"wait_ms"})) || (r = IntArg(args, "wait_ms", 100, 10000, &wait_ms, false))) return r;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the queue is searched: a scan that is running has left it, so one more may wait behind
    // it, and NextJob holds that one back until scan_running_ falls.
    for (uint64_t id : queue_)
        if (jobs_.count(id) && jobs_.at(id)->op == "scan") return Refuse(409, "a scan is waiting already (job " + std::to_string(id) + ")");
    if (queue_.size() >= kMaxQueuedJobs) return Refuse(503, "too many operations are waiting; try again shortly");
    auto entry = std::make_unique<JobEntry>();
    entry->id = next_job_++;
    entry->op = "scan";
    entry->args = {{"wait_ms", wait_ms}};
    entry->what = "scan";
    entry->queued_ms = WallMs();
    queue_.push_back(entry->id);
    if (job) *job = JobJson(*entry);
    jobs_[entry->id] = std::move(entry);
    wake_.notify_all();
    return {};
}

Refusal Driver::SetAcquisition(const std::string &id, const json &args, json *unit) {
    Refusal r;
    // The arguments are checked before the lock is taken, and no field changes until every test
    // has passed, so a refusal leaves the unit as it was.
    if ((r = CheckKeys(args, {"channels", "period_ms", "paused", "keep_minutes"}))) return r;
    std::vector<int> channels;
    int period = 0, keep = 0;
    bool has_period = false, has_keep = false;
    if (args.contains("channels")) {
        if ((r = IntList(args["channels"], "channels", 1, 8, 1, 8, &channels))) return r;
        std::sort(channels.begin(), channels.end());
        if (std::adjacent_find(channels.begin(), channels.end()) != channels.end())
            return Refuse(400, "field 'channels': a channel is named twice");
    }
    if ((r = IntArg(args, "period_ms", 100, 60000, &period, false, &has_period)) ||
        (r = IntArg(args, "keep_minutes", 1, 120, &keep, false, &has_keep)))
        return r;
    if (args.contains("paused") && !args["paused"].is_boolean())
        return Refuse(400, "field 'paused' must be true or false");
    std::lock_guard<std::mutex> lock(mutex_);
    UnitState *u = Find(id);
    if (!u) return Refuse(404, "no unit '" + id + "'");
    if (u->target.kind != Kind::AnalogIn) return Refuse(409, "'acquisition' is an operation of the ai unit only");
    // An empty list means that the field was absent, as IntList asks for at least one channel. The
    // choice sets the default CSV columns and is shown to the page; a poll reads all 8 channels
    // regardless.
    if (!channels.empty()) u->channels = channels;
    if (has_period) u->period_ms = period;
    if (has_keep) u->keep_minutes = keep;
    if (args.contains("paused")) {
        bool paused = args["paused"].get<bool>();
        if (u->paused && !paused) u->next_due = Clock::now();
        u->paused = paused;
    }
    // A shorter period takes effect now: with 50 s still to go and a new period of 1000 ms the
    // unit is due at once, while a poll due in 300 ms keeps its time.
    if (has_period && Clock::now() + std::chrono::milliseconds(period) < u->next_due)
        u->next_due = Clock::now();
    PublishUnit(*u);
    if (unit) *unit = UnitJson(*u);
    wake_.notify_all();
    return {};
}

std::string Driver::Revision() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return revision_;
}

json Driver::Units() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json list = json::array();
    for (const auto &u : units_) list.push_back(UnitJson(*u));
    return list;
}

Refusal Driver::Unit(const std::string &id, json *unit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const UnitState *u = Find(id);
    if (!u) return Refuse(404, "no unit '" + id + "'");
    *unit = UnitJson(*u);
    return {};
}

Refusal Driver::Job(uint64_t id, json *job) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return Refuse(404, "no job " + std::to_string(id) + " (or no longer kept)");
    *job = JobJson(*it->second);
    return {};
}

json Driver::Scan() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scan_;
}

json Driver::Snapshot(uint64_t *seq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Events are published with the lock held: none can fall between the
    // state taken here and the number read with it.
    *seq = hub_.LastSeq();
    json list = json::array();
    for (const auto &u : units_) list.push_back(UnitJson(*u));
    return {{"units", list}, {"scan", scan_}};
}

Refusal Driver::Samples(const std::string &id, int64_t since_ms, json *out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const UnitState *u = Find(id);
    if (!u) return Refuse(404, "no unit '" + id + "'");
    if (u->target.kind != Kind::AnalogIn) return Refuse(409, "only an ai unit records samples");
    json rows = json::array();
    for (const auto &s : u->samples) {
        if (s.t_ms <= since_ms) continue;
        json row = {s.t_ms, s.code};
        // A failed poll keeps its row, with eight nulls, so that a gap shows up as a failure and
        // not as missing time.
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
    // Channels count from 1 and index words as c - 1, so a list passed in must hold only 1 to 8.
    const std::vector<int> &chosen = channels.empty() ? u->channels : channels;
    std::string out = "time,status";
    for (int c : chosen) out += ",ch" + std::to_string(c);
    out += "\n";
    for (const auto &s : u->samples) {
        // A failed poll gives its status word and empty cells: with channels 1 and 3 the line ends
        // in ",,".
        out += IsoTime(s.t_ms) + "," + (s.code < 0 ? qm_status_name(s.code) : "ok");
        for (int c : chosen) {
            out += ",";
            if (s.code >= 0) out += std::to_string(Value(s.words[c - 1], s.offset_binary));
        }
        out += "\n";
    }
    *csv = out;
    // The first 19 characters end at the seconds; without the colons, which some file systems
    // refuse in names, 2026-01-05T10:11:12 becomes 2026-01-05T101112.
    std::string stamp = IsoTime(WallMs()).substr(0, 19);
    stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
    *file_name = "ai-" + u->target.host + "-" + stamp + ".csv";
    return {};
}

// ------------------------------------------------------------- the worker

namespace {

struct PollPlan {
    std::string host;
    Kind kind;
    bool read_firmware;
};

}  // namespace

void Driver::Run(std::shared_ptr<std::promise<int32_t>> opened) {
    int32_t code = Qm_Open();
    if (code != QM_OK) {
        Qm_Close();
        opened->set_value(code);
        return;
    }
    char revision[32] = {};
    // The buffer is larger than the 21 passed and starts zeroed, so the text ends in a zero byte
    // even if all 21 are filled.
    Qm_Get_Dll_Version(revision, 21);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        revision_ = Printable(revision);
    }
    opened->set_value(QM_OK);
    // The library is open before the other threads start and closed after
    // they have ended, as its contract asks.
    std::vector<std::thread> others;
    for (int i = 1; i < kWorkerThreads; ++i) others.emplace_back([this] { Serve(); });
    Serve();
    for (auto &t : others) t.join();
    Qm_Close();
}

// Takes the first job that can run now. With job 5 for a busy unit and job 6 for a free one it
// returns 6 and leaves 5 in place; two jobs for the same unit keep their order, because the busy
// mark holds back both.
Driver::JobEntry *Driver::NextJob() {
    for (auto id = queue_.begin(); id != queue_.end();) {
        auto it = jobs_.find(*id);
        if (it == jobs_.end()) {  // no longer kept: dropped
            id = queue_.erase(id);
            continue;
        }
        JobEntry *job = it->second.get();
        const UnitState *u = job->op == "scan" ? nullptr : Find(job->unit);
        // A unit that has been removed does not hold its job back: Execute takes the job and ends
        // it with an error.
        const bool waits = job->op == "scan" ? scan_running_ : u != nullptr && u->busy;
        if (waits) {
            ++id;
            continue;
        }
        queue_.erase(id);
        return job;
    }
    return nullptr;
}

// Each thread runs this loop with the lock held, except while it waits or makes calls. Jobs go
// before polls, and among the polls the longest overdue goes first. Every wake-up starts the
// choice again, so a spurious one costs only another look.
void Driver::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (JobEntry *job = NextJob()) {
            Execute(lock, *job);
            continue;
        }
        UnitState *next = nullptr;
        for (auto &u : units_)
            if (Polled(*u) && !u->busy && (!next || u->next_due < next->next_due)) next = u.get();
        if (!next) {
            wake_.wait(lock);
        } else if (next->next_due > Clock::now()) {
            // A copy: the unit may be removed while the thread waits.
            const Clock::time_point due = next->next_due;
            wake_.wait_until(lock, due);
        } else {
            PollDue(lock, *next);
        }
    }
}


namespace {

// One poll of a unit: its firmware text first when that is not known, then
// what its card shows.  It stops at the first call that fails, so that a
// unit that does not answer costs one wait.
Reading Poll(const PollPlan &p) {
    Reading r;
    r.started = Clock::now();
    const char *h = p.host.c_str();
    bool ok = true;
    if (p.read_firmware) {
        char text[32] = {};
        ok = r.Step("Qm_Get_Firm_Version", Qm_Get_Firm_Version(h, text, 21));
        if (ok) {
            r.firmware_read = true;
            r.firmware = Printable(text);
        }
    }
    if (ok) {
        switch (p.kind) {
        case Kind::Dio:
            // The assignment runs before Step looks at the result, so a can hold a negative code
            // after a failure; ApplyReading copies a and b only when the whole poll succeeded.
            if (r.Step("Qm_IO_Get_Di", r.a = Qm_IO_Get_Di(h))) r.Step("Qm_IO_Get_Do", r.b = Qm_IO_Get_Do(h));
            break;
        case Kind::FiveSixty:
            if (r.Step("Qm_5x60_Get_Di", r.a = Qm_5x60_Get_Di(h, 0))) r.Step("Qm_5x60_Get_Do", r.b = Qm_5x60_Get_Do(h));
            break;
        case Kind::AnalogIn:
            r.Step("Qm_5308_AD_Get_MultiChannel", Qm_5308_AD_Get_MultiChannel(h, 8, r.words));
            break;
        case Kind::AnalogOut:
            r.Step("Qm_5204_DA_Get_MultiChannel", Qm_5204_DA_Get_MultiChannel(h, 4, r.words));
            break;
        case Kind::Link: {
            int32_t in = 0, type = 0;
            if (r.Step("Qm_Input", Qm_Input(h, &in, &type))) {
                r.a = in;
                r.b = type;
            }
            break;
        }
        }
    }
    r.ended = Clock::now();
    r.t_ms = WallMs();
    return r;
}

}  // namespace

void Driver::PollDue(std::unique_lock<std::mutex> &lock, UnitState &u) {
    const std::string id = u.id;
    const PollPlan plan{u.target.host, u.target.kind, !u.firmware_known};
    // Keeps the other threads from polling this unit or running its jobs while the lock is open.
    u.busy = true;
    lock.unlock();
    Reading r = Poll(plan);
    lock.lock();
    // Looked up anew; ids come from a counter that only goes up, so a unit added meanwhile cannot
    // be taken for this one.
    if (UnitState *now = Find(id)) {
        now->busy = false;
        ApplyReading(*now, r);
    }
    wake_.notify_all();  // a job of the unit may be waiting for it
}

void Driver::MarkFailure(UnitState &u, const Reading &r) {
    const int32_t code = r.code;
    const Clock::time_point when = r.ended;
    if (u.health == Health::Failing || u.health == Health::Silent) {
        // Doubles with each failure in a row up to kMaxBackoffMs: first, 2 x first, 4 x first and
        // so on. A change between Failing and Silent does not start the count again.
        u.backoff_ms = std::min(u.backoff_ms * 2, kMaxBackoffMs);
        ++u.tries;
    } else {
        u.failed_since_ms = WallMs();
        u.backoff_ms = kFirstBackoffMs;
        u.tries = 1;
    }
    u.health = NoAnswer(code) ? Health::Silent : Health::Failing;
    u.code = code;
    u.call = r.call;
    u.cause = r.cause;
    // Read again once it answers (it may be another unit by then); the
    // text last read is shown meanwhile.
    u.firmware_known = false;
    // Counted from the end of the calls, so a long timeout does not use up the pause.
    u.next_due = when + std::chrono::milliseconds(u.backoff_ms);
    u.next_try_ms = WallMs() + std::chrono::duration_cast<std::chrono::milliseconds>(u.next_due - Clock::now()).count();
}

void Driver::MarkAnswer(UnitState &u) {
    u.health = Health::Ok;
    u.code = 0;
    u.call.clear();
    u.cause.clear();
    u.backoff_ms = 0;
    u.tries = 0;
    u.failed_since_ms = 0;
}

void Driver::AppendSample(UnitState &u, const Reading &r) {
    Sample s{r.t_ms, r.code, u.offset_binary(), {}};
    std::copy(r.words, r.words + 8, s.words);
    u.samples.push_back(s);
    ++u.recorded;
    // With 10 minutes kept this is 600000 ms before the new sample. Old samples go only when a new
    // one comes, so a paused unit keeps its record and a shorter keep_minutes shows at the next
    // poll.
    const int64_t oldest = r.t_ms - int64_t(u.keep_minutes) * 60000;
    while (!u.samples.empty() && (u.samples.front().t_ms < oldest || u.samples.size() > kMaxSamples))
        u.samples.pop_front();
    json values = nullptr;
    if (r.code >= 0) {
        values = json::array();
        for (uint16_t w : r.words) values.push_back(Value(w, s.offset_binary));
    }
    json event = {{"id", u.id}, {"t", r.t_ms}, {"code", r.code}, {"values", values}};
    if (r.code < 0) event["status"] = qm_status_name(r.code);
    hub_.Publish("sample", Dump(event));
}

void Driver::ApplyReading(UnitState &u, const Reading &r) {
    // Comes before the failure test: the firmware may have been read and a later call failed. The
    // text is then kept for show, and MarkFailure clears firmware_known so that it is read again.
    if (r.firmware_read) {
        u.firmware = r.firmware;
        u.firmware_known = u.have_firmware = true;
    }
    if (r.code < 0) {
        MarkFailure(u, r);
        if (u.target.kind == Kind::AnalogIn) AppendSample(u, r);
    } else {
        MarkAnswer(u);
        ++u.polls;
        u.updated_ms = r.t_ms;
        // Counted from the start of the poll, so the time the calls take does not stretch the
        // period. A poll that took longer than the period is due again at once.
        u.next_due = r.started + std::chrono::milliseconds(PeriodMs(u));
        switch (u.target.kind) {
        case Kind::Dio:
        case Kind::FiveSixty:
        case Kind::Link:
            u.a = r.a;
            u.b = r.b;
            break;
        case Kind::AnalogIn:
        case Kind::AnalogOut:
            std::copy(r.words, r.words + 8, u.words);
            u.have_words = true;
            if (u.target.kind == Kind::AnalogIn) AppendSample(u, r);
            break;
        }
    }
    PublishUnit(u);
}

// Runs one job taken from the queue. It copies what it needs, releases the lock for the calls,
// then takes it again to store the outcome in the job and the unit, both looked up by id. Entered
// and left with the lock held.
void Driver::Execute(std::unique_lock<std::mutex> &lock, JobEntry &job) {
    if (job.op == "scan") {
        ExecuteScan(lock, job);
        return;
    }
    const uint64_t job_id = job.id;
    UnitState *u = Find(job.unit);
    // Nothing was sent, so there is no status code; the error text makes the job count as failed.
    if (!u) {
        job.done = true;
        job.error = "the unit was removed";
        job.done_ms = WallMs();
        hub_.Publish("job", Dump(JobJson(job)));
        return;
    }
    const std::string unit_id = u->id, host = u->target.host;
    const Kind kind = u->target.kind;
    const std::string op = job.op;
    const json args = job.args;
    const PollPlan plan{host, kind, true};
    u->busy = true;
    lock.unlock();

    // The calls, with the lock released.
    Reading r;  // for "retry" and "firmware"; otherwise code and call only
    r.started = Clock::now();
    const char *h = host.c_str();
    // One kUnset per row of kSettings, as in UnitState; a missing one would be 0 and be stored as
    // a setting that was sent.
    int settings_done[kSettingCount] = {kUnset, kUnset, kUnset, kUnset, kUnset};
    int cyclic_done[2] = {kUnset, kUnset};
    std::vector<int> values;
    int readback = kUnset;
    bool set_ok = false;  // ao: the set call went through
    if (op == "do") {
        const int value = args["value"].get<int>();
        bool dio = kind == Kind::Dio;
        if (dio ? r.Step("Qm_IO_Set_Do", Qm_IO_Set_Do(h, value)) : r.Step("Qm_5x60_Set_Do", Qm_5x60_Set_Do(h, value))) {
            // The output is read back, and that value, not the one asked for, is what the card
            // shows.
            readback = dio ? Qm_IO_Get_Do(h) : Qm_5x60_Get_Do(h);
            r.Step(dio ? "Qm_IO_Get_Do" : "Qm_5x60_Get_Do", readback);
        }
    } else if (op == "ao") {
        if (args.contains("values")) {
            values = args["values"].get<std::vector<int>>();
            int16_t v[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < values.size(); ++i) v[i] = int16_t(values[i]);
            set_ok = r.Step("Qm_5204_DA_Set_MultiChannel", Qm_5204_DA_Set_MultiChannel(h, int32_t(values.size()), v));
        } else {
            set_ok = r.Step("Qm_5204_DA_Set", Qm_5204_DA_Set(h, args["channel"].get<int>(),
                                                              int16_t(args["value"].get<int>())));
        }
        if (set_ok) r.Step("Qm_5204_DA_Get_MultiChannel", Qm_5204_DA_Get_MultiChannel(h, 4, r.words));
    } else if (op == "ai-settings") {
        bool ok = true;
        // Stops at the first setting that fails. If coding goes through and range fails, only
        // coding is noted in settings_done, and neither the later settings nor cyclic are sent.
        for (size_t i = 0; ok && i < kSettingCount; ++i) {
            if (!args.contains(kSettings[i].key)) continue;
            int v = args[kSettings[i].key].get<int>();
            ok = r.Step(kSettings[i].call_name, kSettings[i].call(h, v));
            if (ok) settings_done[i] = v;
        }
        if (ok && args.contains("cyclic")) {
            int first = args["cyclic"][0].get<int>(), second = args["cyclic"][1].get<int>();
            if (r.Step("Qm_5308_AD_Set_Cyclic", Qm_5308_AD_Set_Cyclic(h, first, second))) {
                cyclic_done[0] = first;
                cyclic_done[1] = second;
            }
        }
    } else if (op == "link-output") {
        r.Step("Qm_Output", Qm_Output(h, args["value"].get<int>()));
    } else if (op == "firmware") {
        char text[32] = {};
        if (r.Step("Qm_Get_Firm_Version", Qm_Get_Firm_Version(h, text, 21))) {
            r.firmware_read = true;
            r.firmware = Printable(text);
        }
    } else if (op == "retry") {
        r = Poll(plan);
    }
    r.ended = Clock::now();
    r.t_ms = WallMs();

    lock.lock();
    auto found = jobs_.find(job_id);
    JobEntry *entry = found == jobs_.end() ? nullptr : found->second.get();
    if (entry) {
        entry->done = true;
        entry->code = r.code;
        entry->call = r.call;
        entry->cause = r.cause;
        entry->done_ms = r.t_ms;
    }
    u = Find(unit_id);
    wake_.notify_all();  // the unit is free again
    if (u) {
        u->busy = false;
        if (op == "retry") {
            ApplyReading(*u, r);
        } else {
            if (r.firmware_read) {
                u->firmware = r.firmware;
                u->firmware_known = u->have_firmware = true;
            }
            if (op == "do" && readback >= 0) u->b = readback;
            if (op == "ao" && r.code >= 0) {
                std::copy(r.words, r.words + 8, u->words);
                u->have_words = true;
            }
            // Depends on set_ok and not on r.code: the set call went through even when the
            // read-back after it failed.
            if (op == "ao" && set_ok && !values.empty()) {
                // The channels after the values given are set to 0.
                for (int i = 0; i < 4; ++i) u->set[i] = i < int(values.size()) ? values[size_t(i)] : 0;
            } else if (op == "ao" && set_ok) {
                u->set[args["channel"].get<int>() - 1] = args["value"].get<int>();
            }
            if (op == "link-output" && r.code >= 0) u->set[0] = args["value"].get<int>();
            for (size_t i = 0; i < kSettingCount; ++i)
                if (settings_done[i] != kUnset) u->settings[i] = settings_done[i];
            if (cyclic_done[0] != kUnset) std::copy(cyclic_done, cyclic_done + 2, u->cyclic);
            // An operation that found the unit silent counts as a failed
            // try; one that got through to a failing unit has it polled now.
            if (r.code < 0 && NoAnswer(r.code)) MarkFailure(*u, r);
            else if (r.code >= 0 && u->health != Health::Ok) u->next_due = Clock::now();
        }
        json action = {{"job", job_id}, {"what", entry ? entry->what : op}, {"ok", r.code >= 0}, {"t", r.t_ms}};
        if (r.code < 0) action["status"] = StatusJson(r.code, r.call, r.cause);
        u->last_action = action;
        PublishUnit(*u);
    }
    if (entry) hub_.Publish("job", Dump(JobJson(*entry)));
}

void Driver::ExecuteScan(std::unique_lock<std::mutex> &lock, JobEntry &job) {
    const uint64_t job_id = job.id;
    const int wait_ms = job.args["wait_ms"].get<int>();
    // Replaces the last scan's result, so its units are gone from the snapshot while the new scan
    // runs.
    scan_ = {{"running", true}, {"job", job_id}, {"wait_ms", wait_ms}, {"started", WallMs()}};
    hub_.Publish("scan", Dump(scan_));
    // Makes NextJob hold back a second scan while the lock is open.
    scan_running_ = true;
    lock.unlock();

    // The tool's scan: every network once, every reply until the wait runs
    // out; then each unit found is probed as qm5xxx info probes it (reads
    // only, each bounded by the same wait), so that its row can propose
    // the kind and show the firmware text.
    const cli::ScanResult scan = cli::ScanNetworks(wait_ms);
    json found = json::array(), networks = json::array();
    // Meant for the probes below and put back to the default after the last of them, so that later
    // calls do not inherit the scan's wait.
    qm::SetWaitTimeout(wait_ms);
    for (const auto &u : scan.units) {
        cli::Info info;
        const int32_t probed = cli::Probe(u.address, &info);
        json row = {{"mac", u.mac}, {"address", u.address}, {"network", u.network}};
        // The pins do not tell the 5x60 unit from a clocked link unit: the
        // 5x60 is proposed, and the row says so.
        row["kind"] = info.kind == "pins" ? json("5x60") : info.kind.empty() ? json(nullptr) : json(info.kind);
        if (info.kind == "pins") row["kind_note"] = "on the module's pins: the 5x60 unit or a clocked link unit";
        if (info.firmware_code == QM_OK) row["firmware"] = Printable(info.firmware.c_str());
        else row["firmware_status"] = StatusJson(info.firmware_code, "Qm_Get_Firm_Version");
        // The row gets a status of its own only when the probe failed and found no kind; with a
        // kind known the probe's code is left out.
        if (probed < 0 && info.kind.empty()) row["status"] = StatusJson(probed, "", cli::FailureCause(probed));
        found.push_back(row);
    }
    qm::SetWaitTimeout(qm::kDefaultWaitMs);
    for (const auto &n : scan.networks) {
        json net = {{"broadcast", n.broadcast}, {"replies", n.replies}, {"code", n.code}};
        if (n.code != 0) net["status"] = StatusJson(n.code, "");
        networks.push_back(net);
    }

    lock.lock();
    scan_running_ = false;
    wake_.notify_all();  // another scan may be waiting
    scan_ = {{"running", false}, {"job", job_id}, {"wait_ms", wait_ms}, {"finished", WallMs()},
             {"units", found},   {"networks", networks}};
    hub_.Publish("scan", Dump(scan_));
    auto it = jobs_.find(job_id);
    if (it != jobs_.end()) {
        it->second->done = true;
        it->second->done_ms = WallMs();
        // With no network to search the scan counts as failed; one that searched and found nothing
        // still ends with 0.
        it->second->code = scan.networks.empty() ? QM_E_NOT_READY : 0;
        hub_.Publish("job", Dump(JobJson(*it->second)));
    }
}

}  // namespace panel
