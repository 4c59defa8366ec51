// The analog input unit's settings, one table: the name that the panel's
// API and the simulator's options give each, the tool's command, the
// library's call, the unit's command letter and the values it takes.  The
// cyclic setting (two values of four bits, sent as one byte) is apart.
#ifndef QM_SHARED_ANALOG_SETTINGS_H
#define QM_SHARED_ANALOG_SETTINGS_H

namespace qmshared {

struct AnalogSetting {
    const char *key;      // the panel's API: "scan_speed"
    const char *option;   // the simulator's option: "scan-speed"
    const char *command;  // the tool's command: "set-scan-speed"
    const char *call;     // the library's call: "Qm_5308_AD_Set_ScanSpeed"
    char letter;          // the unit's command: "s%02X\r"
    int lo, hi;
};

// In the order the panel sends them.
inline constexpr AnalogSetting kAnalogSettings[] = {
    {"coding", "coding", "set-coding", "Qm_5308_AD_Set_OffsetBinary", 'f', 0, 1},
    {"range", "range", "set-range", "Qm_5308_AD_Set_Range", 'g', 0, 3},
    {"scan_speed", "scan-speed", "set-scan-speed", "Qm_5308_AD_Set_ScanSpeed", 's', 0, 255},
    {"interval", "interval", "set-interval", "Qm_5308_AD_Set_ChannelInterval", 'h', 1, 255},
    {"samples", "samples", "set-samples", "Qm_5308_AD_Set_NumOfSampling", 'n', 1, 255},
};
inline constexpr int kAnalogSettingCount = sizeof kAnalogSettings / sizeof kAnalogSettings[0];

// The cyclic setting: two values of 0 to kCyclicPartMax each.
inline constexpr int kCyclicPartMax = 15;

}  // namespace qmshared

#endif
