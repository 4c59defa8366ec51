// The network module's TCP services.
#include "sim.h"

namespace qmsim {
namespace {

// The controller bridge: one command line per connection, ended by a
// carriage return; further lines on the same connection are ignored.  A
// line longer than a controller's buffer gets the peer dropped.
class ControllerService : public Service {
public:
    int Port() const override { return kControllerPort; }
    void OnData(Unit &unit, Conn &conn) override {
        if (conn.replied()) {
            conn.in.clear();
            return;
        }
        // Only the bytes not looked at before are searched.
        auto cr = conn.in.find('\r', conn.scanned);
        if (cr == std::string::npos) {
            conn.scanned = conn.in.size();
            return;
        }
        std::string line = conn.in.substr(0, cr);
        conn.in.clear();
        conn.scanned = 0;
        // A command answered by a fault's own bytes (a refusal above all) is
        // not carried out by the unit.
        if (conn.ReplyReplaced()) {
            conn.Reply(std::string());
            return;
        }
        conn.Reply(unit.model->Command(line), unit.model->ReplyDelayMs(line));
    }
    size_t MaxInput() const override { return kMaxLine; }

private:
    static constexpr size_t kMaxLine = 4096;
};

// Pin control: 9-byte records, each answered by a 5-byte reply, in order,
// on the same connection for as long as records come.  Several records may
// arrive in one chunk, or a record across chunks: every complete record in
// the bytes received so far is answered, a partial one waits for the rest.
// The replies to the records of one chunk go out as one reply, so a fault
// shapes them together (a sequence sent in one piece arrives as one chunk).
class PinService : public Service {
public:
    int Port() const override { return kPinPort; }
    void OnData(Unit &unit, Conn &conn) override {
        std::string replies;
        size_t used = 0;
        while (conn.in.size() - used >= kRecordSize) {
            const std::string record = conn.in.substr(used, kRecordSize);
            const unsigned char code = static_cast<unsigned char>(record[0]);
            if (code != 0x13 && code != 0x1B) conn.Report("record with command code " + ToHex(record.substr(0, 1)));
            replies += unit.model->PinRecord(record);
            used += kRecordSize;
        }
        conn.in.erase(0, used);
        if (!replies.empty()) conn.Reply(replies);
    }

private:
    static constexpr size_t kRecordSize = 9;
};

}  // namespace

std::vector<std::unique_ptr<Service>> BuiltinServices() {
    std::vector<std::unique_ptr<Service>> services;
    services.push_back(std::make_unique<ControllerService>());
    services.push_back(std::make_unique<PinService>());
    services.push_back(MakeConfigService());
    return services;
}

}  // namespace qmsim
