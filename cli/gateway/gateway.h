// qm5xxx gateway: a lab's units read by a small pool of threads and
// published to an MQTT broker and as Prometheus metrics.
//
// Each unit is read once per its poll period; a unit that fails is tried
// again after 5 s, then 10, 20, 40 and at most 60 s, counted from the end
// of the failed try, and a try stops at its first failing call (the panel's
// rule).  A thread takes one unit at a time, so a unit's commands and reads
// never overlap and run in the order they came; commands go before reads.
// Units in back-off get at most half the readers at once.
// Every library call goes through one LibraryGate.
#ifndef QM_CLI_GATEWAY_GATEWAY_H
#define QM_CLI_GATEWAY_GATEWAY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library_gate.h"
#include "messages.h"

namespace gateway {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPollMs = 500;
constexpr int kFirstBackoffMs = 5000;
constexpr int kMaxBackoffMs = 60000;
constexpr size_t kMaxQueuedCommands = 16;  // per unit; more are refused as "busy"
constexpr size_t kRecentResults = 32;      // per unit, by id: a repeated command is answered, not carried out again

// Where the gateway's messages go (the MQTT client, or nowhere).
class Publisher {
public:
    virtual ~Publisher() = default;
    virtual void Publish(const std::string &topic, const std::string &payload, int qos, bool retain) = 0;
};

// The units of a lab, each with its topic name: the unit's name made fit
// for a topic, or KIND-ADDRESS where it has none; a name that two units
// would share gets "-2", "-3", ... Fails with a message when two units name
// the same kind at the same address.
bool MakeUnits(const std::vector<cli::LabUnit> &lab, std::vector<UnitInfo> *units, std::string *error);

class Gateway {
public:
    Gateway(std::string lab, std::vector<UnitInfo> units, int threads, Publisher &publisher);
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Starts the readers (the library is open).
    void Start();
    // Ends the readers after the calls they are in, answers every command
    // not carried out as "stopped" and publishes every unit "offline".
    void Stop();

    // Publishes "online" on the lab's status, every unit's availability and
    // last state (all retained): after each connect to the broker, which
    // may have lost them.
    void Announce();
    // A message on qm5xxx/LAB/UNIT/set (other topics are left alone).
    void OnMessage(const std::string &topic, const std::string &payload);

    // The Prometheus text of every unit and call; `mqtt` adds the client's
    // counters (null without MQTT).
    struct MqttCounters {
        bool connected;
        uint64_t published, dropped, connects;
    };
    std::string Metrics(const MqttCounters *mqtt) const;

    const std::string &Lab() const { return lab_; }

private:
    struct Pending {
        Command command;
        int64_t queued_us = 0;
    };
    struct Unit;

    void Run();
    Unit *NextWork(Clock::time_point now, Clock::time_point *wake);
    Reading Read(const Unit &u, bool *coding_known, bool *offset_binary);
    void Apply(Unit &u, const Reading &r);
    void Carry(Unit &u, const Pending &p);
    void Answer(const Unit &u, const json &result);

    const std::string lab_;
    const int threads_;
    int pool_ = 0;  // readers started (set before they start)
    Publisher &publisher_;
    LibraryGate gate_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::map<std::string, Unit *> by_topic_;
    std::vector<std::thread> readers_;
    bool stop_ = false;
};

}  // namespace gateway

#endif
