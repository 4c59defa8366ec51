// One command exchange with a unit's controller on TCP 14001.
#ifndef QM_PROTOCOL_TRANSACTION_H
#define QM_PROTOCOL_TRANSACTION_H

#include <cstdint>

namespace qm {

constexpr int32_t kControllerPort = 14001;
constexpr int kReplyBufferSize = 50;

// Connects, sends the command (nothing when length is 0), receives one reply
// line into the caller's zero-filled buffer, closes.  0, -1009 for a reply
// beginning with 'N', or a code of the connection layer.
int32_t UnitTransact(const char *host, const char *command, int32_t length, char *reply,
                     int32_t reply_size, int32_t expected);

}  // namespace qm

#endif
