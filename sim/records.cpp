// The connection records (see records.h).
#include "records.h"

#include "text.h"

namespace qmsim {

// Keeps the records in a deque numbered without gaps: index i holds number first_ + i, so each
// record dropped from the front must raise first_ by one. After numbers 0 to 4095, the next record
// gets 4096 and first_ becomes 1. Lookups subtract first_ again.
size_t RecordBook::Add(ConnectionRecord record) {
    if (record.received.size() > kMaxRecordBytes) record.received.resize(kMaxRecordBytes);
    records_.push_back(std::move(record));
    while (records_.size() > kMaxRecords) {
        records_.pop_front();
        ++first_;
    }
    return first_ + records_.size() - 1;
}

const ConnectionRecord *RecordBook::Find(size_t number) const {
    if (number < first_ || number - first_ >= records_.size()) return nullptr;
    return &records_[number - first_];
}

ConnectionRecord *RecordBook::Mutable(size_t number) { return const_cast<ConnectionRecord *>(Find(number)); }

void RecordBook::Received(size_t number, const std::string &data) {
    ConnectionRecord *record = Mutable(number);
    // The size test keeps the subtraction from wrapping; a record holding 4090 bytes takes 6 of a
    // 10-byte chunk.
    if (record && record->received.size() < kMaxRecordBytes)
        record->received.append(data, 0, kMaxRecordBytes - record->received.size());
}

void RecordBook::Note(size_t number, const std::string &text) {
    ConnectionRecord *record = Mutable(number);
    if (!record) return;
    if (!record->notes.empty()) record->notes += "; ";
    record->notes += text;
}

std::vector<size_t> RecordBook::Numbers(int port) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < records_.size(); ++i)
        if (!port || records_[i].port == port) out.push_back(first_ + i);
    return out;
}

void RecordBook::Clear() {
    // The count must be added before the deque is emptied; numbers given out earlier then find
    // nothing.
    first_ += records_.size();
    records_.clear();
}

std::string RecordLine(const ConnectionRecord &r) {
    return r.address + " " + std::to_string(r.port) + " " + (r.received.empty() ? "-" : ToHex(r.received)) +
           (r.notes.empty() ? "" : " " + r.notes);
}

}  // namespace qmsim
