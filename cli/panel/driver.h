// The panel's worker: a small pool of threads that drive the library.  The
// first opens the library, then each of them takes the next job that the page
// queued (switch an output, set a channel, change a setting, scan) or else
// the next unit that is due to be polled, makes its calls and keeps what they
// gave.  A unit is in one thread's hands at a time (its jobs run in the order
// queued, and never beside a poll of it); different units are read side by
// side, since the library gives each thread its own connection.  The HTTP
// threads only queue jobs and read the state kept here.
//
// A unit that fails is retried less and less often (a back-off period that
// doubles from kFirstBackoffMs up to kMaxBackoffMs, counted from the end of
// the failed try), and each try stops at its first failing call: a unit
// that has stopped answering holds up one thread for one wait of the library
// (5000 ms) per back-off period, and the other cards go on being polled.
#ifndef QM_CLI_PANEL_DRIVER_H
#define QM_CLI_PANEL_DRIVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "events.h"
#include "lab.h"

namespace panel {

using Clock = std::chrono::steady_clock;

using Kind = cli::UnitKind;

// The unit kinds by the simulator's names: dio, 5x60, ai, ao, link.
bool ParseKind(const std::string &text, Kind *kind);
const char *KindName(Kind kind);
// "dio, 5x60, ai, ao, link"
std::string KindList();

// A unit: its kind, host, name (a label for the card; may be empty) and the
// scale of its analog channels.
using UnitEntry = cli::LabUnit;

// Parses "KIND@HOST"; false with a message.
bool ParseUnitEntry(const std::string &text, UnitEntry *target, std::string *error);
// The units of a lab file (the simulator's format: "kind" and "address" of
// each entry of "units" are read, "name" becomes the label, the rest is left
// alone); false with a message that names the file and the unit.
bool LoadLabUnits(const std::string &path, std::vector<UnitEntry> *units, std::string *error);
// The tool's host check ("" when the text is good): the text becomes the
// address in its one spelling (a name is looked up).
std::string CheckHost(std::string *host);

// Timing of the worker.
constexpr int kPollMs = 500;            // digital, analog output and link units
constexpr int kDefaultAnalogMs = 500;   // analog input, until the page chooses
constexpr int kFirstBackoffMs = 5000;
constexpr int kMaxBackoffMs = 60000;
constexpr int kLibraryWaitMs = 5000;    // the library's wait time
constexpr int kWorkerThreads = 8;       // units read side by side, at most
constexpr size_t kMaxUnits = 64;
constexpr size_t kMaxQueuedJobs = 64;
constexpr size_t kMaxSamples = 200000;  // per analog input unit

struct Reading;    // what one poll of a unit read
struct UnitState;  // what the worker keeps of a unit
struct JobEntry;   // a job queued, running or done

class Driver {
public:
    explicit Driver(Hub &hub);
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Starts the worker, which opens the library; returns Qm_Open's status
    // (on a failure the worker has ended and nothing is polled).
    int32_t Start();
    // Ends the worker's threads after the calls they are in, and closes the
    // library.
    void Stop();

    // Requests from the HTTP threads.  None of them calls the library.
    Refusal AddUnit(const UnitEntry &target, json *unit);
    Refusal RemoveUnit(const std::string &id);
    Refusal QueueJob(const std::string &unit_id, const std::string &op, const json &args, json *job);
    Refusal QueueScan(const json &args, json *job);
    // The analog input unit's acquisition (channels, period, pause, how
    // much is kept): the panel's own settings, no call to the unit.
    Refusal SetAcquisition(const std::string &id, const json &args, json *unit);

    // The library's revision text, read by the worker at the start.
    std::string Revision() const;
    json Units() const;
    Refusal Unit(const std::string &id, json *unit) const;
    Refusal Job(uint64_t id, json *job) const;
    json Scan() const;
    // Every unit, the scan and the number of the last event, taken together
    // so that a stream can go on from exactly there.
    json Snapshot(uint64_t *seq) const;
    // What an analog input unit recorded: since a time (ms since the epoch),
    // as JSON rows, or as CSV for the channels asked for (1 to 8; none: the
    // channels chosen on the card).
    Refusal Samples(const std::string &id, int64_t since_ms, json *out) const;
    Refusal SamplesCsv(const std::string &id, const std::vector<int> &channels, std::string *csv,
                       std::string *file_name) const;

private:
    void Run(std::shared_ptr<std::promise<int32_t>> opened);
    // One thread of the worker: jobs and polls until Stop.
    void Serve();
    // The first queued job that can run now (taken from the queue), or null:
    // a scan when no other runs, a unit's job when no thread has the unit.
    JobEntry *NextJob();
    UnitState *Find(const std::string &id);
    const UnitState *Find(const std::string &id) const;
    json UnitJson(const UnitState &u) const;
    void PublishUnit(const UnitState &u);
    void PollDue(std::unique_lock<std::mutex> &lock, UnitState &u);
    void Execute(std::unique_lock<std::mutex> &lock, JobEntry &job);
    void ExecuteScan(std::unique_lock<std::mutex> &lock, JobEntry &job);
    void ApplyReading(UnitState &u, const Reading &r);
    void MarkFailure(UnitState &u, const Reading &r);
    void MarkAnswer(UnitState &u);
    void AppendSample(UnitState &u, const Reading &r);
    json JobJson(const JobEntry &job) const;
    int PeriodMs(const UnitState &u) const;
    bool Polled(const UnitState &u) const;

    Hub &hub_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<UnitState>> units_;
    std::deque<uint64_t> queue_;  // jobs waiting, oldest first
    std::map<uint64_t, std::unique_ptr<JobEntry>> jobs_;  // the latest jobs, done or not
    json scan_;
    std::string revision_;
    uint64_t next_job_ = 1;
    uint64_t next_unit_ = 1;
    bool stop_ = false;
    bool scan_running_ = false;
    std::thread worker_;  // the first thread of the worker; it starts the others
};

}  // namespace panel

#endif
