// The clocked link unit on the module's pins 0 (data to the unit), 1 (clock)
// and 2 (data from the unit): sequences of set-states records that clock a
// pattern over the pins, sent in one piece, and the decoding of pin 2 from
// the replies.
#ifndef QM_UNITS_CLOCKED_LINK_H
#define QM_UNITS_CLOCKED_LINK_H

#include <cstdint>

namespace qm {

constexpr int kLinkHostTextSize = 20;
constexpr int kLinkCommandAreaSize = 180;
constexpr int kLinkReplyAreaSize = 112;

constexpr int32_t kOutputSequenceLength = 153;  // 17 steps
constexpr int16_t kOutputReplyCount = 85;
constexpr int32_t kInputSequenceLength = 180;   // 20 steps
constexpr int16_t kInputReplyCount = 100;

// The areas of the calling thread, zero when it starts, overwritten by each
// of its calls and never cleared: the host text of the current call, the
// sequence being sent (record n at byte 9n) and the replies of the thread's
// last exchange (reply k at byte 5k; bytes beyond those received keep their
// earlier content).  Calls from different threads use areas of their own.
extern thread_local char LinkHostText[kLinkHostTextSize];
extern thread_local uint8_t LinkCommandArea[kLinkCommandAreaSize];
extern thread_local uint8_t LinkReplyArea[kLinkReplyAreaSize];

// Writes one record at the byte offset of LinkCommandArea: the code, mask
// 0x03 (pins 0 and 1), the states.
void PutLinkRecord(int offset, uint8_t code, uint8_t states);

// The 17 steps clocking bits 0 to 6 of value and then the eighth bit out,
// least significant first, followed by a data pulse with the clock low.
void BuildOutputSequence(int32_t value, uint8_t eighth_bit);

// Three opening steps (clock pulse, data pulse with the clock low, both
// low), then the output sequence's 17 steps.
void BuildInputSequence(int32_t value, uint8_t eighth_bit);

// One connection to host (the call's host text, which LinkHostText holds a
// copy of): sends the first `length` bytes of LinkCommandArea in one send
// and receives exactly *count reply bytes into LinkReplyArea.  *count is
// left as the receive left it: the expected count after success and after
// -304, the bytes received so far after another receive failure, 0 after a
// failed connect or send.  Returns the first failure.
int32_t LinkTransact(const char *host, int32_t length, int16_t *count);

// Decodes the 20 replies of an input sequence: input value from pin 2 in
// replies 3 to 9, identification nibble from replies 11 to 14, mapped to
// the type code.
void DecodeInputReplies(int16_t *type_code, int16_t *input);

// Type code of an identification nibble: 15 -> 0, 14 -> 1, 12 -> 7,
// 8 -> 31, anything else -> 127.
int16_t LinkTypeCode(int nibble);

}  // namespace qm

#endif
