/*
 * Validates the JSON arguments of a request before anything acts on them. Each check returns an
 * empty Refusal when the input passes and a 400 with a message otherwise, so callers can chain
 * them and stop at the first that refuses. CheckKeys confirms that the arguments are an object
 * with known keys; IntArg and IntList then look at single fields.
 */
#include "checks.h"

namespace panel {

Refusal CheckKeys(const json &args, std::initializer_list<const char *> allowed) {
    if (!args.is_object()) return Refuse(400, "expected a JSON object");
    for (const auto &item : args.items()) {
        bool known = false;
        for (const char *k : allowed) known = known || item.key() == k;
        if (!known) {
            std::string list;
            for (const char *k : allowed) list += (list.empty() ? "" : ", ") + std::string(k);
            return Refuse(400, "unknown field '" + item.key() + "'" + (list.empty() ? "" : " (expected " + list + ")"));
        }
    }
    return {};
}

Refusal IntArg(const json &args, const char *key, int lo, int hi, int *out, bool required, bool *present) {
    if (present) *present = false;
    auto it = args.find(key);
    if (it == args.end()) {
        if (required) return Refuse(400, std::string("field '") + key + "' is missing");
        return {};
    }
    if (!IntIn(*it, lo, hi, out))
        return Refuse(400, std::string("field '") + key + "' must be an integer from " + std::to_string(lo) + " to " +
                               std::to_string(hi));
    if (present) *present = true;
    return {};
}

Refusal IntList(const json &value, const char *key, size_t min_n, size_t max_n, int lo, int hi, std::vector<int> *out) {
    std::string what = std::string("field '") + key + "' must be an array of " + std::to_string(min_n) +
                       (min_n == max_n ? "" : " to " + std::to_string(max_n)) + " integers from " + std::to_string(lo) +
                       " to " + std::to_string(hi);
    // The length is checked before the elements, so an oversized array is refused without being
    // walked.
    if (!value.is_array() || value.size() < min_n || value.size() > max_n) return Refuse(400, what);
    out->clear();
    for (const auto &v : value) {
        int n = 0;
        // A bad element returns with *out partly filled, so its content counts only after an empty
        // Refusal.
        if (!IntIn(v, lo, hi, &n)) return Refuse(400, what);
        out->push_back(n);
    }
    return {};
}

}  // namespace panel
