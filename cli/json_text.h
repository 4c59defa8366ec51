// JSON for the panel's and the gateway's messages: their text, compact and
// never throwing, and the integer check of their fields.
#ifndef QM_CLI_JSON_TEXT_H
#define QM_CLI_JSON_TEXT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace cli {

// JSON text that never throws: a byte that is not UTF-8 becomes U+FFFD.
inline std::string Dump(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON integer in [lo, hi]; a number above what int64 holds (kept
// unsigned by the parser) is out of range, not wrapped.
inline bool IntIn(const nlohmann::json &v, int lo, int hi, int *out) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(hi < 0 ? 0 : hi)) return false;
    const int64_t n = v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) : v.get<int64_t>();
    if (n < lo || n > hi) return false;
    *out = int(n);
    return true;
}

}  // namespace cli

#endif
