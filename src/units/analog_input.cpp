// The analog input unit 5308: six settings, and the read of all eight
// channels (status exchange, then conversion exchange) with the wait-time
// rule and the scaling to 16-bit words.
#include "protocol/codec.h"
#include "protocol/host_text.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"
#include "units/analog.h"

namespace qm {
namespace {

// One setting: check the host and the value, send the command formatted
// from the value.
int32_t AdSetting(const char *host, int32_t value, int32_t lo, int32_t hi, const CommandText &command) {
    if (CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (value < lo || value > hi) return QM_E_ARGUMENT;
    char reply[kReplyBufferSize];
    return UnitTransact(host, command, reply, sizeof reply, kShortReplyLength);
}

}  // namespace

int32_t AdReadStatus(const char *host, int32_t status[4]) {
    char reply[kReplyBufferSize];
    int32_t code = UnitTransact(host, "r\r", reply, sizeof reply, kStatusReplyLength, kStatusCharacters);
    if (code != QM_OK) return code;
    for (int i = 0; i < 4; ++i) status[i] = HexPairDecode(reply + 4 + 2 * i);
    return QM_OK;
}

int32_t CheckChannelCall(const char *host, int32_t channel, int32_t channels, const void *pointer) {
    if (CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (channel < 1 || channel > channels) return QM_E_ARGUMENT;
    if (pointer == nullptr) return QM_E_ARGUMENT;
    return QM_OK;
}

int32_t AdFieldsEnd(int32_t channels) { return 4 + 6 * channels; }

int32_t AdFieldTotal(const char *field) {
    int32_t raw = int32_t(HexPairDecode(field)) << 16 | int32_t(HexPairDecode(field + 2)) << 8 |
                  int32_t(HexPairDecode(field + 4));
    return raw >= 0x808000 ? raw - 0x1000000 : raw;
}

int32_t AdScale(int32_t total, int32_t count, int32_t coding) {
    int32_t v = 0;
    if (count != 0) {  // no finite quotient without samples: v stays 0
        double q = double(total) / double(count);
        double r = q > 0.0 ? q + 0.5 : q - 0.5;
        int64_t t = int64_t(r);
        uint16_t low = uint16_t(uint64_t(t) & 0xFFFFu);
        v = low >= 0x8000u ? int32_t(low) - 0x10000 : int32_t(low);
    }
    return coding != 0 ? v + 32768 : v;
}

void AdDecodeChannels(const char *reply, int32_t coding, int32_t count, int32_t results[kAdChannels]) {
    for (int k = 0; k < kAdChannels; ++k) results[k] = AdScale(AdFieldTotal(reply + 4 + 6 * k), count, coding);
}

int32_t AdReadChannels(const char *host, int32_t channels, int32_t results[kAdChannels]) {
    int32_t status[4];
    int32_t code = AdReadStatus(host, status);
    if (code != QM_OK) return code;

    // A long conversion raises the wait for the conversion exchange; after
    // it the wait is the default again, raised or not, on every path.
    const int32_t product = status[2] * status[3];
    ExchangeWait wait;
    if (product > kLongConversionProduct) wait.ms = product / 2;
    wait.default_after = true;
    char reply[kConversionBufferSize];
    code = UnitTransact(host, "c\r", reply, sizeof reply, kConversionReplyLength, AdFieldsEnd(channels), wait);
    if (code != QM_OK) return code;

    AdDecodeChannels(reply, status[0], status[3], results);
    return QM_OK;
}

}  // namespace qm

extern "C" {

QM_API int32_t QM_CALL Qm_5308_AD_Set_OffsetBinary(const char *host, int32_t flag) {
    return qm::AdSetting(host, flag, 0, 1, qm::FormatCommand("f%02X\r", unsigned(flag)));
}

// The analog output unit's name for the same operation.  The Windows
// module-definition file exports this name at Qm_5308_AD_Set_OffsetBinary
// itself; elsewhere it forwards.
QM_API int32_t QM_CALL Qm_5204_DA_Set_OffsetBinary(const char *host, int32_t flag) {
    return Qm_5308_AD_Set_OffsetBinary(host, flag);
}

QM_API int32_t QM_CALL Qm_5308_AD_Set_Range(const char *host, int32_t range) {
    return qm::AdSetting(host, range, 0, 3, qm::FormatCommand("g%02d\r", int(range)));
}

QM_API int32_t QM_CALL Qm_5308_AD_Set_ScanSpeed(const char *host, int32_t speed) {
    return qm::AdSetting(host, speed, 0, 255, qm::FormatCommand("s%02X\r", unsigned(speed)));
}

QM_API int32_t QM_CALL Qm_5308_AD_Set_ChannelInterval(const char *host, int32_t interval) {
    return qm::AdSetting(host, interval, 1, 255, qm::FormatCommand("h%02X\r", unsigned(interval)));
}

QM_API int32_t QM_CALL Qm_5308_AD_Set_NumOfSampling(const char *host, int32_t count) {
    return qm::AdSetting(host, count, 1, 255, qm::FormatCommand("n%02X\r", unsigned(count)));
}

QM_API int32_t QM_CALL Qm_5308_AD_Set_Cyclic(const char *host, int32_t first, int32_t second) {
    int32_t byte = int32_t((uint32_t(first) & 0x0Fu) << 4 | (uint32_t(second) & 0x0Fu));
    return qm::AdSetting(host, byte, 0, 255, qm::FormatCommand("p%02X\r", unsigned(byte)));
}

QM_API int32_t QM_CALL Qm_5308_AD_Get(const char *host, int32_t channel, uint16_t *value) {
    if (qm::CheckChannelCall(host, channel, qm::kAdChannels, value) != 0) return QM_E_ARGUMENT;
    int32_t results[qm::kAdChannels];
    int32_t code = qm::AdReadChannels(host, channel, results);
    if (code != QM_OK) return code;
    *value = uint16_t(results[channel - 1]);
    return QM_OK;
}

QM_API int32_t QM_CALL Qm_5308_AD_Get_MultiChannel(const char *host, int32_t count, uint16_t *values) {
    if (qm::CheckChannelCall(host, count, qm::kAdChannels, values) != 0) return QM_E_ARGUMENT;
    int32_t results[qm::kAdChannels];
    int32_t code = qm::AdReadChannels(host, count, results);
    if (code != QM_OK) return code;
    for (int32_t k = 0; k < count; ++k) values[k] = uint16_t(results[k]);
    return QM_OK;
}

}  // extern "C"
