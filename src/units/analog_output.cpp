// The analog output unit 5204: set one channel, set all four in one
// command, read the four outputs back.  Every command is answered with the
// four output words.
#include "protocol/codec.h"
#include "protocol/host_text.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"
#include "units/analog.h"

namespace qm {
namespace {

constexpr int32_t kDaMin = -2048;
constexpr int32_t kDaMax = 4095;

bool DaValueOk(int32_t value) { return value >= kDaMin && value <= kDaMax; }

// One exchange answered by the four words; decodes them into words (when
// given) on success.  `decoded` reply characters must have arrived (0: no
// check, for the set commands).
int32_t DaExchange(const char *host, ByteView command, int32_t decoded, uint16_t *words) {
    char reply[kReplyBufferSize];
    int32_t code = UnitTransact(host, command, reply, sizeof reply, kDaReplyLength, decoded);
    if (code == QM_OK && words != nullptr)
        for (int k = 0; k < kDaChannels; ++k) words[k] = HexWordDecode(reply + 4 + 4 * k);
    return code;
}

}  // namespace

uint16_t DaOutputCode(int32_t value) { return uint16_t(value < 0 ? value + 4096 : value); }

int32_t DaWriteOne(const char *host, int32_t channel, int32_t value, uint16_t *words) {
    return DaExchange(host, FormatCommand("t%02X%04X\r", unsigned(channel - 1), unsigned(DaOutputCode(value))), 0,
                      words);
}

int32_t DaWriteAll(const char *host, const int32_t values[kDaChannels], uint16_t *words) {
    const CommandText command =
        FormatCommand("d%04X%04X%04X%04X\r", unsigned(DaOutputCode(values[0])), unsigned(DaOutputCode(values[1])),
                      unsigned(DaOutputCode(values[2])), unsigned(DaOutputCode(values[3])));
    return DaExchange(host, command, 0, words);
}

int32_t DaReadOutputs(const char *host, int32_t channels, uint16_t *words) {
    return DaExchange(host, "d\r", 4 + 4 * channels, words);
}

}  // namespace qm

extern "C" {

QM_API int32_t QM_CALL Qm_5204_DA_Set(const char *host, int32_t channel, int16_t value) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (channel < 1 || channel > qm::kDaChannels) return QM_E_ARGUMENT;
    if (!qm::DaValueOk(value)) return QM_E_ARGUMENT;
    uint16_t words[qm::kDaChannels];
    return qm::DaWriteOne(host, channel, value, words);
}

QM_API int32_t QM_CALL Qm_5204_DA_Set_MultiChannel(const char *host, int32_t count, const int16_t *values) {
    if (qm::CheckChannelCall(host, count, qm::kDaChannels, values) != 0) return QM_E_ARGUMENT;
    // Channels beyond count carry the value 0 (code 0000).
    int32_t all[qm::kDaChannels] = {0, 0, 0, 0};
    for (int32_t k = 0; k < count; ++k) {
        if (!qm::DaValueOk(values[k])) return QM_E_ARGUMENT;
        all[k] = values[k];
    }
    uint16_t words[qm::kDaChannels];
    return qm::DaWriteAll(host, all, words);
}

QM_API int32_t QM_CALL Qm_5204_DA_Get(const char *host, int32_t channel, uint16_t *word) {
    if (qm::CheckChannelCall(host, channel, qm::kDaChannels, word) != 0) return QM_E_ARGUMENT;
    uint16_t words[qm::kDaChannels];
    int32_t code = qm::DaReadOutputs(host, channel, words);
    *word = code == QM_OK ? words[channel - 1] : 0;
    return code;
}

QM_API int32_t QM_CALL Qm_5204_DA_Get_MultiChannel(const char *host, int32_t count, uint16_t *words) {
    if (qm::CheckChannelCall(host, count, qm::kDaChannels, words) != 0) return QM_E_ARGUMENT;
    uint16_t read[qm::kDaChannels];
    int32_t code = qm::DaReadOutputs(host, count, read);
    for (int32_t k = 0; k < count; ++k) words[k] = code == QM_OK ? read[k] : 0;
    return code;
}

}  // extern "C"
