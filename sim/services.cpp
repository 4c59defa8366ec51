// The network module's TCP services.
#include "sim.h"

namespace qmsim {
namespace {

// The controller bridge: one command line per connection, ended by a
// carriage return; further lines on the same connection are ignored.
class ControllerService : public Service {
public:
    int Port() const override { return kControllerPort; }
    void OnData(Unit &unit, Conn &conn) override {
        if (conn.replied()) {
            conn.in.clear();
            return;
        }
        auto cr = conn.in.find('\r');
        if (cr == std::string::npos) return;
        std::string line = conn.in.substr(0, cr);
        conn.in.clear();
        conn.Reply(unit.model->Command(line), unit.model->ReplyDelayMs(line));
    }
};

// Pin control: 9-byte records, each answered by a 5-byte reply, in order;
// several records may arrive in one chunk, or a record across chunks.
class PinService : public Service {
public:
    int Port() const override { return kPinPort; }
    void OnData(Unit &unit, Conn &conn) override {
        std::string replies;
        while (conn.in.size() >= 9) {
            replies += unit.model->PinRecord(conn.in.substr(0, 9));
            conn.in.erase(0, 9);
        }
        if (!replies.empty()) conn.Reply(replies);
    }
};

}  // namespace

std::vector<std::unique_ptr<Service>> BuiltinServices() {
    std::vector<std::unique_ptr<Service>> services;
    services.push_back(std::make_unique<ControllerService>());
    services.push_back(std::make_unique<PinService>());
    return services;
}

}  // namespace qmsim
