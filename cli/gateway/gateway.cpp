/*
 * Polls a lab's units from a pool of reader threads, carries out commands that arrive as messages,
 * and publishes states and results. OnMessage checks a command and queues it on its unit; each
 * reader loops in Run, where NextWork picks a unit with a waiting command or a read that is due.
 * mutex_ guards the queues and the polling state, and a unit's busy flag keeps it to one reader at
 * a time. Device work happens with the mutex released, and messages gathered under it are
 * published after it is let go. Start launches the readers; Stop joins them and then reports
 * everything offline.
 */
#include "gateway.h"

#include <algorithm>
#include <set>

#include "common.h"
#include "gateway_unit.h"
#include "qm_5xxx_status.h"

namespace gateway {

namespace {

// A message gathered under mutex_ to be sent after its release, so a slow publisher doesn't hold
// up the readers. States and availability are retained for later subscribers; results are not, as
// an old answer would mislead them.
struct Message {
    std::string topic, payload;
    int qos;
    bool retain;
};

}  // namespace

bool MakeUnits(const std::vector<cli::LabUnit> &lab, std::vector<UnitInfo> *units, std::string *error) {
    // places holds kind and host, where a repeat is an error; taken holds topic names, where a
    // repeat just gets a number.
    std::set<std::string> taken, places;
    std::vector<UnitInfo> out;
    for (const auto &unit : lab) {
        const std::string place = std::string(cli::UnitKindName(unit.kind)) + "@" + unit.host;
        if (!places.insert(place).second) {
            *error = "the " + std::string(cli::UnitKindName(unit.kind)) + " unit at " + unit.host + " is given twice";
            return false;
        }
        std::string base = TopicName(unit.name);
        if (base.empty()) base = TopicName(std::string(cli::UnitKindName(unit.kind)) + "-" + unit.host);
        std::string name = base;
        // insert both tests a name and claims it. Three units named "psu" become "psu", "psu-2"
        // and "psu-3", and a number that is already in use is passed over. The result goes to
        // *units only after the whole loop, so an error leaves it untouched.
        for (int n = 2; !taken.insert(name).second; ++n) name = base + "-" + std::to_string(n);
        out.push_back({name, unit});
    }
    *units = std::move(out);
    return true;
}

Gateway::Gateway(std::string lab, std::vector<UnitInfo> units, int threads, Publisher &publisher)
    : lab_(std::move(lab)), threads_(std::max(1, threads)), publisher_(publisher) {
    for (auto &info : units) {
        auto u = std::make_unique<Unit>();
        // Must be read before info is moved from on the next line.
        u->period_ms = info.unit.poll_ms > 0 ? info.unit.poll_ms : kDefaultPollMs;
        u->info = std::move(info);
        // The map holds plain pointers into units_. Each Unit is allocated on its own, so they
        // stay valid while the vector grows.
        by_topic_[u->info.topic] = u.get();
        units_.push_back(std::move(u));
    }
}

Gateway::~Gateway() { Stop(); }

void Gateway::Start() {
    // A unit is served by one reader at a time, so more readers than units would sit idle: 8
    // threads and 3 units give 3. pool_ is set before the threads start because NextWork reads it.
    pool_ = std::min<int>(threads_, int(std::max<size_t>(units_.size(), 1)));
    for (int i = 0; i < pool_; ++i) readers_.emplace_back([this] { Run(); });
}

void Gateway::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call returns here, so the destructor does nothing more after an explicit Stop.
        if (stop_) return;
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which the readers need to finish. What they still publish goes out
    // before the offline messages below.
    for (auto &t : readers_) t.join();
    readers_.clear();
    std::vector<Message> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &u : units_) {
            // Commands still in the queue each get a refusal, so their senders aren't left waiting
            // for an answer.
            for (const Pending &p : u->commands) {
                ++u->commands_by_outcome["refused"];
                out.push_back({UnitTopic(lab_, u->info.topic, "result"),
                               Dump(RefusalJson(p.command.id, "stopped",
                                                "the gateway stopped before it carried the command out", NowUs())),
                               1, false});
            }
            u->commands.clear();
            out.push_back({UnitTopic(lab_, u->info.topic, "availability"), "offline", 1, true});
        }
        out.push_back({LabTopic(lab_, "status"), "offline", 1, true});
    }
    for (const auto &m : out) publisher_.Publish(m.topic, m.payload, m.qos, m.retain);
}

void Gateway::Announce() {
    std::vector<Message> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        out.push_back({LabTopic(lab_, "status"), "online", 1, true});
        for (const auto &u : units_) {
            // A unit without a reading has nothing to report yet; Apply announces it after its
            // first read.
            if (!u->have_reading) continue;
            out.push_back({UnitTopic(lab_, u->info.topic, "availability"), u->online ? "online" : "offline", 1, true});
            out.push_back({UnitTopic(lab_, u->info.topic, "state"), Dump(StateJson(u->info, u->last)), 0, true});
        }
    }
    for (const auto &m : out) publisher_.Publish(m.topic, m.payload, m.qos, m.retain);
}

void Gateway::OnMessage(const std::string &topic, const std::string &payload) {
    std::string name, leaf;
    if (!SplitUnitTopic(lab_, topic, &name, &leaf) || leaf != "set") return;
    const std::string result_topic = UnitTopic(lab_, name, "result");
    std::vector<Message> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = by_topic_.find(name);
        Command command;
        std::string error;
        if (it == by_topic_.end()) {
            // An unknown unit still gets an answer. The parse is told not to throw, so for broken
            // JSON doc is no object and the id stays null.
            json id = nullptr;
            json doc = json::parse(payload, nullptr, false);
            if (doc.is_object() && doc.contains("id")) id = doc["id"];
            out.push_back({result_topic, Dump(RefusalJson(id, "no-unit", "the lab " + lab_ + " has no unit '" + name + "'", NowUs())), 1, false});
        } else if (Unit &u = *it->second; !ParseCommand(payload, u.info.unit.kind, &command, &error)) {
            ++u.commands_by_outcome["refused"];
            out.push_back({result_topic, Dump(RefusalJson(command.id, "usage", error, NowUs())), 1, false});
        } else {
            // A command without an id gets an empty key. Both searches for a duplicate then count
            // for nothing, and it is queued each time it arrives.
            const std::string key = command.id.is_null() ? "" : Dump(command.id);
            auto seen = std::find_if(u.recent.begin(), u.recent.end(), [&](const auto &e) { return e.first == key; });
            auto queued = std::find_if(u.commands.begin(), u.commands.end(),
                                       [&](const Pending &p) { return !key.empty() && Dump(p.command.id) == key; });
            // Checked ahead of stopping and of a full queue, so a command that was already
            // answered gets that answer again and not a refusal.
            if (!key.empty() && seen != u.recent.end()) {
                // Delivered again (a broker that resends): the same answer,
                // the command is not carried out twice.
                out.push_back({result_topic, Dump(seen->second), 1, false});
            } else if (queued != u.commands.end()) {
                // Already waiting: it will be answered once.
            } else if (stop_) {
                ++u.commands_by_outcome["refused"];
                out.push_back({result_topic, Dump(RefusalJson(command.id, "stopped", "the gateway is stopping", NowUs())), 1, false});
            } else if (u.commands.size() >= kMaxQueuedCommands) {
                ++u.commands_by_outcome["refused"];
                out.push_back({result_topic,
                               Dump(RefusalJson(command.id, "busy",
                                                std::to_string(kMaxQueuedCommands) +
                                                    " commands for this unit are waiting already",
                                                NowUs())),
                               1, false});
            } else {
                // The time lets NextWork serve the oldest command first across units. If this unit
                // is busy, the notify_all in Run wakes the readers again when it is free.
                u.commands.push_back({command, NowUs()});
                wake_.notify_one();
            }
        }
    }
    for (const auto &m : out) publisher_.Publish(m.topic, m.payload, m.qos, m.retain);
}

// Call with mutex_ held. Returns null if nothing can start now, with *wake as the earliest due
// time among the units it may use, or the maximum if there is none.
Gateway::Unit *Gateway::NextWork(Clock::time_point now, Clock::time_point *wake) {
    Unit *command = nullptr, *due = nullptr;
    *wake = Clock::time_point::max();
    // Units in back-off get at most half the readers at once, so that units
    // that have stopped answering, each holding its reader for a wait, leave
    // the others to the units that answer.  Their tries wait meanwhile (a
    // reader that ends one wakes the others).
    int failing_busy = 0;
    for (const auto &p : units_) failing_busy += p->busy && p->backoff_ms > 0;
    // With 4 readers, 2 may be on failing units; with 1 reader the limit is still 1, or such units
    // would never be tried again.
    const bool failing_may_start = failing_busy < std::max(1, pool_ / 2);
    for (auto &p : units_) {
        Unit *u = p.get();
        if (u->busy || (u->backoff_ms > 0 && !failing_may_start)) continue;
        // A waiting command makes next_due irrelevant, so a unit in back-off may be tried before
        // its time.
        if (!u->commands.empty()) {
            if (!command || u->commands.front().queued_us < command->commands.front().queued_us) command = u;
        } else if (u->next_due <= now) {
            if (!due || u->next_due < due->next_due) due = u;
        } else {
            *wake = std::min(*wake, u->next_due);
        }
    }
    // Any command goes ahead of any read that is due.
    return command ? command : due;
}

void Gateway::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        Clock::time_point wake;
        Unit *u = NextWork(Clock::now(), &wake);
        if (!u) {
            if (wake == Clock::time_point::max()) wake_.wait(lock);
            else wake_.wait_until(lock, wake);
            // Whatever ended the wait, the state is looked at afresh, so a wake-up without cause
            // does no harm.
            continue;
        }
        // Set before the mutex is released, so no other reader can pick this unit meanwhile.
        u->busy = true;
        if (!u->commands.empty()) {
            // Taken out of the queue while the lock is held, because OnMessage may add to it as
            // soon as it is released.
            Pending p = std::move(u->commands.front());
            u->commands.pop_front();
            lock.unlock();
            Carry(*u, p);
        } else {
            // Read works on copies, since the lock is not held while it talks to the unit; what it
            // learned is stored afterwards.
            bool coding_known = u->coding_known, offset_binary = u->offset_binary;
            lock.unlock();
            Reading r = Read(*u, &coding_known, &offset_binary);
            lock.lock();
            u->coding_known = coding_known;
            u->offset_binary = offset_binary;
            lock.unlock();
            Apply(*u, r);
        }
        lock.lock();
        u->busy = false;
        // Another reader may be waiting for this unit's next command.
        wake_.notify_all();
    }
}

// Call without mutex_, which is taken here. Records a reading, sets the time of the next one and
// publishes the state, for failed reads too.
void Gateway::Apply(Unit &u, const Reading &r) {
    std::vector<Message> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++u.reads;
        // Kept from before the update, to tell below whether the availability changed.
        const bool was_online = u.online, was_announced = u.announced;
        const auto now = Clock::now();
        if (r.code < 0) {
            ++u.failures[qm_status_name(r.code)];
            // The first failure after a good read, or the first ever, waits kFirstBackoffMs. Each
            // further one doubles the wait, up to kMaxBackoffMs.
            u.backoff_ms = u.online || u.backoff_ms == 0 ? kFirstBackoffMs : std::min(u.backoff_ms * 2, kMaxBackoffMs);
            u.online = false;
            u.next_due = now + std::chrono::milliseconds(u.backoff_ms);
        } else {
            // With a period of 1000 ms and a read due at 5000, ending at 5200 makes the next one
            // due at 6000. Ending at 7300 makes it due at once, and the missed reads are not made
            // up.
            u.backoff_ms = 0;
            u.online = true;
            // On the period's own grid while the reads keep up with it.
            u.next_due = std::max(u.next_due + std::chrono::milliseconds(u.period_ms), now);
        }
        u.last = r;
        u.have_reading = true;
        out.push_back({UnitTopic(lab_, u.info.topic, "state"), Dump(StateJson(u.info, r)), 0, true});
        // Availability goes out after the first read and then only when it changes, unlike the
        // state.
        if (!was_announced || was_online != u.online) {
            u.announced = true;
            out.push_back({UnitTopic(lab_, u.info.topic, "availability"), u.online ? "online" : "offline", 1, true});
        }
    }
    for (const auto &m : out) publisher_.Publish(m.topic, m.payload, m.qos, m.retain);
}

// Publishes directly instead of gathering messages first, so to keep to the pattern here the
// caller should not hold mutex_.
void Gateway::Answer(const Unit &u, const json &result) {
    publisher_.Publish(UnitTopic(lab_, u.info.topic, "result"), Dump(result), 1, false);
}

}  // namespace gateway
