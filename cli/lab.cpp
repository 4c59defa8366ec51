/*
 * Turns lab descriptions into checked LabUnit records and gives analog readings their engineering
 * values. LoadLab reads a JSON file and ParseUnitText one KIND@HOST text; both apply the same
 * kind, host and poll checks. LoadLab hands an entry's "scale" to ParseScale, which resolves it to
 * one scale per channel. FindLabScale loads a file to pick the scale of one unit, and AddScaled
 * and ScaledText present scaled values. Scales and units are built in locals and copied out only
 * when everything passed, so a refusal leaves the caller's result as it was, with the reason in
 * *error.
 */
#include "lab.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common.h"

namespace cli {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxUnitText = 32;

// A finite JSON number.
bool Number(const json &v, double *out) {
    // *out is written before the finite test, so it may hold an infinite value when this returns
    // false; callers pass a field of a local they then throw away.
    if (!v.is_number()) return false;
    *out = v.get<double>();
    return std::isfinite(*out);
}

// The engineering unit's text: printable, no quotes or backslashes (it
// becomes a label and a part of lines meant for people).
bool UnitText(const std::string &text) {
    if (text.size() > kMaxUnitText) return false;
    // As unsigned char the bytes of UTF-8 text lie above 0x7F and pass, so "°C" is accepted and
    // takes three of the 32 bytes. A signed char would make them negative and fail the test
    // against 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
    return true;
}

bool ParseOneScale(const json &value, const std::string &key, ChannelScale *scale, std::string *error) {
    const std::string where = "field 'scale': '" + key + "': ";
    if (!value.is_object()) {
        *error = where + "expected {\"gain\": NUMBER, \"offset\": NUMBER, \"unit\": TEXT}";
        return false;
    }
    ChannelScale s;
    // Marks the scale as given. Scaled, AddScaled and the filling of gaps in ParseScale go by this
    // flag, not by the numbers.
    s.set = true;
    bool have_gain = false;
    for (const auto &[field, v] : value.items()) {
        if (field == "gain") {
            if (!Number(v, &s.gain)) {
                *error = where + "'gain' must be a finite number";
                return false;
            }
            have_gain = true;
        } else if (field == "offset") {
            if (!Number(v, &s.offset)) {
                *error = where + "'offset' must be a finite number";
                return false;
            }
        } else if (field == "unit") {
            if (!v.is_string() || !UnitText(v.get<std::string>())) {
                *error = where + "'unit' must be a text of at most " + std::to_string(kMaxUnitText) +
                         " printable characters without quotes or backslashes";
                return false;
            }
            s.unit = v.get<std::string>();
        } else {
            *error = where + "'" + field + "' is not known (expected gain, offset, unit)";
            return false;
        }
    }
    // Only the gain is required; a missing offset or unit keeps the default of ChannelScale.
    if (!have_gain) {
        *error = where + "'gain' is missing";
        return false;
    }
    *scale = s;
    return true;
}

}  // namespace

bool ParseUnitKind(const std::string &text, UnitKind *kind) { return qmshared::FindUnitKind(text, kind); }

const char *UnitKindName(UnitKind kind) { return qmshared::UnitKindText(kind); }

std::string UnitKindList() {
    std::string out;
    for (const auto &k : qmshared::kUnitKinds) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

// 0 stands for a kind without analog channels, which ParseScale refuses. 8 is also the size of the
// scale arrays, so a kind with more channels would index past their end.
int AnalogChannels(UnitKind kind) { return kind == UnitKind::AnalogIn ? 8 : kind == UnitKind::AnalogOut ? 4 : 0; }

bool LabUnit::Scaled() const {
    for (const auto &s : scale)
        if (s.set) return true;
    return false;
}

// With A under "all" and B under "ch2", an ao unit gets B on channel 2 and A on channels 1, 3 and
// 4, while slots 5 to 8 stay unset. An empty object is accepted and sets nothing.
bool ParseScale(const json &value, UnitKind kind, std::array<ChannelScale, 8> *scale, std::string *error) {
    const int channels = AnalogChannels(kind);
    if (channels == 0) {
        *error = std::string("field 'scale': only the analog units (ai, ao) have channels to scale, not ") +
                 UnitKindName(kind);
        return false;
    }
    if (!value.is_object()) {
        *error = "field 'scale': expected an object with \"all\" or \"ch1\" to \"ch" + std::to_string(channels) + "\"";
        return false;
    }
    std::array<ChannelScale, 8> out{};
    ChannelScale all;
    for (const auto &[key, v] : value.items()) {
        int channel = 0;
        if (key == "all") {
            if (!ParseOneScale(v, key, &all, error)) return false;
            continue;
        }
        char tail = 0;
        // The %c must find nothing, so "ch2x" gives two conversions and fails. Comparing with the
        // rebuilt name also refuses "ch02" and "ch+2", which %d reads as 2 and which could
        // otherwise name one channel twice.
        if (std::sscanf(key.c_str(), "ch%d%c", &channel, &tail) != 1 || channel < 1 || channel > channels ||
            key != "ch" + std::to_string(channel)) {
            *error = "field 'scale': '" + key + "' is not a channel (expected all, ch1 to ch" +
                     std::to_string(channels) + ")";
            return false;
        }
        if (!ParseOneScale(v, key, &out[size_t(channel - 1)], error)) return false;
    }
    // Done after the loop so that "all" fills the gaps wherever it stands among the keys, and
    // never replaces a channel's own scale.
    for (int c = 0; c < channels; ++c)
        if (!out[size_t(c)].set) out[size_t(c)] = all;
    *scale = out;
    return true;
}

bool LoadLab(const std::string &path, std::vector<LabUnit> *units, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    // The false turns exceptions off: broken text gives a discarded value, which is tested next.
    // Comments in the file are allowed.
    json doc = json::parse(in, nullptr, false, /*ignore_comments=*/true);
    if (doc.is_discarded()) {
        *error = path + ": not valid JSON";
        return false;
    }
    if (!doc.is_object() || !doc.contains("units") || !doc["units"].is_array()) {
        *error = path + ": expected an object with a \"units\" array";
        return false;
    }
    size_t index = 0;
    std::vector<LabUnit> out;
    for (const auto &entry : doc["units"]) {
        // Counted from 1 and before the checks, so a message can point to an entry by its place in
        // the array even when it has no name.
        std::string where = path + ": unit " + std::to_string(++index);
        if (!entry.is_object() || !entry.contains("kind") || !entry["kind"].is_string() || !entry.contains("address") ||
            !entry["address"].is_string()) {
            *error = where + ": expected an object with the texts \"kind\" and \"address\"";
            return false;
        }
        LabUnit unit;
        const std::string kind = entry["kind"].get<std::string>();
        if (!ParseUnitKind(kind, &unit.kind)) {
            *error = where + ": field 'kind': '" + kind + "' is not a unit kind (kinds: " + UnitKindList() + ")";
            return false;
        }
        unit.host = entry["address"].get<std::string>();
        std::string bad = HostText()(unit.host);
        if (!bad.empty()) {
            *error = where + ": field 'address': " + bad;
            return false;
        }
        if (entry.contains("name")) {
            if (!entry["name"].is_string()) {
                *error = where + ": field 'name': expected a text";
                return false;
            }
            unit.name = entry["name"].get<std::string>();
        }
        if (entry.contains("poll_ms")) {
            const json &p = entry["poll_ms"];
            // is_number_integer refuses 500.0 as well as the text "500". The limits are compared
            // as int64_t, before the cast to int could cut a large number down.
            if (!p.is_number_integer() || p.get<int64_t>() < kMinPollMs || p.get<int64_t>() > kMaxPollMs) {
                *error = where + ": field 'poll_ms': expected a whole number of milliseconds from " +
                         std::to_string(kMinPollMs) + " to " + std::to_string(kMaxPollMs);
                return false;
            }
            unit.poll_ms = int(p.get<int64_t>());
        }
        // The kind has to be parsed by now, since it decides how many channels the scale may name.
        // bad is empty again after the address check and takes the scale's message.
        if (entry.contains("scale") && !ParseScale(entry["scale"], unit.kind, &unit.scale, &bad)) {
            *error = where + ": " + bad;
            return false;
        }
        out.push_back(unit);
    }
    *units = std::move(out);
    return true;
}

bool ParseUnitText(const std::string &text, bool options, LabUnit *unit, std::string *error) {
    const std::string form = options ? "KIND@HOST[,name=NAME][,poll_ms=MS]" : "KIND@HOST";
    auto at = text.find('@');
    if (at == std::string::npos) {
        *error = "'" + text + "' is not " + form + " (kinds: " + UnitKindList() + "), such as dio@192.168.0.20";
        return false;
    }
    LabUnit u;
    if (!ParseUnitKind(text.substr(0, at), &u.kind)) {
        *error = "'" + text.substr(0, at) + "' is not a unit kind (kinds: " + UnitKindList() + ")";
        return false;
    }
    std::string rest = text.substr(at + 1);
    // Without options the search is skipped, so the whole rest, commas included, goes to the host
    // check.
    size_t comma = options ? rest.find(',') : std::string::npos;
    u.host = rest.substr(0, comma);
    *error = HostText()(u.host);
    if (!error->empty()) return false;
    while (comma != std::string::npos) {
        rest = rest.substr(comma + 1);
        comma = rest.find(',');
        const std::string part = rest.substr(0, comma);
        const auto eq = part.find('=');
        const std::string key = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
        if (eq == std::string::npos || value.empty()) {
            *error = "'" + part + "' in '" + text + "' is not KEY=VALUE (name=NAME or poll_ms=MS)";
            return false;
        }
        if (key == "name") {
            u.name = value;
        } else if (key == "poll_ms") {
            char *end = nullptr;
            const long ms = std::strtol(value.c_str(), &end, 10);
            // value is not empty here, so a text without a number leaves *end on one of its
            // characters and is refused.
            if (*end != 0 || ms < kMinPollMs || ms > kMaxPollMs) {
                *error = "poll_ms=" + value + ": give a whole number of milliseconds from " +
                         std::to_string(kMinPollMs) + " to " + std::to_string(kMaxPollMs);
                return false;
            }
            u.poll_ms = int(ms);
        } else {
            *error = "'" + key + "' in '" + text + "' is not known (name, poll_ms)";
            return false;
        }
    }
    *unit = u;
    return true;
}

const char *const kScaledHelp =
    "show each channel's engineering value beside its word, with the scale this lab file gives the unit";

bool FindLabScale(const std::string &path, UnitKind kind, const std::string &host, std::array<ChannelScale, 8> *scale,
                  std::string *error) {
    std::vector<LabUnit> units;
    if (!LoadLab(path, &units, error)) return false;
    // The first unit with this kind and host decides, even if a later one has a scale. Hosts are
    // compared as text, so a name and its IP address do not match.
    for (const auto &u : units) {
        if (u.kind != kind || u.host != host) continue;
        if (!u.Scaled()) {
            *error = path + ": the " + UnitKindName(kind) + " unit at " + host + " has no \"scale\"";
            return false;
        }
        *scale = u.scale;
        return true;
    }
    *error = path + ": no " + std::string(UnitKindName(kind)) + " unit at " + host;
    return false;
}

// Without a scale the object gets no new keys, so a reader can tell an unscaled channel from one
// whose value is 0.
void AddScaled(const ChannelScale &scale, int reading, json *channel) {
    if (!scale.set) return;
    (*channel)["scaled"] = scale.Apply(reading);
    (*channel)["unit"] = scale.unit;
}

std::string ScaledText(double value, const std::string &unit) {
    char text[48];
    // Six significant digits: 12.3456789 with the unit "V" gives "12.3457 V", and 1234567 gives
    // "1.23457e+06 V". Without a unit no blank is left at the end.
    std::snprintf(text, sizeof text, "%.6g", value);
    return unit.empty() ? std::string(text) : std::string(text) + " " + unit;
}

}  // namespace cli
