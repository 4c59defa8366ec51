// The one exchange every unit speaks through: connect to a service of the
// unit's network module, send one command, receive its reply, close.  The
// units build their commands and decode the replies; everything between is
// here, once.
#ifndef QM_PROTOCOL_EXCHANGE_H
#define QM_PROTOCOL_EXCHANGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qm {

// Bytes to send, with their count.
class ByteView {
public:
    constexpr ByteView() = default;
    constexpr ByteView(const void *bytes, int32_t count) : bytes_(bytes), count_(count) {}
    // A command text: its characters up to the NUL.
    ByteView(const char *text) : ByteView(text, int32_t(std::strlen(text))) {}
    // A binary record: the whole array.
    template <std::size_t N>
    constexpr ByteView(const uint8_t (&record)[N]) : ByteView(record, int32_t(N)) {}

    constexpr const void *bytes() const { return bytes_; }
    constexpr int32_t count() const { return count_; }

private:
    const void *bytes_ = nullptr;
    int32_t count_ = 0;
};

// A formatted command text in a buffer of its own, its length the one the
// formatting gave.  The longest command is 18 bytes.
class CommandText {
public:
    static constexpr int kSize = 24;
    operator ByteView() const { return ByteView(text_, length_); }

private:
    friend CommandText FormatCommand(const char *format, ...);
    char text_[kSize] = {};
    int32_t length_ = 0;
};

// Formats a command ("o%02X\r" and the like); the compiler checks the
// arguments against the literal format.
CommandText FormatCommand(const char *format, ...) __attribute__((format(printf, 1, 2)));

// How a reply ends.
enum class ReplyEnd {
    Line,   // at the expected length, or earlier at a chunk holding a carriage return
    Count,  // at exactly the expected number of bytes
};

// The waits of one exchange.  By default every wait is the calling thread's
// wait as it stands.  `ms` above 0 gives this exchange a wait of its own,
// and the thread's wait is left as it is.  With `default_after` the
// thread's wait is the default (5000 ms) afterwards, on every path, whether
// or not the exchange had a wait of its own.
struct ExchangeWait {
    int32_t ms = 0;
    bool default_after = false;
};

// One exchange as the service and the caller want it.
struct Exchange {
    int32_t port = 0;
    ReplyEnd end = ReplyEnd::Line;
    int32_t expected = 0;  // reply length (Line) or count (Count)
    // The controller protocol's refusal: a reply whose byte 0 is 'N' gives
    // -1009 once the connection is closed, and so does a reply that ended
    // with fewer than `decoded` bytes received: the caller decodes reply
    // characters 0 to decoded - 1 (0: none, no check), whatever they are
    // (a carriage return that ended the line early among them).
    bool refusal = false;
    int32_t decoded = 0;
    // The reply area is zero-filled before the exchange unless it is kept
    // (the clocked link's area keeps what an earlier exchange left in it).
    bool keep_reply_area = false;
    ExchangeWait wait;
};

// Runs one exchange with the host: connect to the port, send the command
// (nothing when it is empty), receive the reply into reply[0..size), close.
// Returns 0, -1009 (see Exchange::refusal) or a code of the connection
// layer; the first failure is returned and the connection is closed on
// every path.  *received (when given) gets the reply bytes that arrived: 0
// when the connect or the send failed; for a Count reply that overshot, the
// expected count.  The reply bytes stay in the caller's area in every case.
int32_t Transact(const char *host, const Exchange &exchange, ByteView command, char *reply, int32_t size,
                 int32_t *received = nullptr);

}  // namespace qm

#endif
