// Fault parsing and shaping (see faults.h).
#include "faults.h"

#include <map>

#include "text.h"

namespace qmsim {
namespace {

const std::map<std::string, FaultKind> kFaultNames = {
    {"none", FaultKind::None},         {"silent", FaultKind::Silent},
    {"close", FaultKind::Close},       {"close-mid", FaultKind::CloseMid},
    {"bytewise", FaultKind::Bytewise}, {"chunks", FaultKind::Chunks},
    {"extra", FaultKind::Extra},       {"refuse", FaultKind::Refuse},
    {"random", FaultKind::Random},     {"early-cr", FaultKind::EarlyCr},
    {"delay", FaultKind::Delay},       {"custom", FaultKind::Custom},
    {"hangup", FaultKind::Hangup},
};

}  // namespace

bool ParseFault(const std::vector<std::string> &words, size_t first, Fault *fault, std::string *error) {
    if (first >= words.size()) {
        *error = "fault kind missing";
        return false;
    }
    auto it = kFaultNames.find(words[first]);
    if (it == kFaultNames.end()) {
        *error = "unknown fault '" + words[first] + "'";
        return false;
    }
    Fault f;
    f.kind = it->second;
    std::map<std::string, std::string> options;
    if (!ParseOptions(words, first + 1, &options, error)) return false;
    for (const auto &[key, value] : options) {
        if (key == "count" && ParseInt(value, 0, 1 << 30, &f.count, 0)) {
        } else if (key == "delay" && ParseInt(value, 0, 600000, &f.delay_ms, 0)) {
        } else if (key == "length" && ParseInt(value, 0, 65536, &f.length, 0)) {
        } else if (key == "seed" && ParseInt(value, 0, 0xFFFFFFFFLL, &f.seed, 0)) {
        } else if (key == "skip" && ParseInt(value, 0, 1 << 20, &f.skip, 0)) {
        } else if (key == "hex" && FromHex(value, &f.bytes)) {
        } else if (key == "text") {
            f.bytes = value;
        } else if (key == "sizes") {
            // An empty list, or one ending in a comma, names no further size.
            std::vector<std::string> parts = SplitAt(value, ',');
            if (!parts.empty() && parts.back().empty()) parts.pop_back();
            for (const auto &part : parts) {
                size_t size = 0;
                if (!ParseInt(part, 1, 65536, &size, 0)) {
                    *error = "bad size '" + part + "'";
                    return false;
                }
                f.sizes.push_back(size);
            }
        } else {
            *error = "bad fault option " + key + "=" + value;
            return false;
        }
    }
    if (f.kind == FaultKind::Extra && f.bytes.empty()) f.bytes = "XYZ";
    *fault = f;
    return true;
}

std::vector<Piece> Shape(const Fault &f, const std::string &reply) {
    std::vector<Piece> out;
    auto split = [&](const std::string &data, int gap) {
        size_t pos = 0;
        int64_t when = 0;
        for (size_t k = 0; pos < data.size(); ++k) {
            size_t n = k < f.sizes.size() ? f.sizes[k] : data.size() - pos;
            out.push_back({when, data.substr(pos, n), false});
            pos += n;
            when += gap;
        }
    };
    switch (f.kind) {
    case FaultKind::None: out.push_back({0, reply, false}); break;
    case FaultKind::Silent: break;
    case FaultKind::Close:
    case FaultKind::Hangup: out.push_back({0, std::string(), true}); break;
    case FaultKind::CloseMid:
        out.push_back({0, reply.substr(0, reply.size() / 2), false});
        out.push_back({0, std::string(), true});
        break;
    case FaultKind::Bytewise:
        for (size_t i = 0; i < reply.size(); ++i)
            out.push_back({int64_t(i) * (f.delay_ms ? f.delay_ms : 2), reply.substr(i, 1), false});
        break;
    case FaultKind::Chunks: split(reply, f.delay_ms ? f.delay_ms : 20); break;
    case FaultKind::Extra: out.push_back({0, reply + f.bytes, false}); break;
    case FaultKind::Refuse: out.push_back({0, "N\r", false}); break;
    case FaultKind::Random: {
        std::string junk;
        uint32_t x = f.seed ? f.seed : 1;
        for (size_t i = 0; i < f.length; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            junk.push_back(char(x & 0xFF));
        }
        out.push_back({0, junk, false});
        break;
    }
    case FaultKind::EarlyCr: out.push_back({0, reply.substr(0, reply.size() / 2) + "\r", false}); break;
    case FaultKind::Delay: out.push_back({f.delay_ms, reply, false}); break;
    case FaultKind::Custom: split(f.bytes, f.delay_ms ? f.delay_ms : 20); break;
    }
    return out;
}

bool ReplacesReply(const Fault &fault) {
    return fault.kind == FaultKind::Refuse || fault.kind == FaultKind::Custom || fault.kind == FaultKind::Random;
}

}  // namespace qmsim
