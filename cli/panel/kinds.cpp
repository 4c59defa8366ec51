/*
 * Polls a unit through the Qm calls and turns its answers into the JSON values of its card. Poll
 * gathers the results in a Reading, KeepReading copies a successful one into the UnitState, and
 * KindValues builds the JSON from that state alone, without calling the unit. What a, b and words
 * hold depends on the kind, so the switches in these three functions must agree. The functions
 * before them pass kind, host and unit texts on to the cli code.
 */
#include "kinds.h"

#include <algorithm>

#include "common.h"
#include "qm_5xxx.h"

namespace panel {

bool ParseKind(const std::string &text, Kind *kind) { return cli::ParseUnitKind(text, kind); }

const char *KindName(Kind kind) { return cli::UnitKindName(kind); }

std::string KindList() { return cli::UnitKindList(); }

std::string CheckHost(std::string *host) { return cli::HostText()(*host); }

bool ParseUnitEntry(const std::string &text, UnitEntry *target, std::string *error) {
    return cli::ParseUnitText(text, false, target, error);
}

bool LoadLabUnits(const std::string &path, std::vector<UnitEntry> *units, std::string *error) {
    // Read into a vector of its own first, so that a failed load leaves *units as it was; a good
    // one is appended to the entries already there.
    std::vector<UnitEntry> read;
    if (!cli::LoadLab(path, &read, error)) return false;
    units->insert(units->end(), read.begin(), read.end());
    return true;
}

Reading Poll(const PollPlan &p) {
    Reading r;
    r.started = Clock::now();
    const char *h = p.host.c_str();
    bool ok = true;
    if (p.read_firmware) {
        char text[32] = {};
        // A failure here clears ok and skips the kind's own calls, so an unreachable unit is not
        // waited for twice.
        ok = r.Step("Qm_Get_Firm_Version", Qm_Get_Firm_Version(h, text, 21));
        if (ok) {
            r.firmware_read = true;
            r.firmware = Printable(text);
        }
    }
    if (ok) {
        switch (p.kind) {
        case Kind::Dio:
            // The assignment inside the argument stores the result before Step judges it, so a
            // holds the return value even when the call failed. The second call is made only if
            // the first succeeded.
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
            // This call returns its values through pointers, so they are copied only on success; a
            // failure leaves a and b as the Reading had them.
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

// To be called only for a poll that succeeded, since nothing here checks that. The firmware text
// is not copied either; KeepChanges does that.
void KeepReading(UnitState &u, const Reading &r) {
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
        break;
    }
}

namespace {

// A unit with a scale: its channels' engineering values beside the readings
// ("scaled", null before the first reading) and their units ("units"); a
// channel without a scale has null in both.
void AddScaledValues(const UnitEntry &target, const json &readings, json *values) {
    // Units are listed even before the first reading, while "scaled" is then null as a whole. With
    // readings, a channel lacking a scale, or lying beyond the readings given, gets a null of its
    // own, so positions still match channels.
    if (!target.Scaled()) return;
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

json AnalogInValues(const UnitState &u) {
    json settings = json::object();
    for (size_t i = 0; i < kSettingCount; ++i) settings[kSettings[i].key] = Known(u.settings[i]);
    // The first part stands for both: CallAiSettings records the two together, so one test is
    // enough.
    settings["cyclic"] = u.cyclic[0] == kUnset ? json(nullptr) : json::array({u.cyclic[0], u.cyclic[1]});
    json last = nullptr, words = nullptr;
    if (u.have_words) {
        last = json::array();
        words = json::array();
        for (uint16_t w : u.words) {
            // "last" carries the word decoded by the unit's coding, "words" the same word raw;
            // scaling below works on the decoded one.
            last.push_back(Value(w, u.offset_binary()));
            words.push_back(w);
        }
    }
    json v = {{"last", last},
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
    return v;
}

json AnalogOutValues(const UnitState &u) {
    json readback = nullptr;
    if (u.have_words) {
        readback = json::array();
        // Only the first four words are shown, the number Poll asks an output unit for, although
        // KeepReading copies eight.
        for (int i = 0; i < 4; ++i) readback.push_back(u.words[i]);
    }
    json set = json::array();
    for (int s : u.set) set.push_back(Known(s));
    json v = {{"readback", readback}, {"set", set}};
    AddScaledValues(u.target, readback, &v);
    return v;
}

}  // namespace

json KindValues(const UnitState &u) {
    switch (u.target.kind) {
    case Kind::Dio:
        return {{"input", Known(u.a)}, {"output", Known(u.b)}};
    case Kind::FiveSixty:
        // The two inputs are bits 0 and 1 of a: a value of 2 gives [0, 1].
        return {{"inputs", u.a == kUnset ? json(nullptr) : json::array({u.a & 1, (u.a >> 1) & 1})},
                {"output", Known(u.b)}};
    case Kind::AnalogIn:
        return AnalogInValues(u);
    case Kind::AnalogOut:
        return AnalogOutValues(u);
    case Kind::Link:
        return {{"input", Known(u.a)}, {"type_code", Known(u.b)}, {"output", Known(u.set[0])}};
    }
    return json::object();
}

}  // namespace panel
