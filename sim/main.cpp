// qm5xxx-sim: simulated 5xxx units for trying the library without hardware.
//
//   qm5xxx-sim --unit dio@127.0.0.2 --unit dio@127.0.0.3,di=1
//   qm5xxx-sim --unit dio@127.0.0.2 --control 127.0.0.1:14999
//   qm5xxx-sim --config lab.json
//
// Each --unit is KIND@ADDRESS followed by ,key=value options of the kind.
// A configuration file describes a whole lab (see lab.h).  With
// --control the simulator also takes its text commands (see sim.h) on that
// TCP address, one per line (port 0: one the system picks); the line
// "qm5xxx-sim: ready control=ADDRESS:PORT" tells it once the simulator
// runs.  It runs until interrupted.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "control_port.h"
#include "help_docs.h"
#include "lab.h"
#include "sim.h"
#include "sockets.h"

#ifndef QM_PROJECT_VERSION
#define QM_PROJECT_VERSION "0"
#endif
#ifndef QM_EXAMPLES_DIR
#define QM_EXAMPLES_DIR "/usr/share/doc/qm5xxx-tools/examples"
#endif

namespace {

// Set by the signal handler, read by the control port's threads: a
// lock-free atomic, which a handler may store to.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is lock-free");
void OnSignal(int) { g_stop.store(true); }

}  // namespace

// The fault kinds of the control port's fault command, one line each, and
// their options: for --help and the manual page (help on the control port
// lists the same table).
std::string FaultKindsText() {
    std::string out = "fault ADDRESS PORT KIND [key=value ...] on the control port shapes what the unit's port answers:\n";
    for (const auto &[kind, what] : qmsim::FaultKinds()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-10s %s\n", kind.c_str(), what.c_str());
        out += line;
    }
    return out + "Options: " + qmsim::FaultOptions() + ".";
}

// What the manual page adds to the help: the control commands, the fault
// kinds and the lab file.
std::vector<helpdocs::Section> ManSections() {
    std::string commands =
        "With --control ADDRESS:PORT (or \"control\" in the lab file) the simulator takes text commands\n"
        "on that TCP port, one per line.  Each is answered with one line, \"ok\", \"ok VALUE\" or\n"
        "\"error WHY\", except records and help, whose reply is a block: a line \"lines N\" and N more\n"
        "lines.  A client reads one line and, when it starts with \"lines \", N more.\n\n";
    for (const auto &[usage, what] : qmsim::ControlCommands()) commands += "  " + usage + "\n      " + what + "\n";
    std::string kinds = "The unit kinds and their options, as --kinds lists them:\n";
    for (const auto &[kind, what] : qmsim::UnitKinds()) kinds += "\n" + kind + ": " + what + "\n";
    return {
        {"UNIT KINDS", kinds},
        {"CONTROL COMMANDS", commands},
        {"FAULT KINDS", FaultKindsText()},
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
        {"FILES", "An example lab: " QM_EXAMPLES_DIR "/lab.json."},
        {"SEE ALSO", "qm5xxx(1), qm5xxx-json(7)"},
    };
}

int main(int argc, char **argv) {
    CLI::App app{"Simulated 5xxx units: each unit listens on its own address on the module's ports "
                 "(14001 controller, 30704 pin control, 9999 configuration, 30718 discovery).",
                 "qm5xxx-sim"};
    helpdocs::UseFormatter(app);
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
    app.add_option("--control", control,
                   "also take text commands on this TCP ADDRESS:PORT, a loopback address unless --control-any "
                   "(port 0: a free one, told on the ready line)")
        ->type_name("ADDRESS:PORT")
        ->check(CLI::Validator(
            [](std::string &where) {
                std::string address, why;
                int port = 0;
                return qmsim::ParseControl(where, &address, &port, &why) ? std::string() : why;
            },
            ""));
    bool control_any = false;
    app.add_flag("--control-any", control_any,
                 "let the control port listen on an address other than loopback (it takes commands from anyone "
                 "who reaches it)");
    int idle_timeout_ms = qmsim::kDefaultIdleTimeoutMs;
    app.add_option("--idle-timeout", idle_timeout_ms,
                   "close a unit's connection after MS ms without traffic (0: never)")
        ->default_val(qmsim::kDefaultIdleTimeoutMs)
        ->type_name("MS")
        ->check(CLI::Range(0, 24 * 3600 * 1000).description(""));
    app.add_flag("--kinds", list_kinds, "list the unit kinds and their options, then exit");
    app.add_flag("--check", check_only,
                 "check the lab file and the units, then exit (opens no port: a lab that runs can be checked)");
    app.set_version_flag("--version", std::string("qm5xxx-sim ") + QM_PROJECT_VERSION, "print the version");
    app.footer("Example: qm5xxx-sim --unit dio@127.0.0.2,di=1\n"
               "then:    qm5xxx dio get-di 127.0.0.2\n"
               "Example: qm5xxx-sim --config " QM_EXAMPLES_DIR "/lab.json\n"
               "(the example lab; examples/lab.json in the sources)\n"
               "Exit status: 2 for a wrong command line or lab file (the message names where the mistake is).\n\n" +
               FaultKindsText());
    helpdocs::AddGenerateOption(app, "qm5xxx-sim", QM_PROJECT_VERSION, ManSections());
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError &e) {
        std::string message = helpdocs::PlainParserMessage(e.what());
        for (const auto &word : app.remaining()) {
            const std::string name = word.substr(0, word.find('='));
            message = word.size() > 1 && word[0] == '-'
                          ? "unknown option '" + name + "'" + helpdocs::DidYouMean(name, helpdocs::OptionNames(app))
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
    qmsim::Lab lab;
    if (!config.empty() && !qmsim::LoadLab(config, &lab, &error)) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 2;
    }
    for (const auto &description : units) {
        qmsim::LabUnit unit;
        if (!qmsim::ParseUnitArgument(description, &unit.kind, &unit.address, &unit.options, &error)) {
            std::fprintf(stderr, "qm5xxx-sim: --unit: %s\n", error.c_str());
            return 2;
        }
        unit.name = "--unit " + description;
        lab.units.push_back(std::move(unit));
    }
    // Where each unit and the control port come from, for the messages.
    auto source = [&config](const qmsim::LabUnit &unit) {
        return unit.name.rfind("--unit", 0) == 0 || config.empty() ? unit.name : config + ": " + unit.name;
    };
    std::string control_source = "--control";
    if (control.empty() && !lab.control.empty()) {
        control = lab.control;
        control_source = config + ": field 'control'";
    }
    // The control port asks no one who they are: anyone who reaches it can
    // change the units and read what they received.  Off loopback only when
    // asked for in so many words.
    if (!control.empty()) {
        const std::string host = control.substr(0, control.rfind(':'));
        if (!qmsim::IsLoopback(host)) {
            if (!control_any) {
                std::fprintf(stderr,
                             "qm5xxx-sim: %s: %s is not a loopback address: the control port takes commands from "
                             "anyone who reaches it; give --control-any to listen there all the same\n",
                             control_source.c_str(), host.c_str());
                return 2;
            }
            std::fprintf(stderr,
                         "qm5xxx-sim: warning: the control port listens on %s, not on loopback: anyone who reaches "
                         "it can change the units and read what they received\n",
                         control.c_str());
        }
    }

    qmsim::Simulator sim;
    sim.SetIdleTimeout(idle_timeout_ms);
    if (check_only) sim.OpenNoPorts();
    std::map<std::string, const qmsim::LabUnit *> macs;  // upper-case hex digits -> the unit that has it
    for (const auto &unit : lab.units) {
        if (!sim.AddUnit(unit.kind, unit.address, unit.options, &error)) {
            std::fprintf(stderr, "qm5xxx-sim: %s: %s\n", source(unit).c_str(), error.c_str());
            return 2;
        }
        const std::string mac = sim.MacOf(unit.address);
        auto [earlier, fresh] = macs.emplace(qmsim::MacDigits(mac), &unit);
        if (!fresh) {
            const qmsim::LabUnit &other = *earlier->second;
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
    if (!control.empty() && (control_fd = qmsim::ListenControl(control, &error)) < 0) {
        std::fprintf(stderr, "qm5xxx-sim: %s: %s\n", control_source.c_str(), error.c_str());
        return 2;
    }
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 1;
    }
    // Readers wait for this line; it tells the control port's address, its
    // port as bound (the one the system picked for port 0).
    if (control_fd >= 0)
        std::printf("qm5xxx-sim: ready control=%s:%d\n", control.substr(0, control.rfind(':')).c_str(),
                    qmsim::BoundPort(control_fd));
    else
        std::printf("qm5xxx-sim: ready\n");
    std::fflush(stdout);

    if (control_fd >= 0)
        qmsim::ServeControlPort(sim, control_fd, &g_stop);
    else
        while (!g_stop) pause();
    sim.Stop();
    if (control_fd >= 0) close(control_fd);
    std::printf("qm5xxx-sim: stopped\n");
    return 0;
}
