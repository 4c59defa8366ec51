// Fault parsing and shaping (see faults.h).
#include "faults.h"

#include <map>

#include "text.h"

namespace qmsim {
namespace {

// The one table of the fault kinds: `fault` parses its KIND from it, and
// `help`, --help and the manual page list it.
struct FaultInfo {
    // Compared exactly, case included, with the first word ParseFault reads.
    const char *name;
    FaultKind kind;
    const char *what;
};
const FaultInfo kFaultKinds[] = {
    {"none", FaultKind::None, "the plain reply (a placeholder in a queue of faults)"},
    {"silent", FaultKind::Silent, "read the command, never answer"},
    {"close", FaultKind::Close, "close as soon as the command is read"},
    {"close-mid", FaultKind::CloseMid, "the first half of the reply, then close"},
    {"bytewise", FaultKind::Bytewise, "the reply one byte at a time, delay=MS apart (2)"},
    {"chunks", FaultKind::Chunks, "the reply in chunks of sizes=N,N,..., delay=MS apart (20)"},
    {"extra", FaultKind::Extra, "the reply followed at once by hex=HEX or text=TEXT (\"XYZ\")"},
    {"refuse", FaultKind::Refuse, "\"N\" and a carriage return instead of the reply"},
    {"random", FaultKind::Random, "length=N pseudo-random bytes (16; seed=N) instead of the reply"},
    {"early-cr", FaultKind::EarlyCr, "the first half of the reply, then a carriage return"},
    {"delay", FaultKind::Delay, "the reply after delay=MS"},
    {"custom", FaultKind::Custom, "hex=HEX or text=TEXT instead of the reply (in chunks if sizes= is given)"},
    {"hangup", FaultKind::Hangup, "accept the connection and close it at once: nothing read or sent"},
};

std::string KindNames() {
    std::string names;
    for (const auto &k : kFaultKinds) names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}

}  // namespace

// Options are not checked against the kind: length= with "silent" parses and Shape simply does not
// use it.
bool ParseFault(const std::vector<std::string> &words, size_t first, Fault *fault, std::string *error) {
    if (first >= words.size()) {
        *error = "fault kind missing";
        return false;
    }
    const FaultInfo *found = nullptr;
    for (const auto &k : kFaultKinds)
        if (words[first] == k.name) found = &k;
    if (!found) {
        *error = "unknown fault '" + words[first] + "' (kinds: " + KindNames() + ")";
        return false;
    }
    // Filled locally and copied out only at the end, so a failed parse leaves the caller's fault
    // as it was.
    Fault f;
    f.kind = found->kind;
    std::map<std::string, std::string> options;
    if (!ParseOptions(words, first + 1, &options, error)) return false;
    // The map yields keys in alphabetical order, not as typed, so when both hex= and text= are
    // given, text= is applied last and its bytes stand.
    for (const auto &[key, value] : options) {
        // Each condition tests the key and parses its value together, so a known key with a bad
        // value falls through to the final branch and is reported like an unknown one.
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
                // The lower bound of 1 matters to Shape, whose splitting would make an empty piece
                // out of a size of 0.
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
    // Only Extra gets default bytes; Custom without any produces no pieces, so nothing is sent.
    if (f.kind == FaultKind::Extra && f.bytes.empty()) f.bytes = "XYZ";
    *fault = f;
    return true;
}

// Piece times are milliseconds relative to the reply, and callers add their own start time. An
// empty result means no answer at all, which is how Silent works. Only Close, Hangup and CloseMid
// produce a close piece.
std::vector<Piece> Shape(const Fault &f, const std::string &reply) {
    std::vector<Piece> out;
    auto split = [&](const std::string &data, int gap) {
        size_t pos = 0;
        int64_t when = 0;
        for (size_t k = 0; pos < data.size(); ++k) {
            // Once the sizes run out, the remainder goes as one piece: 10 bytes with sizes=4,4 and
            // a gap of 20 give 4 at 0 ms, 4 at 20 ms and 2 at 40 ms. A size beyond the end is cut
            // short by substr.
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
        // The half rounds down, so 5 bytes send 2 and a one-byte reply sends nothing before the
        // close.
        out.push_back({0, reply.substr(0, reply.size() / 2), false});
        out.push_back({0, std::string(), true});
        break;
    case FaultKind::Bytewise:
        // A delay of 0 counts as not given and becomes 2 ms; with delay=5 a three-byte reply goes
        // out at 0, 5 and 10 ms.
        for (size_t i = 0; i < reply.size(); ++i)
            out.push_back({int64_t(i) * (f.delay_ms ? f.delay_ms : 2), reply.substr(i, 1), false});
        break;
    case FaultKind::Chunks: split(reply, f.delay_ms ? f.delay_ms : 20); break;
    case FaultKind::Extra: out.push_back({0, reply + f.bytes, false}); break;
    case FaultKind::Refuse: out.push_back({0, "N\r", false}); break;
    case FaultKind::Random: {
        std::string junk;
        // The shifts and XORs below would keep a state of 0 at 0 forever, so seed 0 is replaced by
        // 1. The same seed gives the same bytes each time: from 1 the state becomes 0x2001, then
        // 0x42021, and the first byte is 0x21.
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
    // No close follows, so the connection stays open and the second half of the reply is never
    // sent.
    case FaultKind::EarlyCr: out.push_back({0, reply.substr(0, reply.size() / 2) + "\r", false}); break;
    case FaultKind::Delay: out.push_back({f.delay_ms, reply, false}); break;
    case FaultKind::Custom: split(f.bytes, f.delay_ms ? f.delay_ms : 20); break;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> FaultKinds() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &k : kFaultKinds) out.emplace_back(k.name, k.what);
    return out;
}

// Written by hand, unlike the list of kinds, so an option added to ParseFault has to be added here
// too.
const char *FaultOptions() {
    return "count=N (the next N connections, 0: all until clear-faults; 1), skip=N (the first N replies of a "
           "connection go out plain), delay=MS, sizes=N,N,..., hex=HEX, text=TEXT, length=N, seed=N";
}

// True for the kinds whose pieces hold nothing of the reply but do send other bytes. Silent and
// Close do not count, nor do kinds such as EarlyCr that pass on part of the reply.
bool ReplacesReply(const Fault &fault) {
    return fault.kind == FaultKind::Refuse || fault.kind == FaultKind::Custom || fault.kind == FaultKind::Random;
}

}  // namespace qmsim
