// Unit models that live on the network module's pins (pin-control service,
// TCP 30704): the 5x60 two-input/one-output unit and a clocked link device.
#ifndef QM_SIM_UNIT_PINS_H
#define QM_SIM_UNIT_PINS_H

#include <cstdint>
#include <string>

#include "sim.h"

namespace qmsim {

// The fields of a 9-byte pin-control record.
struct PinCommand {
    uint8_t code = 0;
    uint32_t mask = 0;
    uint32_t states = 0;
};
PinCommand ParsePinRecord(const std::string &record);
// The 5-byte reply: the echoed code and the pin states, low byte first.
std::string PinReply(uint8_t code, uint32_t pins);

constexpr uint8_t kGetStates = 0x13;
constexpr uint8_t kSetStates = 0x1B;

// The 5x60 unit: digital inputs 1 and 2 on pins 0 and 1, set by the user
// (di1=, di2=); the output on pin 2, set by set-states commands.  States
// given for the input pins are ignored: the inputs stay as the user set
// them.
class FiveSixtyUnit : public UnitModel {
public:
    std::string Kind() const override { return "5x60"; }
    std::string PinRecord(const std::string &record) override;
    bool SetOption(const std::string &key, const std::string &value, std::string *error) override;
    bool GetOption(const std::string &key, std::string *value) const override;

    int di1 = 0;
    int di2 = 0;
    int output = 0;

private:
    void Drive();
};

// A clocked link device on pin 0 (data to the device), pin 1 (clock) and
// pin 2 (data from the device).  It works on the pin transitions:
//
// - At each rising clock edge it shifts in the level of pin 0, least
//   significant bit first.
// - A data pulse while the clock is low (pin 0 going high with pin 1 low)
//   ends a frame.  A frame of exactly eight bits whose eighth bit is 1
//   delivers its low seven bits as the pattern written to the device
//   (`last-output`); any frame, complete or not, is then discarded.
// - The same data pulse restarts what the device presents on pin 2: from
//   then on pin 2 takes the next level at every clock edge, rising and
//   falling alike, and keeps it until the next edge.  Levels, from the
//   first edge after the pulse: input bits 0 to 6, one low level, the
//   identification nibble's bits 0 to 3, then low.  The module reports pin
//   levels as they are after a step, so the reply to the step that makes an
//   edge already shows the level for that edge.  In the library's input
//   sequence, whose opening data pulse is step 1, the input bits thus show
//   in the replies to steps 3 to 9 and the nibble in those to steps 11 to
//   14.
//
// Options: input=0..127, nibble=0..15, or type=0|1|7|31|127 (the nibble of
// that type code: 15, 14, 12, 8, 0).
class LinkUnit : public UnitModel {
public:
    std::string Kind() const override { return "link"; }
    std::string PinRecord(const std::string &record) override;
    bool SetOption(const std::string &key, const std::string &value, std::string *error) override;
    bool GetOption(const std::string &key, std::string *value) const override;

    int input = 0;
    int nibble = 15;
    int last_output = -1;  // none yet
    int outputs = 0;       // patterns delivered
    int last_frame = -1;   // the eight bits of the last complete frame
    int frames = 0;        // frames of eight bits

private:
    int Level(int position) const;
    uint32_t received_ = 0;
    int bit_count_ = 0;
    int position_ = 1 << 20;  // far past the end: low until the first data pulse
};

}  // namespace qmsim

#endif
