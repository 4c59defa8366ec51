// An accepted TCP connection: what a service sees of it (Conn) and what the
// loop keeps for it (Connection), and the services themselves.
//
// What a connection holds for its peer is bounded: replies the peer has not
// read past kMaxQueuedBytes get it dropped, and so do received bytes its
// service cannot use past the service's MaxInput.
#ifndef QM_SIM_CONN_H
#define QM_SIM_CONN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "records.h"
#include "unit.h"

namespace qmsim {

constexpr size_t kMaxQueuedBytes = 256 * 1024;  // replies a peer has not read, per connection
constexpr size_t kMaxInputBytes = 64 * 1024;    // received bytes a service has not consumed

// One accepted TCP connection, as a service sees it.
class Conn {
public:
    std::string in;  // received and not yet consumed by the service
    // How much of `in` the service has already looked through (for a
    // delimiter, say), so that it looks at each byte once.
    size_t scanned = 0;
    // The service's own progress on this connection (0 when it opens).
    int stage = 0;

    // Sends the reply to a command, shaped by the connection's fault, after
    // the unit's own delay_ms.
    void Reply(const std::string &bytes, int delay_ms = 0);
    // Sends bytes as they are (greetings and the like), after delay_ms.
    void Send(const std::string &bytes, int delay_ms = 0);
    // Closes the connection after delay_ms.
    void Close(int delay_ms = 0);
    // A note about what the peer sent wrong; kept in the connection record.
    void Report(const std::string &text);
    bool replied() const { return replied_; }
    // Whether the connection's fault puts bytes of its own in place of the
    // reply (a refusal, exact bytes, noise): the unit then did not carry the
    // command out.
    bool ReplyReplaced() const { return ReplacesReply(fault_); }

protected:
    Conn(RecordBook &records, size_t record, const Fault &fault) : records_(&records), record_(record), fault_(fault) {}
    ~Conn() = default;

    // Bytes for the peer, due at a time, in the order they are due; the
    // last may be the close.
    struct Pending {
        int64_t due_ms;
        std::string bytes;
        bool close;
    };
    void Queue(int64_t due_ms, std::string bytes, bool close);

    RecordBook *records_;
    size_t record_;  // the number of its record
    Fault fault_;
    bool replied_ = false;
    int replies_ = 0;
    bool closing_ = false;
    bool overflow_ = false;    // queued more than kMaxQueuedBytes: to be dropped
    size_t queued_bytes_ = 0;  // the bytes in pending_
    std::vector<Pending> pending_;
};

// A connection as the loop keeps it: its socket, its unit and port, and
// the sending of what is due.
class Connection final : public Conn {
public:
    Connection(Unit &unit, int fd, int port, RecordBook &records, size_t record, const Fault &fault, int64_t now_ms);

    Unit &unit() const { return *unit_; }
    int fd() const { return fd_; }
    int port() const { return port_; }
    const Fault &fault() const { return fault_; }
    size_t queued_bytes() const { return queued_bytes_; }
    bool overflowed() const { return overflow_; }
    // Whether the peer's bytes are still for the service (not once the
    // connection is to close).
    bool closing() const { return closing_; }
    // The connection's record from now on (the records were cleared).
    void Rerecord(size_t record) { record_ = record; }
    size_t record() const { return record_; }

    // When the next bytes are due (-1: none queued).
    int64_t NextDueMs() const { return pending_.empty() ? -1 : pending_.front().due_ms; }
    // Whether bytes are held back on purpose until a later time (a delay is
    // not idleness).
    bool HeldBack(int64_t now_ms) const { return !pending_.empty() && pending_.front().due_ms > now_ms; }
    // Whether bytes are due and wait for room in the socket.
    bool WantsToSend(int64_t now_ms) const { return !pending_.empty() && pending_.front().due_ms <= now_ms; }
    int64_t last_activity_ms() const { return last_activity_ms_; }
    void Heard(int64_t now_ms) { last_activity_ms_ = now_ms; }

    // Sends what is due as far as the socket takes it; adds the sends to
    // *sends.  False when the connection is to be closed now (its close was
    // due, the send failed, or it overflowed).
    bool Flush(int64_t now_ms, uint64_t *sends);

private:
    Unit *unit_;
    int fd_;
    int port_;
    int64_t last_activity_ms_;  // last byte received or sent, or the accept
};

// A TCP service of the module (registered per port).
class Service {
public:
    virtual ~Service() = default;
    virtual int Port() const = 0;
    virtual void OnOpen(Unit &unit, Conn &conn) {
        (void)unit;
        (void)conn;
    }
    // New bytes are in conn.in; consume what is handled.
    virtual void OnData(Unit &unit, Conn &conn) = 0;
    // How many received bytes may wait in conn.in; a peer that sends more
    // without the service being able to use them is dropped.
    virtual size_t MaxInput() const { return kMaxInputBytes; }
};

// The services every unit offers (defined with the services).
std::vector<std::unique_ptr<Service>> BuiltinServices();
// The configuration port, TCP 9999 (sim/service_config.cpp).
std::unique_ptr<Service> MakeConfigService();

}  // namespace qmsim

#endif
