// The connection records: for each connection a unit accepted and each
// datagram it heard, the address and port, the first bytes received and
// what the services noted about them.  The newest kMaxRecords are kept, each
// with at most kMaxRecordBytes of what it received.
#ifndef QM_SIM_RECORDS_H
#define QM_SIM_RECORDS_H

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace qmsim {

constexpr size_t kMaxRecords = 4096;      // connection records kept, the newest
constexpr size_t kMaxRecordBytes = 4096;  // received bytes kept in one record

struct ConnectionRecord {
    std::string address;
    int port = 0;
    std::string received;
    std::string notes;  // what services reported about the peer's bytes
};

// Records are numbered as they come; a number stays the record's own while
// the record is kept, so that a connection can add to its record later.
class RecordBook {
public:
    // Keeps a record (its received bytes cut to the bound); returns its number.
    size_t Add(ConnectionRecord record);
    // The record of that number; null once it has been let go.
    const ConnectionRecord *Find(size_t number) const;
    // Adds received bytes to a record, up to the bound.
    void Received(size_t number, const std::string &data);
    // Adds a note to a record ("; " between notes).
    void Note(size_t number, const std::string &text);
    // The numbers of the records kept, oldest first; those of one port only
    // unless port is 0.
    std::vector<size_t> Numbers(int port) const;
    std::vector<ConnectionRecord> All() const { return {records_.begin(), records_.end()}; }
    size_t size() const { return records_.size(); }
    // Forgets every record; the numbers go on from where they were.
    void Clear();

private:
    ConnectionRecord *Mutable(size_t number);
    std::deque<ConnectionRecord> records_;
    size_t first_ = 0;  // the number of records_.front()
};

// A record as the `records` command lists it: "ADDRESS PORT RECEIVED-HEX"
// ("-" when nothing came) and the notes, if any.
std::string RecordLine(const ConnectionRecord &record);

}  // namespace qmsim

#endif
