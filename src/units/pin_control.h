// The module's pin-control service on TCP 30704: 9-byte command records,
// 5-byte replies, and the pin operations of the 5x60 two-input/one-output
// unit built on them.
#ifndef QM_UNITS_PIN_CONTROL_H
#define QM_UNITS_PIN_CONTROL_H

#include <cstdint>

namespace qm {

constexpr int32_t kPinPort = 30704;
constexpr int kPinCommandSize = 9;
constexpr int kPinReplySize = 5;
constexpr int kPinReplyAreaSize = 100;
constexpr uint8_t kPinGetStates = 0x13;
constexpr uint8_t kPinSetStates = 0x1B;

// One command exchange: connect, send the 9-byte command, receive the 5-byte
// reply into the 100-byte area (complete at 5 bytes, or earlier at a chunk
// holding a CR; more than 5 bytes is -304), close.  The reply is not
// examined.
int32_t PinTransact(const char *host, const uint8_t *command, char *reply);

// Sets pins 0 to 2 (mask 7) to the given states (each 0 or 1).  Any reply
// counts as success.
int32_t PinSetStates(const char *host, uint8_t s0, uint8_t s1, uint8_t s2);

// Reads pins 0 to 2.  On success with a reply echoing 0x13 the three outputs
// are written; with any other echo it still returns 0 but writes none of
// them, so a caller that needs the states presets its outputs.
int32_t PinGetStates(const char *host, uint8_t *s0, uint8_t *s1, uint8_t *s2);

}  // namespace qm

#endif
