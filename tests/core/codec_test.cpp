// Host-text checks and the hexadecimal codec.
#include <gtest/gtest.h>

#include <string>

#include "net/connection.h"
#include "protocol/codec.h"
#include "protocol/host_text.h"
#include "support/net_counter.h"

using namespace qm;

// Runs through all 256 byte values, those from 0x80 included, which are negative where char is
// signed. The result is 0 for a digit and 99 for anything else; lower-case letters fail here
// although HexPairDecode gives them a value.
TEST(Codec, CheckHexDigitAcceptsUpperCaseHexOnly) {
    for (int c = 0; c < 256; ++c) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(CheckHexDigit(char(c)), hex ? 0 : 99) << "character " << c;
    }
}

TEST(Codec, HexPairEncode) {
    struct Case {
        uint8_t value;
        const char *text;
    } cases[] = {{5, "05"}, {255, "FF"}, {60, "3C"}, {0, "00"}, {0xA0, "A0"}};
    for (const auto &c : cases) {
        // The question marks show up in the comparison if either digit is not written. The end of
        // the string is set here, so the test does not rely on the encoder for it.
        char out[3] = {'?', '?', '\0'};
        HexPairEncode(out, c.value);
        EXPECT_STREQ(out, c.text) << int(c.value);
    }
}

// Nothing is rejected; odd characters just give odd values. A lower-case "a" counts as 97 - 55 =
// 42, so "0a" is 42, and "a0" is 42 * 16 = 672, which leaves 160 modulo 256.
TEST(Codec, HexPairDecodeIsLenientAsTheUnitsNeed) {
    struct Case {
        const char *chars;
        int value;
    } cases[] = {
        {"4F", 79},  {" 5", 5},    {"5 ", 0},   {"  ", 0},   {"0a", 42},  {"a0", 160}, {"A0", 160},
        {"00", 0},   {"FF", 255},  {"7F", 127}, {"01", 1},
        // Bytes from 0x80 compare as negative, so they count as below ':':
        // 0x80 - 0x30 = 0x50 in the first place, modulo 256 after the shift.
        {"\x80" "0", uint8_t((0x80 - 0x30) * 16)},
        {"0\xFF", uint8_t(0xFF - 0x30)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HexPairDecode(c.chars), c.value) << "'" << c.chars << "'";
}

TEST(Codec, HexWordDecode) {
    EXPECT_EQ(HexWordDecode("0FFF"), 4095);
    // The top bit must survive as part of an unsigned value: 32768, not -32768.
    EXPECT_EQ(HexWordDecode("8000"), 32768);
    EXPECT_EQ(HexWordDecode("FFFF"), 65535);
    EXPECT_EQ(HexWordDecode("0000"), 0);
    EXPECT_EQ(HexWordDecode("1234"), 0x1234);
}

TEST(HostText, RejectedTextsMakeNoLookup) {
    qmtest::NetCounter counter;
    // One text for each reason: missing, empty, 17 characters, a lower-case letter, a letter
    // beyond F, a dash, a space at either end.
    const char *rejected[] = {
        nullptr, "", "12345678901234567", "192.168.0.a", "ABCDEFG", "1-2", "host", " 1.2.3.4", "1.2.3.4 ",
    };
    for (const char *text : rejected) {
        EXPECT_EQ(CheckHostText(text), -1) << (text ? text : "(null)");
        EXPECT_EQ(CheckAddressText(text), -1) << (text ? text : "(null)");
    }
    EXPECT_EQ(counter.faults.lookups, 0);
}

TEST(HostText, DottedQuadNeedsNoLookup) {
    qmtest::NetCounter counter;
    EXPECT_EQ(CheckHostText("192.168.1.20"), 0);
    // 16 characters of digits and dots but no address: never looked up.
    EXPECT_EQ(CheckHostText("1234567890123.56"), -1);
    EXPECT_EQ(counter.faults.lookups, 0);
    EXPECT_EQ(CheckHostText("127.0.0.1"), 0);
    EXPECT_EQ(counter.faults.lookups, 0);
}

TEST(HostText, SixteenCharactersIsTheLimit) {
    EXPECT_EQ(CheckAddressText("1234567890123456"), 0);
    EXPECT_EQ(CheckAddressText("12345678901234567"), -1);
}

// CheckAddressText judges only characters and length, so "ABCDEF" passes it without being a known
// host. CheckHostText goes on to look the name up, and a failed lookup gives -1.
TEST(HostText, AddressCheckDoesNotResolve) {
    qmtest::NetCounter counter;
    EXPECT_EQ(CheckAddressText("ABCDEF"), 0);
    EXPECT_EQ(CheckAddressText("1.2"), 0);
    EXPECT_EQ(counter.faults.lookups, 0);
    // The full check resolves a name made of accepted characters.
    EXPECT_EQ(CheckHostText("ABCDEF"), -1);
    EXPECT_EQ(counter.faults.lookups, 1);
}
