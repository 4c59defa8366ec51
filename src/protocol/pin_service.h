// The module's pin-control service on TCP 30704: 9-byte command records and
// 5-byte replies, one record per exchange (PinTransact) or a whole sequence
// of them (the clocked link unit), and the two pin operations built on it.
#ifndef QM_PROTOCOL_PIN_SERVICE_H
#define QM_PROTOCOL_PIN_SERVICE_H

#include <cstdint>

namespace qm {

constexpr int32_t kPinPort = 30704;
constexpr int kPinCommandSize = 9;
constexpr int kPinReplySize = 5;
constexpr int kPinReplyAreaSize = 100;
constexpr uint8_t kPinGetStates = 0x13;
constexpr uint8_t kPinSetStates = 0x1B;

// Writes one command record: byte 0 the code, byte 1 the pin mask, byte 5
// the pin states, the others 0.
void PutPinRecord(uint8_t *record, uint8_t code, uint8_t mask, uint8_t states);

// One command exchange: connect, send the 9-byte command, receive the 5-byte
// reply into the zero-filled 100-byte area (complete at 5 bytes, or earlier
// at a chunk holding a CR; more than 5 bytes is -304), close.  The reply is
// not examined.
int32_t PinTransact(const char *host, const uint8_t (&command)[kPinCommandSize], char (&reply)[kPinReplyAreaSize]);

// Sets pins 0 to 2 (mask 7) to the given states (each 0 or 1).  Any reply
// counts as success.
int32_t PinSetStates(const char *host, uint8_t s0, uint8_t s1, uint8_t s2);

// Reads pins 0 to 2.  On success with a reply echoing 0x13 the three outputs
// are written; with any other echo it still returns 0 but writes none of
// them, so a caller that needs the states presets its outputs.
int32_t PinGetStates(const char *host, uint8_t *s0, uint8_t *s1, uint8_t *s2);

}  // namespace qm

#endif
