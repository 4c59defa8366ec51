// The text commands: one table of name, arguments, what the command does
// and its handler.  Execute looks the command up in it; the `help` reply,
// the usage of a wrong call and the manual page (ControlCommands) are
// written from it.  Each handler reads its words and calls the simulator's
// typed methods; the words and the replies are all it adds.
//
// Every reply is one line, "ok" or "ok VALUE" or "error WHY", except the
// blocks of `records` and `help`: a line "lines N" followed by N lines.  A
// client reads one line and, when it starts with "lines ", N more: a value
// ("ok 15" from `get`) never looks like a block.
#include <algorithm>

#include "sim.h"

namespace qmsim {
namespace {

struct Call;
using Handler = std::string (*)(Call &call);

struct Command {
    const char *name;
    const char *arguments;  // as the usage writes them
    const char *what;
    Handler handler;
    std::string Usage() const { return *arguments ? std::string(name) + " " + arguments : std::string(name); }
};

struct Call {
    Simulator &sim;
    const std::vector<std::string> &words;
    const Command &command;
    // The client that reads a long reply as it comes (null: the reply is
    // made whole), and the part of the reply not yet handed to it.
    const std::function<bool(const std::string &)> *send = nullptr;
    bool gone = false;
    std::string out;
    std::string Usage() const { return "error usage: " + command.Usage(); }
    // Adds text to a long reply.  With a client that reads as it comes,
    // what is there goes to it first once it has grown to a piece (the
    // simulator is not held meanwhile).  False once the client is gone.
    bool Emit(const std::string &text) {
        if (send && out.size() >= kReplyPiece) {
            std::string piece;
            piece.swap(out);
            if (!(*send)(piece)) {
                gone = true;
                return false;
            }
        }
        out += text;
        return true;
    }
};

// A reply of several lines: "lines N", then the N lines (body ends in a
// newline).
std::string Block(size_t lines, const std::string &body) { return "lines " + std::to_string(lines) + "\n" + body; }

std::string Done(bool ok, const std::string &error) { return ok ? "ok" : "error " + error; }

const std::vector<Command> &Table();

std::string Stats(const SimStats &s) {
    return "ok connections=" + std::to_string(s.connections) + " queued=" + std::to_string(s.queued) +
           " records=" + std::to_string(s.records) + " datagrams=" + std::to_string(s.datagrams) +
           " faults=" + std::to_string(s.faults) + " blackholes=" + std::to_string(s.blackholes) +
           " wakeups=" + std::to_string(s.wakeups) + " empty=" + std::to_string(s.empty) +
           " accept-failures=" + std::to_string(s.accept_failures);
}

std::string Help() {
    std::string body;
    for (const auto &command : Table()) body += command.Usage() + "  -  " + command.what + "\n";
    body += std::string("fault kinds, for fault ADDRESS PORT KIND [key=value ...]:\n");
    for (const auto &[kind, what] : FaultKinds()) body += "  " + kind + "  -  " + what + "\n";
    body += std::string("fault options: ") + FaultOptions() + "\n";
    return Block(size_t(std::count(body.begin(), body.end(), '\n')), body);
}

const std::vector<Command> &Table() {
    static const std::vector<Command> table = {
        {"unit", "KIND ADDRESS [key=value ...]", "add a unit (kinds: see kinds)", [](Call &c) -> std::string {
            if (c.words.size() < 3) return c.Usage();
            std::string error, mac;
            std::map<std::string, std::string> options;
            if (!ParseOptions(c.words, 3, &options, &error)) return "error " + error;
            if (!c.sim.AddUnit(c.words[1], c.words[2], options, &error, &mac)) return "error " + error;
            return "ok " + mac;
        }},
        {"remove", "ADDRESS", "remove a unit", [](Call &c) -> std::string {
            if (c.words.size() != 2) return c.Usage();
            std::string error;
            return Done(c.sim.RemoveUnit(c.words[1], &error), error);
        }},
        {"set", "ADDRESS key=value [key=value ...]", "change a unit's model", [](Call &c) -> std::string {
            if (c.words.size() < 3) return c.Usage();
            if (!c.sim.HasUnit(c.words[1])) return "error no unit at " + c.words[1];
            std::string error;
            std::map<std::string, std::string> options;
            if (!ParseOptions(c.words, 2, &options, &error)) return "error " + error;
            return Done(c.sim.SetOptions(c.words[1], options, &error), error);
        }},
        {"get", "ADDRESS key", "read a unit's model", [](Call &c) -> std::string {
            if (c.words.size() != 3) return c.Usage();
            UnitFacts facts;
            std::string error, value;
            if (!c.sim.Facts(c.words[1], &facts, &error)) return "error " + error;
            const std::string &key = c.words[2];
            if (key == "mac") return "ok " + facts.mac;
            if (key == "address") return "ok " + facts.address;
            if (key == "setup") return "ok " + (facts.setup.empty() ? std::string("-") : facts.setup);
            if (key == "kind") return "ok " + facts.kind;
            if (!c.sim.GetOption(c.words[1], key, &value, &error)) return "error " + error;
            return "ok " + value;
        }},
        {"fault", "ADDRESS PORT KIND [key=value ...]", "shape the reply of the next connection(s); faults queue up",
         [](Call &c) -> std::string {
            int port = 0;
            if (c.words.size() < 4 || !ParseInt(c.words[2], 1, 65535, &port, 0)) return c.Usage();
            Fault f;
            std::string error;
            if (!ParseFault(c.words, 3, &f, &error)) return "error " + error;
            return Done(c.sim.AddFault(c.words[1], port, f, &error), error);
        }},
        {"clear-faults", "", "drop every queued fault", [](Call &c) -> std::string {
            c.sim.ClearFaults();
            return "ok";
        }},
        {"blackhole", "ADDRESS PORT", "a port whose connects never complete", [](Call &c) -> std::string {
            int port = 0;
            if (c.words.size() != 3 || !ParseInt(c.words[2], 1, 65535, &port, 0)) return c.Usage();
            std::string error;
            return Done(c.sim.AddBlackhole(c.words[1], port, &error), error);
        }},
        {"claim", "ADDRESS MAC", "the unit with that MAC also answers at ADDRESS", [](Call &c) -> std::string {
            if (c.words.size() != 3 || AddressOf(c.words[1]) == 0) return c.Usage();
            std::string error, address;
            if (!c.sim.Claim(c.words[1], c.words[2], &address, &error)) return "error " + error;
            return "ok " + address;
        }},
        {"records", "[PORT]", "the connections seen, one line each", [](Call &c) -> std::string {
            int port = 0;
            if (c.words.size() > 2 || (c.words.size() == 2 && !ParseInt(c.words[1], 1, 65535, &port, 0)))
                return c.Usage();
            // The records listed, by number: the lines go out in pieces, and
            // a record the simulator let go before its line was made (it
            // keeps the newest) still has a line, so that the count holds.
            const std::vector<size_t> listed = c.sim.RecordNumbers(port);
            c.Emit(Block(listed.size(), std::string()));
            for (size_t number : listed) {
                ConnectionRecord r;
                const std::string line = c.sim.RecordAt(number, &r)
                                             ? RecordLine(r)
                                             : "- 0 - gone: dropped from the records while this reply was sent";
                if (!c.Emit(line + "\n")) return std::string();
            }
            return std::move(c.out);
        }},
        {"clear-records", "", "forget the connections seen", [](Call &c) -> std::string {
            c.sim.ClearRecords();
            return "ok";
        }},
        {"idle", "MS", "wait until no connection is open", [](Call &c) -> std::string {
            int64_t ms = 0;
            if (c.words.size() != 2 || !ParseInt(c.words[1], 0, 600000, &ms, 0)) return c.Usage();
            size_t open = 0;
            if (!c.sim.WaitIdle(ms, &open)) return "error " + std::to_string(open) + " connection(s) open";
            return "ok";
        }},
        {"idle-timeout", "MS", "close a connection quiet this long (0: never; 30000 at the start)",
         [](Call &c) -> std::string {
            int ms = 0;
            if (c.words.size() != 2 || !ParseInt(c.words[1], 0, 24LL * 3600 * 1000, &ms, 0)) return c.Usage();
            c.sim.SetIdleTimeout(ms);
            return "ok";
        }},
        {"stats", "",
         "what the simulator holds: connections, queued bytes, records, datagrams, faults, blackholes; and what its loop "
         "did: wakeups (passes), empty (passes that found nothing to do), accept-failures (for want of descriptors)",
         [](Call &c) -> std::string { return Stats(c.sim.Stats()); }},
        {"kinds", "", "the unit kinds known", [](Call &) -> std::string {
            std::string out = "ok";
            for (const auto &k : UnitKinds()) out += " " + k.first;
            return out;
        }},
        {"help", "", "these commands, then the fault kinds", [](Call &) -> std::string { return Help(); }},
    };
    return table;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ControlCommands() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &command : Table()) out.emplace_back(command.Usage(), command.what);
    return out;
}

std::string Simulator::Execute(const std::string &line) {
    bool gone = false;
    return Execute(line, nullptr, &gone);
}

std::string Simulator::Execute(const std::string &line, const std::function<bool(const std::string &)> &send,
                               bool *gone) {
    *gone = false;
    auto words = SplitWords(line);
    if (words.empty()) return "error empty command";
    const auto &table = Table();
    for (const auto &command : table) {
        if (words[0] != command.name) continue;
        Call call{*this, words, command, send ? &send : nullptr, false, std::string()};
        std::string reply = command.handler(call);
        *gone = call.gone;
        return reply;
    }
    std::string names;
    for (const auto &command : table) names += (names.empty() ? "" : ", ") + std::string(command.name);
    return "error unknown command '" + words[0] + "' (commands: " + names + ")";
}

}  // namespace qmsim
