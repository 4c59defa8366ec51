// The analog units: the 5308 input unit (eight channels, settings, the
// two-exchange read with its wait-time rule and scaling) and the 5204 output
// unit (four channels of 12-bit codes).
#ifndef QM_UNITS_ANALOG_H
#define QM_UNITS_ANALOG_H

#include <cstdint>

namespace qm {

constexpr int kAdChannels = 8;
constexpr int kDaChannels = 4;

// Reply buffer of the conversion command, and the reply lengths.
constexpr int kConversionBufferSize = 80;
constexpr int32_t kStatusReplyLength = 13;
constexpr int32_t kConversionReplyLength = 53;
constexpr int32_t kDaReplyLength = 21;

// Reply characters the status read decodes: the four status bytes at 4 to 11.
constexpr int32_t kStatusCharacters = 12;

// A status product above this raises the wait of the conversion exchange to
// half the product, in milliseconds.
constexpr int32_t kLongConversionProduct = 10000;

// The checks an analog read, and the multi-channel set, make before anything
// else, in this order: the host text, a channel or count of 1 to `channels`,
// the pointer; -1005 when one of them fails, else 0.
int32_t CheckChannelCall(const char *host, int32_t channel, int32_t channels, const void *pointer);

// ----------------------------------------------------------- analog input

// Runs the status exchange ("r"); on success status[0..3] receive status
// bytes 0 to 3 (coding flag, byte 1, time factor, sample count), each 0 to
// 255.  A reply that ended before the status bytes gives -1009.  On failure
// nothing is written.
int32_t AdReadStatus(const char *host, int32_t status[4]);

// The whole read: status, then the conversion exchange with the wait raised
// when the status asks for a long conversion, the wait back at 5000 ms after
// it on every path.  The caller uses channels 1 to `channels` (1..8): a
// conversion reply that ended before their fields gives -1009.  On success
// results[0..7] receive the eight channel results (-32768..32767, or
// 0..65535 in offset-binary coding); those beyond `channels` may come from
// fields that did not arrive.  On failure nothing is written.
int32_t AdReadChannels(const char *host, int32_t channels, int32_t results[kAdChannels]);

// The number of conversion reply characters that hold the fields of
// channels 1 to `channels`.
int32_t AdFieldsEnd(int32_t channels);

// The signed total of one six-character channel field: three hexadecimal
// pairs, most significant first; 0x808000 and above stand for raw - 2^24.
int32_t AdFieldTotal(const char *field);

// One channel result from its total, the sample count and the coding flag:
// total / count rounded half away from zero, cut to 16 bits (wrapping, not
// clamping), plus 32768 when the coding flag is nonzero.  A count of 0 gives
// the result of a zero quotient.
int32_t AdScale(int32_t total, int32_t count, int32_t coding);

// The eight results from a conversion reply (fields from offset 4 on).
void AdDecodeChannels(const char *reply, int32_t coding, int32_t count, int32_t results[kAdChannels]);

// ---------------------------------------------------------- analog output

// The 12-bit output code of a value from -2048 to 4095: negative values as
// value + 4096, others unchanged.
uint16_t DaOutputCode(int32_t value);

// Set one channel (1..4) / all four channels (values in channel order) /
// read the outputs back.  When words is not null and the exchange succeeded
// the four reply words are decoded into words[0..3]; otherwise they are not
// written.  The read-back delivers channels 1 to `channels` (1..4): a reply
// that ended before their words gives -1009.  Arguments are not checked
// here.
int32_t DaWriteOne(const char *host, int32_t channel, int32_t value, uint16_t *words);
int32_t DaWriteAll(const char *host, const int32_t values[kDaChannels], uint16_t *words);
int32_t DaReadOutputs(const char *host, int32_t channels, uint16_t *words);

}  // namespace qm

#endif
