// What the worker keeps of each unit and each job, and the small helpers
// that its parts share.  Guarded by the driver's lock, except a Reading,
// which a thread of the worker fills with the lock released.
#ifndef QM_CLI_PANEL_UNIT_STATE_H
#define QM_CLI_PANEL_UNIT_STATE_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "analog_settings.h"
#include "driver.h"
#include "json_text.h"

namespace panel {

int64_t WallMs();

using cli::Dump;  // JSON text that never throws

json StatusJson(int32_t code, const std::string &call, const std::string &cause = std::string());

// The codes of a unit that does not answer at all (nothing listens, the
// connect or the reply never comes): the unit is "silent" rather than
// "failing".
bool NoAnswer(int32_t code);

// The firmware text as the card shows it: its line end dropped, other
// control bytes made visible.
std::string Printable(const char *text);

// A reading of the analog input unit in the coding it was read in.
inline int Value(uint16_t word, bool offset_binary) { return offset_binary ? int(word) - 32768 : int(int16_t(word)); }

enum class Health { Waiting, Ok, Failing, Silent };
const char *HealthName(Health h);

// The analog input unit's settings in the order they are sent: the shared
// table's entries (key, values, the call's name) with the call itself.
struct SettingInfo {
    const char *key;
    int lo, hi;
    int32_t (*call)(const char *, int32_t);
    const char *call_name;
};
constexpr size_t kSettingCount = size_t(qmshared::kAnalogSettingCount);
extern const SettingInfo kSettings[kSettingCount];

constexpr int kUnset = -100000;  // a value the panel has not learnt yet

inline json Known(int v) { return v == kUnset ? json(nullptr) : json(v); }

struct Sample {
    int64_t t_ms;
    int32_t code;
    bool offset_binary;
    uint16_t words[8];
};

struct UnitState {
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
    int settings[kSettingCount] = {kUnset, kUnset, kUnset, kUnset, kUnset};
    int cyclic[2] = {kUnset, kUnset};
    // ai acquisition
    std::vector<int> channels{1, 2, 3, 4};
    int period_ms = kDefaultAnalogMs;
    bool paused = false;
    int keep_minutes = 10;
    std::deque<Sample> samples;
    uint64_t recorded = 0;
    json last_action;  // null, or the last job's outcome
    bool offset_binary() const { return settings[0] == 1; }
};

struct JobEntry {
    uint64_t id = 0;
    std::string unit;  // empty for a scan
    std::string op;
    json args;
    std::string what;  // "output set to 1"
    bool done = false;
    int32_t code = 0;
    std::string call;
    std::string cause;
    std::string error;  // a failure that has no status code (the unit went away)
    int64_t queued_ms = 0, done_ms = 0;
};

// What one poll of a unit (or one job's calls) read.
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
    // Keeps a call's result; false (and the call's failure kept) when it
    // failed.
    bool Step(const char *name, int32_t result);
};

}  // namespace panel

#endif
