// The lab file as the tool reads it: the units (kind, address, name), each
// one's poll period and, for the analog channels, the scale that turns a
// reading into an engineering value.  It is the simulator's lab file: the
// simulator starts the units from it and leaves these fields alone; the
// tool reads these fields and leaves the simulator's options alone.
//
//   { "units": [ { "kind": "ai", "address": "192.168.0.20", "name": "bench ADC", "poll_ms": 500,
//                  "scale": { "all": { "gain": 0.000305185, "unit": "V" },
//                             "ch3": { "gain": 0.01, "offset": -40, "unit": "degC" } } } ] }
//
// A scaled value is gain x reading + offset, the reading being what the
// tool shows as the channel's value (the signed reading in the unit's
// coding for the analog input unit, the code read back for the analog
// output unit).  The raw word is always kept beside it.
#ifndef QM_CLI_LAB_H
#define QM_CLI_LAB_H

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "unit_kinds.h"

namespace cli {

using UnitKind = qmshared::UnitKind;

// The unit kinds by the simulator's names: dio, 5x60, ai, ao, link.
bool ParseUnitKind(const std::string &text, UnitKind *kind);
const char *UnitKindName(UnitKind kind);
// "dio, 5x60, ai, ao, link"
std::string UnitKindList();
// Analog channels of a kind: 8 (ai), 4 (ao), 0 for the others.
int AnalogChannels(UnitKind kind);

struct ChannelScale {
    bool set = false;
    double gain = 1.0;
    double offset = 0.0;
    std::string unit;  // the engineering unit's text, such as "V"; may be empty
    double Apply(int reading) const { return gain * reading + offset; }
};

constexpr int kMinPollMs = 50;
constexpr int kMaxPollMs = 3600000;

struct LabUnit {
    UnitKind kind = UnitKind::Dio;
    std::string host;  // as the library takes it: plain dotted decimal
    std::string name;  // may be empty
    int poll_ms = 0;   // 0: the reader's own period
    std::array<ChannelScale, 8> scale{};
    bool Scaled() const;
};

// "scale" of a unit entry (its kind given): the keys "all" and "ch1".."chN"
// with {"gain", "offset", "unit"}; false with a message that names the key.
bool ParseScale(const nlohmann::json &value, UnitKind kind, std::array<ChannelScale, 8> *scale, std::string *error);

// The units of a lab file; false with a message that names the file, the
// unit and the field.
bool LoadLab(const std::string &path, std::vector<LabUnit> *units, std::string *error);

// "KIND@HOST" with, where `options` is true, ",name=NAME" and ",poll_ms=MS"
// after it; false with a message.
bool ParseUnitText(const std::string &text, bool options, LabUnit *unit, std::string *error);

// The scale that the lab file at `path` gives the unit of `kind` at `host`
// (a host as the library takes it); false with a message when the file
// cannot be read, has no such unit or gives it no scale.
bool FindLabScale(const std::string &path, UnitKind kind, const std::string &host, std::array<ChannelScale, 8> *scale,
                  std::string *error);
// The help of the tool's --scaled LAB option.
extern const char *const kScaledHelp;

// The scaled value of a channel as JSON fields: {"scaled": 1.234, "unit": "V"},
// or nothing when the channel has no scale.
void AddScaled(const ChannelScale &scale, int reading, nlohmann::json *channel);

// A value for a person: up to 6 significant digits, no exponent for the
// usual magnitudes ("1.234 V", "-40 degC").
std::string ScaledText(double value, const std::string &unit);

}  // namespace cli

#endif
