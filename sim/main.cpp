// qm5xxx-sim: simulated 5xxx units for trying the library without hardware.
//
//   qm5xxx-sim --unit dio@127.0.0.2 --unit dio@127.0.0.3,di=1
//   qm5xxx-sim --unit dio@127.0.0.2 --control 127.0.0.1:14999
//   qm5xxx-sim --config lab.json
//
// Each --unit is KIND@ADDRESS followed by ,key=value options of the kind.
// A configuration file describes a whole lab (see LoadLab below).  With
// --control the simulator also takes its text commands (see sim.h) on that
// TCP address, one per line.  It runs until interrupted.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "help_docs.h"
#include "sim.h"

#ifndef QM_PROJECT_VERSION
#define QM_PROJECT_VERSION "0"
#endif

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool ParseUnitSpec(const std::string &description, std::string *kind, std::string *address,
                   std::map<std::string, std::string> *options, std::string *error) {
    auto at = description.find('@');
    if (at == std::string::npos || at == 0) {
        *error = "expected KIND@ADDRESS[,key=value...], got '" + description + "'";
        return false;
    }
    *kind = description.substr(0, at);
    std::string rest = description.substr(at + 1);
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        auto comma = rest.find(',', pos);
        parts.push_back(rest.substr(pos, comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    *address = parts[0];
    return qmsim::ParseOptions(parts, 1, options, error);
}

// "ADDRESS:PORT" of the control port: a dotted-quad IPv4 address and a port
// 1 to 65535 in decimal.  False with what is wrong.
bool ParseControl(const std::string &where, sockaddr_in *sa, std::string *error) {
    auto colon = where.rfind(':');
    if (colon == std::string::npos) {
        *error = "'" + where + "' has no port: expected ADDRESS:PORT, such as 127.0.0.1:14999";
        return false;
    }
    const std::string address = where.substr(0, colon), port = where.substr(colon + 1);
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) {
        *error = "'" + address + "' is not a dotted-quad IPv4 address (expected ADDRESS:PORT, such as 127.0.0.1:14999)";
        return false;
    }
    const uint32_t first = ntohl(sa->sin_addr.s_addr) >> 24;
    if (first >= 224) {
        *error = address + " is a multicast, reserved or broadcast address: the control port needs a local one";
        return false;
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
        *error = "the port '" + port + "' is not a number 1 to 65535";
        return false;
    }
    sa->sin_port = htons(uint16_t(std::stoi(port)));
    return true;
}

// ------------------------------------------------------------ the lab file
//
// A lab is a JSON object:
//
//   {
//     "control": "127.0.0.1:14999",             (optional)
//     "units": [
//       { "name": "bench DIO", "kind": "dio", "address": "10.77.1.10",
//         "mac": "00-20-4A-77-01-0A", "di": 1, "do": 0 },
//       ...
//     ]
//   }
//
// Of each unit, "kind" and "address" are required, "name" and "comment" are
// notes; every other field is an option of the kind, exactly as the `unit`
// command takes it (`qm5xxx-sim --kinds` lists them), "mac" included.
// Numbers are written out in decimal, true/false as 1/0, and an array as its
// elements joined by commas, so a kind that gains an option needs nothing
// new here.

struct LabUnit {
    std::string name;  // "unit 2 (dio at 10.77.1.10)", for messages
    std::string kind;
    std::string address;
    std::map<std::string, std::string> options;
};

struct Lab {
    std::string control;
    std::vector<LabUnit> units;
};

bool IsDottedQuad(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// A field's value as option text; false for values that have none.  A
// number with no fraction is written as a whole number (1e3 as 1000).
bool OptionText(const nlohmann::json &value, std::string *text) {
    if (value.is_string()) {
        *text = value.get<std::string>();
        return true;
    }
    if (value.is_boolean()) {
        *text = value.get<bool>() ? "1" : "0";
        return true;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d > -9e15 && d < 9e15 && d == double(static_cast<long long>(d))) {
            *text = std::to_string(static_cast<long long>(d));
            return true;
        }
    }
    if (value.is_number()) {
        *text = value.dump();
        return true;
    }
    if (value.is_array()) {
        std::string out;
        for (const auto &element : value) {
            std::string part;
            if (element.is_array() || !OptionText(element, &part)) return false;
            if (!out.empty()) out += ",";
            out += part;
        }
        *text = out;
        return true;
    }
    return false;
}

// Where the parser is in a lab file: the unit (1, 2, ...) and the field,
// for the message of a value it cannot take.
struct ParsePlace {
    std::string top_key;
    int unit = 0;
    std::string field;
    std::string Describe() const {
        if (top_key != "units" || unit == 0) return top_key.empty() ? "" : "field '" + top_key + "'";
        return "unit " + std::to_string(unit) + (field.empty() ? "" : ": field '" + field + "'");
    }
};

std::string KindList() {
    std::string out;
    for (const auto &k : qmsim::UnitKinds()) out += (out.empty() ? "" : ", ") + k.first;
    return out;
}

// Reads and checks the lab file; on failure the message names the file, the
// unit and the field.
bool LoadLab(const std::string &path, Lab *lab, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    nlohmann::json doc;
    ParsePlace place;
    auto follow = [&place](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::key && depth == 1) place.top_key = parsed.get<std::string>();
        if (event == Event::object_start && depth == 2 && place.top_key == "units") {
            ++place.unit;
            place.field.clear();
        }
        if (event == Event::key && depth == 3 && place.top_key == "units") place.field = parsed.get<std::string>();
        return true;
    };
    try {
        doc = nlohmann::json::parse(in, follow, true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::out_of_range &e) {
        // A number beyond what a double holds (1e400).
        std::string where = place.Describe();
        *error = path + ": " + (where.empty() ? "" : where + ": ") + "a number too large to be read (" + e.what() + ")";
        return false;
    } catch (const nlohmann::json::exception &e) {
        // The field named last need not be where the text went wrong: only
        // the unit is named.
        std::string where = place.unit > 0 && place.top_key == "units" ? "unit " + std::to_string(place.unit) : "";
        *error = path + ": not valid JSON: " + e.what() + (where.empty() ? "" : " (in " + where + ")");
        return false;
    }
    if (!doc.is_object()) {
        *error = path + ": expected an object with a \"units\" array";
        return false;
    }
    for (const auto &[key, value] : doc.items()) {
        if (key == "control") {
            sockaddr_in sa{};
            std::string why;
            if (!value.is_string()) {
                *error = path + ": field 'control': expected \"ADDRESS:PORT\", such as \"127.0.0.1:14999\"";
                return false;
            }
            lab->control = value.get<std::string>();
            if (!ParseControl(lab->control, &sa, &why)) {
                *error = path + ": field 'control': " + why;
                return false;
            }
        } else if (key == "units") {
            if (!value.is_array()) {
                *error = path + ": field 'units': expected an array of units";
                return false;
            }
        } else if (key == "comment") {
            if (!value.is_string()) {
                *error = path + ": field 'comment': expected a text";
                return false;
            }
        } else {
            *error = path + ": field '" + key + "' is not known (expected units, control, comment)";
            return false;
        }
    }
    if (!doc.contains("units")) {
        *error = path + ": field 'units' is missing";
        return false;
    }
    std::set<std::string> addresses;
    size_t index = 0;
    for (const auto &entry : doc["units"]) {
        ++index;
        LabUnit unit;
        unit.name = "unit " + std::to_string(index);
        auto fail = [&](const std::string &what) {
            *error = path + ": " + unit.name + ": " + what;
            return false;
        };
        if (!entry.is_object()) return fail("expected an object with \"kind\" and \"address\"");
        auto text_field = [&](const char *key, std::string *out) {
            auto it = entry.find(key);
            if (it == entry.end()) return fail(std::string("field '") + key + "' is missing");
            if (!it->is_string()) return fail(std::string("field '") + key + "': expected a text");
            *out = it->get<std::string>();
            return true;
        };
        if (!text_field("kind", &unit.kind) || !text_field("address", &unit.address)) return false;
        unit.name += " (" + unit.kind + " at " + unit.address + ")";
        for (const char *note : {"name", "comment"}) {
            if (entry.contains(note) && !entry[note].is_string())
                return fail(std::string("field '") + note + "': expected a text");
        }
        if (entry.contains("name")) unit.name += " \"" + entry["name"].get<std::string>() + "\"";

        std::string why;
        auto model = qmsim::MakeUnitModel(unit.kind, &why);
        if (!model) return fail("field 'kind': " + why + " (known kinds: " + KindList() + ")");
        if (!IsDottedQuad(unit.address)) return fail("field 'address': not a dotted-quad IPv4 address");
        if (!qmsim::UsableUnitAddress(unit.address, &why)) return fail("field 'address': " + why);
        if (!addresses.insert(unit.address).second) return fail("field 'address': used by an earlier unit");

        for (const auto &[key, value] : entry.items()) {
            if (key == "kind" || key == "address" || key == "name" || key == "comment") continue;
            std::string text;
            if (!OptionText(value, &text))
                return fail("field '" + key + "': expected a text, a number, true/false or an array of them");
            if (key == "mac") {
                if (!qmsim::NormalizeMac(&text, &why)) return fail("field 'mac': " + why);
            } else if (!model->SetOption(key, text, &why)) {
                // A scratch model of the kind checks each option on its own,
                // so that the message can name the field.
                return fail("field '" + key + "': " + why);
            }
            unit.options[key] = text;
        }
        lab->units.push_back(std::move(unit));
    }
    return true;
}

int ListenControl(const std::string &where, std::string *error) {
    sockaddr_in sa{};
    if (!ParseControl(where, &sa, error)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make the control socket: ") + std::strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        *error = "cannot listen on " + where + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The control port serves several clients side by side, each on a thread
// of its own (a command such as `idle` may wait), up to kControlClients at
// once; a further client is told so and closed.  A line longer than
// kControlLine is answered with an error and skipped up to its newline.
constexpr size_t kControlClients = 16;
constexpr size_t kControlLine = 64 * 1024;

// Sends all of reply; false when the peer is gone or has not taken it for
// some seconds.
bool SendAll(int fd, const std::string &reply) {
    size_t sent = 0;
    for (int quiet = 0; sent < reply.size() && quiet < 50 && !g_stop;) {
        ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            quiet = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) == 0) ++quiet;
    }
    return sent == reply.size();
}

// Serves one control connection until the peer closes or we are stopped.
void ServeControl(qmsim::Simulator &sim, int fd) {
    std::string in;
    size_t scanned = 0;     // bytes of `in` already searched for a newline
    bool skipping = false;  // inside a line that was too long
    char buf[4096];
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, size_t(n));
        size_t start = 0, nl;
        while ((nl = in.find('\n', std::max(start, scanned))) != std::string::npos) {
            std::string line = in.substr(start, nl - start);
            start = nl + 1;
            scanned = start;
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string reply = sim.Execute(line);
            if (reply.empty() || reply.back() != '\n') reply += "\n";
            if (!SendAll(fd, reply)) return;
        }
        in.erase(0, start);
        scanned = in.size();
        if (in.size() > kControlLine) {
            if (!skipping && !SendAll(fd, "error line longer than " + std::to_string(kControlLine) + " bytes\n"))
                return;
            skipping = true;
            in.clear();
            scanned = 0;
        }
    }
}

struct ControlClient {
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

// What the manual page adds to the help: the control commands and the
// lab file.
std::vector<helpdocs::Section> ManSections() {
    std::string commands =
        "With --control ADDRESS:PORT (or \"control\" in the lab file) the simulator takes text commands\n"
        "on that TCP port, one per line; each is answered with one line, \"ok ...\" or \"error ...\"\n"
        "(records and help: \"ok N\" and N more lines):\n\n";
    for (const auto &[usage, what] : qmsim::ControlCommands()) commands += "  " + usage + "\n      " + what + "\n";
    std::string kinds = "The unit kinds and their options, as --kinds lists them:\n";
    for (const auto &[kind, what] : qmsim::UnitKinds()) kinds += "\n" + kind + ": " + what + "\n";
    return {
        {"UNIT KINDS", kinds},
        {"CONTROL COMMANDS", commands},
        {"LAB FILE",
         "A JSON object: \"units\", an array of units, each with \"kind\" and \"address\" and any option of its\n"
         "kind as a field (\"mac\" included; numbers, true/false, texts, or arrays of them); \"name\" and\n"
         "\"comment\" are notes; \"control\" (optional) is the text-command port as \"ADDRESS:PORT\".\n"
         "A mistake is reported with the file, the unit and the field.\n\n"
         "  {\"control\": \"127.0.0.1:14999\",\n"
         "   \"units\": [{\"kind\": \"dio\", \"address\": \"127.77.1.10\", \"mac\": \"00-20-4A-77-01-0A\", \"di\": 1}]}"},
        {"EXIT STATUS",
         "0 after a stop by SIGINT or SIGTERM, and for --check, --kinds, --help and --version; 2 for a wrong\n"
         "command line or lab file (also a unit or control port that cannot be set up as described); 1 when\n"
         "the simulator cannot start otherwise."},
        {"SEE ALSO", "qm5xxx(1)"},
    };
}

int main(int argc, char **argv) {
    CLI::App app{"Simulated 5xxx units: each unit listens on its own address on the module's ports "
                 "(14001 controller, 30704 pin control, 9999 configuration, 30718 discovery).",
                 "qm5xxx-sim"};
    std::vector<std::string> units;
    std::string control;
    bool list_kinds = false;
    app.add_option("-u,--unit", units, "a unit: KIND@ADDRESS[,key=value...], e.g. dio@127.0.0.2,di=1")
        ->type_name("KIND@ADDRESS");
    std::string config;
    bool check_only = false;
    app.add_option("-c,--config", config,
                   "a lab file (JSON): {\"units\": [{\"kind\": ..., \"address\": ..., \"mac\": ..., option: value}]}")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    app.add_option("--control", control, "also take text commands on this TCP ADDRESS:PORT")
        ->type_name("ADDRESS:PORT")
        ->check(CLI::Validator(
            [](std::string &where) {
                sockaddr_in sa{};
                std::string why;
                return ParseControl(where, &sa, &why) ? std::string() : why;
            },
            ""));
    int idle_timeout_ms = qmsim::kDefaultIdleTimeoutMs;
    app.add_option("--idle-timeout", idle_timeout_ms,
                   "close a unit's connection after MS ms without traffic (0: never; default 30000)")
        ->type_name("MS")
        ->check(CLI::Range(0, 24 * 3600 * 1000));
    app.add_flag("--kinds", list_kinds, "list the unit kinds and their options, then exit");
    app.add_flag("--check", check_only, "check the lab file and the units, then exit");
    app.set_version_flag("--version", std::string("qm5xxx-sim ") + QM_PROJECT_VERSION, "print the version");
    app.footer("Example: qm5xxx-sim --unit dio@127.0.0.2,di=1\n"
               "then:    qm5xxx dio get-di 127.0.0.2\n"
               "Example: qm5xxx-sim --config examples/lab.json\n"
               "Exit status: 2 for a wrong command line or lab file (the message names where the mistake is).");
    helpdocs::AddGenerateOption(app, "qm5xxx-sim", QM_PROJECT_VERSION, ManSections());
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError &e) {
        std::string message = e.what();
        for (const auto &word : app.remaining()) {
            message = word.size() > 1 && word[0] == '-' ? "unknown option '" + word.substr(0, word.find('=')) + "'"
                                                         : "unexpected argument '" + word + "'";
            break;
        }
        std::fprintf(stderr, "qm5xxx-sim: %s\nRun with --help for more information.\n", message.c_str());
        return 2;
    }

    if (list_kinds) {
        for (const auto &k : qmsim::UnitKinds()) std::printf("%-8s %s\n", k.first.c_str(), k.second.c_str());
        return 0;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    Lab lab;
    if (!config.empty() && !LoadLab(config, &lab, &error)) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 2;
    }
    for (const auto &description : units) {
        LabUnit unit;
        if (!ParseUnitSpec(description, &unit.kind, &unit.address, &unit.options, &error)) {
            std::fprintf(stderr, "qm5xxx-sim: --unit: %s\n", error.c_str());
            return 2;
        }
        unit.name = "--unit " + description;
        lab.units.push_back(std::move(unit));
    }
    // Where each unit and the control port come from, for the messages.
    auto source = [&config](const LabUnit &unit) {
        return unit.name.rfind("--unit", 0) == 0 || config.empty() ? unit.name : config + ": " + unit.name;
    };
    std::string control_source = "--control";
    if (control.empty() && !lab.control.empty()) {
        control = lab.control;
        control_source = config + ": field 'control'";
    }

    qmsim::Simulator sim;
    sim.SetIdleTimeout(idle_timeout_ms);
    std::map<std::string, const LabUnit *> macs;  // upper-case hex digits -> the unit that has it
    for (const auto &unit : lab.units) {
        if (!sim.AddUnit(unit.kind, unit.address, unit.options, &error)) {
            std::fprintf(stderr, "qm5xxx-sim: %s: %s\n", source(unit).c_str(), error.c_str());
            return 2;
        }
        const std::string mac = sim.Execute("get " + unit.address + " mac").substr(3);
        std::string digits;
        for (char c : mac)
            if (std::isxdigit(static_cast<unsigned char>(c))) digits += char(std::toupper(static_cast<unsigned char>(c)));
        auto [earlier, fresh] = macs.emplace(digits, &unit);
        if (!fresh) {
            const LabUnit &other = *earlier->second;
            const bool same_file = source(other) != other.name && source(unit) != unit.name;
            std::fprintf(stderr,
                         "qm5xxx-sim: %s: field 'mac': %s is also the MAC address of %s%s: discovery could not tell "
                         "them apart\n",
                         source(unit).c_str(), mac.c_str(), same_file ? other.name.c_str() : source(other).c_str(),
                         unit.options.count("mac") ? "" : " (made from the address; give the unit a 'mac')");
            return 2;
        }
        std::printf("unit %s at %s (MAC %s)\n", unit.kind.c_str(), unit.address.c_str(), mac.c_str());
    }
    if (check_only) {
        std::printf("qm5xxx-sim: %zu unit(s), all good\n", lab.units.size());
        return 0;
    }
    int control_fd = -1;
    if (!control.empty() && (control_fd = ListenControl(control, &error)) < 0) {
        std::fprintf(stderr, "qm5xxx-sim: %s: %s\n", control_source.c_str(), error.c_str());
        return 2;
    }
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("qm5xxx-sim: ready\n");
    std::fflush(stdout);

    std::list<ControlClient> clients;
    while (!g_stop) {
        if (control_fd < 0) {
            pause();
            continue;
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it = clients.erase(it);
        }
        pollfd p{control_fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) usleep(100 * 1000);
            continue;
        }
        if (clients.size() >= kControlClients) {
            SendAll(fd, "error " + std::to_string(kControlClients) + " control clients already\n");
            close(fd);
            continue;
        }
        clients.emplace_back();
        ControlClient &client = clients.back();
        client.thread = std::thread([&sim, &client, fd] {
            ServeControl(sim, fd);
            close(fd);
            client.done = true;
        });
    }
    for (auto &client : clients) client.thread.join();
    sim.Stop();
    if (control_fd >= 0) close(control_fd);
    std::printf("qm5xxx-sim: stopped\n");
    return 0;
}
