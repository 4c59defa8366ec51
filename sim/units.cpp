// The unit models' common part, the single-point digital I/O unit, and the
// table of unit kinds.
#include <cstdio>
#include <cstdlib>

#include "sim.h"
#include "unit_kinds.h"
#include "unit_analog.h"
#include "unit_pins.h"
#include "units.h"

namespace qmsim {

// The data starts at offset 4, where ReadAnalogInputCoding looks for it: letter o with data 01
// gives "Yo  01" and a carriage return.
std::string UnitModel::Frame(char letter, const std::string &data) {
    // Four leading bytes (an acceptance mark, the command letter, two
    // blanks), the data characters, the line end.
    std::string out = "Y";
    out += letter;
    out += "  ";
    return out + data + "\r";
}

// Derived units try their own commands first and pass the rest here, so a line that nobody knows
// is answered with "N".
std::string UnitModel::Command(const std::string &line) {
    if (line == "v") return Frame('v', firmware);
    return "N\r";
}

// The default pins are a plain latch, and the record must hold at least nine bytes. With pins 5,
// mask 3 and states 2, the selected bits are cleared (4) and then filled in, giving 6.
std::string UnitModel::PinRecord(const std::string &record) {
    const auto *b = reinterpret_cast<const unsigned char *>(record.data());
    uint32_t mask = b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
    uint32_t states = b[5] | b[6] << 8 | b[7] << 16 | uint32_t(b[8]) << 24;
    // Any other code leaves the pins alone and just reports them.
    if (b[0] == 0x1B) pins = (pins & ~mask) | (states & mask);
    std::string reply(5, '\0');
    reply[0] = char(b[0]);
    for (int i = 0; i < 4; ++i) reply[1 + i] = char((pins >> (8 * i)) & 0xFF);
    return reply;
}

bool UnitModel::SetOption(const std::string &key, const std::string &value, std::string *error) {
    if (key == "firmware") {
        // This check must come before the padding: for a longer text, 20 minus the unsigned size
        // would wrap to a huge count.
        if (value.size() > 20) {
            *error = "firmware text longer than 20 characters";
            return false;
        }
        // Padding to exactly 20 characters gives the "v" reply the same length whatever text was
        // set.
        firmware = value + std::string(20 - value.size(), ' ');
        return true;
    }
    if (key == "greeting-delay") {
        if (!ParseInt(value, 0, 60000, &greeting_delay_ms)) {
            *error = "greeting-delay must be 0 to 60000 (ms)";
            return false;
        }
        return true;
    }
    *error = "unit kind " + Kind() + " has no option '" + key + "'";
    return false;
}

bool UnitModel::GetOption(const std::string &key, std::string *value) const {
    if (key == "firmware") {
        *value = firmware;
        return true;
    }
    // The pins can be read by this name, but SetOption has no matching key; they change through
    // pin records and the derived units' own options.
    if (key == "pins") {
        *value = std::to_string(pins);
        return true;
    }
    if (key == "greeting-delay") {
        *value = std::to_string(greeting_delay_ms);
        return true;
    }
    // There is no error text here: false alone tells the caller that the key is unknown.
    return false;
}

// Text that ends too early, lower-case letters and other characters all give -1. Ask for at most
// seven digits, as eight can exceed an int.
int HexValue(const std::string &text, size_t pos, size_t digits) {
    if (pos + digits > text.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + digits; ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        // "1F" gives 1, then 1 * 16 + 15 = 31.
        v = v * 16 + d;
    }
    return v;
}

// `digits` is a minimum width, not a limit: 1 in two digits is "01", but 256 comes out as "100".
// The buffer holds 15 characters, and snprintf cuts off what goes beyond.
std::string HexText(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

// ----------------------------------------------- single-point digital I/O

std::string DigitalIoUnit::Command(const std::string &line) {
    // A lone letter reads the state; "o" with two digits writes it. Both forms of "o" answer
    // alike, with the output as it stands afterwards.
    if (line == "o") return Frame('o', HexText(unsigned(output), 2));
    if (line == "i") return Frame('i', HexText(unsigned(input), 2));
    if (line.size() == 3 && line[0] == 'o') {
        int v = HexValue(line, 1, 2);
        // This also catches the -1 of bad digits. "o01" switches the output on, while "o02" and
        // "o0x" are refused and leave it as it was.
        if (v != 0 && v != 1) return "N\r";
        output = v;
        return Frame('o', HexText(unsigned(output), 2));
    }
    return UnitModel::Command(line);
}

bool DigitalIoUnit::SetOption(const std::string &key, const std::string &value, std::string *error) {
    // The upper limit of 255 keeps the input within the two digits of the "i" reply.
    if (key == "di" || key == "input") {
        if (!ParseInt(value, 0, 255, &input, 0)) {
            *error = "input must be 0 to 255";
            return false;
        }
        return true;
    }
    if (key == "do" || key == "output") {
        if (!ParseInt(value, 0, 1, &output, 0)) {
            *error = "output must be 0 or 1";
            return false;
        }
        return true;
    }
    return UnitModel::SetOption(key, value, error);
}

bool DigitalIoUnit::GetOption(const std::string &key, std::string *value) const {
    if (key == "di" || key == "input") {
        *value = std::to_string(input);
        return true;
    }
    if (key == "do" || key == "output") {
        *value = std::to_string(output);
        return true;
    }
    return UnitModel::GetOption(key, value);
}

// ------------------------------------------------------------ kinds ------

namespace {
using qmshared::UnitKind;

// `make` is a plain function pointer, so the table can list the kinds without building a unit of
// any.
struct KindEntry {
    UnitKind kind;
    const char *description;
    std::unique_ptr<UnitModel> (*make)();
};

// Each instance has the same signature whatever T is, which lets all of them fit the table's
// `make` field.
template <class T>
std::unique_ptr<UnitModel> Make() {
    return std::make_unique<T>();
}

// UnitKinds lists the kinds in this order. The option ranges in the descriptions are plain text,
// so they must be changed by hand together with the SetOption checks.
const KindEntry kKinds[] = {
    {UnitKind::Dio, "single-point digital I/O unit (options: di=0..255, do=0|1)", Make<DigitalIoUnit>},
    {UnitKind::FiveSixty, "two-input/one-output unit on module pins 0 to 2 (options: di1=0|1, di2=0|1, do=0|1)",
     Make<FiveSixtyUnit>},
    {UnitKind::Link, "clocked link device on module pins 0 to 2 (options: input=0..127, nibble=0..15, "
             "type=0|1|7|31|127)", Make<LinkUnit>},
    {UnitKind::AnalogIn, "5308 analog input unit, 8 channels (options: coding=0|1, range=0..3, scan-speed=0..255, "
           "interval=1..255 (the time factor), samples=1..255, cyclic=0..255, timescale=0..10 "
           "(conversion time = interval x samples x 0.4 ms x timescale), ch1..ch8= or all= a signal "
           "in counts per sample: const:V | ramp:START:STEP | sine:AMP:PERIOD[:OFFSET], PERIOD in samples)",
     Make<AnalogInputUnit>},
    {UnitKind::AnalogOut, "5204 analog output unit, 4 channels (options: out1..out4=0..4095 codes, coding=0|1)",
     Make<AnalogOutputUnit>},
    // Further unit kinds register here.
};
}  // namespace

// Each successful call builds a new unit with its own state, and `error` is written only when no
// kind matches.
std::unique_ptr<UnitModel> MakeUnitModel(const std::string &kind, std::string *error) {
    for (const auto &k : kKinds)
        if (kind == qmshared::UnitKindText(k.kind)) return k.make();
    *error = "unknown unit kind '" + kind + "'";
    return nullptr;
}

// The names come from the same UnitKindText that MakeUnitModel compares with, so each listed name
// can be passed to it as it stands.
std::vector<std::pair<std::string, std::string>> UnitKinds() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &k : kKinds) out.emplace_back(qmshared::UnitKindText(k.kind), k.description);
    return out;
}

}  // namespace qmsim
