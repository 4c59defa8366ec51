// What the HTTP side's handlers share: JSON answers and errors, the body
// of a POST, and the numbers of a query.
#ifndef QM_CLI_PANEL_REPLIES_H
#define QM_CLI_PANEL_REPLIES_H

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"

namespace panel {

void SendJson(httplib::Response &res, int status, const json &body);
// {"ok": false, "error": MESSAGE}
void SendError(httplib::Response &res, int status, const std::string &message);
void SendRefusal(httplib::Response &res, const Refusal &r);

// The body of a POST: a JSON object, or {} when empty; false with the 400
// sent.
bool BodyJson(const httplib::Request &req, httplib::Response &res, json *out);

// Digits only, at most 18 of them; false otherwise.
bool ParseCount(const std::string &text, int64_t *out);

// "1,2,5": channels 1 to 8, each once.
bool ParseChannels(const std::string &text, std::vector<int> *out);

}  // namespace panel

#endif
