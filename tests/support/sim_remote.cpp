// A qm5xxx-sim program reached over its control port, through the
// library's own platform seam so that it works wherever the library does.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/platform.h"
#include "support/sim_harness.h"

namespace qmtest {
namespace {

class RemoteSim : public SimHarness {
public:
    ~RemoteSim() override {
        const qm::NetOps &net = qm::PlatformNetOps();
        if (sock_ != qm::kNoSocket) net.close_socket(sock_);
        if (event_ != qm::kNoEvent) net.close_event(event_);
        if (started_) net.cleanup();
    }

    bool Connect(const std::string &where) {
        const qm::NetOps &net = qm::PlatformNetOps();
        auto colon = where.rfind(':');
        if (colon == std::string::npos) return Fail("QM_SIM_CONTROL must be ADDRESS:PORT");
        uint16_t in_use = 0;
        if (!started_ && net.startup(0x0202, &in_use) != 0) return Fail("socket layer start-up failed");
        started_ = true;
        where_ = where;
        uint32_t address = net.inet_addr(where.substr(0, colon).c_str());
        uint16_t port = uint16_t(std::atoi(where.c_str() + colon + 1));
        sock_ = net.open_tcp_socket();
        event_ = net.create_event();
        if (sock_ == qm::kNoSocket || event_ == qm::kNoEvent) return Fail("no socket");
        if (net.event_select(sock_, event_, qm::kEventRead | qm::kEventConnect | qm::kEventClose) != 0)
            return Fail("event selection failed");
        if (net.connect(sock_, address, port) != qm::ConnectResult::Pending) return Fail("connect failed");
        unsigned events = 0;
        if (net.wait_event(event_, 5000) != qm::WaitResult::Signalled || net.enum_events(sock_, event_, &events) != 0 ||
            !(events & qm::kEventConnect))
            return Fail("no connection to the simulator at " + where);
        // A refused connection also gives the connect event: prove it works.
        return ExecOnce("kinds").rfind("ok", 0) == 0 ? true : Fail("the simulator at " + where + " does not answer");
    }

    // The simulator closes a control connection that has been quiet for its
    // idle time-out, saying so: the connection is made again and the
    // command sent once more (the simulator had not read it).
    std::string Exec(const std::string &line) override {
        std::string reply = ExecOnce(line);
        if (reply.rfind("error closed after", 0) == 0 || reply == kGone) {
            const qm::NetOps &net = qm::PlatformNetOps();
            net.close_socket(sock_);
            net.close_event(event_);
            sock_ = qm::kNoSocket;
            event_ = qm::kNoEvent;
            buffer_.clear();
            if (!Connect(where_)) return "error control reconnect failed";
            reply = ExecOnce(line);
        }
        return reply == kGone ? "error the simulator closed the control connection" : reply;
    }

private:
    static constexpr const char *kGone = "error control connection gone";

    std::string ExecOnce(const std::string &line) {
        const qm::NetOps &net = qm::PlatformNetOps();
        std::string out = line + "\n";
        if (net.send(sock_, out.data(), int(out.size())) != int(out.size())) return kGone;
        // A reply is one line, or a block: "lines N" and N more lines.
        std::string reply;
        for (int spins = 0; spins < 100000; ++spins) {
            int lines = 0;
            for (char c : buffer_) lines += c == '\n';
            int lines_wanted = 1;
            if (lines >= 1 && buffer_.rfind("lines ", 0) == 0) lines_wanted = 1 + std::atoi(buffer_.c_str() + 6);
            if (lines >= lines_wanted) {
                size_t end = 0;
                for (int k = 0; k < lines_wanted; ++k) end = buffer_.find('\n', end) + 1;
                reply = buffer_.substr(0, end);
                buffer_.erase(0, end);
                while (!reply.empty() && reply.back() == '\n') reply.pop_back();
                return reply;
            }
            if (net.wait_event(event_, 30000) != qm::WaitResult::Signalled) return "error control timeout";
            unsigned events = 0;
            if (net.enum_events(sock_, event_, &events) != 0) return "error control events";
            if (events & (qm::kEventRead | qm::kEventClose)) {
                // After the close the data that came before it is read first.
                char chunk[4096];
                int n = net.recv(sock_, chunk, sizeof chunk);
                if (n <= 0) return buffer_.empty() ? kGone : "error control reply cut short";
                buffer_.append(chunk, size_t(n));
            }
        }
        return "error control reply too long";
    }

    bool Fail(const std::string &why) {
        std::fprintf(stderr, "simulator: %s\n", why.c_str());
        return false;
    }
    qm::SocketHandle sock_ = qm::kNoSocket;
    qm::EventHandle event_ = qm::kNoEvent;
    bool started_ = false;
    std::string where_;
    std::string buffer_;
};

}  // namespace

std::unique_ptr<SimHarness> CreateRemoteSim(const std::string &where) {
    auto sim = std::make_unique<RemoteSim>();
    if (!sim->Connect(where)) return nullptr;
    return sim;
}

}  // namespace qmtest
