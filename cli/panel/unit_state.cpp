/*
 * Turns the library's status codes and raw text into what the panel shows, and pairs each analog
 * input setting with the library call that sends it. A failed call passes through Reading::Step,
 * which keeps its code, name and cause; StatusJson takes the same three values. The settings table
 * is joined by index from two tables, whose order is checked at compile time.
 */
#include "unit_state.h"

#include <chrono>

#include "common.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"
#include "trace.h"

namespace panel {

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json StatusJson(int32_t code, const std::string &call, const std::string &cause) {
    json s = {{"code", code}, {"word", qm_status_name(code)}, {"meaning", qm_status_meaning(code)}};
    // An empty call or cause leaves its key out, so a reader of the JSON must expect either to be
    // missing.
    if (!call.empty()) s["call"] = call;
    // What the tool saw behind the code ("connection refused by ...").
    if (!cause.empty()) s["cause"] = cause;
    return s;
}

bool NoAnswer(int32_t code) {
    return code == QM_E_CONNECT_TIMEOUT || code == QM_E_CONNECT_FAILED || code == QM_E_NO_CONNECT_EVENT ||
           code == QM_E_SEND_FAILED || code == QM_E_RECV_TIMEOUT || code == QM_E_HOST_LOOKUP;
}

std::string Printable(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n') continue;
        out += (c < 0x20 || c >= 0x7F) ? '?' : char(c);
    }
    return out;
}

const char *HealthName(Health h) {
    switch (h) {
    case Health::Ok: return "ok";
    case Health::Failing: return "failing";
    case Health::Silent: return "silent";
    case Health::Waiting: break;
    }
    return "waiting";
}

namespace {

using Call = int32_t (*)(const char *, int32_t);

// The library's call of each setting, in the shared table's order (checked
// by name below).
constexpr struct {
    const char *name;
    Call call;
} kCalls[] = {
    {"Qm_5308_AD_Set_OffsetBinary", Qm_5308_AD_Set_OffsetBinary},
    {"Qm_5308_AD_Set_Range", Qm_5308_AD_Set_Range},
    {"Qm_5308_AD_Set_ScanSpeed", Qm_5308_AD_Set_ScanSpeed},
    {"Qm_5308_AD_Set_ChannelInterval", Qm_5308_AD_Set_ChannelInterval},
    {"Qm_5308_AD_Set_NumOfSampling", Qm_5308_AD_Set_NumOfSampling},
};
static_assert(sizeof kCalls / sizeof kCalls[0] == kSettingCount, "a call for each analog input setting");

constexpr bool SameText(const char *a, const char *b) { return *a == *b && (*a == 0 || SameText(a + 1, b + 1)); }

constexpr bool CallsMatch() {
    for (size_t i = 0; i < kSettingCount; ++i)
        if (!SameText(kCalls[i].name, qmshared::kAnalogSettings[i].call)) return false;
    return true;
}
// The calls share one signature, so without this check two swapped rows would compile and send a
// value to the wrong setting.
static_assert(CallsMatch(), "the calls in the order of the shared table of analog input settings");

SettingInfo Setting(size_t i) {
    const qmshared::AnalogSetting &s = qmshared::kAnalogSettings[i];
    return {s.key, s.lo, s.hi, kCalls[i].call, s.call};
}

}  // namespace

// A sixth setting needs Setting(5) here too: a shorter list still compiles and leaves null
// pointers in the last entry.
const SettingInfo kSettings[kSettingCount] = {Setting(0), Setting(1), Setting(2), Setting(3), Setting(4)};

bool Reading::Step(const char *name, int32_t result) {
    // Zero and positive results pass without being stored, and an earlier failure is not cleared.
    if (result >= 0) return true;
    code = result;
    call = name;
    cause = cli::FailureCause(result);  // on the thread that made the call
    return false;
}

}  // namespace panel
