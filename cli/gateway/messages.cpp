/*
 * Translates between the gateway's data and what travels over MQTT: topics and their parts,
 * readings and outcomes as JSON, and incoming JSON as checked commands. A payload passes through
 * ParseCommand, which admits only what suits the unit's kind and range, so the code that carries
 * the command out can rely on those limits. The outcome leaves as a result or a refusal, either
 * one with the sender's id. Values turns a reading's raw words into numbers in one place, for the
 * analog state messages here and for the metrics. The functions keep no state between calls.
 */
#include "messages.h"

#include <cctype>
#include <cstdio>

#include "clock.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

namespace gateway {

namespace {

// Bounds what a sender can have stored and sent back with each result.
constexpr size_t kMaxIdText = 64;

// Accepts JSON integers only: 1.0 and "1" are refused. *out is written only on success.
bool IntIn(const json &v, int lo, int hi, int *out) {
    if (!v.is_number_integer()) return false;
    // Large unsigned numbers are refused before the conversion to int64_t, where one from 2^63 up
    // would turn negative and could pass for a small value. A negative hi is compared as 0 here,
    // and the signed test below then decides.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(hi < 0 ? 0 : hi)) return false;
    const int64_t n = v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) : v.get<int64_t>();
    if (n < lo || n > hi) return false;
    *out = int(n);
    return true;
}

// "VALUE: 300 is out of range: give 0 to 127", as the tool says it.
std::string Range(const std::string &name, const json &v, int lo, int hi) {
    return name + ": " + Dump(v) + " is out of range: give " + std::to_string(lo) + " to " + std::to_string(hi);
}

bool Field(const json &doc, const char *key, int lo, int hi, int *out, std::string *error) {
    auto it = doc.find(key);
    if (it == doc.end()) {
        *error = std::string("'") + key + "' is missing";
        return false;
    }
    // IntIn does not say why it refused, so the type is looked at again to tell a number out of
    // range from something that is no whole number.
    if (!IntIn(*it, lo, hi, out)) {
        *error = it->is_number_integer() ? Range(key, *it, lo, hi)
                                         : std::string(key) + ": expected a whole number " + std::to_string(lo) +
                                               " to " + std::to_string(hi);
        return false;
    }
    return true;
}

// A digital state: 0, 1, "on", "off", true, false.
bool State(const json &v, int *out) {
    if (v.is_boolean()) {
        *out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "on" || s == "1") *out = 1;
        else if (s == "off" || s == "0") *out = 0;
        else return false;
        return true;
    }
    return IntIn(v, 0, 1, out);
}

// Refuses unknown keys instead of ignoring them, so a misspelt key, or a second command in the
// same object, is reported and not half carried out. "id" is let through because ParseCommand has
// checked it before.
bool OnlyKeys(const json &doc, std::initializer_list<const char *> allowed, std::string *error) {
    for (const auto &item : doc.items()) {
        if (item.key() == "id") continue;
        bool known = false;
        for (const char *k : allowed) known = known || item.key() == k;
        if (!known) {
            std::string list;
            for (const char *k : allowed) list += (list.empty() ? "" : ", ") + std::string(k);
            *error = "'" + item.key() + "' is not known here (expected " + list + " and an optional id)";
            return false;
        }
    }
    return true;
}

}  // namespace

// Lower-cases letters and digits and turns each run of other characters into one "-", so "/", "+"
// and "#", which have a meaning in MQTT topics, cannot get in. "Door 1 (Lab)" becomes
// "door-1-lab". The result can be empty, and callers have to provide for that.
std::string TopicName(const std::string &text) {
    std::string out;
    bool gap = false;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            // The dash is written only when another usable character follows, so a gap at the
            // start or end leaves none.
            if (gap && !out.empty()) out += '-';
            gap = false;
            out += char(std::tolower(c));
        } else {
            gap = true;
        }
    }
    while (!out.empty() && (out.back() == '-' || out.back() == '_')) out.pop_back();
    size_t lead = 0;
    while (lead < out.size() && (out[lead] == '-' || out[lead] == '_')) ++lead;
    return out.substr(lead);
}

std::string LabTopic(const std::string &lab, const std::string &leaf) {
    return std::string(kTopicRoot) + "/" + lab + "/" + leaf;
}

std::string UnitTopic(const std::string &lab, const std::string &unit, const std::string &leaf) {
    return std::string(kTopicRoot) + "/" + lab + "/" + unit + "/" + leaf;
}

// Accepts exactly one unit level and one leaf after the lab: for the lab "bench",
// qm5xxx/bench/door/set gives "door" and "set", while qm5xxx/bench/status has no second level and
// is refused. The outputs count only when it returns true.
bool SplitUnitTopic(const std::string &lab, const std::string &topic, std::string *unit, std::string *leaf) {
    const std::string prefix = std::string(kTopicRoot) + "/" + lab + "/";
    if (topic.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = topic.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0 || rest.find('/', slash + 1) != std::string::npos) return false;
    *unit = rest.substr(0, slash);
    *leaf = rest.substr(slash + 1);
    return !leaf->empty();
}

std::string UtcMicros(int64_t unix_us) {
    int64_t ms = unix_us / 1000, us = unix_us % 1000;
    // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 gives ms 0 and
    // us -1, corrected to ms -1 and us 999.
    if (us < 0) {
        us += 1000;
        --ms;
    }
    std::string text = cli::UtcTimestamp(ms);  // "...SS.mmmZ"
    char micro[8];
    std::snprintf(micro, sizeof micro, "%03d", int(us));
    // Goes in before the closing Z: "...07.123Z" with us 45 becomes "...07.123045Z".
    text.insert(text.size() - 1, micro);
    return text;
}

json StatusFields(int32_t code) {
    return {{"code", code}, {"status", qm_status_name(code)}, {"meaning", qm_status_meaning(code)}};
}

// The scale pointers in the result point into u, so u has to outlive it. Only meaningful for a
// reading that succeeded; callers check that first.
std::vector<Value> Values(const UnitInfo &u, const Reading &r) {
    std::vector<Value> v;
    switch (u.unit.kind) {
    case UnitKind::Dio:
        v.push_back({"input", 0, r.a});
        v.push_back({"output", 0, r.b});
        break;
    case UnitKind::FiveSixty:
        v.push_back({"input", 1, r.a & 1});
        v.push_back({"input", 2, (r.a >> 1) & 1});
        v.push_back({"output", 0, r.b});
        break;
    case UnitKind::AnalogIn:
        for (int c = 0; c < 8; ++c) {
            // The same word means different values in the two codings: 0x8000 is 0 in offset
            // binary and -32768 in two's complement, and 0xFFFF is 32767 or -1.
            const int value = r.offset_binary ? int(r.words[c]) - 32768 : int(int16_t(r.words[c]));
            v.push_back({"input", c + 1, value, r.words[c], &u.unit.scale[size_t(c)]});
        }
        break;
    case UnitKind::AnalogOut:
        for (int c = 0; c < 4; ++c) v.push_back({"output", c + 1, r.words[c], r.words[c], &u.unit.scale[size_t(c)]});
        break;
    case UnitKind::Link:
        v.push_back({"input", 0, r.a});
        v.push_back({"type_code", 0, r.b});
        break;
    }
    return v;
}

json StateJson(const UnitInfo &u, const Reading &r) {
    json j = {{"unit", u.topic},
              {"name", u.unit.name},
              {"kind", cli::UnitKindName(u.unit.kind)},
              {"host", u.unit.host},
              {"ok", r.code >= 0},
              {"code", r.code},
              {"time", UtcMicros(r.end_us)},
              {"ms", double(int64_t(r.ms * 1000 + 0.5)) / 1000}};
    // A failed read gets the status and the failing call but no "values", so leftover numbers
    // cannot be taken for readings.
    if (r.code < 0) {
        j.update(StatusFields(r.code));
        j["call"] = r.call;
        return j;
    }
    json values = json::object();
    switch (u.unit.kind) {
    case UnitKind::Dio:
        values = {{"input", r.a}, {"output", r.b}};
        break;
    case UnitKind::FiveSixty:
        values = {{"inputs", {{"1", r.a & 1}, {"2", (r.a >> 1) & 1}}}, {"output", r.b}};
        break;
    case UnitKind::Link:
        values = {{"input", r.a}, {"type_code", r.b}};
        break;
    case UnitKind::AnalogIn:
    case UnitKind::AnalogOut: {
        json channels = json::array();
        for (const Value &v : Values(u, r)) {
            json c = {{"channel", v.channel}, {"word", v.word}, {"value", v.value}};
            // The scale can be dereferenced here because Values sets it for every channel of the
            // two analog kinds.
            cli::AddScaled(*v.scale, v.value, &c);
            channels.push_back(c);
        }
        values = {{"channels", channels}};
        if (u.unit.kind == UnitKind::AnalogIn) values["coding"] = r.offset_binary ? "offset-binary" : "twos-complement";
        break;
    }
    }
    j["values"] = values;
    return j;
}

// Builds the command in a local copy and hands it over at the end, so on failure *command is
// unchanged except for its id. Parsing is told not to throw: broken JSON comes back as a discarded
// value and is refused like any other non-object.
bool ParseCommand(const std::string &payload, UnitKind kind, Command *command, std::string *error) {
    Command c;
    json doc = json::parse(payload, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = "the command is not a JSON object";
        return false;
    }
    if (doc.contains("id")) {
        const json &id = doc["id"];
        if ((id.is_string() && id.get<std::string>().size() <= kMaxIdText) || id.is_number_integer()) {
            c.id = id;
            // Set before the remaining checks, so that a refusal for a later error can still carry
            // the sender's id.
            command->id = id;
        } else {
            *error = "id: expected a text of at most " + std::to_string(kMaxIdText) + " characters or a whole number";
            return false;
        }
    }
    switch (kind) {
    case UnitKind::Dio:
    case UnitKind::FiveSixty: {
        if (!OnlyKeys(doc, {"output"}, error)) return false;
        if (!doc.contains("output")) {
            *error = "'output' is missing: give {\"output\": \"on\"} or {\"output\": \"off\"}";
            return false;
        }
        if (!State(doc["output"], &c.value)) {
            *error = "output: " + Dump(doc["output"]) + " is not a state: give on, off, 1 or 0";
            return false;
        }
        c.op = Command::Op::Output;
        // The command in its checked form, which ResultJson sends back: {"output": "on"} is
        // answered with {"output": 1}.
        c.text = {{"output", c.value}};
        break;
    }
    case UnitKind::AnalogOut:
        // The key "values" selects the form for several channels; "channel" or "value" beside it
        // is then refused by OnlyKeys.
        if (doc.contains("values")) {
            if (!OnlyKeys(doc, {"values"}, error)) return false;
            const json &list = doc["values"];
            if (!list.is_array() || list.empty() || list.size() > 4) {
                *error = "values: expected an array of one to four values -2048 to 4095, for channels 1, 2, ...";
                return false;
            }
            for (const auto &v : list) {
                int n = 0;
                if (!IntIn(v, -2048, 4095, &n)) {
                    *error = Range("values", v, -2048, 4095);
                    return false;
                }
                // The position in the list is the channel: the first value goes to channel 1.
                c.values.push_back(n);
            }
            c.op = Command::Op::AnalogAll;
            c.text = {{"values", c.values}};
        } else {
            if (!OnlyKeys(doc, {"channel", "value"}, error)) return false;
            if (!Field(doc, "channel", 1, 4, &c.channel, error) || !Field(doc, "value", -2048, 4095, &c.value, error))
                return false;
            c.op = Command::Op::AnalogOne;
            c.text = {{"channel", c.channel}, {"value", c.value}};
        }
        break;
    case UnitKind::Link:
        if (!OnlyKeys(doc, {"pattern"}, error) || !Field(doc, "pattern", 0, 127, &c.value, error)) return false;
        c.op = Command::Op::Pattern;
        c.text = {{"pattern", c.value}};
        break;
    case UnitKind::AnalogIn:
        *error = "an ai unit takes no commands here: its settings are made with qm5xxx ai or the panel";
        return false;
    }
    *command = c;
    return true;
}

// readback is null when the command has none, and the key is then left out. The time in ms is
// rounded to three decimals: 12.3456 becomes 12346 thousandths and is sent as 12.346.
json ResultJson(const Command &c, int32_t code, const std::string &call, int64_t end_us, double ms,
                const json &readback) {
    json j = {{"id", c.id}, {"ok", code >= 0}, {"code", code}, {"command", c.text}, {"time", UtcMicros(end_us)},
              {"ms", double(int64_t(ms * 1000 + 0.5)) / 1000}};
    if (code < 0) {
        j.update(StatusFields(code));
        j["call"] = call;
    } else if (!readback.is_null()) {
        j["readback"] = readback;
    }
    return j;
}

// For commands that never reached the unit. Only "usage" means that the command itself was wrong
// and gets the argument code; other statuses, such as "busy" or "stopped", get the not-ready code,
// which tells the sender that the same command may work later.
json RefusalJson(const json &id, const std::string &status, const std::string &message, int64_t unix_us) {
    return {{"id", id},
            {"ok", false},
            {"code", status == "usage" ? QM_E_ARGUMENT : QM_E_NOT_READY},
            {"status", status},
            {"message", message},
            {"time", UtcMicros(unix_us)}};
}

}  // namespace gateway
