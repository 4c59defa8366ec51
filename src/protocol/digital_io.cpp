// The single-point digital I/O unit: one output, one input, three commands.
#include <cstdio>
#include <cstring>

#include "protocol/codec.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"

namespace {

// The byte is reply characters 4 and 5; a reply that ended before them
// gives -1009.
int32_t ReadByte(const char *host, const char *command) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    char reply[qm::kReplyBufferSize];
    std::memset(reply, 0, sizeof reply);
    int32_t code = qm::UnitRead(host, command, 2, reply, sizeof reply, 7, 6);
    if (code < 0) return code;
    return qm::HexPairDecode(reply + 4);
}

}  // namespace

extern "C" {

QM_API int32_t QM_CALL Qm_IO_Set_Do(const char *host, int32_t value) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (value != 0 && value != 1) return QM_E_ARGUMENT;
    char command[8];
    std::snprintf(command, sizeof command, "o%02X\r", unsigned(value));
    char reply[qm::kReplyBufferSize];
    std::memset(reply, 0, sizeof reply);
    return qm::UnitTransact(host, command, 4, reply, sizeof reply, 7);
}

QM_API int32_t QM_CALL Qm_IO_Get_Do(const char *host) { return ReadByte(host, "o\r"); }

QM_API int32_t QM_CALL Qm_IO_Get_Di(const char *host) { return ReadByte(host, "i\r"); }

}  // extern "C"
