#include "protocol/transaction.h"

#include <cstring>

#include "net/connection.h"
#include "qm_5xxx.h"

namespace qm {

int32_t UnitTransact(const char *host, const char *command, int32_t length, char *reply,
                     int32_t reply_size, int32_t expected, int32_t *received) {
    if (received != nullptr) *received = 0;
    int32_t code = TcpConnect(host, kControllerPort);
    if (code != QM_OK) return code;
    if (length != 0) {
        code = TcpSend(command, length);
        if (code != QM_OK) return code;  // the failed send has closed the connection
    }
    code = TcpReceiveLine(reply, reply_size, expected, received);
    if (code != QM_OK) {
        TcpClose();
        return code;
    }
    code = TcpClose();
    if (reply[0] == 'N') return QM_E_REFUSED;
    return code;
}

int32_t ReplyCharacters(const char *reply, int32_t received, int32_t expected) {
    if (received >= expected) return received;
    if (received <= 0) return 0;
    const void *line_end = std::memchr(reply, '\r', size_t(received));
    return line_end ? int32_t(static_cast<const char *>(line_end) - reply) : received;
}

int32_t UnitRead(const char *host, const char *command, int32_t length, char *reply, int32_t reply_size,
                 int32_t expected, int32_t decoded) {
    int32_t received = 0;
    int32_t code = UnitTransact(host, command, length, reply, reply_size, expected, &received);
    if (code != QM_OK) return code;
    if (ReplyCharacters(reply, received, expected) < decoded) return QM_E_REFUSED;
    return QM_OK;
}

}  // namespace qm
