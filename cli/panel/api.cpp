// The panel's JSON API and its event stream (see server.h).
#include <chrono>
#include <memory>

#include "gate.h"
#include "operations.h"
#include "replies.h"
#include "server.h"
#include "unit_state.h"

#ifndef QM_PROJECT_VERSION
#define QM_PROJECT_VERSION "0"
#endif

namespace panel {

namespace {

constexpr auto kStreamBeat = std::chrono::seconds(10);  // a comment line when nothing happened

json KindNames() {
    json names = json::array();
    for (const auto &k : qmshared::kUnitKinds) names.push_back(k.name);
    return names;
}

// The analog input unit's settings as the page offers them: each key with
// its values, in the order they are sent, and the cyclic pair's bound.
json AnalogSettings() {
    json list = json::array();
    for (const auto &s : kSettings) list.push_back({{"key", s.key}, {"min", s.lo}, {"max", s.hi}});
    return {{"settings", list}, {"cyclic_max", qmshared::kCyclicPartMax}};
}

}  // namespace

// Registers the /api routes on server_; the handlers capture this and so must not run after the
// PanelServer is gone. A Refusal from the driver becomes its HTTP status and message; 202 means
// that the work was queued and its outcome comes later, through /api/jobs or the event stream.
void PanelServer::ApiRoutes() {
    httplib::Server &s = *server_;

    s.Get("/api/info", [this](const httplib::Request &, httplib::Response &res) {
        SendJson(res, 200,
                 {{"ok", true},
                  {"tool", QM_PROJECT_VERSION},
                  {"library", driver_.Revision()},
                  {"listen", host_ + ":" + std::to_string(port_)},
                  {"kinds", KindNames()},
                  {"ai_settings", AnalogSettings()},
                  {"poll_ms", kPollMs},
                  {"workers", kWorkerThreads},
                  {"wait_ms", kLibraryWaitMs},
                  {"first_backoff_ms", kFirstBackoffMs},
                  {"max_backoff_ms", kMaxBackoffMs},
                  {"limits",
                   {{"connections", server_->limits().connections},
                    {"connections_per_peer", server_->limits().connections_per_peer},
                    {"streams", server_->limits().streams},
                    {"streams_per_peer", server_->limits().streams_per_peer},
                    {"request_ms", server_->limits().request_ms},
                    {"write_ms", server_->limits().write_ms},
                    {"head_bytes", server_->limits().head_bytes},
                    {"body_bytes", server_->limits().body_bytes}}}});
    });
    s.Get("/api/units", [this](const httplib::Request &, httplib::Response &res) {
        SendJson(res, 200, {{"ok", true}, {"units", driver_.Units()}});
    });
    s.Post("/api/units", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        if (!BodyJson(req, res, &body)) return;
        // Unknown keys are refused before any field is read, so a misspelt 'nmae' gives a 400
        // instead of a unit without a name.
        for (const auto &item : body.items())
            if (item.key() != "kind" && item.key() != "host" && item.key() != "name")
                return SendError(res, 400, "unknown field '" + item.key() + "' (expected kind, host, name)");
        UnitEntry target;
        if (!body.contains("kind") || !body["kind"].is_string() || !ParseKind(body["kind"].get<std::string>(), &target.kind))
            return SendError(res, 400, "field 'kind' must be one of " + KindList());
        if (!body.contains("host") || !body["host"].is_string()) return SendError(res, 400, "field 'host' is missing");
        target.host = body["host"].get<std::string>();
        if (body.contains("name")) {
            if (!body["name"].is_string()) return SendError(res, 400, "field 'name' must be a text");
            target.name = body["name"].get<std::string>();
        }
        // The driver checks the address itself and refuses a second card for it with 409; on
        // success unit is the new card's JSON, answered with 201.
        json unit;
        if (Refusal r = driver_.AddUnit(target, &unit)) return SendRefusal(res, r);
        SendJson(res, 201, {{"ok", true}, {"unit", unit}});
    });
    // httplib matches the pattern against the whole path, so an id with other characters or more
    // than 16 of them does not reach this handler.
    s.Get(R"(/api/units/([A-Za-z0-9]{1,16}))", [this](const httplib::Request &req, httplib::Response &res) {
        json unit;
        if (Refusal r = driver_.Unit(req.matches[1], &unit)) return SendRefusal(res, r);
        SendJson(res, 200, {{"ok", true}, {"unit", unit}});
    });
    s.Delete(R"(/api/units/([A-Za-z0-9]{1,16}))", [this](const httplib::Request &req, httplib::Response &res) {
        if (Refusal r = driver_.RemoveUnit(req.matches[1])) return SendRefusal(res, r);
        SendJson(res, 200, {{"ok", true}});
    });
    s.Post(R"(/api/units/([A-Za-z0-9]{1,16})/([a-z-]{1,20}))", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        if (!BodyJson(req, res, &body)) return;
        const std::string id = req.matches[1], op = req.matches[2];
        // The lookup may give null for an unknown word; the null test below sends it on to
        // QueueJob, which answers 404 with the list of operations.
        const Operation *operation = FindOperation(op);
        // A panel setting changes only the panel's own record and is done at once, hence 200 with
        // the unit; the other operations go to the unit and are queued, hence 202 with a job.
        if (operation && operation->panel_setting) {
            json unit;
            if (Refusal r = driver_.SetAcquisition(id, body, &unit)) return SendRefusal(res, r);
            return SendJson(res, 200, {{"ok", true}, {"unit", unit}});
        }
        json job;
        if (Refusal r = driver_.QueueJob(id, op, body, &job)) return SendRefusal(res, r);
        SendJson(res, 202, {{"ok", true}, {"job", job}});
    });
    s.Get(R"(/api/units/([A-Za-z0-9]{1,16})/samples)", [this](const httplib::Request &req, httplib::Response &res) {
        // Zero is the default when 'since' is absent and gives every kept sample. Only rows newer
        // than 'since' are returned, so a caller that passes the time of its last row does not get
        // that row again.
        int64_t since = 0;
        if (req.has_param("since") && !ParseCount(req.get_param_value("since"), &since))
            return SendError(res, 400, "'since' must be a time in milliseconds since 1970");
        json out;
        if (Refusal r = driver_.Samples(req.matches[1], since, &out)) return SendRefusal(res, r);
        out["ok"] = true;
        SendJson(res, 200, out);
    });
    s.Get(R"(/api/units/([A-Za-z0-9]{1,16})/samples\.csv)", [this](const httplib::Request &req, httplib::Response &res) {
        // An empty list stands for the unit's own chosen channels in SamplesCsv.
        std::vector<int> channels;
        if (req.has_param("channels") && !ParseChannels(req.get_param_value("channels"), &channels))
            return SendError(res, 400, "'channels' must be channels 1 to 8, each once, such as 1,2,5");
        std::string csv, name;
        if (Refusal r = driver_.SamplesCsv(req.matches[1], channels, &csv, &name)) return SendRefusal(res, r);
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content(csv, "text/csv; charset=utf-8");
    });
    s.Get(R"(/api/jobs/([0-9]{1,18}))", [this](const httplib::Request &req, httplib::Response &res) {
        int64_t id = 0;
        // The result needs no check: the route admits 1 to 18 digits, and 999999999999999999 is
        // below the int64 maximum of about 9.2 x 10^18.
        ParseCount(req.matches[1], &id);
        json job;
        if (Refusal r = driver_.Job(uint64_t(id), &job)) return SendRefusal(res, r);
        SendJson(res, 200, {{"ok", true}, {"job", job}});
    });
    s.Get("/api/scan", [this](const httplib::Request &, httplib::Response &res) {
        SendJson(res, 200, {{"ok", true}, {"scan", driver_.Scan()}});
    });
    s.Post("/api/scan", [this](const httplib::Request &req, httplib::Response &res) {
        json body, job;
        if (!BodyJson(req, res, &body)) return;
        if (Refusal r = driver_.QueueScan(body, &job)) return SendRefusal(res, r);
        SendJson(res, 202, {{"ok", true}, {"job", job}});
    });

    // The live feed: a snapshot first, then every event as it comes.
    // The gate gives each stream a thread of its own, within its caps; a
    // stream that did not come that way (a token spelled otherwise than it
    // was printed) would hold a worker, and is refused.
    s.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) {
        if (!OnStreamThread()) return SendError(res, 400, "the event stream needs the token as the panel printed it");
        struct Stream {
            bool started = false;
            uint64_t seq = 0;
        };
        // Shared because httplib keeps the content provider and calls it after this handler has
        // returned; a local Stream would be gone by then.
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink &sink) {
                std::string out;
                std::vector<Event> events;
                // Behind is the starting value so that the first call skips the wait and takes the
                // snapshot branch.
                Hub::Wait wait = Hub::Wait::Behind;
                if (stream->started) wait = hub_.WaitAfter(stream->seq, kStreamBeat, &events);
                // The hub has stopped: done() ends the chunked reply in order, and true tells
                // httplib that this was not a failure.
                if (wait == Hub::Wait::Stopped) {
                    sink.done();
                    return true;
                }
                if (wait == Hub::Wait::Behind) {
                    // The first frame, or a stream that fell behind what is
                    // kept: the whole state again.
                    if (!stream->started) out = "retry: 2000\n\n";
                    stream->started = true;
                    // Snapshot stores the event number that matches the state it returns; the next
                    // WaitAfter starts there, so no event is lost or sent twice in between.
                    out += SseFrame("snapshot", Dump(driver_.Snapshot(&stream->seq)));
                } else if (wait == Hub::Wait::Timeout) {
                    // A line that starts with a colon is a comment in the event stream format and
                    // raises no event in the browser; writing it still shows whether the client is
                    // there.
                    out = ": nothing new\n\n";
                } else {
                    for (const auto &e : events) out += SseFrame(e.name, e.data);
                    // Needs at least one event in the list. Moving seq to the last one makes the
                    // next wait start after it.
                    stream->seq = events.back().seq;
                }
                // A false from write ends the stream; after true httplib calls the provider again
                // for the next frame.
                return sink.write(out.data(), out.size());
            },
            [](bool) {});
    });
}

}  // namespace panel
