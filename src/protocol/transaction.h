// One command exchange with a unit's controller on TCP 14001: the one
// exchange with the controller protocol's reply line and refusal.
#ifndef QM_PROTOCOL_TRANSACTION_H
#define QM_PROTOCOL_TRANSACTION_H

#include <cstdint>

#include "protocol/exchange.h"

namespace qm {

constexpr int32_t kControllerPort = 14001;
constexpr int kReplyBufferSize = 50;
// The reply to a setting, and to the digital I/O unit's reads: four leading
// bytes, two data characters, the line end.
constexpr int32_t kShortReplyLength = 7;

// Connects, sends the command (nothing when it is empty), receives one reply
// line of `expected` bytes into the zero-filled reply area, closes.  0, or
// -1009 for a reply beginning with 'N' and for a line that ended with fewer
// than `decoded` bytes received (0: no check), or a code of the connection
// layer.  `wait` as in Exchange.
int32_t UnitTransact(const char *host, ByteView command, char *reply, int32_t reply_size, int32_t expected,
                     int32_t decoded = 0, ExchangeWait wait = {});

}  // namespace qm

#endif
