#include "protocol/transaction.h"

#include "net/connection.h"
#include "qm_5xxx.h"

namespace qm {

int32_t UnitTransact(const char *host, const char *command, int32_t length, char *reply,
                     int32_t reply_size, int32_t expected) {
    int32_t code = TcpConnect(host, kControllerPort);
    if (code != QM_OK) return code;
    if (length != 0) {
        code = TcpSend(command, length);
        if (code != QM_OK) return code;  // the failed send has closed the connection
    }
    code = TcpReceiveLine(reply, reply_size, expected);
    if (code != QM_OK) {
        TcpClose();
        return code;
    }
    code = TcpClose();
    if (reply[0] == 'N') return QM_E_REFUSED;
    return code;
}

}  // namespace qm
