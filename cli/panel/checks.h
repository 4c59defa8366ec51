// The checks of a request's JSON arguments, each refusing with a 400 and a
// message that names the field.
#ifndef QM_CLI_PANEL_CHECKS_H
#define QM_CLI_PANEL_CHECKS_H

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_text.h"

namespace panel {

using json = nlohmann::json;

// Why a request was not taken: an HTTP status and a message for the page.
struct Refusal {
    int status = 0;  // 0: taken
    std::string message;
    explicit operator bool() const { return status != 0; }
};

inline Refusal Refuse(int status, const std::string &message) { return Refusal{status, message}; }

// Arguments: an object with only the keys named.
Refusal CheckKeys(const json &args, std::initializer_list<const char *> allowed);

using cli::IntIn;  // a JSON integer in [lo, hi]

// An integer field in [lo, hi].  Absent: *present is false (and it is a
// refusal only when required).
Refusal IntArg(const json &args, const char *key, int lo, int hi, int *out, bool required, bool *present = nullptr);

// An array of `min_n` to `max_n` integers in [lo, hi].
Refusal IntList(const json &value, const char *key, size_t min_n, size_t max_n, int lo, int hi, std::vector<int> *out);

}  // namespace panel

#endif
