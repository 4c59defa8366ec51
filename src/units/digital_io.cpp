// The single-point digital I/O unit: one output, one input, three commands.

#include "protocol/codec.h"
#include "protocol/host_text.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"

namespace {

// The byte is reply characters 4 and 5; a reply that ended before them
// gives -1009.
int32_t ReadByte(const char *host, const char *command) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    char reply[qm::kReplyBufferSize];
    int32_t code = qm::UnitTransact(host, command, reply, sizeof reply, qm::kShortReplyLength, 6);
    if (code < 0) return code;
    return qm::HexPairDecode(reply + 4);
}

}  // namespace

extern "C" {

QM_API int32_t QM_CALL Qm_IO_Set_Do(const char *host, int32_t value) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (value != 0 && value != 1) return QM_E_ARGUMENT;
    char reply[qm::kReplyBufferSize];
    return qm::UnitTransact(host, qm::FormatCommand("o%02X\r", unsigned(value)), reply, sizeof reply,
                            qm::kShortReplyLength);
}

QM_API int32_t QM_CALL Qm_IO_Get_Do(const char *host) { return ReadByte(host, "o\r"); }

QM_API int32_t QM_CALL Qm_IO_Get_Di(const char *host) { return ReadByte(host, "i\r"); }

}  // extern "C"
