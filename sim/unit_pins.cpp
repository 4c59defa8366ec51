// The 5x60 unit and the clocked link device (see unit_pins.h).
#include "unit_pins.h"

#include "units.h"

namespace qmsim {

// The record must hold at least nine bytes, since bytes 0 to 8 are read by index. Mask and states
// are little-endian: mask bytes 04 00 00 00 give 4, which selects pin 2 alone.
PinCommand ParsePinRecord(const std::string &record) {
    const auto *b = reinterpret_cast<const unsigned char *>(record.data());
    PinCommand c;
    c.code = b[0];
    // The top byte is widened before its shift; as a plain int, a value of 0x80 or more would be
    // shifted into the sign bit.
    c.mask = b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
    c.states = b[5] | b[6] << 8 | b[7] << 16 | uint32_t(b[8]) << 24;
    return c;
}

std::string PinReply(uint8_t code, uint32_t pins) {
    std::string reply(5, '\0');
    reply[0] = char(code);
    for (int i = 0; i < 4; ++i) reply[1 + i] = char((pins >> (8 * i)) & 0xFF);
    return reply;
}

namespace {
bool ParseBit(const std::string &value, int *out, std::string *error, const std::string &key) {
    if (!ParseInt(value, 0, 1, out, 0)) {
        *error = key + " must be 0 or 1";
        return false;
    }
    return true;
}
}  // namespace

// ------------------------------------------------------------------ 5x60

void FiveSixtyUnit::Drive() {
    // The three fields hold the true levels and are copied over pins 0 to 2; higher pins keep
    // their state. With di1=1, di2=0 and output=1 the low bits become 5. The fields must stay 0 or
    // 1, as they are shifted in unmasked.
    pins = (pins & ~uint32_t(7)) | uint32_t(di1) | uint32_t(di2) << 1 | uint32_t(output) << 2;
}

std::string FiveSixtyUnit::PinRecord(const std::string &record) {
    PinCommand c = ParsePinRecord(record);
    // The pins are refreshed first because a set-states command reads `output` back from pin 2
    // below, even when its mask leaves that pin out.
    Drive();
    if (c.code == kSetStates) {
        // Pins 0 and 1 are the unit's inputs: what the module is told to
        // drive there does not change them.
        uint32_t mask = c.mask & ~uint32_t(3);
        pins = (pins & ~mask) | (c.states & mask);
        output = int((pins >> 2) & 1);
    }
    Drive();
    return PinReply(c.code, pins);
}

bool FiveSixtyUnit::SetOption(const std::string &key, const std::string &value, std::string *error) {
    int *target = key == "di1" ? &di1 : key == "di2" ? &di2 : key == "do" ? &output : nullptr;
    if (!target) return UnitModel::SetOption(key, value, error);
    if (!ParseBit(value, target, error, key)) return false;
    // Without this the pins would show the old level until the next record arrives.
    Drive();
    return true;
}

bool FiveSixtyUnit::GetOption(const std::string &key, std::string *value) const {
    if (key == "di1") *value = std::to_string(di1);
    else if (key == "di2") *value = std::to_string(di2);
    else if (key == "do") *value = std::to_string(output);
    else return UnitModel::GetOption(key, value);
    return true;
}

// ------------------------------------------------------- clocked link

int LinkUnit::Level(int position) const {
    // Positions outside both ranges read low, including -1 and the gap at 7. With nibble 14,
    // position 8 is low and 9 to 11 are high.
    if (position >= 0 && position < 7) return (input >> position) & 1;
    if (position >= 8 && position < 12) return (nibble >> (position - 8)) & 1;
    return 0;
}

std::string LinkUnit::PinRecord(const std::string &record) {
    PinCommand c = ParsePinRecord(record);
    if (c.code == kSetStates) {
        // Edges are found by comparing the pins before and after the command, so a record that
        // changes nothing moves nothing.
        const uint32_t before = pins;
        // Pin 2 is driven by the device, not by the module.
        const uint32_t mask = c.mask & ~uint32_t(4);
        pins = (pins & ~mask) | (c.states & mask);
        const bool data = pins & 1, clock = pins & 2;
        const bool was_data = before & 1, was_clock = before & 2;

        if (clock != was_clock) {
            if (clock) {  // rising edge: take the data bit
                // Bits past the 32nd are counted but not stored: the shift would be undefined,
                // while the count still keeps an overlong frame from passing as eight bits.
                if (bit_count_ < 32) received_ |= uint32_t(data) << bit_count_;
                ++bit_count_;
            }
            // Counting stops far beyond the last level, so a clock that runs on without a data
            // pulse cannot overflow the position.
            if (position_ < (1 << 20)) ++position_;
        }
        // True on entering the state "data high, clock low" from any other. Lowering the clock
        // while data is still high therefore ends the frame too, so a sender drops data first.
        if (data && !clock && !(was_data && !was_clock)) {  // data pulse with the clock low
            if (bit_count_ == 8) {
                last_frame = int(received_ & 0xFF);
                ++frames;
                // Frame 0x85 delivers pattern 5; frame 0x05 is counted in `frames` but leaves
                // `last_output` alone.
                if (received_ & 0x80) {
                    last_output = int(received_ & 0x7F);
                    ++outputs;
                }
            }
            received_ = 0;
            bit_count_ = 0;
            position_ = -1;  // the first edge from here presents level 0
        }
        pins = (pins & ~uint32_t(4)) | uint32_t(Level(position_)) << 2;
    }
    return PinReply(c.code, pins);
}

bool LinkUnit::SetOption(const std::string &key, const std::string &value, std::string *error) {
    if (key == "input") {
        // Only the setting changes here; pin 2 takes it up at the next set-states command.
        if (!ParseInt(value, 0, 127, &input, 0)) {
            *error = "input must be 0 to 127";
            return false;
        }
        return true;
    }
    if (key == "nibble") {
        if (!ParseInt(value, 0, 15, &nibble, 0)) {
            *error = "nibble must be 0 to 15";
            return false;
        }
        return true;
    }
    if (key == "type") {
        // No case accepts -1, so text that yields no number ends in the default branch. The type
        // itself is not kept, only its nibble, so a later nibble= replaces it.
        int type = -1;
        ParseInt(value, 0, 127, &type, 0);
        switch (type) {
        case 0: nibble = 15; return true;
        case 1: nibble = 14; return true;
        case 7: nibble = 12; return true;
        case 31: nibble = 8; return true;
        case 127: nibble = 0; return true;
        default:
            *error = "type must be 0, 1, 7, 31 or 127";
            return false;
        }
    }
    return UnitModel::SetOption(key, value, error);
}

bool LinkUnit::GetOption(const std::string &key, std::string *value) const {
    if (key == "input") *value = std::to_string(input);
    else if (key == "nibble") *value = std::to_string(nibble);
    else if (key == "last-output") *value = std::to_string(last_output);
    else if (key == "outputs") *value = std::to_string(outputs);
    else if (key == "last-frame") *value = std::to_string(last_frame);
    else if (key == "frames") *value = std::to_string(frames);
    else return UnitModel::GetOption(key, value);
    return true;
}

}  // namespace qmsim
