#include "gateway.h"

#include <algorithm>
#include <set>

#include "common.h"
#include "metrics.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

namespace gateway {

namespace {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Message {
    std::string topic, payload;
    int qos;
    bool retain;
};

// A read or a command: the calls in turn, stopping at the first failure.
struct Steps {
    explicit Steps(LibraryGate &g) : gate(g) {}
    LibraryGate &gate;
    int32_t code = 0;
    std::string call;
    bool Run(const char *name, const std::function<int32_t()> &f, int32_t *result = nullptr) {
        if (code < 0) return false;
        const int32_t r = gate.Call(name, f);
        if (result) *result = r;
        if (r >= 0) return true;
        code = r;
        call = name;
        return false;
    }
};

}  // namespace

struct Gateway::Unit {
    UnitInfo info;
    int period_ms = kDefaultPollMs;
    bool busy = false;  // a reader has it
    Clock::time_point next_due = Clock::now();
    std::deque<Pending> commands;
    // What the last read gave.
    bool have_reading = false;
    Reading last;
    bool online = false;
    bool announced = false;  // its availability has been published
    int backoff_ms = 0;
    // The analog input unit's coding, asked of the unit at the start and
    // after a failure (it may have been restarted with another).
    bool coding_known = false;
    bool offset_binary = false;
    // Counters.
    uint64_t reads = 0;
    std::map<std::string, uint64_t> failures;  // by status word
    std::map<std::string, uint64_t> commands_by_outcome;
    // The latest results of commands that had an id.
    std::deque<std::pair<std::string, json>> recent;
};

bool MakeUnits(const std::vector<cli::LabUnit> &lab, std::vector<UnitInfo> *units, std::string *error) {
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
        u->period_ms = info.unit.poll_ms > 0 ? info.unit.poll_ms : kDefaultPollMs;
        u->info = std::move(info);
        by_topic_[u->info.topic] = u.get();
        units_.push_back(std::move(u));
    }
}

Gateway::~Gateway() { Stop(); }

void Gateway::Start() {
    pool_ = std::min<int>(threads_, int(std::max<size_t>(units_.size(), 1)));
    for (int i = 0; i < pool_; ++i) readers_.emplace_back([this] { Run(); });
}

void Gateway::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    wake_.notify_all();
    for (auto &t : readers_) t.join();
    readers_.clear();
    std::vector<Message> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &u : units_) {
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
            json id = nullptr;
            json doc = json::parse(payload, nullptr, false);
            if (doc.is_object() && doc.contains("id")) id = doc["id"];
            out.push_back({result_topic, Dump(RefusalJson(id, "no-unit", "the lab " + lab_ + " has no unit '" + name + "'", NowUs())), 1, false});
        } else if (Unit &u = *it->second; !ParseCommand(payload, u.info.unit.kind, &command, &error)) {
            ++u.commands_by_outcome["refused"];
            out.push_back({result_topic, Dump(RefusalJson(command.id, "usage", error, NowUs())), 1, false});
        } else {
            const std::string key = command.id.is_null() ? "" : Dump(command.id);
            auto seen = std::find_if(u.recent.begin(), u.recent.end(), [&](const auto &e) { return e.first == key; });
            auto queued = std::find_if(u.commands.begin(), u.commands.end(),
                                       [&](const Pending &p) { return !key.empty() && Dump(p.command.id) == key; });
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
                u.commands.push_back({command, NowUs()});
                wake_.notify_one();
            }
        }
    }
    for (const auto &m : out) publisher_.Publish(m.topic, m.payload, m.qos, m.retain);
}

Gateway::Unit *Gateway::NextWork(Clock::time_point now, Clock::time_point *wake) {
    Unit *command = nullptr, *due = nullptr;
    *wake = Clock::time_point::max();
    // Units in back-off get at most half the readers at once, so that units
    // that have stopped answering, each holding its reader for a wait, leave
    // the others to the units that answer.  Their tries wait meanwhile (a
    // reader that ends one wakes the others).
    int failing_busy = 0;
    for (const auto &p : units_) failing_busy += p->busy && p->backoff_ms > 0;
    const bool failing_may_start = failing_busy < std::max(1, pool_ / 2);
    for (auto &p : units_) {
        Unit *u = p.get();
        if (u->busy || (u->backoff_ms > 0 && !failing_may_start)) continue;
        if (!u->commands.empty()) {
            if (!command || u->commands.front().queued_us < command->commands.front().queued_us) command = u;
        } else if (u->next_due <= now) {
            if (!due || u->next_due < due->next_due) due = u;
        } else {
            *wake = std::min(*wake, u->next_due);
        }
    }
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
            continue;
        }
        u->busy = true;
        if (!u->commands.empty()) {
            Pending p = std::move(u->commands.front());
            u->commands.pop_front();
            lock.unlock();
            Carry(*u, p);
        } else {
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

Reading Gateway::Read(const Unit &u, bool *coding_known, bool *offset_binary) {
    Reading r;
    Steps s(gate_);
    const std::string host = u.info.unit.host;
    const char *h = host.c_str();
    const auto started = Clock::now();
    switch (u.info.unit.kind) {
    case UnitKind::Dio:
        s.Run("Qm_IO_Get_Di", [&] { return Qm_IO_Get_Di(h); }, &r.a) &&
            s.Run("Qm_IO_Get_Do", [&] { return Qm_IO_Get_Do(h); }, &r.b);
        break;
    case UnitKind::FiveSixty:
        s.Run("Qm_5x60_Get_Di", [&] { return Qm_5x60_Get_Di(h, 0); }, &r.a) &&
            s.Run("Qm_5x60_Get_Do", [&] { return Qm_5x60_Get_Do(h); }, &r.b);
        break;
    case UnitKind::AnalogIn:
        if (!*coding_known && s.Run("status read (coding)", [&] { return cli::ReadInputCoding(host, offset_binary); }))
            *coding_known = true;
        s.Run("Qm_5308_AD_Get_MultiChannel", [&] { return Qm_5308_AD_Get_MultiChannel(h, 8, r.words); });
        if (s.code < 0) *coding_known = false;
        r.offset_binary = *offset_binary;
        break;
    case UnitKind::AnalogOut:
        s.Run("Qm_5204_DA_Get_MultiChannel", [&] { return Qm_5204_DA_Get_MultiChannel(h, 4, r.words); });
        break;
    case UnitKind::Link: {
        int32_t in = 0, type = 0;
        if (s.Run("Qm_Input", [&] { return Qm_Input(h, &in, &type); })) {
            r.a = in;
            r.b = type;
        }
        break;
    }
    }
    r.code = s.code;
    r.call = s.call;
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    r.end_us = NowUs();
    return r;
}

void Gateway::Apply(Unit &u, const Reading &r) {
    std::vector<Message> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++u.reads;
        const bool was_online = u.online, was_announced = u.announced;
        const auto now = Clock::now();
        if (r.code < 0) {
            ++u.failures[qm_status_name(r.code)];
            u.backoff_ms = u.online || u.backoff_ms == 0 ? kFirstBackoffMs : std::min(u.backoff_ms * 2, kMaxBackoffMs);
            u.online = false;
            u.next_due = now + std::chrono::milliseconds(u.backoff_ms);
        } else {
            u.backoff_ms = 0;
            u.online = true;
            // On the period's own grid while the reads keep up with it.
            u.next_due = std::max(u.next_due + std::chrono::milliseconds(u.period_ms), now);
        }
        u.last = r;
        u.have_reading = true;
        out.push_back({UnitTopic(lab_, u.info.topic, "state"), Dump(StateJson(u.info, r)), 0, true});
        if (!was_announced || was_online != u.online) {
            u.announced = true;
            out.push_back({UnitTopic(lab_, u.info.topic, "availability"), u.online ? "online" : "offline", 1, true});
        }
    }
    for (const auto &m : out) publisher_.Publish(m.topic, m.payload, m.qos, m.retain);
}

void Gateway::Carry(Unit &u, const Pending &p) {
    const Command &c = p.command;
    const std::string host = u.info.unit.host;
    const char *h = host.c_str();
    Steps s(gate_);
    json readback = nullptr;
    const auto started = Clock::now();
    switch (c.op) {
    case Command::Op::Output: {
        const bool dio = u.info.unit.kind == UnitKind::Dio;
        int32_t back = 0;
        if (dio ? s.Run("Qm_IO_Set_Do", [&] { return Qm_IO_Set_Do(h, c.value); }) &&
                      s.Run("Qm_IO_Get_Do", [&] { return Qm_IO_Get_Do(h); }, &back)
                : s.Run("Qm_5x60_Set_Do", [&] { return Qm_5x60_Set_Do(h, c.value); }) &&
                      s.Run("Qm_5x60_Get_Do", [&] { return Qm_5x60_Get_Do(h); }, &back))
            readback = {{"output", back}};
        break;
    }
    case Command::Op::AnalogOne:
    case Command::Op::AnalogAll: {
        bool set = false;
        if (c.op == Command::Op::AnalogOne) {
            set = s.Run("Qm_5204_DA_Set", [&] { return Qm_5204_DA_Set(h, c.channel, int16_t(c.value)); });
        } else {
            int16_t v[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < c.values.size() && i < 4; ++i) v[i] = int16_t(c.values[i]);
            set = s.Run("Qm_5204_DA_Set_MultiChannel",
                        [&] { return Qm_5204_DA_Set_MultiChannel(h, int32_t(c.values.size()), v); });
        }
        uint16_t words[4] = {};
        if (set && s.Run("Qm_5204_DA_Get_MultiChannel", [&] { return Qm_5204_DA_Get_MultiChannel(h, 4, words); }))
            readback = {{"words", {words[0], words[1], words[2], words[3]}}};
        break;
    }
    case Command::Op::Pattern:
        s.Run("Qm_Output", [&] { return Qm_Output(h, c.value); });
        break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const json result = ResultJson(c, s.code, s.call, NowUs(), ms, readback);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++u.commands_by_outcome[s.code < 0 ? "failed" : "ok"];
        if (!c.id.is_null()) {
            u.recent.emplace_back(Dump(c.id), result);
            if (u.recent.size() > kRecentResults) u.recent.pop_front();
        }
        // The new state soon, and a unit in back-off is read at once when a
        // command got through to it.
        if (s.code >= 0) u.next_due = Clock::now();
    }
    Answer(u, result);
}

void Gateway::Answer(const Unit &u, const json &result) {
    publisher_.Publish(UnitTopic(lab_, u.info.topic, "result"), Dump(result), 1, false);
}

std::string Gateway::Metrics(const MqttCounters *mqtt) const {
    Exposition e;
    std::lock_guard<std::mutex> lock(mutex_);
    auto base = [&](const Unit &u) {
        return Labels{{"lab", lab_}, {"unit", u.info.topic}, {"kind", cli::UnitKindName(u.info.unit.kind)}};
    };
    e.Family("qm5xxx_up", "gauge", "1 when the unit answered its last read, 0 when it failed or was not read yet");
    for (const auto &u : units_) e.Sample("qm5xxx_up", base(*u), u->online ? 1 : 0);

    // Readings only of units that answered: a failed unit's last values
    // would be drawn as if they were current.
    e.Family("qm5xxx_reading", "gauge",
             "the unit's readings: inputs, outputs, the link unit's type code; the analog input's signed reading in "
             "its coding, the analog output's code read back");
    for (const auto &u : units_) {
        if (!u->online) continue;
        for (const Value &v : Values(u->info, u->last)) {
            Labels l = base(*u);
            l.emplace_back("signal", v.signal);
            if (v.channel) l.emplace_back("channel", std::to_string(v.channel));
            e.Sample("qm5xxx_reading", l, v.value);
        }
    }
    e.Family("qm5xxx_word", "gauge", "the analog channels' raw 16-bit words as the unit sent them");
    for (const auto &u : units_) {
        if (!u->online) continue;
        for (const Value &v : Values(u->info, u->last)) {
            if (v.word < 0) continue;
            Labels l = base(*u);
            l.emplace_back("signal", v.signal);
            l.emplace_back("channel", std::to_string(v.channel));
            e.Sample("qm5xxx_word", l, v.word);
        }
    }
    e.Family("qm5xxx_scaled", "gauge", "the analog channels' engineering values, from the lab file's scale");
    for (const auto &u : units_) {
        if (!u->online) continue;
        for (const Value &v : Values(u->info, u->last)) {
            if (!v.scale || !v.scale->set) continue;
            Labels l = base(*u);
            l.emplace_back("signal", v.signal);
            l.emplace_back("channel", std::to_string(v.channel));
            l.emplace_back("eng_unit", v.scale->unit);
            e.Sample("qm5xxx_scaled", l, v.scale->Apply(v.value));
        }
    }
    e.Family("qm5xxx_reads_total", "counter", "reads of the unit, failed ones included");
    for (const auto &u : units_) e.Sample("qm5xxx_reads_total", base(*u), double(u->reads));
    e.Family("qm5xxx_failures_total", "counter", "failed reads of the unit, by the status word of the failing call");
    for (const auto &u : units_)
        for (const auto &[status, n] : u->failures) {
            Labels l = base(*u);
            l.emplace_back("status", status);
            e.Sample("qm5xxx_failures_total", l, double(n));
        }
    e.Family("qm5xxx_commands_total", "counter",
             "commands for the unit by outcome: ok, failed (the unit or the library), refused (not carried out)");
    for (const auto &u : units_)
        for (const auto &[outcome, n] : u->commands_by_outcome) {
            Labels l = base(*u);
            l.emplace_back("outcome", outcome);
            e.Sample("qm5xxx_commands_total", l, double(n));
        }
    e.Family("qm5xxx_call_seconds", "histogram", "how long each library call took, by the call's name");
    gate_.Timings([&](const std::string &name, const Histogram &h) {
        e.Histogram("qm5xxx_call_seconds", {{"lab", lab_}, {"call", name}}, h);
    });
    if (mqtt) {
        const Labels l = {{"lab", lab_}};
        e.Family("qm5xxx_mqtt_connected", "gauge", "1 while the gateway is connected to the MQTT broker");
        e.Sample("qm5xxx_mqtt_connected", l, mqtt->connected ? 1 : 0);
        e.Family("qm5xxx_mqtt_published_total", "counter", "messages handed to the MQTT client");
        e.Sample("qm5xxx_mqtt_published_total", l, double(mqtt->published));
        e.Family("qm5xxx_mqtt_dropped_total", "counter",
                 "states (QoS 0) not published because no broker was connected");
        e.Sample("qm5xxx_mqtt_dropped_total", l, double(mqtt->dropped));
        e.Family("qm5xxx_mqtt_connects_total", "counter", "connections made to the broker");
        e.Sample("qm5xxx_mqtt_connects_total", l, double(mqtt->connects));
    }
    return e.Text();
}

}  // namespace gateway
