// One command exchange with a unit's controller on TCP 14001.
#ifndef QM_PROTOCOL_TRANSACTION_H
#define QM_PROTOCOL_TRANSACTION_H

#include <cstdint>

namespace qm {

constexpr int32_t kControllerPort = 14001;
constexpr int kReplyBufferSize = 50;

// Connects, sends the command (nothing when length is 0), receives one reply
// line into the caller's zero-filled buffer, closes.  0, -1009 for a reply
// beginning with 'N', or a code of the connection layer.  *received (when
// given) gets the number of reply bytes that arrived (0 when the connect or
// the send failed).
int32_t UnitTransact(const char *host, const char *command, int32_t length, char *reply,
                     int32_t reply_size, int32_t expected, int32_t *received = nullptr);

// The number of characters ahead of the line end in a reply of `received`
// bytes: all of them when the reply has its expected length, otherwise
// those before its first carriage return (the one that ended it early).
int32_t ReplyCharacters(const char *reply, int32_t received, int32_t expected);

// UnitTransact for a read that decodes reply characters 0 to decoded - 1:
// a reply whose line ended before the last of them did not answer as asked
// and gives -1009 as well.  A decoded count of 0 checks nothing.
int32_t UnitRead(const char *host, const char *command, int32_t length, char *reply, int32_t reply_size,
                 int32_t expected, int32_t decoded);

}  // namespace qm

#endif
