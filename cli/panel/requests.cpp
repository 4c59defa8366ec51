// The requests of the HTTP threads: they check, queue and read, and never
// call the library.
#include <algorithm>

#include "driver.h"
#include "kinds.h"
#include "operations.h"
#include "unit_state.h"

namespace panel {

// The one JSON form of a unit, used for the lists, the single answers, the events and the
// snapshot, so that they agree. It reads the state without locking; the callers here hold mutex_.
// A time not yet set (0) and a firmware text not yet read are given as null.
json Driver::UnitJson(const UnitState &u) const {
    json j = {{"id", u.id},
              {"kind", KindName(u.target.kind)},
              {"host", u.target.host},
              {"name", u.target.name},
              {"health", HealthName(u.health)},
              {"polls", u.polls},
              {"updated", u.updated_ms ? json(u.updated_ms) : json(nullptr)},
              {"firmware", u.have_firmware ? json(u.firmware) : json(nullptr)},
              {"period_ms", PeriodMs(u)},
              {"wait_ms", kLibraryWaitMs},
              {"last_action", u.last_action}};
    // The failure's fields exist only in these two states; otherwise status is null and the others
    // are absent, so a reader must not expect retry_ms on a healthy unit.
    if (u.health == Health::Failing || u.health == Health::Silent) {
        j["status"] = StatusJson(u.code, u.call, u.cause);
        j["failed_since"] = u.failed_since_ms;
        j["retry_ms"] = u.backoff_ms;
        j["next_try"] = u.next_try_ms;
        j["tries"] = u.tries;
    } else {
        j["status"] = nullptr;
    }
    j["values"] = KindValues(u);
    return j;
}

// To be called with mutex_ held, so that events go out in the order of the changes and fit the
// number that Snapshot reads.
void Driver::PublishUnit(const UnitState &u) { hub_.Publish("unit", Dump(UnitJson(u))); }

json Driver::JobJson(const JobEntry &job) const {
    json j = {{"id", job.id}, {"unit", job.unit}, {"op", job.op}, {"what", job.what}, {"done", job.done},
              {"queued", job.queued_ms}};
    if (job.done) {
        // A job is good only with no error text and a code of zero or more. An error text takes
        // precedence over the code, so a failed job gives either error or status, not both.
        j["ok"] = job.error.empty() && job.code >= 0;
        j["finished"] = job.done_ms;
        if (!job.error.empty()) j["error"] = job.error;
        else if (job.code < 0) j["status"] = StatusJson(job.code, job.call, job.cause);
    }
    return j;
}

// ------------------------------------------------------ HTTP side requests

Refusal Driver::AddUnit(const UnitEntry &given, json *unit) {
    // The address in its one spelling (127.077.001.012 is 127.77.1.12, a
    // name is looked up), so that a unit already shown is found whatever
    // the text was.
    UnitEntry target = given;
    // Done before the lock is taken: looking up a name can take a while, and everything else that
    // needs mutex_ would wait for it. The check rewrites target.host, while given keeps the text
    // as typed for the message below.
    std::string bad = CheckHost(&target.host);
    if (!bad.empty()) return Refuse(400, "field 'host': " + bad);
    if (target.name.size() > 80) return Refuse(400, "field 'name': at most 80 characters");
    // Held from the search for a duplicate to the insertion, so that two requests for the same
    // address cannot both find it free.
    std::lock_guard<std::mutex> lock(mutex_);
    if (units_.size() >= kMaxUnits) return Refuse(409, "the panel holds " + std::to_string(kMaxUnits) + " units at most");
    for (const auto &u : units_)
        if (u->target.host == target.host)
            return Refuse(409, "the unit at " + target.host +
                                   (given.host == target.host ? std::string() : " ('" + given.host + "')") +
                                   " has a card already: " + u->id + ", as the " + KindName(u->target.kind) + " unit" +
                                   (u->target.name.empty() ? std::string() : " '" + u->target.name + "'"));
    auto u = std::make_unique<UnitState>();
    // The counter is not set back when a unit is removed: after u1 and u2, with u2 gone, the next
    // one is u3, so an old id does not come to mean another unit.
    u->id = "u" + std::to_string(next_unit_++);
    u->target = target;
    // Due at once, so the first poll does not wait for a period to pass.
    u->next_due = Clock::now();
    // The JSON and the event are made before the move further down, which leaves u empty.
    if (unit) *unit = UnitJson(*u);
    PublishUnit(*u);
    units_.push_back(std::move(u));
    wake_.notify_all();
    return {};
}

// Erasing the entry frees the unit's state together with its recorded samples. Jobs waiting for it
// are not taken out of the queue here; they refer to it by its id text and not by a pointer, so
// nothing dangles.
Refusal Driver::RemoveUnit(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(units_.begin(), units_.end(), [&](const auto &u) { return u->id == id; });
    if (it == units_.end()) return Refuse(404, "no unit '" + id + "'");
    units_.erase(it);
    hub_.Publish("removed", Dump({{"id", id}}));
    return {};
}

// Checks from the outside in: the unit and the operation exist (404), the operation fits the kind
// (409), the arguments are good, the queue has room (503). A job number is used up only after all
// of them pass, so a refused request leaves no trace.
Refusal Driver::QueueJob(const std::string &unit_id, const std::string &op, const json &args, json *job) {
    std::lock_guard<std::mutex> lock(mutex_);
    UnitState *u = Find(unit_id);
    if (!u) return Refuse(404, "no unit '" + unit_id + "'");
    const Kind kind = u->target.kind;
    const Operation *operation = FindOperation(op);
    // A panel setting is answered as unknown here because there is nothing for a worker to call;
    // SetAcquisition is the way in for it.
    if (!operation || operation->panel_setting)
        return Refuse(404, "no operation '" + op + "' (operations: " + OperationList() + ")");
    if (!AppliesTo(*operation, kind))
        return Refuse(409, "'" + op + "' is not an operation of the " + KindName(kind) + " unit");
    auto entry = std::make_unique<JobEntry>();
    entry->args = args;
    // Besides refusing bad arguments, the check fills in the entry's text of what the job does,
    // which JobJson shows.
    if (Refusal r = operation->check(args, &entry->what)) return r;
    if (queue_.size() >= kMaxQueuedJobs) return Refuse(503, "too many operations are waiting; try again shortly");
    entry->unit = unit_id;
    entry->op = op;
    entry->id = next_job_++;
    entry->queued_ms = WallMs();
    queue_.push_back(entry->id);
    if (job) *job = JobJson(*entry);
    // jobs_ owns the entry and queue_ holds just its number, so the JSON had to be taken before
    // this move. The trimming that follows drops finished jobs only: with 257 kept and one done,
    // that one goes; with none done, the map stays over 256 for now.
    jobs_[entry->id] = std::move(entry);
    // Keep the latest jobs; a job that is not done yet stays.
    for (auto it = jobs_.begin(); jobs_.size() > 256 && it != jobs_.end();)
        it = it->second->done ? jobs_.erase(it) : std::next(it);
    wake_.notify_all();
    return {};
}

Refusal Driver::QueueScan(const json &args, json *job) {
    Refusal r;
    int wait_ms = 1000;
    // The first refusal ends the chain and is returned. A wait must lie between 100 and 10000 ms.
    if ((r = CheckKeys(args, {"wait_ms"})) || (r = IntArg(args, "wait_ms", 100, 10000, &wait_ms, false))) return r;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only scans still in the queue are looked for. The count() test comes before at(), which
    // would throw for a number without an entry.
    for (uint64_t id : queue_)
        if (jobs_.count(id) && jobs_.at(id)->op == "scan") return Refuse(409, "a scan is waiting already (job " + std::to_string(id) + ")");
    if (queue_.size() >= kMaxQueuedJobs) return Refuse(503, "too many operations are waiting; try again shortly");
    auto entry = std::make_unique<JobEntry>();
    entry->id = next_job_++;
    entry->op = "scan";
    // Rebuilt from the checked value, so that the job carries wait_ms even when the request left
    // it out.
    entry->args = {{"wait_ms", wait_ms}};
    entry->what = "scan";
    entry->queued_ms = WallMs();
    queue_.push_back(entry->id);
    if (job) *job = JobJson(*entry);
    jobs_[entry->id] = std::move(entry);
    wake_.notify_all();
    return {};
}

// Everything is checked into local variables first and applied afterwards under the lock, so a
// refused request changes nothing, not even the fields that were good. Fields left out keep their
// present value.
Refusal Driver::SetAcquisition(const std::string &id, const json &args, json *unit) {
    Refusal r;
    if ((r = CheckKeys(args, {"channels", "period_ms", "paused", "keep_minutes"}))) return r;
    std::vector<int> channels;
    int period = 0, keep = 0;
    bool has_period = false, has_keep = false;
    if (args.contains("channels")) {
        if ((r = IntList(args["channels"], "channels", 1, 8, 1, 8, &channels))) return r;
        // Sorting brings equal channels together, which is what adjacent_find needs: 3,1,3 becomes
        // 1,3,3 and is refused. It also stores the channels in ascending order, whatever order was
        // sent.
        std::sort(channels.begin(), channels.end());
        if (std::adjacent_find(channels.begin(), channels.end()) != channels.end())
            return Refuse(400, "field 'channels': a channel is named twice");
    }
    if ((r = IntArg(args, "period_ms", 100, 60000, &period, false, &has_period)) ||
        (r = IntArg(args, "keep_minutes", 1, 120, &keep, false, &has_keep)))
        return r;
    if (args.contains("paused") && !args["paused"].is_boolean())
        return Refuse(400, "field 'paused' must be true or false");
    std::lock_guard<std::mutex> lock(mutex_);
    UnitState *u = Find(id);
    if (!u) return Refuse(404, "no unit '" + id + "'");
    if (u->target.kind != Kind::AnalogIn) return Refuse(409, "'acquisition' is an operation of the ai unit only");
    // An empty list can only mean that the field was not given, since the check above asks for at
    // least one channel.
    if (!channels.empty()) u->channels = channels;
    if (has_period) u->period_ms = period;
    if (has_keep) u->keep_minutes = keep;
    if (args.contains("paused")) {
        bool paused = args["paused"].get<bool>();
        // Going on after a pause polls at once. Sending paused false to a unit that is already
        // running does not move its next poll.
        if (u->paused && !paused) u->next_due = Clock::now();
        u->paused = paused;
    }
    // Brings the next poll forward when it lies further off than the new period: from 60 s to 1 s
    // with 40 s left, it polls now. A longer period leaves the poll already planned where it is.
    if (has_period && Clock::now() + std::chrono::milliseconds(period) < u->next_due)
        u->next_due = Clock::now();
    PublishUnit(*u);
    if (unit) *unit = UnitJson(*u);
    wake_.notify_all();
    return {};
}

std::string Driver::Revision() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return revision_;
}

json Driver::Units() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json list = json::array();
    for (const auto &u : units_) list.push_back(UnitJson(*u));
    return list;
}

Refusal Driver::Unit(const std::string &id, json *unit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const UnitState *u = Find(id);
    if (!u) return Refuse(404, "no unit '" + id + "'");
    *unit = UnitJson(*u);
    return {};
}

Refusal Driver::Job(uint64_t id, json *job) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(id);
    // A number that was never given out and a finished job that QueueJob has trimmed look the same
    // here, hence the wording of the message.
    if (it == jobs_.end()) return Refuse(404, "no job " + std::to_string(id) + " (or no longer kept)");
    *job = JobJson(*it->second);
    return {};
}

json Driver::Scan() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scan_;
}

// What an event stream starts from: the whole state and the number of the last event already
// contained in it, after which the stream goes on.
json Driver::Snapshot(uint64_t *seq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Events are published with the lock held: none can fall between the
    // state taken here and the number read with it.
    *seq = hub_.LastSeq();
    json list = json::array();
    for (const auto &u : units_) list.push_back(UnitJson(*u));
    return {{"units", list}, {"scan", scan_}};
}

}  // namespace panel
