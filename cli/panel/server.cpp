/*
 * Serves the page, the JSON API and the live event feed, and guards them with a token. Bind sets
 * up the routes and takes the port, Serve blocks while requests are handled, and Stop ends both. A
 * connection's head is first judged by IsStream, which decides on its thread; the pre-routing
 * handler then checks method, host, token and origin before a route runs. Routes check the form of
 * the input and pass it to the driver, whose refusals become error answers. Events travel from the
 * hub to each stream, which starts from a snapshot.
 */
#include "server.h"

#include <httplib.h>

#include "gate.h"

#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "json_text.h"

#ifndef QM_PROJECT_VERSION
// The version that /api/info reports when the build defines none.
#define QM_PROJECT_VERSION "0"
#endif

namespace panel {

namespace {

// Handed to the HTTP library in Bind; what exceeds it is answered with 413, for which the error
// handler has a text.
constexpr size_t kMaxBody = 16384;    // bytes of a request body
// How long a stream waits for an event before it writes something anyway. The write is what shows
// that a browser has gone, so this also bounds how long an idle stream holds its thread for
// nobody.
constexpr auto kStreamBeat = std::chrono::seconds(10);  // a comment line when nothing happened

using cli::Dump;

void SendJson(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(Dump(body), "application/json; charset=utf-8");
}

void SendError(httplib::Response &res, int status, const std::string &message) {
    SendJson(res, status, {{"ok", false}, {"error", message}});
}

// A refusal before the request was routed: its body may not have been read,
// so the connection is not used again.
httplib::Server::HandlerResponse Reject(httplib::Response &res, int status, const std::string &message) {
    SendError(res, status, message);
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
}

void SendRefusal(httplib::Response &res, const Refusal &r) { SendError(res, r.status, r.message); }

// Compares without stopping at the first difference.
bool SameSecret(const std::string &a, const std::string &b) {
    // Unequal lengths are told apart at once; that gives away only the token's length, which is
    // the same in every run. An empty token given fails here.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects the differing bits of all positions, so one wrong character anywhere leaves diff
    // non-zero and the time taken does not tell where it was.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Walks the parts between semicolons and returns the first whose name matches, or an empty text.
// From "a=1; qm5xxx_panel_14080=ab" it gives "ab" for the name qm5xxx_panel_14080.
std::string CookieValue(const std::string &header, const std::string &name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        size_t first = part.find_first_not_of(' ');
        if (first != std::string::npos) part = part.substr(first);
        // The comparison includes the equals sign, so a name that merely begins the same way does
        // not match: qm5xxx_panel_1408 is not found in qm5xxx_panel_14080=ab.
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::string();
}

// The body of a POST: a JSON object, or {} when empty.
bool BodyJson(const httplib::Request &req, httplib::Response &res, json *out) {
    // An empty body counts as no arguments, so an operation that needs none can be posted without
    // one.
    if (req.body.empty()) {
        *out = json::object();
        return true;
    }
    *out = json::parse(req.body, nullptr, false);
    // With exceptions turned off, the parser reports bad text as a discarded value instead of
    // throwing.
    if (out->is_discarded()) {
        SendError(res, 400, "the body is not valid JSON");
        return false;
    }
    // The handlers look fields up by name, which an array or a bare number would not support.
    if (!out->is_object()) {
        SendError(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

// Digits only, at most 18 of them; false otherwise.
bool ParseCount(const std::string &text, int64_t *out) {
    // The largest accepted value, eighteen nines, is below the int64_t limit of about 9.22e18, so
    // the loop needs no overflow check. *out is left alone on failure.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// "1,2,5": channels 1 to 8, each once.
bool ParseChannels(const std::string &text, std::vector<int> *out) {
    if (text.empty() || text.size() > 32) return false;
    // Indexed by the channel's number, 1 to 8; entry 0 is not used.
    bool seen[9] = {};
    size_t pos = 0;
    // The <= lets the loop run once more after a trailing comma, where the part is empty and the
    // text is refused: "1,2," fails, "1,2" passes.
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(pos, end - pos);
        // The order of the tests matters: the length makes part[0] valid, and the range keeps the
        // index into seen within 1 to 8.
        if (part.size() != 1 || part[0] < '1' || part[0] > '8' || seen[part[0] - '0']) return false;
        seen[part[0] - '0'] = true;
        out->push_back(part[0] - '0');
        pos = end + 1;
    }
    return true;
}

// Stands on its own, with no script or style sheet, because the assets too are served only with
// the token.
const char *kNeedsToken =
    "<!doctype html><meta charset=utf-8><title>qm5xxx panel</title>"
    "<p>This panel opens only from the address that <code>qm5xxx panel</code> printed when it started "
    "(the one with <code>?token=</code>).</p>";

// The token a request gives: from the URL, else an Authorization header,
// else the cookie.
std::string GivenToken(bool has_param, const std::string &param, bool has_authorization,
                       const std::string &authorization, const std::string &cookie_header, const std::string &cookie) {
    // The first source present decides, even if its token is empty or wrong: a bad token in the
    // URL is not rescued by a good cookie. An Authorization header of another scheme counts as an
    // empty token.
    if (has_param) return param;
    if (has_authorization) return authorization.compare(0, 7, "Bearer ") == 0 ? authorization.substr(7) : "";
    return CookieValue(cookie_header, cookie);
}

}  // namespace

bool IsLoopback(const std::string &dotted_quad) { return dotted_quad.compare(0, 4, "127.") == 0; }

// Splits at the last colon. *host and *port are written only when both parts are good, and *error
// only when one is not.
bool ParseListen(const std::string &text, std::string *host, int *port, std::string *error) {
    auto colon = text.rfind(':');
    // DottedQuad is a validator and returns an empty text for a good address, so bad stays empty
    // as long as nothing is wrong.
    std::string bad = colon == std::string::npos ? "no port" : cli::DottedQuad()(text.substr(0, colon));
    int64_t p = -1;
    if (bad.empty() && (!ParseCount(text.substr(colon + 1), &p) || p > 65535)) bad = "the port must be 0 to 65535";
    if (!bad.empty()) {
        *error = "'" + text + "' is not ADDRESS:PORT such as 127.0.0.1:14080 (" + bad + ")";
        return false;
    }
    *host = text.substr(0, colon);
    *port = int(p);
    return true;
}

// The gate calls IsStream through a lambda that holds this object's address, so a PanelServer must
// stay where it was constructed.
PanelServer::PanelServer(Driver &driver, Hub &hub, std::string token)
    : driver_(driver),
      hub_(hub),
      token_(std::move(token)),
      server_(std::make_unique<GatedServer>(GateLimits{}, [this](const RequestHead &head) { return IsStream(head); })) {}

// An event stream holds its thread for as long as the page stays: only a
// request that will be served as one goes to a stream's thread (one without
// the token is refused at once by a worker).
bool PanelServer::IsStream(const RequestHead &head) const {
    if (head.method != "GET" || head.Path() != "/api/events") return false;
    // A missing header reads as an empty text, which the host check and the token comparison both
    // refuse. Names are looked up in lower case.
    auto field = [&head](const char *name) {
        auto it = head.fields.find(name);
        return it == head.fields.end() ? std::string() : it->second;
    };
    if (!HostAllowed(field("host"))) return false;
    bool has_param = false;
    std::string param;
    const size_t query = head.target.find('?');
    if (query != std::string::npos) {
        // With an & on both sides the token is found at any place in the query, and "xtoken=" does
        // not match. For "a=1&token=ab" the search text is "&a=1&token=ab&", the match is at 4,
        // and the value runs from 11 to the & at 13. Nothing is percent-decoded: the token is
        // plain hexadecimal, so the printed form needs none.
        const std::string q = "&" + head.target.substr(query + 1) + "&";
        const size_t at = q.find("&token=");
        if (at != std::string::npos) {
            has_param = true;
            param = q.substr(at + 7, q.find('&', at + 7) - (at + 7));
        }
    }
    // Uses the same choice of source as the pre-routing handler. If the two differed, a request
    // could pass there and still arrive on a worker, where the event route refuses it.
    return SameSecret(GivenToken(has_param, param, head.fields.count("authorization") > 0, field("authorization"),
                                 field("cookie"), CookieName()),
                      token_);
}

PanelServer::~PanelServer() = default;

// Browsers do not keep cookies apart by port, so the port is part of the name; two panels on one
// machine would otherwise overwrite each other's token.
std::string PanelServer::CookieName() const { return "qm5xxx_panel_" + std::to_string(port_); }

std::string PanelServer::Url() const {
    std::string shown = host_ == "0.0.0.0" ? "127.0.0.1" : host_;
    return "http://" + shown + ":" + std::to_string(port_) + "/?token=" + token_;
}

// Decides whether a Host header names this panel. Checking it keeps out a page from elsewhere
// whose name has been pointed at this address, since the browser still sends that name.
bool PanelServer::HostAllowed(const std::string &host_header) const {
    const std::string port = ":" + std::to_string(port_);
    // The header must be longer than the port's text, which rules out an empty name and keeps the
    // subtraction that follows from wrapping below zero.
    if (host_header.size() <= port.size() ||
        host_header.compare(host_header.size() - port.size(), port.size(), port) != 0)
        return false;
    const std::string name = host_header.substr(0, host_header.size() - port.size());
    if (name == host_) return true;
    // Browsers keep "localhost" on the machine itself.
    if (IsLoopback(host_) && name == "localhost") return true;
    // Listening on every address: any address literal, never a name (a name
    // is what a rebinding page would use).
    return host_ == "0.0.0.0" && cli::DottedQuad()(name).empty();
}

// Prepares the server and takes the port without serving yet; host_ and port_ are what
// HostAllowed, Url and CookieName use afterwards. The socket options have to be set before the
// bind, because they apply to the socket while it is being opened.
bool PanelServer::Bind(const std::string &host, int port, std::string *error) {
    host_ = host;
    server_->set_payload_max_length(kMaxBody);
    // IPv4 only, in line with ParseListen, which accepts nothing but a dotted quad.
    server_->set_address_family(AF_INET);
    // SO_REUSEADDR only, never SO_REUSEPORT (which the HTTP library sets by
    // default): with it a second panel could listen on the same port beside
    // the first, and the kernel would split the browsers' connections
    // between the two.  A port that is taken is refused, whoever holds it.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&yes), sizeof yes);
    });
    // The handlers can be registered while port_ is still unknown because they read it when a
    // request comes, not now.
    Routes();
    if (port == 0) {
        // Returns the port that the system chose, which then appears in the address, the cookie's
        // name and the host check.
        port_ = server_->bind_to_any_port(host);
        if (port_ <= 0) {
            *error = "cannot listen on " + host + " (no free port)";
            return false;
        }
    } else {
        if (!server_->bind_to_port(host, port)) {
            *error = "cannot listen on " + host + ":" + std::to_string(port) +
                     ": the port is taken (by another panel or another program), or " + host +
                     " is not an address of this machine; choose another with --listen ADDRESS:PORT (port 0: any "
                     "free one)";
            return false;
        }
        port_ = port;
    }
    // Comes after the bind, as there is no listening socket to change before it.
    server_->WidenListenQueue();
    return true;
}

// Returns only when the server has been stopped, so it needs a thread of its own.
void PanelServer::Serve() { server_->listen_after_bind(); }

bool PanelServer::Running() const { return server_->is_running(); }

// May be called from another thread than the one in Serve(). Stopping the hub makes the waiting
// streams see Stopped and finish.
void PanelServer::Stop() {
    hub_.Stop();  // ends the event streams first: each holds a thread
    server_->stop();
}

void PanelServer::Routes() {
    httplib::Server &s = *server_;

    // Runs ahead of every route, the assets included, so a new route is covered without checks of
    // its own. The headers are set first so that refusals carry them too.
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" && req.method != "DELETE")
            return Reject(res, 405, "method " + req.method + " is not used by the panel");
        if (!HostAllowed(req.get_header_value("Host")))
            return Reject(res, 403, "the Host header must name the panel's own address (" + host_ + ":" +
                                        std::to_string(port_) + ")");
        const std::string given =
            GivenToken(req.has_param("token"), req.get_param_value("token"), req.has_header("Authorization"),
                       req.get_header_value("Authorization"), req.get_header_value("Cookie"), CookieName());
        // A browser opening the page without the token gets a readable hint; any other path gets
        // the JSON error. Both close the connection.
        if (!SameSecret(given, token_)) {
            if (req.path == "/" && req.method == "GET") {
                res.status = 401;
                res.set_content(kNeedsToken, "text/html; charset=utf-8");
                res.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
            return Reject(res, 401, given.empty() ? "the panel's token is missing" : "the panel's token is wrong");
        }
        if (req.method != "GET" && req.method != "HEAD") {
            const std::string origin = req.get_header_value("Origin");
            if (origin != "http://" + req.get_header_value("Host"))
                return Reject(res, 403, origin.empty() ? "a change must come from the panel's page (no Origin header)"
                                                       : "a change must come from the panel's page, not " + origin);
            // Checked only if present, because not every browser sends it.
            if (req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin")
                return Reject(res, 403, "a change must come from the panel's page (Sec-Fetch-Site: " +
                                            req.get_header_value("Sec-Fetch-Site") + ")");
            if (req.method == "POST") {
                std::string type = req.get_header_value("Content-Type");
                // Cuts off parameters such as "; charset=utf-8"; without a semicolon find() gives
                // npos and the whole text stays. An HTML form cannot send this type, so a plain
                // form on another site does not get through.
                type = type.substr(0, type.find(';'));
                if (type != "application/json") return Reject(res, 415, "the body must be application/json");
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // The library calls this for error answers in general, including those a handler has
        // already written; a body that is there must be left as it is.
        if (!res.body.empty()) return;
        const char *what = res.status == 404   ? "no such page or operation"
                           : res.status == 413 ? "the request is too large"
                           : res.status == 405 ? "method not allowed"
                                               : "bad request";
        SendError(res, res.status, what);
    });
    // An exception in a handler ends that one request with a 500. Its text is not passed on to the
    // client.
    s.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        SendError(res, 500, "the request could not be handled");
    });

    // ------------------------------------------------------------ the page
    s.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
        // The pre-routing handler has compared the token by now, so the cookie is given only to
        // someone who had it. The redirect comes back to "/" without the parameter and gets the
        // page.
        if (req.has_param("token")) {
            // Keep the token in a cookie and take it out of the address bar.
            res.set_header("Set-Cookie", CookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_redirect("/", 303);
            return;
        }
        const Asset *page = FindAsset("/index.html");
        res.set_content(reinterpret_cast<const char *>(page->data), page->size, page->type);
    });
    // The pattern allows no slash in the name, so a request cannot reach into another directory;
    // the lookup uses the whole path, /assets/ included.
    s.Get(R"(/assets/([a-z0-9.-]{1,40}))", [](const httplib::Request &req, httplib::Response &res) {
        const Asset *a = FindAsset(req.path);
        if (!a) return SendError(res, 404, "no asset " + req.path);
        res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->type);
    });

    // ------------------------------------------------------------ the API
    s.Get("/api/info", [this](const httplib::Request &, httplib::Response &res) {
        SendJson(res, 200,
                 {{"ok", true},
                  {"tool", QM_PROJECT_VERSION},
                  {"library", driver_.Revision()},
                  {"listen", host_ + ":" + std::to_string(port_)},
                  {"kinds", {"dio", "5x60", "ai", "ao", "link"}},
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
        // An unknown field is refused and not ignored, so that a misspelt one is noticed.
        for (const auto &item : body.items())
            if (item.key() != "kind" && item.key() != "host" && item.key() != "name")
                return SendError(res, 400, "unknown field '" + item.key() + "' (expected kind, host, name)");
        UnitEntry target;
        // The tests run from left to right: get() on a missing or non-text value would throw and
        // end as a 500 in place of this message.
        if (!body.contains("kind") || !body["kind"].is_string() || !ParseKind(body["kind"].get<std::string>(), &target.kind))
            return SendError(res, 400, "field 'kind' must be one of " + KindList());
        if (!body.contains("host") || !body["host"].is_string()) return SendError(res, 400, "field 'host' is missing");
        target.host = body["host"].get<std::string>();
        if (body.contains("name")) {
            if (!body["name"].is_string()) return SendError(res, 400, "field 'name' must be a text");
            target.name = body["name"].get<std::string>();
        }
        json unit;
        // A Refusal counts as true when there is one to send. On success the unit's JSON has been
        // filled in and goes back with 201.
        if (Refusal r = driver_.AddUnit(target, &unit)) return SendRefusal(res, r);
        SendJson(res, 201, {{"ok", true}, {"unit", unit}});
    });
    s.Get(R"(/api/units/([A-Za-z0-9]{1,16}))", [this](const httplib::Request &req, httplib::Response &res) {
        json unit;
        if (Refusal r = driver_.Unit(req.matches[1], &unit)) return SendRefusal(res, r);
        SendJson(res, 200, {{"ok", true}, {"unit", unit}});
    });
    s.Delete(R"(/api/units/([A-Za-z0-9]{1,16}))", [this](const httplib::Request &req, httplib::Response &res) {
        if (Refusal r = driver_.RemoveUnit(req.matches[1])) return SendRefusal(res, r);
        SendJson(res, 200, {{"ok", true}});
    });
    // Two kinds of answer: the acquisition is a setting of the panel, made at once and answered
    // with the changed unit (200); the others are queued and answered with the job (202), whose
    // outcome is read later under /api/jobs.
    s.Post(R"(/api/units/([A-Za-z0-9]{1,16})/([a-z-]{1,20}))", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        if (!BodyJson(req, res, &body)) return;
        const std::string id = req.matches[1], op = req.matches[2];
        if (op == "acquisition") {
            json unit;
            if (Refusal r = driver_.SetAcquisition(id, body, &unit)) return SendRefusal(res, r);
            return SendJson(res, 200, {{"ok", true}, {"unit", unit}});
        }
        json job;
        if (Refusal r = driver_.QueueJob(id, op, body, &job)) return SendRefusal(res, r);
        SendJson(res, 202, {{"ok", true}, {"job", job}});
    });
    s.Get(R"(/api/units/([A-Za-z0-9]{1,16})/samples)", [this](const httplib::Request &req, httplib::Response &res) {
        int64_t since = 0;
        // Without the parameter, since stays 0 and the whole record is returned.
        if (req.has_param("since") && !ParseCount(req.get_param_value("since"), &since))
            return SendError(res, 400, "'since' must be a time in milliseconds since 1970");
        json out;
        if (Refusal r = driver_.Samples(req.matches[1], since, &out)) return SendRefusal(res, r);
        out["ok"] = true;
        SendJson(res, 200, out);
    });
    s.Get(R"(/api/units/([A-Za-z0-9]{1,16})/samples\.csv)", [this](const httplib::Request &req, httplib::Response &res) {
        std::vector<int> channels;
        // Without the parameter the list stays empty, which SamplesCsv takes as the channels of
        // the unit's card.
        if (req.has_param("channels") && !ParseChannels(req.get_param_value("channels"), &channels))
            return SendError(res, 400, "'channels' must be channels 1 to 8, each once, such as 1,2,5");
        std::string csv, name;
        if (Refusal r = driver_.SamplesCsv(req.matches[1], channels, &csv, &name)) return SendRefusal(res, r);
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content(csv, "text/csv; charset=utf-8");
    });
    s.Get(R"(/api/jobs/([0-9]{1,18}))", [this](const httplib::Request &req, httplib::Response &res) {
        int64_t id = 0;
        // The route's pattern admits 1 to 18 digits, just what ParseCount accepts, so its result
        // needs no check. Widening the pattern would change that.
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
        // Checked before anything is set up: a stream on a worker thread would keep that worker
        // from other requests for as long as the page stays open.
        if (!OnStreamThread()) return SendError(res, 400, "the event stream needs the token as the panel printed it");
        struct Stream {
            bool started = false;
            uint64_t seq = 0;
        };
        // Shared with the provider, which the library calls again and again after this handler has
        // returned; a local variable would be gone by then.
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink &sink) {
                std::string out;
                std::vector<Event> events;
                // Starting as Behind sends the first call straight to the snapshot without
                // waiting.
                Hub::Wait wait = Hub::Wait::Behind;
                if (stream->started) wait = hub_.WaitAfter(stream->seq, kStreamBeat, &events);
                // done() ends the chunked answer properly and frees the thread, which is what
                // PanelServer::Stop counts on.
                if (wait == Hub::Wait::Stopped) {
                    sink.done();
                    return true;
                }
                if (wait == Hub::Wait::Behind) {
                    // The first frame, or a stream that fell behind what is
                    // kept: the whole state again.
                    if (!stream->started) out = "retry: 2000\n\n";
                    // The snapshot sets seq to the last event it contains, so the next wait goes
                    // on from there with no gap and no repeat. The "retry: 2000" in the first
                    // frame tells the browser to reconnect 2 seconds after a loss.
                    stream->started = true;
                    out += SseFrame("snapshot", Dump(driver_.Snapshot(&stream->seq)));
                } else if (wait == Hub::Wait::Timeout) {
                    // A line beginning with a colon is a comment in the event stream format: the
                    // browser ignores it, but the connection is exercised.
                    out = ": nothing new\n\n";
                } else {
                    // Events that came together leave in one write, in order, and seq moves to the
                    // last of them. back() needs at least one event, so WaitAfter must not report
                    // events with an empty list.
                    for (const auto &e : events) out += SseFrame(e.name, e.data);
                    stream->seq = events.back().seq;
                }
                // A failed write returns false, which makes the library end the stream.
                return sink.write(out.data(), out.size());
            },
            [](bool) {});
    });
}

}  // namespace panel
