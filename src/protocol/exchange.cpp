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
int32_t ReceiveReply(ReplyEnd end, char *reply, int32_t size, int32_t expected, int32_t wait_ms, int32_t *received) {
    if (end == ReplyEnd::Line) return TcpReceiveLineWithin(reply, size, expected, wait_ms, received);
    int16_t count = int16_t(expected);
    const int32_t code = TcpReceiveCountWithin(reply, size, &count, wait_ms);
    *received = count;
    return code;
}

// The steps of one exchange, each wait at most wait_ms.
int32_t ConnectSendReceive(const char *host, const Exchange &x, ByteView command, char *reply, int32_t size,
                           int32_t wait_ms, int32_t *received) {
    int32_t code = TcpConnect(host, x.port, wait_ms);
    if (code != QM_OK) return code;
    if (command.count() != 0) {
        code = TcpSend(command.bytes(), command.count());
        if (code != QM_OK) return code;  // the failed send has closed the connection
    }
    code = ReceiveReply(x.end, reply, size, x.expected, wait_ms, received);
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
    // The exchange's wait goes down to each step as it is; the thread's wait
    // is not touched unless the default is asked for afterwards.
    const int32_t wait_ms = exchange.wait.ms > 0 ? exchange.wait.ms : WaitTimeout();
    const int32_t code = ConnectSendReceive(host, exchange, command, reply, size, wait_ms, received);
    if (exchange.wait.default_after) SetWaitTimeout(kDefaultWaitMs);
    return code;
}

}  // namespace qm
