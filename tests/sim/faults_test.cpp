// Fault parsing and shaping as the pure functions they are, and the
// simulator's text helpers: tables of cases, no sockets.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <string>
#include <vector>

#include "faults.h"
#include "text.h"

namespace {

using qmsim::Fault;
using qmsim::FaultKind;
using qmsim::Piece;

// A text that does not parse fails the test through EXPECT, not ASSERT, so the caller goes on with
// whatever the parser left in the fault; the message names the text and the parser's error.
Fault Parsed(const std::string &text) {
    Fault f;
    std::string error;
    EXPECT_TRUE(qmsim::ParseFault(qmsim::SplitWords(text), 0, &f, &error)) << text << ": " << error;
    return f;
}

// The pieces as "DELAY:HEX" and "DELAY:close", for one comparison.
std::vector<std::string> Pieces(const std::vector<Piece> &pieces) {
    std::vector<std::string> out;
    // A closing piece shows as "close" alone: bytes it might carry as well are not seen by the
    // comparison.
    for (const auto &p : pieces)
        out.push_back(std::to_string(p.delay_ms) + ":" + (p.close ? "close" : qmsim::ToHex(p.bytes)));
    return out;
}

// Numbers take a prefix, so 0x10 is 16 ms. An explicit count=0 is kept as 0, while a fault without
// the option counts 1.
TEST(FaultParse, OptionsAndDefaults) {
    Fault f = Parsed("chunks sizes=3,4 delay=0x10 count=0 skip=2");
    EXPECT_EQ(f.kind, FaultKind::Chunks);
    EXPECT_EQ(f.sizes, (std::vector<size_t>{3, 4}));
    EXPECT_EQ(f.delay_ms, 16);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.skip, 2);
    EXPECT_EQ(Parsed("extra").bytes, "XYZ");
    EXPECT_EQ(Parsed("custom hex=4e0d").bytes, "N\r");
    EXPECT_EQ(Parsed("custom text=abc").bytes, "abc");
    // The seed has the whole unsigned 32-bit range; this is its largest value.
    EXPECT_EQ(Parsed("random seed=4294967295 length=3").seed, 0xFFFFFFFFu);
    EXPECT_EQ(Parsed("none").count, 1);
    // One comma at the end adds no size, whereas an empty size between two commas is a mistake
    // ("1,,2" below).
    EXPECT_TRUE(Parsed("chunks sizes=5,").sizes == std::vector<size_t>{5});
}

TEST(FaultParse, MistakesAreNamed) {
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"", "fault kind missing"},
        {"melt", "unknown fault 'melt' (kinds: none, silent, close, close-mid, bytewise, chunks, extra, refuse, "
                 "random, early-cr, delay, custom, hangup)"},
        {"delay 500", "expected key=value, got '500'"},
        {"delay delay=600001", "bad fault option delay=600001"},
        {"delay delay=-1", "bad fault option delay=-1"},
        {"close count=x", "bad fault option count=x"},
        {"custom hex=4", "bad fault option hex=4"},
        {"custom hex=zz", "bad fault option hex=zz"},
        {"chunks sizes=1,,2", "bad size ''"},
        {"chunks sizes=0", "bad size '0'"},
        {"chunks sizes=65537", "bad size '65537'"},
        {"close colour=red", "bad fault option colour=red"},
    };
    // The messages are compared whole, so a new fault kind or a reworded error has to be entered
    // in the table too.
    for (const auto &c : cases) {
        Fault f;
        std::string error;
        EXPECT_FALSE(qmsim::ParseFault(qmsim::SplitWords(c.text), 0, &f, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(FaultShape, EveryKindShapesTheReply) {
    // With 9 bytes the middle is rounded down: close-mid and early-cr keep the first 4.
    const std::string reply = "Yv  ABCD\r";  // 9 bytes
    const struct {
        const char *fault;
        std::vector<std::string> pieces;
    } cases[] = {
        {"none", {"0:" + qmsim::ToHex(reply)}},
        {"silent", {}},
        {"close", {"0:close"}},
        {"hangup", {"0:close"}},
        {"close-mid", {"0:" + qmsim::ToHex(reply.substr(0, 4)), "0:close"}},
        {"bytewise delay=5", {"0:59", "5:76", "10:20", "15:20", "20:41", "25:42", "30:43", "35:44", "40:0D"}},
        {"chunks sizes=2,3", {"0:5976", "20:202041", "40:4243440D"}},
        {"chunks sizes=4 delay=7", {"0:59762020", "7:414243440D"}},
        {"extra text=!", {"0:" + qmsim::ToHex(reply + "!")}},
        {"refuse", {"0:4E0D"}},
        {"early-cr", {"0:" + qmsim::ToHex(reply.substr(0, 4) + "\r")}},
        {"delay delay=250", {"250:" + qmsim::ToHex(reply)}},
        {"custom hex=0102030405 sizes=2", {"0:0102", "20:030405"}},
        {"custom text=", {}},
    };
    // Delays count from the start of the reply, not from the piece before: bytewise at 5 ms puts
    // the ninth byte at 8 * 5 = 40. The sizes are not repeated: 2,3 cuts 9 bytes into 2, 3 and the
    // remaining 4, 20 ms apart by default.
    for (const auto &c : cases) {
        EXPECT_EQ(Pieces(qmsim::Shape(Parsed(c.fault), reply)), c.pieces) << c.fault;
    }
    // Bytewise without a delay: 2 ms apart.
    EXPECT_EQ(qmsim::Shape(Parsed("bytewise"), "ab").back().delay_ms, 2);
}

TEST(FaultShape, RandomBytesFollowTheSeed) {
    auto noise = [](const char *fault) { return qmsim::Shape(Parsed(fault), "ignored\r"); };
    auto a = noise("random length=32 seed=7"), b = noise("random length=32 seed=7"), c = noise("random length=32 seed=8");
    // Stops the test here if there is no piece, since a[0] is read next.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].bytes.size(), 32u);
    EXPECT_EQ(a[0].bytes, b[0].bytes);
    EXPECT_NE(a[0].bytes, c[0].bytes);
    // Seed 0 would stay 0 for ever: it counts as 1.
    EXPECT_EQ(noise("random length=8 seed=0")[0].bytes, noise("random length=8 seed=1")[0].bytes);
    // Still one piece, only without bytes; an empty custom text gives no piece at all.
    EXPECT_TRUE(noise("random length=0")[0].bytes.empty());
}

// Faults that drop, cut, lengthen or delay the unit's own reply do not count as replacing it, not
// even silent, which sends nothing.
TEST(FaultShape, OnlyReplacingFaultsStandForTheReply) {
    for (const char *kind : {"refuse", "custom", "random"}) EXPECT_TRUE(qmsim::ReplacesReply(Parsed(kind))) << kind;
    for (const char *kind : {"none", "silent", "close", "chunks", "extra", "delay", "hangup"})
        EXPECT_FALSE(qmsim::ReplacesReply(Parsed(kind))) << kind;
}

TEST(Text, OneIntegerParser) {
    const struct {
        const char *text;
        int base;
        bool ok;
        long long value;
    } cases[] = {
        {"42", 10, true, 42},   {"0x1F", 0, true, 31},  {"0x1F", 10, false, 0}, {"010", 0, true, 8},
        {"010", 10, true, 10},  {"-5", 10, true, -5},   {"", 10, false, 0},     {"5x", 10, false, 0},
        {"101", 10, false, 0},  {"-101", 10, false, 0}, {"99999999999999999999", 10, false, 0},
    };
    // Base 0 lets the prefix choose, so "010" is octal 8, but 10 in base 10, where "0x1F" fails.
    // The whole text must be a number within -100 to 100.
    for (const auto &c : cases) {
        // No valid row expects -1, so it shows whether the value was written.
        long long v = -1;
        EXPECT_EQ(qmsim::ParseInt(c.text, -100, 100, &v, c.base), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -1) << c.text << " (a failed parse leaves the value alone)";
    }
}

TEST(Text, SplitsAndMacs) {
    EXPECT_EQ(qmsim::SplitAt("a:b::c", ':'), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(qmsim::SplitAt("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(qmsim::MacDigits("00-20-4a:77-01-0a"), "00204A77010A");
    // The length is given because the first byte is zero and would end the string at once.
    EXPECT_EQ(qmsim::MacBytes("00-20-4A-77-01-0A"), std::string("\x00\x20\x4A\x77\x01\x0A", 6));
    // A text that is too short yields six zero bytes, not a shorter string.
    EXPECT_EQ(qmsim::MacBytes("00-20"), std::string(6, '\0'));
    std::string mac = "00:20:4a:77:01:0a", why;
    EXPECT_TRUE(qmsim::NormalizeMac(&mac, &why));
    EXPECT_EQ(mac, "00:20:4A:77:01:0A");
    mac = "00-20-4A-77-01";
    EXPECT_FALSE(qmsim::NormalizeMac(&mac, &why));
    // Network 0, multicast, broadcast, an incomplete address and a host name are refused; loopback
    // is accepted.
    for (const char *bad : {"0.1.2.3", "224.0.0.1", "255.255.255.255", "10.1.2", "host"})
        EXPECT_FALSE(qmsim::UsableUnitAddress(bad, &why)) << bad;
    EXPECT_TRUE(qmsim::UsableUnitAddress("127.0.0.2", &why));
}

}  // namespace

#endif
