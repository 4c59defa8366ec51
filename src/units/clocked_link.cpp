// The clocked link unit: the library drives pins 0 (data) and 1 (clock)
// with a sequence of set-states records, one record per step, and reads
// pin 2 from the reply to each step.  A whole sequence goes out in one send
// and all its replies are collected on the same connection.
#include "units/clocked_link.h"

#include <cstring>

#include "protocol/exchange.h"
#include "protocol/host_text.h"
#include "protocol/pin_service.h"
#include "qm_5xxx.h"

namespace qm {

// The calling thread's areas: zero when the thread starts (plain data in
// the thread's own storage).
thread_local char LinkHostText[kLinkHostTextSize];
thread_local uint8_t LinkCommandArea[kLinkCommandAreaSize];
thread_local uint8_t LinkReplyArea[kLinkReplyAreaSize];

namespace {

constexpr uint8_t kLinkMask = 0x03;  // pins 0 and 1
constexpr uint8_t kClock = 0x02;
constexpr uint8_t kData = 0x01;

// Steps from `offset` on: seven clock pulses carrying bits 0 to 6, each
// followed by a step with both pins low; a clock pulse carrying the eighth
// bit; a data pulse with the clock low; both low.
void PutPatternSteps(int offset, int32_t value, uint8_t eighth_bit) {
    for (int i = 0; i < 7; ++i) {
        PutLinkRecord(offset + 18 * i, kPinSetStates, uint8_t(kClock | ((value >> i) & 1)));
        PutLinkRecord(offset + 18 * i + 9, kPinSetStates, 0);
    }
    PutLinkRecord(offset + 126, kPinSetStates, uint8_t(kClock | (eighth_bit & 1)));
    PutLinkRecord(offset + 135, kPinSetStates, kData);
    PutLinkRecord(offset + 144, kPinSetStates, 0);
}

// Pin 2 in the reply to step k.
int Sample(int k) { return (LinkReplyArea[5 * k + 1] >> 2) & 1; }

// Copies a host text that passed CheckAddressText (at most 16 characters).
void TakeHostText(const char *host) {
    std::memset(LinkHostText, 0, sizeof LinkHostText);
    std::memcpy(LinkHostText, host, std::strlen(host) + 1);
}

int32_t InputExchange(const char *host, int32_t value, uint8_t eighth_bit, int32_t *input,
                      int32_t *type_code) {
    if (CheckAddressText(host) != 0 || input == nullptr || type_code == nullptr) return QM_E_ARGUMENT;
    TakeHostText(host);
    BuildInputSequence(value, eighth_bit);
    int16_t count = kInputReplyCount;
    int32_t code = LinkTransact(host, kInputSequenceLength, &count);
    if (code != QM_OK) return code;
    int16_t type = 0, pattern = 0;
    DecodeInputReplies(&type, &pattern);
    *input = pattern;
    *type_code = type;
    return QM_OK;
}

}  // namespace

void PutLinkRecord(int offset, uint8_t code, uint8_t states) {
    PutPinRecord(LinkCommandArea + offset, code, kLinkMask, states);
}

void BuildOutputSequence(int32_t value, uint8_t eighth_bit) { PutPatternSteps(0, value, eighth_bit); }

void BuildInputSequence(int32_t value, uint8_t eighth_bit) {
    PutLinkRecord(0, kPinSetStates, kClock);
    PutLinkRecord(9, kPinSetStates, kData);
    PutLinkRecord(18, kPinSetStates, 0);
    PutPatternSteps(27, value, eighth_bit);
}

int32_t LinkTransact(const char *host, int32_t length, int16_t *count) {
    Exchange exchange;
    exchange.port = kPinPort;
    exchange.end = ReplyEnd::Count;
    exchange.expected = *count;
    exchange.keep_reply_area = true;  // bytes beyond those received keep their earlier content
    int32_t received = 0;
    const int32_t code = Transact(host, exchange, ByteView(LinkCommandArea, length),
                                  reinterpret_cast<char *>(LinkReplyArea), kLinkReplyAreaSize, &received);
    *count = int16_t(received);
    return code;
}

int16_t LinkTypeCode(int nibble) {
    switch (nibble) {
    case 15:
        return 0x00;
    case 14:
        return 0x01;
    case 12:
        return 0x07;
    case 8:
        return 0x1F;
    default:
        return 0x7F;
    }
}

void DecodeInputReplies(int16_t *type_code, int16_t *input) {
    int value = 0;
    for (int i = 0; i < 7; ++i) value |= Sample(3 + i) << i;
    int nibble = 0;
    for (int i = 0; i < 4; ++i) nibble |= Sample(11 + i) << i;
    *input = int16_t(value);
    *type_code = LinkTypeCode(nibble);
}

}  // namespace qm

extern "C" {

QM_API int32_t QM_CALL Qm_Output(const char *host, int32_t value) {
    if (qm::CheckAddressText(host) != 0) return QM_E_ARGUMENT;
    qm::TakeHostText(host);
    qm::BuildOutputSequence(value, 1);
    int16_t count = qm::kOutputReplyCount;
    return qm::LinkTransact(host, qm::kOutputSequenceLength, &count);  // the replies are not examined
}

QM_API int32_t QM_CALL Qm_Input(const char *host, int32_t *input, int32_t *type_code) {
    return qm::InputExchange(host, 0, 0, input, type_code);
}

QM_API int32_t QM_CALL Qm_InOut(const char *host, int32_t value, int32_t *input, int32_t *type_code) {
    return qm::InputExchange(host, value, 1, input, type_code);
}

QM_API int32_t QM_CALL Gpio_InOuts(const char *host, int32_t value, uint8_t *buffer, int16_t *count) {
    if (qm::CheckAddressText(host) != 0 || buffer == nullptr || count == nullptr) return QM_E_ARGUMENT;
    qm::TakeHostText(host);
    qm::BuildOutputSequence(value & 0xFF, 1);
    int16_t received = qm::kOutputReplyCount;
    int32_t code = qm::LinkTransact(host, qm::kOutputSequenceLength, &received);
    // The bytes this exchange received go to the caller whatever the
    // outcome; after a failed connect or send there are none and the buffer
    // is left as it is.
    if (received > 0) std::memcpy(buffer, qm::LinkReplyArea, size_t(received));
    *count = received;
    return code;
}

}  // extern "C"
