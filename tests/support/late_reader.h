// A platform table in front of the one in use that reads the network
// events late: after a wait has ended signalled it lets some time pass
// before the caller goes on, as when the program gets the processor a
// little later.  What arrives meanwhile (a greeting right after the
// connect, a close right after data) is then read together with the event
// that ended the wait, as it may be on Windows.  It also notes what each
// reading of the events gave.
#ifndef QM_TESTS_LATE_READER_H
#define QM_TESTS_LATE_READER_H

#include <vector>

#include "net/platform.h"

namespace qmtest {

class LateReader {
public:
    enum Which { EveryWait, ConnectWaitOnly };

    explicit LateReader(int32_t late_ms, Which which = EveryWait) : late_ms_(late_ms), which_(which) {
        inner_ = &qm::Net();
        ops_ = *inner_;
        ops_.connect = [](qm::SocketHandle s, uint32_t address, uint16_t port) {
            Current()->after_connect_ = true;
            return Current()->inner_->connect(s, address, port);
        };
        ops_.wait_event = [](qm::EventHandle e, int32_t ms) {
            LateReader *self = Current();
            qm::WaitResult r = self->inner_->wait_event(e, ms);
            const bool late = self->which_ == EveryWait || self->after_connect_;
            self->after_connect_ = false;
            // The platform's own pause: the table in use may have none.
            if (r == qm::WaitResult::Signalled && late) qm::PlatformNetOps().sleep_ms(self->late_ms_);
            return r;
        };
        ops_.enum_events = [](qm::SocketHandle s, qm::EventHandle e, unsigned *events) {
            int r = Current()->inner_->enum_events(s, e, events);
            if (r == 0) Current()->readings.push_back(*events);
            return r;
        };
        Current() = this;
        qm::SetNetOps(&ops_);
    }
    ~LateReader() {
        qm::SetNetOps(inner_);
        Current() = nullptr;
    }
    LateReader(const LateReader &) = delete;
    LateReader &operator=(const LateReader &) = delete;

    // The events each reading gave, in turn.
    std::vector<unsigned> readings;

private:
    static LateReader *&Current() {
        static LateReader *current = nullptr;
        return current;
    }
    const qm::NetOps *inner_;
    qm::NetOps ops_;
    int32_t late_ms_;
    Which which_;
    bool after_connect_ = false;
};

}  // namespace qmtest

#endif
