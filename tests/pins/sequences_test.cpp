// The clocked link sequences and the decoding of their replies, without a
// unit: the bytes LinkCommandArea holds after each build and what
// DecodeInputReplies makes of a given LinkReplyArea.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "units/clocked_link.h"

namespace {

// The states byte of every record in the first `steps` records; fails the
// test when a record is not 1B 03 00 00 00 SS 00 00 00.
std::vector<int> StepStates(int steps) {
    std::vector<int> states;
    for (int n = 0; n < steps; ++n) {
        const uint8_t *r = qm::LinkCommandArea + 9 * n;
        const uint8_t expected[9] = {0x1B, 0x03, 0, 0, 0, r[5], 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(r, expected, 9)) << "record " << n;
        states.push_back(r[5]);
    }
    return states;
}

std::vector<int> Output(int32_t value, uint8_t eighth) {
    std::memset(qm::LinkCommandArea, 0xEE, sizeof qm::LinkCommandArea);
    qm::BuildOutputSequence(value, eighth);
    return StepStates(17);
}

std::vector<int> Input(int32_t value, uint8_t eighth) {
    std::memset(qm::LinkCommandArea, 0xEE, sizeof qm::LinkCommandArea);
    qm::BuildInputSequence(value, eighth);
    return StepStates(20);
}

}  // namespace

TEST(LinkSequence, PutLinkRecordWritesOneWholeRecordAtTheOffset) {
    std::memset(qm::LinkCommandArea, 0xEE, sizeof qm::LinkCommandArea);
    qm::PutLinkRecord(27, 0x1B, 0x03);
    const uint8_t expected[9] = {0x1B, 0x03, 0, 0, 0, 0x03, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(qm::LinkCommandArea + 27, expected, 9));
    EXPECT_EQ(qm::LinkCommandArea[26], 0xEE);
    EXPECT_EQ(qm::LinkCommandArea[36], 0xEE);
}

TEST(LinkSequence, OutputOf0x55) {
    const std::vector<int> expected = {3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0};
    EXPECT_EQ(Output(0x55, 1), expected);
    // Nothing is written past the 17th record: an earlier input sequence's
    // tail stays as it was.
    EXPECT_EQ(qm::LinkCommandArea[153], 0xEE);
}

TEST(LinkSequence, OutputTakesBitsZeroToSixLeastSignificantFirst) {
    const std::vector<int> zero = {2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 3, 1, 0};
    const std::vector<int> all = {3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 1, 0};
    EXPECT_EQ(Output(0, 1), zero);
    EXPECT_EQ(Output(0x80, 1), zero);
    EXPECT_EQ(Output(0x7F, 1), all);
    EXPECT_EQ(Output(0xFF, 1), all);
    EXPECT_EQ(Output(-1, 1), all);
    // A single bit lands on its own clock pulse.
    for (int bit = 0; bit < 7; ++bit) {
        std::vector<int> one = zero;
        one[2 * bit] = 3;
        EXPECT_EQ(Output(1 << bit, 1), one) << "bit " << bit;
    }
    // The eighth bit is the eighth clock pulse.
    std::vector<int> no_eighth = zero;
    no_eighth[14] = 2;
    EXPECT_EQ(Output(0, 0), no_eighth);
}

TEST(LinkSequence, InputOpensWithAClockPulseAndADataPulse) {
    const std::vector<int> plain = {2, 1, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 1, 0};
    EXPECT_EQ(Input(0, 0), plain);
    // In-out: the value and the eighth bit follow three steps later than in
    // the output sequence.
    const std::vector<int> inout = {2, 1, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0};
    EXPECT_EQ(Input(0x55, 1), inout);
    EXPECT_EQ(Input(0xD5, 1), inout);
}

namespace {

// Fills LinkReplyArea with 20 replies whose pin 2 follows `samples` (bit k
// for reply k) and whose every other bit is `noise`.
void FillReplies(uint32_t samples, uint8_t noise) {
    for (int k = 0; k < 20; ++k) {
        uint8_t *r = qm::LinkReplyArea + 5 * k;
        r[0] = noise;
        r[1] = uint8_t((noise & ~0x04) | ((samples >> k) & 1) << 2);
        r[2] = r[3] = r[4] = noise;
    }
}

uint32_t SamplesFor(int input, int nibble) {
    return uint32_t(input & 0x7F) << 3 | uint32_t(nibble & 0xF) << 11;
}

}  // namespace

TEST(LinkDecode, InputValueAndTypeCodeFromPinTwo) {
    struct Case {
        uint32_t samples;
        int16_t input, type;
    } cases[] = {
        {0xFFFFF, 127, 0},               // every reply with pin 2 high
        {0, 0, 127},                     // every reply low
        {SamplesFor(0x55, 15), 0x55, 0},
        {SamplesFor(0x2A, 14), 0x2A, 1},  // s(11) = 0, s(12..14) = 1
        {SamplesFor(0x01, 12), 0x01, 7},
        {SamplesFor(0x40, 8), 0x40, 31},  // only s(14)
        // Replies 0 to 2, 10 and 15 to 19 are not used.
        {SamplesFor(0x13, 14) | 0x7 | 1u << 10 | 0x1Fu << 15, 0x13, 1},
    };
    for (const auto &c : cases) {
        for (uint8_t noise : {0x00, 0xFB, 0x5A, 0xFF}) {
            SCOPED_TRACE(testing::Message() << "samples " << std::hex << c.samples << " noise " << int(noise));
            FillReplies(c.samples, noise);
            int16_t type = -1, input = -1;
            qm::DecodeInputReplies(&type, &input);
            EXPECT_EQ(input, c.input);
            EXPECT_EQ(type, c.type);
        }
    }
}

TEST(LinkDecode, TypeCodeTable) {
    const int16_t expected[16] = {127, 127, 127, 127, 127, 127, 127, 127, 31, 127, 127, 127, 7, 127, 1, 0};
    for (int nibble = 0; nibble < 16; ++nibble) {
        EXPECT_EQ(qm::LinkTypeCode(nibble), expected[nibble]) << "nibble " << nibble;
        FillReplies(SamplesFor(0, nibble), 0);
        int16_t type = -1, input = -1;
        qm::DecodeInputReplies(&type, &input);
        EXPECT_EQ(type, expected[nibble]) << "nibble " << nibble;
    }
}
