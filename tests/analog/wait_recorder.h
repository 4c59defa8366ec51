// A platform table in front of the one in use that notes, for every
// exchange (from one connect to the next), the bytes sent and the wait time
// of every wait, so a test can see which wait the library used where.
#ifndef QM_TESTS_ANALOG_WAIT_RECORDER_H
#define QM_TESTS_ANALOG_WAIT_RECORDER_H

#include <string>
#include <vector>

#include "net/platform.h"

namespace qmtest {

struct RecordedExchange {
    std::string sent;
    std::vector<int32_t> waits;  // the connect wait first, then each receive wait
};

class WaitRecorder {
public:
    WaitRecorder() {
        inner_ = &qm::Net();
        ops_ = *inner_;
        ops_.connect = &Connect;
        ops_.send = &Send;
        ops_.wait_event = &Wait;
        Current() = this;
        qm::SetNetOps(&ops_);
    }
    ~WaitRecorder() {
        qm::SetNetOps(inner_);
        Current() = nullptr;
    }
    WaitRecorder(const WaitRecorder &) = delete;
    WaitRecorder &operator=(const WaitRecorder &) = delete;

    std::vector<RecordedExchange> exchanges;

private:
    static WaitRecorder *&Current() {
        static WaitRecorder *current = nullptr;
        return current;
    }
    static qm::ConnectResult Connect(qm::SocketHandle sock, uint32_t address, uint16_t port) {
        Current()->exchanges.emplace_back();
        return Current()->inner_->connect(sock, address, port);
    }
    static int Send(qm::SocketHandle sock, const void *data, int count) {
        if (!Current()->exchanges.empty())
            Current()->exchanges.back().sent.append(static_cast<const char *>(data), size_t(count));
        return Current()->inner_->send(sock, data, count);
    }
    static qm::WaitResult Wait(qm::EventHandle event, int32_t timeout_ms) {
        if (!Current()->exchanges.empty()) Current()->exchanges.back().waits.push_back(timeout_ms);
        return Current()->inner_->wait_event(event, timeout_ms);
    }

    const qm::NetOps *inner_;
    qm::NetOps ops_;
};

}  // namespace qmtest

#endif
