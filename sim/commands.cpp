// The text commands: one table of name, arguments, what the command does
// and its handler.  Execute looks the command up in it; the `help` reply,
// the usage of a wrong call and the manual page (ControlCommands) are
// written from it.
//
// Every reply is one line, "ok" or "ok VALUE" or "error WHY", except the
// blocks of `records` and `help`: a line "lines N" followed by N lines.  A
// client reads one line and, when it starts with "lines ", N more: a value
// ("ok 15" from `get`) never looks like a block.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "sim.h"
#include "sockets.h"

namespace qmsim {

struct Commands {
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
        std::unique_lock<std::mutex> &lock;
        const Command &command;
        // The client that reads a long reply as it comes (null: the reply is
        // made whole), and the part of the reply not yet handed to it.
        const std::function<bool(const std::string &)> *send = nullptr;
        bool gone = false;
        std::string out;
        std::string Usage() const { return "error usage: " + command.Usage(); }
        // Adds text to a long reply.  With a client that reads as it comes,
        // what is there goes to it first once it has grown to a piece, the
        // simulator unlocked meanwhile.  False once the client is gone.
        bool Emit(const std::string &text) {
            if (send && out.size() >= kReplyPiece) {
                std::string piece;
                piece.swap(out);
                lock.unlock();
                const bool sent = (*send)(piece);
                lock.lock();
                if (!sent) {
                    gone = true;
                    return false;
                }
            }
            out += text;
            return true;
        }
        // The unit at words[1], or null (then *reply says so).
        Unit *UnitAt(std::string *reply) {
            Unit *unit = sim.FindUnitLocked(words[1]);
            if (!unit) *reply = "error no unit at " + words[1];
            return unit;
        }
    };
    // The commands in the order help lists them.
    static const std::vector<Command> &Table();
};

namespace {

// A reply of several lines: "lines N", then the N lines (body ends in a
// newline).
std::string Block(size_t lines, const std::string &body) { return "lines " + std::to_string(lines) + "\n" + body; }

}  // namespace

const std::vector<Commands::Command> &Commands::Table() {
    static const std::vector<Command> table = {
        {"unit", "KIND ADDRESS [key=value ...]", "add a unit (kinds: see kinds)", [](Call &c) -> std::string {
            if (c.words.size() < 3) return c.Usage();
            std::string error;
            std::map<std::string, std::string> options;
            if (!ParseOptions(c.words, 3, &options, &error)) return "error " + error;
            if (!c.sim.AddUnitLocked(c.words[1], c.words[2], options, &error)) return "error " + error;
            c.sim.Wake();
            return "ok " + c.sim.FindUnitLocked(c.words[2])->mac;
        }},
        {"remove", "ADDRESS", "remove a unit", [](Call &c) -> std::string {
            if (c.words.size() != 2) return c.Usage();
            std::string reply;
            if (!c.UnitAt(&reply)) return reply;
            c.sim.RemoveUnitLocked(c.words[1]);
            if (!c.sim.ReleaseWait(c.lock)) return "error the ports of " + c.words[1] + " are not closed yet";
            return "ok";
        }},
        {"set", "ADDRESS key=value [key=value ...]", "change a unit's model", [](Call &c) -> std::string {
            if (c.words.size() < 3) return c.Usage();
            std::string reply, error;
            Unit *unit = c.UnitAt(&reply);
            if (!unit) return reply;
            std::map<std::string, std::string> options;
            if (!ParseOptions(c.words, 2, &options, &error)) return "error " + error;
            for (const auto &[key, value] : options) {
                if (key == "mac") {
                    std::string mac = value;
                    if (!NormalizeMac(&mac, &error)) return "error mac: " + error;
                    unit->mac = mac;
                } else if (!unit->model->SetOption(key, value, &error)) {
                    return "error " + error;
                }
            }
            return "ok";
        }},
        {"get", "ADDRESS key", "read a unit's model", [](Call &c) -> std::string {
            if (c.words.size() != 3) return c.Usage();
            std::string reply, value;
            Unit *unit = c.UnitAt(&reply);
            if (!unit) return reply;
            const std::string &key = c.words[2];
            if (key == "mac") return "ok " + unit->mac;
            if (key == "address") return "ok " + unit->address;
            if (key == "setup") return "ok " + (unit->setup.empty() ? std::string("-") : unit->setup);
            if (key == "kind") return "ok " + unit->model->Kind();
            if (!unit->model->GetOption(key, &value)) return "error unknown key " + key;
            return "ok " + value;
        }},
        {"fault", "ADDRESS PORT KIND [key=value ...]", "shape the reply of the next connection(s); faults queue up",
         [](Call &c) -> std::string {
            int port = 0;
            if (c.words.size() < 4 || !ParseInt(c.words[2], 1, 65535, &port, 0)) return c.Usage();
            Fault f;
            std::string error;
            if (!ParseFault(c.words, 3, &f, &error)) return "error " + error;
            if (!c.sim.faults_.Add(c.words[1], port, f, &error)) return "error " + error;
            return "ok";
        }},
        {"clear-faults", "", "drop every queued fault", [](Call &c) -> std::string {
            c.sim.faults_.Clear();
            return "ok";
        }},
        {"blackhole", "ADDRESS PORT", "a port whose connects never complete", [](Call &c) -> std::string {
            int port = 0;
            if (c.words.size() != 3 || !ParseInt(c.words[2], 1, 65535, &port, 0)) return c.Usage();
            std::string error;
            if (!c.sim.faults_.AddBlackhole(c.words[1], port, &error)) return "error " + error;
            return "ok";
        }},
        {"claim", "ADDRESS MAC", "the unit with that MAC also answers at ADDRESS", [](Call &c) -> std::string {
            if (c.words.size() != 3 || AddressOf(c.words[1]) == 0) return c.Usage();
            Unit *unit = nullptr;
            for (auto &u : c.sim.units_)
                if (MacDigits(u->mac) == MacDigits(c.words[2])) unit = u.get();
            if (!unit) return "error no unit has the MAC address " + c.words[2];
            Unit *holder = c.sim.FindUnitLocked(c.words[1]);
            if (holder && holder != unit) return "error another unit has the address " + c.words[1];
            std::string error;
            if (!c.sim.BindAddressLocked(*unit, c.words[1], &error)) return "error " + error;
            c.sim.Wake();
            return "ok " + unit->address;
        }},
        {"records", "[PORT]", "the connections seen, one line each", [](Call &c) -> std::string {
            int port = 0;
            if (c.words.size() > 2 || (c.words.size() == 2 && !ParseInt(c.words[1], 1, 65535, &port, 0)))
                return c.Usage();
            // The records listed, by number: the lines go out in pieces, and
            // a record the simulator let go before its line was made (it
            // keeps the newest) still has a line, so that the count holds.
            const std::vector<size_t> listed = c.sim.records_.Numbers(port);
            c.Emit(Block(listed.size(), std::string()));
            for (size_t number : listed) {
                const ConnectionRecord *r = c.sim.records_.Find(number);
                const std::string line = r ? RecordLine(*r) : "- 0 - gone: dropped from the records while this reply was sent";
                if (!c.Emit(line + "\n")) return std::string();
            }
            return std::move(c.out);
        }},
        {"clear-records", "", "forget the connections seen", [](Call &c) -> std::string {
            Simulator &sim = c.sim;
            sim.records_.Clear();
            for (auto &conn : sim.conns_)
                conn->record_ = sim.records_.Add(ConnectionRecord{conn->unit_->address, conn->port_, {}, {}});
            return "ok";
        }},
        {"idle", "MS", "wait until no connection is open", [](Call &c) -> std::string {
            int64_t ms = 0;
            if (c.words.size() != 2 || !ParseInt(c.words[1], 0, 600000, &ms, 0)) return c.Usage();
            const int64_t deadline = MonotonicMs() + ms;
            while (!c.sim.conns_.empty()) {
                if (MonotonicMs() >= deadline) return "error " + std::to_string(c.sim.conns_.size()) + " connection(s) open";
                c.lock.unlock();
                usleep(2000);
                c.lock.lock();
            }
            return "ok";
        }},
        {"idle-timeout", "MS", "close a connection quiet this long (0: never; 30000 at the start)",
         [](Call &c) -> std::string {
            int ms = 0;
            if (c.words.size() != 2 || !ParseInt(c.words[1], 0, 24LL * 3600 * 1000, &ms, 0)) return c.Usage();
            c.sim.idle_timeout_ms_ = ms;
            c.sim.Wake();
            return "ok";
        }},
        {"stats", "",
         "what the simulator holds: connections, queued bytes, records, datagrams, faults, blackholes; and what its loop "
         "did: wakeups (passes), empty (passes that found nothing to do), accept-failures (for want of descriptors)",
         [](Call &c) -> std::string {
            const Simulator &sim = c.sim;
            size_t queued = 0;
            for (const auto &conn : sim.conns_) queued += conn->queued_bytes_;
            return "ok connections=" + std::to_string(sim.conns_.size()) + " queued=" + std::to_string(queued) +
                   " records=" + std::to_string(sim.records_.size()) + " datagrams=" + std::to_string(sim.datagrams_.size()) +
                   " faults=" + std::to_string(sim.faults_.faults()) + " blackholes=" + std::to_string(sim.faults_.blackholes()) +
                   " wakeups=" + std::to_string(sim.wakeups_) + " empty=" + std::to_string(sim.empty_passes_) +
                   " accept-failures=" + std::to_string(sim.accept_failures_);
        }},
        {"kinds", "", "the unit kinds known", [](Call &) -> std::string {
            std::string out = "ok";
            for (const auto &k : UnitKinds()) out += " " + k.first;
            return out;
        }},
        {"help", "", "these commands, then the fault kinds", [](Call &) -> std::string {
            std::string body;
            for (const auto &command : Table()) body += command.Usage() + "  -  " + command.what + "\n";
            body += std::string("fault kinds, for fault ADDRESS PORT KIND [key=value ...]:\n");
            for (const auto &[kind, what] : FaultKinds()) body += "  " + kind + "  -  " + what + "\n";
            body += std::string("fault options: ") + FaultOptions() + "\n";
            size_t n = 0;
            for (char c : body) n += c == '\n';
            return Block(n, body);
        }},
    };
    return table;
}

std::vector<std::pair<std::string, std::string>> ControlCommands() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &command : Commands::Table()) out.emplace_back(command.Usage(), command.what);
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
    std::unique_lock<std::mutex> lock(mutex_);
    const auto &table = Commands::Table();
    for (const auto &command : table) {
        if (words[0] != command.name) continue;
        Commands::Call call{*this, words, lock, command, send ? &send : nullptr, false, std::string()};
        std::string reply = command.handler(call);
        *gone = call.gone;
        return reply;
    }
    std::string names;
    for (const auto &command : table) names += (names.empty() ? "" : ", ") + std::string(command.name);
    return "error unknown command '" + words[0] + "' (commands: " + names + ")";
}

}  // namespace qmsim
