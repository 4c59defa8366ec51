#include "protocol/codec.h"

namespace qm {

int CheckHexDigit(char c) {
    if (c >= '0' && c <= '9') return 0;
    if (c >= 'A' && c <= 'F') return 0;
    return 99;
}

void HexPairEncode(char *dest, uint8_t value) {
    auto digit = [](unsigned n) { return char(n < 10 ? '0' + n : 'A' + n - 10); };
    dest[0] = digit(value >> 4);
    dest[1] = digit(value & 0x0F);
}

namespace {
// One character's value: the comparison is made on the byte as a signed
// 8-bit value, so bytes from 0x80 count as below ':'.
uint8_t NibbleValue(char c) {
    auto s = static_cast<int8_t>(c);
    if (s == 0x20) return 0;
    if (s < 0x3A) return uint8_t(s - 0x30);
    return uint8_t(s - 0x37);
}
}  // namespace

uint8_t HexPairDecode(const char *chars) {
    uint8_t high = NibbleValue(chars[0]);
    if (chars[1] == 0x20) return 0;
    return uint8_t(high * 16 + NibbleValue(chars[1]));
}

uint16_t HexWordDecode(const char *chars) {
    return uint16_t(HexPairDecode(chars) * 256 + HexPairDecode(chars + 2));
}

}  // namespace qm
