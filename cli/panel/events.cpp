/*
 * Numbers events and keeps the newest kKept of them under one mutex. A reader passes the last
 * number it has and gets copies of what follows. Reading removes nothing, so several streams can
 * follow the same events, and publishing does not wait for them.
 */
#include "events.h"

namespace panel {

void Hub::Publish(const std::string &name, const std::string &data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(Event{++seq_, name, data});
        while (events_.size() > kKept) events_.pop_front();
    }
    changed_.notify_all();
}

uint64_t Hub::LastSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

Hub::Wait Hub::WaitAfter(uint64_t after, std::chrono::milliseconds limit, std::vector<Event> *out) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return stopped_ || seq_ > after; });
    if (stopped_) return Wait::Stopped;
    if (seq_ <= after) return Wait::Timeout;
    // Numbers are consecutive, so a loss shows at the front: after 10, a front of 11 is complete,
    // 12 means event 11 was dropped.
    if (events_.empty() || events_.front().seq > after + 1) return Wait::Behind;
    for (const auto &e : events_)
        if (e.seq > after) out->push_back(e);
    return Wait::Events;
}

void Hub::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

std::string SseFrame(const std::string &name, const std::string &data) {
    // The data is one line of JSON: it holds no line break of its own.
    return "event: " + name + "\ndata: " + data + "\n\n";
}

}  // namespace panel
