/*
 * Turns results and refusals into JSON answers and reads what a request carries. The two senders
 * of errors end in SendJson, so errors share one shape; the parsers return false on bad input, and
 * of them only BodyJson has then already sent the answer, so its caller just returns.
 */
#include "replies.h"

#include "unit_state.h"

namespace panel {

void SendJson(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(Dump(body), "application/json; charset=utf-8");
}

void SendError(httplib::Response &res, int status, const std::string &message) {
    SendJson(res, status, {{"ok", false}, {"error", message}});
}

void SendRefusal(httplib::Response &res, const Refusal &r) { SendError(res, r.status, r.message); }

bool BodyJson(const httplib::Request &req, httplib::Response &res, json *out) {
    if (req.body.empty()) {
        *out = json::object();
        return true;
    }
    *out = json::parse(req.body, nullptr, false);
    // Parsing runs with exceptions off, so bad text shows up as a discarded value.
    if (out->is_discarded()) {
        SendError(res, 400, "the body is not valid JSON");
        return false;
    }
    if (!out->is_object()) {
        SendError(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

bool ParseCount(const std::string &text, int64_t *out) {
    // Eighteen digits stay below the int64_t limit of about 9.22e18, so the sum cannot overflow.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

bool ParseChannels(const std::string &text, std::vector<int> *out) {
    if (text.empty() || text.size() > 32) return false;
    bool seen[9] = {};
    size_t pos = 0;
    // With <= a trailing comma is caught: "1," leaves an empty last part, which is refused.
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(pos, end - pos);
        if (part.size() != 1 || part[0] < '1' || part[0] > '8' || seen[part[0] - '0']) return false;
        seen[part[0] - '0'] = true;
        out->push_back(part[0] - '0');
        pos = end + 1;
    }
    return true;
}

}  // namespace panel
