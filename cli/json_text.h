// The JSON text of the panel's and the gateway's messages: compact, and
// never throwing: a byte that is not UTF-8 becomes U+FFFD.
#ifndef QM_CLI_JSON_TEXT_H
#define QM_CLI_JSON_TEXT_H

#include <nlohmann/json.hpp>
#include <string>

namespace cli {

inline std::string Dump(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cli

#endif
