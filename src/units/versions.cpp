// The library's revision text and a unit's firmware version text, both
// handed out by the same bounded copy.
#include <cstring>

#include "protocol/host_text.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"
#include "units/versions.h"

namespace qm {

// Gives a caller two version texts: a constant of the library, and one that a unit returns in
// answer to the "v" command. Each export checks its arguments, puts the text in a local array and
// lets BoundedCopy move it to the caller's buffer, so the caller's length limits the copy alone
// and not the exchange.
const char kLibraryRevision[] = "QM-5xxx.dll Rev.2001";

int32_t BoundedCopy(const char *text, char *buffer, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        buffer[i] = text[i];
        // The NUL counts against length: the 20-character revision text needs 21 bytes, and with
        // 20 the characters are copied but -1 is returned.
        if (text[i] == '\0') return i;
    }
    return -1;
}

int32_t FetchFirmwareVersion(const char *host, char text[kFirmwareTextSize]) {
    char reply[kReplyBufferSize];
    int32_t code = UnitTransact(host, "v\r", reply, sizeof reply, kFirmwareReplyLength);
    if (code != QM_OK) return code;
    std::memcpy(text, reply + 4, kFirmwareTextSize - 1);
    text[kFirmwareTextSize - 1] = '\0';
    return QM_OK;
}

}  // namespace qm

extern "C" {

QM_API int32_t QM_CALL Qm_Get_Firm_Version(const char *host, char *buffer, int32_t length) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (length <= 0) return QM_E_ARGUMENT;  // a negative length would copy nothing
    if (buffer == nullptr) return QM_E_ARGUMENT;
    char text[qm::kFirmwareTextSize];
    int32_t code = qm::FetchFirmwareVersion(host, text);
    if (code != QM_OK) return code;
    qm::BoundedCopy(text, buffer, length);
    return QM_OK;
}

QM_API int32_t QM_CALL Qm_Get_DllVersion(char *buffer, int32_t *length) {
    char text[24];
    static_assert(sizeof qm::kLibraryRevision <= sizeof text, "the revision text fits");
    std::memcpy(text, qm::kLibraryRevision, sizeof qm::kLibraryRevision);
    if (length == nullptr || *length <= 0) return QM_E_ARGUMENT;
    if (buffer == nullptr) return QM_E_ARGUMENT;
    int32_t copied = qm::BoundedCopy(text, buffer, *length);
    // A cut text leaves *length as the caller gave it: 21 becomes 20, while 10 stays 10.
    if (copied >= 0) *length = copied;
    return QM_OK;
}

QM_API int32_t QM_CALL Qm_Get_Dll_Version(char *buffer, int32_t length) {
    int32_t own = length;
    return Qm_Get_DllVersion(buffer, &own);
}

}  // extern "C"
