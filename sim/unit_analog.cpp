// The 5308 analog input unit and the 5204 analog output unit.
#include "unit_analog.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "units.h"

namespace qmsim {
namespace {

// Limits a value to the signed 16-bit range instead of letting it wrap: 40000 becomes 32767.
int32_t Clamp16(int64_t v) { return int32_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Two decimal digits 00 to 99, -1 otherwise.
int DecimalPair(const std::string &text, size_t pos) {
    // The length is checked first because both characters are read below. In "g07", position 1
    // gives 7.
    if (pos + 2 > text.size()) return -1;
    char a = text[pos], b = text[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

}  // namespace

// --------------------------------------------------------------- signals

bool AnalogSignal::Parse(const std::string &text, AnalogSignal *out, std::string *error) {
    // The usage text serves every refusal, so a wrong shape name, a wrong number of parts and a
    // number out of range all give the same message.
    const std::string usage = "signal must be const:V, ramp:START:STEP or sine:AMP:PERIOD[:OFFSET] "
                              "(counts -32768..32767, PERIOD in samples), got '" + text + "'";
    auto parts = SplitAt(text, ':');
    AnalogSignal s;
    // The zeros stand for the parts a shape does not use, and for the offset of a sine given
    // without one.
    long v[3] = {0, 0, 0};
    bool ok = false;
    // A bare number is short for const, so "5" and "const:5" give the same samples. A lone word
    // such as "ramp" also comes here and fails as a number.
    if (parts.size() == 1) {
        ok = ParseInt(parts[0], -32768, 32767, &v[0]);
        s.shape = Shape::Const;
    } else if (parts[0] == "const" && parts.size() == 2) {
        ok = ParseInt(parts[1], -32768, 32767, &v[0]);
        s.shape = Shape::Const;
    } else if (parts[0] == "ramp" && parts.size() == 3) {
        ok = ParseInt(parts[1], -32768, 32767, &v[0]) && ParseInt(parts[2], -65535, 65535, &v[1]);
        s.shape = Shape::Ramp;
    } else if (parts[0] == "sine" && (parts.size() == 3 || parts.size() == 4)) {
        // The period starts at 1 because Sample divides by it and takes a remainder with it.
        ok = ParseInt(parts[1], -32768, 32767, &v[0]) && ParseInt(parts[2], 1, 1000000000L, &v[1]) &&
             (parts.size() == 3 || ParseInt(parts[3], -32768, 32767, &v[2]));
        s.shape = Shape::Sine;
    }
    if (!ok) {
        *error = usage;
        return false;
    }
    s.a = v[0];
    s.b = v[1];
    s.c = v[2];
    // The text is kept as it was given, so that AnalogInputUnit::GetOption can hand it back
    // unchanged.
    s.text = text;
    *out = s;
    return true;
}

// Computes the sample from its index alone and changes nothing, so the same index gives the same
// value; the caller keeps the position.
int32_t AnalogSignal::Sample(uint64_t index) const {
    switch (shape) {
    case Shape::Const:
        return int32_t(a);
    case Shape::Ramp: {
        // Shifts the range to 0..65535, wraps there and shifts back. For ramp:32766:1, index 3
        // gives 65537, which wraps to 1 and becomes -32767. Reducing the index first changes no
        // result, since the ramp repeats after 65536 steps, and keeps the product small.
        int64_t v = a + 32768 + int64_t(index % 65536) * b;
        v %= 65536;
        // The remainder of a negative number is negative in C++, as on a falling ramp: from -32768
        // with step -1, index 1 gives -1, then 65535, and so 32767.
        if (v < 0) v += 65536;
        return int32_t(v - 32768);
    }
    case Shape::Sine: {
        const double pi = 3.14159265358979323846;
        // The index is reduced to one period before the conversion to double, so the phase stays
        // exact enough for large indexes. For sine:100:4:10, index 1 is a quarter period and gives
        // 110, index 3 gives -90.
        double phase = double(index % uint64_t(b)) / double(b);
        // Amplitude and offset may each be in range while their sum is not, hence the clamp: 30000
        // plus 10000 at the peak gives 32767.
        return Clamp16(std::llround(double(c) + double(a) * std::sin(2.0 * pi * phase)));
    }
    }
    return 0;
}

// ---------------------------------------------------- analog input 5308

std::string AnalogInputUnit::Command(const std::string &line) {
    // Settings are matched by exact length as well as by letter: "r" and "c" stand alone, while
    // the setting commands below have three characters.
    if (line == "r")
        return Frame('r', HexText(unsigned(coding), 2) + HexText(unsigned(range), 2) +
                              HexText(unsigned(interval), 2) + HexText(unsigned(samples), 2));
    if (line == "c") {
        std::string data;
        for (auto &signal : signals) {
            int64_t total = 0;
            // Adds up the samples from the signal's own position n, which then moves on by the
            // same count, so the next conversion continues the waveform. With two samples of
            // const:-5 the total is -10, sent as 0xFFFFF6.
            for (int i = 0; i < samples; ++i) total += signal.Sample(signal.n + uint64_t(i));
            signal.n += uint64_t(samples);
            // At most 255 samples of 16-bit counts: always within the
            // 24-bit range, negative totals from 0x808000 on.
            data += HexText(unsigned(total < 0 ? total + 0x1000000 : total), 6);
        }
        ++conversions;
        return Frame('c', data);
    }
    if (line.size() == 3) {
        char letter = line[0];
        // The range after 'g' is read as decimal, the other values as hexadecimal. So "g10" is ten
        // and refused, while "n10" sets sixteen samples.
        int v = letter == 'g' ? DecimalPair(line, 1) : HexValue(line, 1, 2);
        int *setting = nullptr;
        int lo = 0, hi = 255;
        switch (letter) {
        case 'f': setting = &coding; hi = 1; break;
        case 'g': setting = &range; hi = 3; break;
        case 's': setting = &scan_speed; break;
        case 'h': setting = &interval; lo = 1; break;
        case 'n': setting = &samples; lo = 1; break;
        case 'p': setting = &cyclic; break;
        default: break;
        }
        // A letter not listed above leaves setting null and goes on to the base model. For a
        // listed one, DecimalPair's -1 lies below every lo, so unreadable range digits are refused
        // with the setting unchanged.
        if (setting) {
            if (v < lo || v > hi) return "N\r";
            *setting = v;
            // The reply repeats the two characters as they were sent, not the number written anew.
            return Frame(letter, line.substr(1, 2));
        }
    }
    return UnitModel::Command(line);
}

// Only a conversion takes time, in proportion to interval and samples: 10 and 20 with timescale 1
// give 80 ms, and timescale 0 gives no delay.
int AnalogInputUnit::ReplyDelayMs(const std::string &line) const {
    if (line != "c") return 0;
    return int(std::lround(double(interval) * double(samples) * 0.4 * timescale));
}

bool AnalogInputUnit::SetOption(const std::string &key, const std::string &value, std::string *error) {
    struct Setting {
        const char *key;
        int *field;
        int lo, hi;
    } settings[] = {
        {"coding", &coding, 0, 1},       {"range", &range, 0, 3},      {"scan-speed", &scan_speed, 0, 255},
        {"interval", &interval, 1, 255}, {"samples", &samples, 1, 255}, {"cyclic", &cyclic, 0, 255},
    };
    for (const auto &s : settings) {
        if (key != s.key) continue;
        // Base 0 takes "0x10" as 16 and "010" as 8. ParseInt writes the field only on success, so
        // a refused value leaves the old one.
        if (!ParseInt(value, s.lo, s.hi, s.field, 0)) {
            *error = std::string(s.key) + " must be " + std::to_string(s.lo) + " to " + std::to_string(s.hi);
            return false;
        }
        return true;
    }
    if (key == "timescale") {
        char *end = nullptr;
        double t = std::strtod(value.c_str(), &end);
        // Written as a negated range so that "nan" is refused too: each comparison with it is
        // false. *end catches trailing characters.
        if (value.empty() || *end || !(t >= 0.0 && t <= 10.0)) {
            *error = "timescale must be a number from 0 to 10";
            return false;
        }
        timescale = t;
        return true;
    }
    if (key == "all" || (key.size() == 3 && key[0] == 'c' && key[1] == 'h' && key[2] >= '1' && key[2] <= '8')) {
        // Parsed into a local first, so a bad text leaves the channels as they were. The
        // assignment replaces the whole signal, its position n included, so the old sample count
        // is not carried over.
        AnalogSignal signal;
        if (!AnalogSignal::Parse(value, &signal, error)) return false;
        if (key == "all") {
            for (auto &s : signals) s = signal;
        } else {
            // The key check has limited the digit to '1' to '8', so the index is 0 to 7.
            signals[key[2] - '1'] = signal;
        }
        return true;
    }
    return UnitModel::SetOption(key, value, error);
}

// The "conversions" count can be read here but has no case in SetOption. A timescale of 1 reads as
// "1.000000", the fixed format of std::to_string.
bool AnalogInputUnit::GetOption(const std::string &key, std::string *value) const {
    if (key == "coding") *value = std::to_string(coding);
    else if (key == "range") *value = std::to_string(range);
    else if (key == "scan-speed") *value = std::to_string(scan_speed);
    else if (key == "interval") *value = std::to_string(interval);
    else if (key == "samples") *value = std::to_string(samples);
    else if (key == "cyclic") *value = std::to_string(cyclic);
    else if (key == "conversions") *value = std::to_string(conversions);
    else if (key == "timescale") *value = std::to_string(timescale);
    else if (key.size() == 3 && key[0] == 'c' && key[1] == 'h' && key[2] >= '1' && key[2] <= '8')
        *value = signals[key[2] - '1'].text;
    else return UnitModel::GetOption(key, value);
    return true;
}

// --------------------------------------------------- analog output 5204

std::string AnalogOutputUnit::Words() const {
    // Joins the codes in channel order with no separator; the replies to both 'd' forms and to 't'
    // use it, as does the "outputs" option.
    std::string data;
    for (int code : codes) data += HexText(unsigned(code), 4);
    return data;
}

std::string AnalogOutputUnit::Command(const std::string &line) {
    if (line == "d") return Frame('d', Words());
    // One letter, two digits of channel and four of code: "t020FFF" sets codes[2], the channel the
    // options call out3, to 4095. The reply carries all channels, not just the changed one.
    if (line.size() == 7 && line[0] == 't') {
        int channel = HexValue(line, 1, 2);
        int code = HexValue(line, 3, 4);
        if (channel < 0 || channel >= kChannels || code < 0 || code > 0x0FFF) return "N\r";
        codes[channel] = code;
        return Frame('t', Words());
    }
    if (line.size() == 17 && line[0] == 'd') {
        // All codes are checked before any is stored, so a line with one bad code changes no
        // output.
        int next[kChannels];
        for (int k = 0; k < kChannels; ++k) {
            next[k] = HexValue(line, 1 + 4 * size_t(k), 4);
            if (next[k] < 0 || next[k] > 0x0FFF) return "N\r";
        }
        for (int k = 0; k < kChannels; ++k) codes[k] = next[k];
        return Frame('d', Words());
    }
    if (line.size() == 3 && line[0] == 'f') {
        int v = HexValue(line, 1, 2);
        if (v != 0 && v != 1) return "N\r";
        coding = v;
        return Frame('f', line.substr(1, 2));
    }
    return UnitModel::Command(line);
}

bool AnalogOutputUnit::SetOption(const std::string &key, const std::string &value, std::string *error) {
    if (key == "coding") {
        if (!ParseInt(value, 0, 1, &coding, 0)) {
            *error = "coding must be 0 or 1";
            return false;
        }
        return true;
    }
    if (key.size() == 4 && key.compare(0, 3, "out") == 0 && key[3] >= '1' && key[3] <= '4') {
        // Keys count channels from 1 and codes from 0, so out1 is codes[0]. A refused value leaves
        // the code as it was.
        if (!ParseInt(value, 0, 0x0FFF, &codes[key[3] - '1'], 0)) {
            *error = key + " must be a code from 0 to 4095 (0x0FFF)";
            return false;
        }
        return true;
    }
    return UnitModel::SetOption(key, value, error);
}

// A single output reads as a decimal number, while "outputs" gives the same joined text as the
// controller's 'd' reply.
bool AnalogOutputUnit::GetOption(const std::string &key, std::string *value) const {
    if (key == "coding") *value = std::to_string(coding);
    else if (key == "outputs") *value = Words();
    else if (key.size() == 4 && key.compare(0, 3, "out") == 0 && key[3] >= '1' && key[3] <= '4')
        *value = std::to_string(codes[key[3] - '1']);
    else return UnitModel::GetOption(key, value);
    return true;
}

}  // namespace qmsim
