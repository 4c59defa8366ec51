// The worker's threads: the library opened and closed, the next job or the
// next poll taken, the calls made with the lock released and what they gave
// kept (see driver.h).
#include "driver.h"

#include <algorithm>
#include <future>

#include "common.h"
#include "kinds.h"
#include "operations.h"
#include "probe.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"
#include "qm_5xxx_internal.h"
#include "scan.h"
#include "trace.h"
#include "unit_state.h"

namespace panel {

Driver::Driver(Hub &hub) : hub_(hub), scan_(json::object()) {}

Driver::~Driver() { Stop(); }

int32_t Driver::Start() {
    auto opened = std::make_shared<std::promise<int32_t>>();
    auto result = opened->get_future();
    worker_ = std::thread([this, opened] { Run(opened); });
    int32_t code = result.get();
    if (code != QM_OK) worker_.join();
    return code;
}

void Driver::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

UnitState *Driver::Find(const std::string &id) {
    for (auto &u : units_)
        if (u->id == id) return u.get();
    return nullptr;
}

const UnitState *Driver::Find(const std::string &id) const {
    for (const auto &u : units_)
        if (u->id == id) return u.get();
    return nullptr;
}

int Driver::PeriodMs(const UnitState &u) const { return u.target.kind == Kind::AnalogIn ? u.period_ms : kPollMs; }

bool Driver::Polled(const UnitState &u) const { return !(u.target.kind == Kind::AnalogIn && u.paused); }

// ------------------------------------------------------------- the worker

void Driver::Run(std::shared_ptr<std::promise<int32_t>> opened) {
    int32_t code = Qm_Open();
    if (code != QM_OK) {
        Qm_Close();
        opened->set_value(code);
        return;
    }
    char revision[32] = {};
    Qm_Get_Dll_Version(revision, 21);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        revision_ = Printable(revision);
    }
    opened->set_value(QM_OK);
    // The library is open before the other threads start and closed after
    // they have ended, as its contract asks.
    std::vector<std::thread> others;
    for (int i = 1; i < kWorkerThreads; ++i) others.emplace_back([this] { Serve(); });
    Serve();
    for (auto &t : others) t.join();
    Qm_Close();
}

JobEntry *Driver::NextJob() {
    for (auto id = queue_.begin(); id != queue_.end();) {
        auto it = jobs_.find(*id);
        if (it == jobs_.end()) {  // no longer kept: dropped
            id = queue_.erase(id);
            continue;
        }
        JobEntry *job = it->second.get();
        const UnitState *u = job->op == "scan" ? nullptr : Find(job->unit);
        const bool waits = job->op == "scan" ? scan_running_ : u != nullptr && u->busy;
        if (waits) {
            ++id;
            continue;
        }
        queue_.erase(id);
        return job;
    }
    return nullptr;
}

void Driver::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (JobEntry *job = NextJob()) {
            Execute(lock, *job);
            continue;
        }
        UnitState *next = nullptr;
        for (auto &u : units_)
            if (Polled(*u) && !u->busy && (!next || u->next_due < next->next_due)) next = u.get();
        if (!next) {
            wake_.wait(lock);
        } else if (next->next_due > Clock::now()) {
            // A copy: the unit may be removed while the thread waits.
            const Clock::time_point due = next->next_due;
            wake_.wait_until(lock, due);
        } else {
            PollDue(lock, *next);
        }
    }
}


void Driver::PollDue(std::unique_lock<std::mutex> &lock, UnitState &u) {
    const std::string id = u.id;
    const PollPlan plan{u.target.host, u.target.kind, !u.firmware_known};
    u.busy = true;
    lock.unlock();
    Reading r = Poll(plan);
    lock.lock();
    if (UnitState *now = Find(id)) {
        now->busy = false;
        ApplyReading(*now, r);
    }
    wake_.notify_all();  // a job of the unit may be waiting for it
}

void Driver::MarkFailure(UnitState &u, const Reading &r) {
    const int32_t code = r.code;
    const Clock::time_point when = r.ended;
    if (u.health == Health::Failing || u.health == Health::Silent) {
        u.backoff_ms = std::min(u.backoff_ms * 2, kMaxBackoffMs);
        ++u.tries;
    } else {
        u.failed_since_ms = WallMs();
        u.backoff_ms = kFirstBackoffMs;
        u.tries = 1;
    }
    u.health = NoAnswer(code) ? Health::Silent : Health::Failing;
    u.code = code;
    u.call = r.call;
    u.cause = r.cause;
    // Read again once it answers (it may be another unit by then); the
    // text last read is shown meanwhile.
    u.firmware_known = false;
    u.next_due = when + std::chrono::milliseconds(u.backoff_ms);
    u.next_try_ms = WallMs() + std::chrono::duration_cast<std::chrono::milliseconds>(u.next_due - Clock::now()).count();
}

void Driver::MarkAnswer(UnitState &u) {
    u.health = Health::Ok;
    u.code = 0;
    u.call.clear();
    u.cause.clear();
    u.backoff_ms = 0;
    u.tries = 0;
    u.failed_since_ms = 0;
}

void Driver::ApplyReading(UnitState &u, const Reading &r) {
    if (r.firmware_read) {
        u.firmware = r.firmware;
        u.firmware_known = u.have_firmware = true;
    }
    if (r.code < 0) {
        MarkFailure(u, r);
        if (u.target.kind == Kind::AnalogIn) AppendSample(u, r);
    } else {
        MarkAnswer(u);
        ++u.polls;
        u.updated_ms = r.t_ms;
        u.next_due = r.started + std::chrono::milliseconds(PeriodMs(u));
        KeepReading(u, r);
        if (u.target.kind == Kind::AnalogIn) AppendSample(u, r);
    }
    PublishUnit(u);
}

void Driver::Execute(std::unique_lock<std::mutex> &lock, JobEntry &job) {
    if (job.op == "scan") {
        ExecuteScan(lock, job);
        return;
    }
    const uint64_t job_id = job.id;
    UnitState *u = Find(job.unit);
    if (!u) {
        job.done = true;
        job.error = "the unit was removed";
        job.done_ms = WallMs();
        hub_.Publish("job", Dump(JobJson(job)));
        return;
    }
    // Queued only once checked against the table: found, and for this kind.
    const Operation &op = *FindOperation(job.op);
    const std::string op_name = job.op;
    const std::string unit_id = u->id, host = u->target.host;
    const Kind kind = u->target.kind;
    const json args = job.args;
    u->busy = true;
    lock.unlock();

    // The calls, with the lock released.
    Reading r;
    r.started = Clock::now();
    Changes changes;
    op.calls(host, kind, args, &r, &changes);
    r.ended = Clock::now();
    r.t_ms = WallMs();

    lock.lock();
    auto found = jobs_.find(job_id);
    JobEntry *entry = found == jobs_.end() ? nullptr : found->second.get();
    if (entry) {
        entry->done = true;
        entry->code = r.code;
        entry->call = r.call;
        entry->cause = r.cause;
        entry->done_ms = r.t_ms;
    }
    u = Find(unit_id);
    wake_.notify_all();  // the unit is free again
    if (u) {
        u->busy = false;
        if (op.polls) {
            ApplyReading(*u, r);
        } else {
            KeepChanges(*u, r, changes);
            // An operation that found the unit silent counts as a failed
            // try; one that got through to a failing unit has it polled now.
            if (r.code < 0 && NoAnswer(r.code)) MarkFailure(*u, r);
            else if (r.code >= 0 && u->health != Health::Ok) u->next_due = Clock::now();
        }
        json action = {{"job", job_id}, {"what", entry ? entry->what : op_name}, {"ok", r.code >= 0}, {"t", r.t_ms}};
        if (r.code < 0) action["status"] = StatusJson(r.code, r.call, r.cause);
        u->last_action = action;
        PublishUnit(*u);
    }
    if (entry) hub_.Publish("job", Dump(JobJson(*entry)));
}

void Driver::ExecuteScan(std::unique_lock<std::mutex> &lock, JobEntry &job) {
    const uint64_t job_id = job.id;
    const int wait_ms = job.args["wait_ms"].get<int>();
    scan_ = {{"running", true}, {"job", job_id}, {"wait_ms", wait_ms}, {"started", WallMs()}};
    hub_.Publish("scan", Dump(scan_));
    scan_running_ = true;
    lock.unlock();

    // The tool's scan: every network once, every reply until the wait runs
    // out; then each unit found is probed as qm5xxx info probes it (reads
    // only, each bounded by the same wait), so that its row can propose
    // the kind and show the firmware text.
    const cli::ScanResult scan = cli::ScanNetworks(wait_ms);
    json found = json::array(), networks = json::array();
    qm::SetWaitTimeout(wait_ms);
    for (const auto &u : scan.units) {
        cli::Info info;
        const int32_t probed = cli::Probe(u.address, &info);
        json row = {{"mac", u.mac}, {"address", u.address}, {"network", u.network}};
        // The pins do not tell the 5x60 unit from a clocked link unit: the
        // 5x60 is proposed, and the row says so.
        row["kind"] = info.kind == "pins" ? json("5x60") : info.kind.empty() ? json(nullptr) : json(info.kind);
        if (info.kind == "pins") row["kind_note"] = "on the module's pins: the 5x60 unit or a clocked link unit";
        if (info.firmware_code == QM_OK) row["firmware"] = Printable(info.firmware.c_str());
        else row["firmware_status"] = StatusJson(info.firmware_code, "Qm_Get_Firm_Version");
        if (probed < 0 && info.kind.empty()) row["status"] = StatusJson(probed, "", cli::FailureCause(probed));
        found.push_back(row);
    }
    qm::SetWaitTimeout(qm::kDefaultWaitMs);
    for (const auto &n : scan.networks) {
        json net = {{"broadcast", n.broadcast}, {"replies", n.replies}, {"code", n.code}};
        if (n.code != 0) net["status"] = StatusJson(n.code, "");
        networks.push_back(net);
    }

    lock.lock();
    scan_running_ = false;
    wake_.notify_all();  // another scan may be waiting
    scan_ = {{"running", false}, {"job", job_id}, {"wait_ms", wait_ms}, {"finished", WallMs()},
             {"units", found},   {"networks", networks}};
    hub_.Publish("scan", Dump(scan_));
    auto it = jobs_.find(job_id);
    if (it != jobs_.end()) {
        it->second->done = true;
        it->second->done_ms = WallMs();
        it->second->code = scan.networks.empty() ? QM_E_NOT_READY : 0;
        hub_.Publish("job", Dump(JobJson(*it->second)));
    }
}

}  // namespace panel
