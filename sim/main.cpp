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
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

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

// "00-20-4A-77-01-0A" or with ':'; hexadecimal digits of either case.  The
// text is given back in upper case.
bool NormalizeMac(std::string *mac) {
    if (mac->size() != 17) return false;
    char sep = (*mac)[2];
    if (sep != '-' && sep != ':') return false;
    for (size_t i = 0; i < 17; ++i) {
        char &c = (*mac)[i];
        if (i % 3 == 2) {
            if (c != sep) return false;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            c = char(std::toupper(static_cast<unsigned char>(c)));
        } else {
            return false;
        }
    }
    return true;
}

// A field's value as option text; false for values that have none.
bool OptionText(const nlohmann::json &value, std::string *text) {
    if (value.is_string()) {
        *text = value.get<std::string>();
        return true;
    }
    if (value.is_boolean()) {
        *text = value.get<bool>() ? "1" : "0";
        return true;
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
    try {
        doc = nlohmann::json::parse(in, nullptr, true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::parse_error &e) {
        *error = path + ": not valid JSON: " + e.what();
        return false;
    }
    if (!doc.is_object()) {
        *error = path + ": expected an object with a \"units\" array";
        return false;
    }
    for (const auto &[key, value] : doc.items()) {
        if (key == "control") {
            if (!value.is_string()) {
                *error = path + ": field 'control': expected \"ADDRESS:PORT\"";
                return false;
            }
            lab->control = value.get<std::string>();
        } else if (key == "units") {
            if (!value.is_array()) {
                *error = path + ": field 'units': expected an array of units";
                return false;
            }
        } else if (key != "comment") {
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
        if (entry.contains("name") && entry["name"].is_string())
            unit.name += " \"" + entry["name"].get<std::string>() + "\"";

        std::string why;
        auto model = qmsim::MakeUnitModel(unit.kind, &why);
        if (!model) return fail("field 'kind': " + why + " (known kinds: " + KindList() + ")");
        if (!IsDottedQuad(unit.address)) return fail("field 'address': not a dotted-quad IPv4 address");
        if (!addresses.insert(unit.address).second) return fail("field 'address': used by an earlier unit");

        for (const auto &[key, value] : entry.items()) {
            if (key == "kind" || key == "address" || key == "name" || key == "comment") continue;
            std::string text;
            if (!OptionText(value, &text))
                return fail("field '" + key + "': expected a text, a number, true/false or an array of them");
            if (key == "mac") {
                if (!NormalizeMac(&text))
                    return fail("field 'mac': expected six hexadecimal pairs separated by '-' or ':', got '" +
                                text + "'");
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
    auto colon = where.rfind(':');
    if (colon == std::string::npos) {
        *error = "expected ADDRESS:PORT for --control";
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::atoi(where.c_str() + colon + 1)));
    if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
        *error = "bad control address " + where;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int main(int argc, char **argv) {
    CLI::App app{"Simulated 5xxx units: each unit listens on its own address on the module's ports "
                 "(14001 controller, 30704 pin control, 9999 configuration, 30718 discovery)."};
    std::vector<std::string> units;
    std::string control;
    bool list_kinds = false;
    app.add_option("-u,--unit", units, "a unit: KIND@ADDRESS[,key=value...], e.g. dio@127.0.0.2,di=1");
    std::string config;
    bool check_only = false;
    app.add_option("-c,--config", config,
                   "a lab file (JSON): {\"units\": [{\"kind\": ..., \"address\": ..., \"mac\": ..., option: value}]}")
        ->check(CLI::ExistingFile);
    app.add_option("--control", control, "also take text commands on this TCP ADDRESS:PORT");
    int idle_timeout_ms = qmsim::kDefaultIdleTimeoutMs;
    app.add_option("--idle-timeout", idle_timeout_ms,
                   "close a unit's connection after MS ms without traffic (0: never; default 30000)")
        ->check(CLI::Range(0, 24 * 3600 * 1000));
    app.add_flag("--kinds", list_kinds, "list the unit kinds and their options, then exit");
    app.add_flag("--check", check_only, "check the lab file and the units, then exit");
    app.footer("Example: qm5xxx-sim --unit dio@127.0.0.2,di=1\n"
               "then:    qm5xxx dio get-di 127.0.0.2\n"
               "Example: qm5xxx-sim --config examples/lab.json");
    CLI11_PARSE(app, argc, argv);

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
            std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
            return 2;
        }
        unit.name = "--unit " + description;
        lab.units.push_back(std::move(unit));
    }
    if (control.empty()) control = lab.control;

    qmsim::Simulator sim;
    sim.SetIdleTimeout(idle_timeout_ms);
    for (const auto &unit : lab.units) {
        if (!sim.AddUnit(unit.kind, unit.address, unit.options, &error)) {
            std::fprintf(stderr, "qm5xxx-sim: %s%s: %s\n", config.empty() ? "" : (config + ": ").c_str(),
                         unit.name.c_str(), error.c_str());
            return 2;
        }
        std::printf("unit %s at %s (MAC %s)\n", unit.kind.c_str(), unit.address.c_str(),
                    sim.Execute("get " + unit.address + " mac").substr(3).c_str());
    }
    if (check_only) {
        std::printf("qm5xxx-sim: %zu unit(s), all good\n", lab.units.size());
        return 0;
    }
    int control_fd = -1;
    if (!control.empty() && (control_fd = ListenControl(control, &error)) < 0) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 2;
    }
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 2;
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
