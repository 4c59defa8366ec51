// Connections: replies shaped by their fault, queued in the order they are
// due, and sent as the socket takes them (see conn.h).
#include "conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "text.h"

namespace qmsim {

// Turns replies into timed pieces and sends them once due. Reply shapes its bytes through the
// connection's fault, while Send and Close skip the shaping; all three end in Queue, which keeps
// pending_ sorted by due time. Flush works from the front until a piece is not yet due, the socket
// takes no more or a close comes up. Once a close is queued or the byte bound is passed, closing_
// makes Queue ignore whatever follows.
void Conn::Queue(int64_t due_ms, std::string bytes, bool close) {
    if (closing_) return;
    if (close) closing_ = true;
    queued_bytes_ += bytes.size();
    if (queued_bytes_ > kMaxQueuedBytes) {
        // A peer that does not read its replies: nothing more is queued,
        // and the loop drops the connection.
        if (!overflow_) Report("dropped: more than " + std::to_string(kMaxQueuedBytes) + " bytes of replies unread");
        overflow_ = true;
        closing_ = true;
        return;
    }
    Pending p{due_ms, std::move(bytes), close};
    // upper_bound puts a piece behind those due at the same moment, so a half reply and the close
    // after it keep their order.
    auto pos = std::upper_bound(pending_.begin(), pending_.end(), p,
                                [](const Pending &a, const Pending &b) { return a.due_ms < b.due_ms; });
    pending_.insert(pos, std::move(p));
}

void Conn::Send(const std::string &bytes, int delay_ms) { Queue(MonotonicMs() + delay_ms, bytes, false); }

void Conn::Close(int delay_ms) { Queue(MonotonicMs() + delay_ms, std::string(), true); }

void Conn::Report(const std::string &text) { records_->Note(record_, text); }

void Conn::Reply(const std::string &bytes, int delay_ms) {
    const int64_t t = MonotonicMs() + delay_ms;
    replied_ = true;
    static const Fault kUnshaped;
    // With skip=2, replies 0 and 1 go out plain and the third is the first one shaped.
    const Fault &f = replies_++ < fault_.skip ? kUnshaped : fault_;
    for (auto &piece : Shape(f, bytes)) Queue(t + piece.delay_ms, std::move(piece.bytes), piece.close);
}

Connection::Connection(Unit &unit, int fd, int port, RecordBook &records, size_t record, const Fault &fault,
                       int64_t now_ms)
    : Conn(records, record, fault), unit_(&unit), fd_(fd), port_(port), last_activity_ms_(now_ms) {}

bool Connection::Flush(int64_t now_ms, uint64_t *sends) {
    if (overflow_) return false;
    while (!pending_.empty() && pending_.front().due_ms <= now_ms) {
        Pending &p = pending_.front();
        if (!p.bytes.empty()) {
            ssize_t n = send(fd_, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) return true;
            if (n < 0) return false;
            queued_bytes_ -= size_t(n);
            last_activity_ms_ = now_ms;
            ++*sends;
            // The unsent rest stays at the front with its due time and close flag, so the next
            // Flush resumes there.
            if (size_t(n) < p.bytes.size()) {
                p.bytes.erase(0, size_t(n));
                return true;
            }
        }
        if (p.close) return false;
        pending_.erase(pending_.begin());
    }
    return true;
}

}  // namespace qmsim
