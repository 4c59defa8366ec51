// The hexadecimal text codec of the ASCII command protocol.
#ifndef QM_PROTOCOL_CODEC_H
#define QM_PROTOCOL_CODEC_H

#include <cstdint>

namespace qm {

// 0 for '0'-'9' and 'A'-'F', 99 for anything else (lower case included).
int CheckHexDigit(char c);

// Two upper-case hexadecimal digits, high nibble first; no NUL written.
void HexPairEncode(char *dest, uint8_t value);
// Lenient decoding as the units' replies need it: a space counts as 0 in
// the first place and makes the result 0 in the second; nothing validated.
uint8_t HexPairDecode(const char *chars);
uint16_t HexWordDecode(const char *chars);

}  // namespace qm

#endif
