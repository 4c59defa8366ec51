#include "protocol/exchange.h"

#include <cstdarg>

#include "net/connection.h"
#include "net/platform.h"
#include "qm_5xxx.h"

namespace qm {

CommandText FormatCommand(const char *format, ...) {
    CommandText command;
    std::va_list args;
    va_start(args, format);
    const int n = FormatTextV(command.text_, sizeof command.text_, format, args);
    va_end(args);
    command.length_ = n < 0 ? 0 : n < CommandText::kSize ? n : CommandText::kSize - 1;
    return command;
}

namespace {

// The receive the reply's end asks for; *received as Transact gives it.
int32_t ReceiveReply(ReplyEnd end, char *reply, int32_t size, int32_t expected, int32_t *received) {
    if (end == ReplyEnd::Line) return TcpReceiveLine(reply, size, expected, received);
    int16_t count = int16_t(expected);
    const int32_t code = TcpReceiveCount(reply, size, &count);
    *received = count;
    return code;
}

// The steps of one exchange on the wait as it is set.
int32_t ConnectSendReceive(const char *host, const Exchange &x, ByteView command, char *reply, int32_t size,
                           int32_t *received) {
    int32_t code = TcpConnect(host, x.port);
    if (code != QM_OK) return code;
    if (command.count() != 0) {
        code = TcpSend(command.bytes(), command.count());
        if (code != QM_OK) return code;  // the failed send has closed the connection
    }
    code = ReceiveReply(x.end, reply, size, x.expected, received);
    if (code != QM_OK) {
        TcpClose();  // only returns the layer to Ready: the failed receive released the handles
        return code;
    }
    code = TcpClose();
    if (x.refusal && reply[0] == 'N') return QM_E_REFUSED;
    // A line that ended early (at a chunk holding a carriage return) is
    // whole for the caller when every character it decodes arrived, a
    // carriage return among them or not: what counts is the bytes received,
    // never the zero fill behind them.
    if (code == QM_OK && x.decoded > 0 && *received < x.decoded) return QM_E_REFUSED;
    return code;
}

}  // namespace

int32_t Transact(const char *host, const Exchange &exchange, ByteView command, char *reply, int32_t size,
                 int32_t *received) {
    int32_t own_received = 0;
    if (received == nullptr) received = &own_received;
    *received = 0;
    if (!exchange.keep_reply_area) std::memset(reply, 0, size_t(size));
    const int32_t layer_wait = WaitTimeoutMs;
    if (exchange.wait.ms > 0) SetWaitTimeout(exchange.wait.ms);
    const int32_t code = ConnectSendReceive(host, exchange, command, reply, size, received);
    if (exchange.wait.default_after) SetWaitTimeout(kDefaultWaitMs);
    else if (exchange.wait.ms > 0) SetWaitTimeout(layer_wait);
    return code;
}

}  // namespace qm
