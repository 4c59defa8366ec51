// The panel's live feed: what the worker publishes (a unit's new state, an
// analog sample, a finished job) in one numbered sequence, kept for a while
// so that each page's event stream can catch up with what it has not sent.
#ifndef QM_CLI_PANEL_EVENTS_H
#define QM_CLI_PANEL_EVENTS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace panel {

struct Event {
    uint64_t seq = 0;
    std::string name;  // the Server-Sent Events "event:" name
    std::string data;  // one line of JSON
};

class Hub {
public:
    // How many events are kept for streams that are behind.
    static constexpr size_t kKept = 4096;

    void Publish(const std::string &name, const std::string &data);
    // The number of the last event published (0 before the first).
    uint64_t LastSeq() const;

    enum class Wait { Events, Timeout, Behind, Stopped };
    // Waits at most `limit` for events after `after` and hands them out.
    // Behind: some of them are no longer kept (the stream must start over
    // from a fresh snapshot).  Stopped: the panel is ending.
    Wait WaitAfter(uint64_t after, std::chrono::milliseconds limit, std::vector<Event> *out);
    // Wakes every waiting stream; from then on WaitAfter gives Stopped.
    void Stop();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    uint64_t seq_ = 0;
    bool stopped_ = false;
};

// One event in the Server-Sent Events format ("event: ...\ndata: ...\n\n").
std::string SseFrame(const std::string &name, const std::string &data);

}  // namespace panel

#endif
