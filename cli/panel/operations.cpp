/*
 * Checks and carries out the named operations on a unit, driven by the table kOperations. A check
 * function validates the JSON arguments and writes a short text of the outcome; the call function
 * then reads the same arguments without testing them again, so it must run only after its check
 * has passed. Each call reports its steps in a Reading and notes in Changes what the unit
 * accepted. KeepChanges copies just that into the unit's state.
 */
#include "operations.h"

#include <algorithm>
#include <cstdio>

#include "kinds.h"
#include "qm_5xxx.h"

namespace panel {

namespace {

// ------------------------------------------------------------ do

Refusal CheckDo(const json &args, std::string *what) {
    Refusal r;
    int value = 0;
    // A Refusal tests true when there is something to refuse, so the chain stops at the first
    // problem and r holds it.
    if ((r = CheckKeys(args, {"value"})) || (r = IntArg(args, "value", 0, 1, &value, true))) return r;
    *what = "output set to " + std::to_string(value);
    return {};
}

void CallDo(const std::string &host, Kind kind, const json &args, Reading *r, Changes *c) {
    const char *h = host.c_str();
    const int value = args["value"].get<int>();
    const bool dio = kind == Kind::Dio;
    if (dio ? r->Step("Qm_IO_Set_Do", Qm_IO_Set_Do(h, value)) : r->Step("Qm_5x60_Set_Do", Qm_5x60_Set_Do(h, value))) {
        // The state gets what the unit reports after the write, not the value asked for; if the
        // readback fails, output stays untouched.
        const int readback = dio ? Qm_IO_Get_Do(h) : Qm_5x60_Get_Do(h);
        if (r->Step(dio ? "Qm_IO_Get_Do" : "Qm_5x60_Get_Do", readback)) c->output = readback;
    }
}

// ------------------------------------------------------------ ao

Refusal CheckAo(const json &args, std::string *what) {
    Refusal r;
    if ((r = CheckKeys(args, {"channel", "value", "values"}))) return r;
    if (args.contains("values")) {
        std::vector<int> values;
        // The two forms exclude each other because CallAo looks at "values" first and would ignore
        // a channel given beside it.
        if (args.contains("channel") || args.contains("value"))
            return Refuse(400, "give either 'channel' and 'value' or 'values'");
        // Both ends of the range fit an int16_t, so the narrowing in CallAo loses nothing.
        if ((r = IntList(args["values"], "values", 1, 4, -2048, 4095, &values))) return r;
        *what = "channels 1 to " + std::to_string(values.size()) + " set";
    } else {
        int channel = 0, value = 0;
        if ((r = IntArg(args, "channel", 1, 4, &channel, true)) || (r = IntArg(args, "value", -2048, 4095, &value, true)))
            return r;
        *what = "channel " + std::to_string(channel) + " set to " + std::to_string(value);
    }
    return {};
}

void CallAo(const std::string &host, Kind, const json &args, Reading *r, Changes *c) {
    const char *h = host.c_str();
    bool set_ok = false;
    if (args.contains("values")) {
        const std::vector<int> values = args["values"].get<std::vector<int>>();
        // For values [100, 200] the call is given a count of 2, and Changes then records 100, 200,
        // 0, 0.
        int16_t v[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < values.size(); ++i) v[i] = int16_t(values[i]);
        set_ok = r->Step("Qm_5204_DA_Set_MultiChannel", Qm_5204_DA_Set_MultiChannel(h, int32_t(values.size()), v));
        // The channels after the values given are set to 0.
        if (set_ok)
            for (size_t i = 0; i < 4; ++i) c->set[i] = i < values.size() ? values[i] : 0;
    } else {
        const int channel = args["channel"].get<int>(), value = args["value"].get<int>();
        set_ok = r->Step("Qm_5204_DA_Set", Qm_5204_DA_Set(h, channel, int16_t(value)));
        // Channels count from 1 in the arguments and from 0 in set; CheckAo has already limited
        // them to 1 to 4.
        if (set_ok) c->set[channel - 1] = value;
    }
    // The readback fills r->words, and c->words tells KeepChanges whether to use them. When it
    // fails, the values set are still recorded.
    if (set_ok) c->words = r->Step("Qm_5204_DA_Get_MultiChannel", Qm_5204_DA_Get_MultiChannel(h, 4, r->words));
}

// ------------------------------------------------------------ ai-settings

Refusal CheckAiSettings(const json &args, std::string *what) {
    Refusal r;
    // These keys must cover the whole of kSettings: the loop below walks kSettingCount entries,
    // and a setting not listed here would be refused as unknown.
    if ((r = CheckKeys(args, {kSettings[0].key, kSettings[1].key, kSettings[2].key, kSettings[3].key,
                              kSettings[4].key, "cyclic"})))
        return r;
    if (args.empty()) return Refuse(400, "no setting given");
    std::string text;
    for (size_t i = 0; i < kSettingCount; ++i) {
        const SettingInfo &s = kSettings[i];
        int v = 0;
        bool present = false;
        if ((r = IntArg(args, s.key, s.lo, s.hi, &v, false, &present))) return r;
        // Joins the settings given, in table order and not in the order of the request, so two of
        // them read like "key 1, key 2 set", with each setting's own key.
        if (present) text += (text.empty() ? "" : ", ") + std::string(s.key) + " " + std::to_string(v);
    }
    if (args.contains("cyclic")) {
        std::vector<int> pair;
        if ((r = IntList(args["cyclic"], "cyclic", 2, 2, 0, qmshared::kCyclicPartMax, &pair))) return r;
        text += (text.empty() ? "" : ", ") + std::string("cyclic ") + std::to_string(pair[0]) + "/" +
                std::to_string(pair[1]);
    }
    *what = text + " set";
    return {};
}

void CallAiSettings(const std::string &host, Kind, const json &args, Reading *r, Changes *c) {
    const char *h = host.c_str();
    bool ok = true;
    // Settings go out one call at a time and the first failure ends it. Those the unit already
    // took stay recorded in Changes, so a partly applied request is not lost from view.
    for (size_t i = 0; ok && i < kSettingCount; ++i) {
        if (!args.contains(kSettings[i].key)) continue;
        const int v = args[kSettings[i].key].get<int>();
        ok = r->Step(kSettings[i].call_name, kSettings[i].call(h, v));
        if (ok) c->settings[i] = v;
    }
    if (ok && args.contains("cyclic")) {
        const int first = args["cyclic"][0].get<int>(), second = args["cyclic"][1].get<int>();
        if (r->Step("Qm_5308_AD_Set_Cyclic", Qm_5308_AD_Set_Cyclic(h, first, second))) {
            // Both parts are recorded together, and only after the call succeeded; KeepChanges
            // tests the first alone.
            c->cyclic[0] = first;
            c->cyclic[1] = second;
        }
    }
}

// ------------------------------------------------------------ link-output

Refusal CheckLinkOutput(const json &args, std::string *what) {
    Refusal r;
    int value = 0;
    if ((r = CheckKeys(args, {"value"})) || (r = IntArg(args, "value", 0, 127, &value, true))) return r;
    char text[48];
    // The value is shown as at least two hex digits: 10 becomes "pattern 0x0A clocked out".
    std::snprintf(text, sizeof text, "pattern 0x%02X clocked out", value);
    *what = text;
    return {};
}

void CallLinkOutput(const std::string &host, Kind, const json &args, Reading *r, Changes *c) {
    const int value = args["value"].get<int>();
    if (r->Step("Qm_Output", Qm_Output(host.c_str(), value))) c->set[0] = value;
}

// ------------------------------------------------------------ firmware, retry

Refusal CheckFirmware(const json &args, std::string *what) {
    if (Refusal r = CheckKeys(args, {})) return r;
    *what = "firmware read";
    return {};
}

void CallFirmware(const std::string &host, Kind, const json &, Reading *r, Changes *) {
    char text[32] = {};
    if (r->Step("Qm_Get_Firm_Version", Qm_Get_Firm_Version(host.c_str(), text, 21))) {
        r->firmware_read = true;
        r->firmware = Printable(text);
    }
}

Refusal CheckRetry(const json &args, std::string *what) {
    if (Refusal r = CheckKeys(args, {})) return r;
    *what = "tried again";
    return {};
}

// Replaces the whole Reading with a full poll, firmware included even if already known. Changes
// stays empty, as the polled values are of the form KeepReading takes.
void CallRetry(const std::string &host, Kind kind, const json &, Reading *r, Changes *) {
    *r = Poll(PollPlan{host, kind, true});
}

// An empty list of kinds means that the operation suits every kind, see AppliesTo. The row for
// "acquisition" has no check or call function, so these pointers must be tested before use.
const Operation kOperations[] = {
    {"do", {Kind::Dio, Kind::FiveSixty}, false, false, CheckDo, CallDo},
    {"ao", {Kind::AnalogOut}, false, false, CheckAo, CallAo},
    {"ai-settings", {Kind::AnalogIn}, false, false, CheckAiSettings, CallAiSettings},
    {"acquisition", {Kind::AnalogIn}, true, false, nullptr, nullptr},
    {"link-output", {Kind::Link}, false, false, CheckLinkOutput, CallLinkOutput},
    {"firmware", {}, false, false, CheckFirmware, CallFirmware},
    {"retry", {}, false, true, CheckRetry, CallRetry},
};

}  // namespace

const Operation *FindOperation(const std::string &name) {
    for (const auto &op : kOperations)
        if (name == op.name) return &op;
    // An unknown name gives a null pointer, which the caller must test for. A found pointer stays
    // valid, as the table is static.
    return nullptr;
}

bool AppliesTo(const Operation &op, Kind kind) {
    return op.kinds.empty() || std::find(op.kinds.begin(), op.kinds.end(), kind) != op.kinds.end();
}

std::string OperationList() {
    std::string out;
    for (const auto &op : kOperations) out += (out.empty() ? "" : ", ") + std::string(op.name);
    return out;
}

// Copies only what Changes marks as done and leaves the rest of the state alone, so it also suits
// an operation that stopped halfway.
void KeepChanges(UnitState &u, const Reading &r, const Changes &c) {
    if (r.firmware_read) {
        u.firmware = r.firmware;
        u.firmware_known = u.have_firmware = true;
    }
    // A negative output means none was read back; the fields below use kUnset or a flag for the
    // same purpose.
    if (c.output >= 0) u.b = c.output;
    if (c.words) {
        std::copy(r.words, r.words + 8, u.words);
        u.have_words = true;
    }
    for (size_t i = 0; i < 4; ++i)
        if (c.set[i] != kUnset) u.set[i] = c.set[i];
    for (size_t i = 0; i < kSettingCount; ++i)
        if (c.settings[i] != kUnset) u.settings[i] = c.settings[i];
    if (c.cyclic[0] != kUnset) std::copy(c.cyclic, c.cyclic + 2, u.cyclic);
}

}  // namespace panel
