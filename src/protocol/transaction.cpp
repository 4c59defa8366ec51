/*
 * Presets an Exchange for controller commands and leaves the connection work to Transact.
 */
#include "protocol/transaction.h"

namespace qm {

int32_t UnitTransact(const char *host, ByteView command, char *reply, int32_t reply_size, int32_t expected,
                     int32_t decoded, ExchangeWait wait) {
    Exchange exchange;
    exchange.port = kControllerPort;
    exchange.end = ReplyEnd::Line;
    exchange.expected = expected;
    exchange.refusal = true;
    // With 12 here, a line that ended after 11 bytes gives QM_E_REFUSED.
    exchange.decoded = decoded;
    exchange.wait = wait;
    return Transact(host, exchange, command, reply, reply_size);
}

}  // namespace qm
