// The lab file and the --unit options (see lab.h).
#include "lab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "control_port.h"
#include "sim.h"

namespace qmsim {
namespace {

// A field's value as option text; false for values that have none.  A
// number with no fraction is written as a whole number (1e3 as 1000).
bool OptionText(const nlohmann::json &value, std::string *text) {
    if (value.is_string()) {
        *text = value.get<std::string>();
        return true;
    }
    if (value.is_boolean()) {
        *text = value.get<bool>() ? "1" : "0";
        return true;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d > -9e15 && d < 9e15 && d == double(static_cast<long long>(d))) {
            *text = std::to_string(static_cast<long long>(d));
            return true;
        }
    }
    if (value.is_number()) {
        *text = value.dump();
        return true;
    }
    if (value.is_array()) {
        std::string out;
        for (const auto &element : value) {
            std::string part;
            if (element.is_array() || !OptionText(element, &part)) return false;
            if (!out.empty()) out += ",";
            out += part;
        }
        *text = out;
        return true;
    }
    return false;
}

// Where the parser is in a lab file: the unit (1, 2, ...) and the field,
// for the message of a value it cannot take.
struct ParsePlace {
    std::string top_key;
    int unit = 0;
    std::string field;
    std::string Describe() const {
        if (top_key != "units" || unit == 0) return top_key.empty() ? "" : "field '" + top_key + "'";
        return "unit " + std::to_string(unit) + (field.empty() ? "" : ": field '" + field + "'");
    }
};

// The whole of a lab file.  Only a regular file is read: a FIFO or a
// device could block the simulator before its signals are heard, or never
// end.  The file is opened without waiting (a FIFO with no writer would
// hold open() itself) and a read error is reported like any other mistake.
bool ReadLabFile(const std::string &path, std::string *text, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file (a lab file is read only from one)";
        close(fd);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text->append(buffer, size_t(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        *error = path + ": cannot be read: " + std::strerror(errno);
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

std::string KindList() {
    std::string out;
    for (const auto &k : UnitKinds()) out += (out.empty() ? "" : ", ") + k.first;
    return out;
}

}  // namespace

bool LoadLab(const std::string &path, Lab *lab, std::string *error) {
    std::string in;
    if (!ReadLabFile(path, &in, error)) return false;
    nlohmann::json doc;
    ParsePlace place;
    auto follow = [&place](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::key && depth == 1) place.top_key = parsed.get<std::string>();
        if (event == Event::object_start && depth == 2 && place.top_key == "units") {
            ++place.unit;
            place.field.clear();
        }
        if (event == Event::key && depth == 3 && place.top_key == "units") place.field = parsed.get<std::string>();
        return true;
    };
    try {
        doc = nlohmann::json::parse(in, follow, true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::out_of_range &e) {
        // A number beyond what a double holds (1e400).
        std::string where = place.Describe();
        *error = path + ": " + (where.empty() ? "" : where + ": ") + "a number too large to be read (" + e.what() + ")";
        return false;
    } catch (const nlohmann::json::exception &e) {
        // The field named last need not be where the text went wrong: only
        // the unit is named.
        std::string where = place.unit > 0 && place.top_key == "units" ? "unit " + std::to_string(place.unit) : "";
        *error = path + ": not valid JSON: " + e.what() + (where.empty() ? "" : " (in " + where + ")");
        return false;
    }
    if (!doc.is_object()) {
        *error = path + ": expected an object with a \"units\" array";
        return false;
    }
    for (const auto &[key, value] : doc.items()) {
        if (key == "control") {
            std::string address, why;
            int port = 0;
            if (!value.is_string()) {
                *error = path + ": field 'control': expected \"ADDRESS:PORT\", such as \"127.0.0.1:14999\"";
                return false;
            }
            lab->control = value.get<std::string>();
            if (!ParseControl(lab->control, &address, &port, &why)) {
                *error = path + ": field 'control': " + why;
                return false;
            }
        } else if (key == "units") {
            if (!value.is_array()) {
                *error = path + ": field 'units': expected an array of units";
                return false;
            }
        } else if (key == "comment") {
            if (!value.is_string()) {
                *error = path + ": field 'comment': expected a text";
                return false;
            }
        } else {
            *error = path + ": field '" + key + "' is not known (expected units, control, comment)";
            return false;
        }
    }
    if (!doc.contains("units")) {
        *error = path + ": field 'units' is missing";
        return false;
    }
    std::set<std::string> addresses;
    size_t index = 0;
    for (const auto &entry : doc["units"]) {
        ++index;
        LabUnit unit;
        unit.name = "unit " + std::to_string(index);
        auto fail = [&](const std::string &what) {
            *error = path + ": " + unit.name + ": " + what;
            return false;
        };
        if (!entry.is_object()) return fail("expected an object with \"kind\" and \"address\"");
        auto text_field = [&](const char *key, std::string *out) {
            auto it = entry.find(key);
            if (it == entry.end()) return fail(std::string("field '") + key + "' is missing");
            if (!it->is_string()) return fail(std::string("field '") + key + "': expected a text");
            *out = it->get<std::string>();
            return true;
        };
        if (!text_field("kind", &unit.kind) || !text_field("address", &unit.address)) return false;
        unit.name += " (" + unit.kind + " at " + unit.address + ")";
        for (const char *note : {"name", "comment"}) {
            if (entry.contains(note) && !entry[note].is_string())
                return fail(std::string("field '") + note + "': expected a text");
        }
        if (entry.contains("name")) unit.name += " \"" + entry["name"].get<std::string>() + "\"";

        std::string why;
        auto model = MakeUnitModel(unit.kind, &why);
        if (!model) return fail("field 'kind': " + why + " (known kinds: " + KindList() + ")");
        if (!IsDottedQuad(unit.address)) return fail("field 'address': not a dotted-quad IPv4 address");
        if (!UsableUnitAddress(unit.address, &why)) return fail("field 'address': " + why);
        if (!addresses.insert(unit.address).second) return fail("field 'address': used by an earlier unit");

        for (const auto &[key, value] : entry.items()) {
            if (key == "kind" || key == "address" || key == "name" || key == "comment") continue;
            // Read by the tool (qm5xxx panel and gateway, ai --scaled), not by the units.
            if (key == "scale" || key == "poll_ms") continue;
            std::string text;
            if (!OptionText(value, &text))
                return fail("field '" + key + "': expected a text, a number, true/false or an array of them");
            if (key == "mac") {
                if (!NormalizeMac(&text, &why)) return fail("field 'mac': " + why);
            } else if (!model->SetOption(key, text, &why)) {
                // A scratch model of the kind checks each option on its own,
                // so that the message can name the field.
                return fail("field '" + key + "': " + why);
            }
            unit.options[key] = text;
        }
        lab->units.push_back(std::move(unit));
    }
    return true;
}

bool ParseUnitArgument(const std::string &description, std::string *kind, std::string *address,
                   std::map<std::string, std::string> *options, std::string *error) {
    auto at = description.find('@');
    if (at == std::string::npos || at == 0) {
        *error = "expected KIND@ADDRESS[,key=value...], got '" + description + "'";
        return false;
    }
    *kind = description.substr(0, at);
    std::string rest = description.substr(at + 1);
    const std::vector<std::string> parts = SplitAt(rest, ',');
    *address = parts[0];
    return ParseOptions(parts, 1, options, error);
}

}  // namespace qmsim
