// qm5xxx panel: the command.  Reads the units (lab file, --unit), opens the
// library in the worker, serves the page and prints where to open it, then
// runs until Ctrl-C (or --run-for).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "common.h"
#include "driver.h"
#include "panel.h"
#include "server.h"

#ifndef QM_EXAMPLES_DIR
// Stands in when the build names no examples directory. The help text below joins it to its
// neighbours as adjacent string literals, so a definition from the build must be a quoted literal
// too.
#define QM_EXAMPLES_DIR "/usr/share/doc/qm5xxx-tools/examples"
#endif

namespace cli {
namespace {

// The one thing the signal handler writes and the waiting loop in RunPanel reads; volatile
// sig_atomic_t is the type the language allows for that.
volatile std::sig_atomic_t g_stop = 0;
// Sets the flag and nothing else: stopping takes locks and joins threads, which a signal handler
// must not do, so RunPanel does it on its own thread.
void OnStop(int) { g_stop = 1; }

struct PanelOptions {
    std::string lab;
    std::vector<std::string> units;
    std::string listen = "127.0.0.1:14080";
    int run_for = 0;
};

// 128 random bits as hexadecimal text.
std::string MakeToken() {
    // Sixteen draws, the low 8 bits of each. The "%02x" keeps a leading zero (10 gives "0a"), so
    // the token has 32 characters whatever was drawn; pair holds two digits and the terminating
    // zero.
    std::random_device random;
    std::string token;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", unsigned(random() & 0xFFu));
        token += pair;
    }
    return token;
}

// The order matters: the driver is started before units are added to it, and the port is bound
// before anything is printed, because with port 0 the real number is known only after the bind.
int RunPanel(const PanelOptions &o) {
    std::vector<panel::UnitEntry> units;
    std::string error;
    if (!o.lab.empty() && !panel::LoadLabUnits(o.lab, &units, &error)) {
        std::fprintf(stderr, "qm5xxx: %s\n", error.c_str());
        return kExitUsage;
    }
    for (const auto &text : o.units) {
        panel::UnitEntry target;
        // The result is not looked at because the option's validator has already run the same
        // function on the same text.
        panel::ParseUnitEntry(text, &target, &error);  // checked by the parser already
        units.push_back(target);
    }
    std::string host;
    int port = 0;
    panel::ParseListen(o.listen, &host, &port, &error);  // checked by the parser already

    panel::Hub hub;
    panel::Driver driver(hub);
    int32_t opened = driver.Start();
    if (opened != 0) {
        std::fprintf(stderr, "qm5xxx: the library did not open: %s\n", DescribeStatus(opened).c_str());
        return kExitFailure;
    }
    for (const auto &target : units) {
        // A refused unit is reported and skipped, and the panel starts with the rest. The same
        // address given twice ends here: the second one is left out with the reason on stderr.
        if (panel::Refusal r = driver.AddUnit(target, nullptr))
            std::fprintf(stderr, "qm5xxx: %s at %s left out: %s\n", panel::KindName(target.kind), target.host.c_str(),
                         r.message.c_str());
    }
    // The token is made anew for each run, so a cookie or an address left from an earlier run no
    // longer opens the panel.
    panel::PanelServer server(driver, hub, MakeToken());
    if (!server.Bind(host, port, &error)) {
        std::fprintf(stderr, "qm5xxx: %s\n", error.c_str());
        // The driver has been started by now, so this way out has to stop it, unlike the returns
        // above.
        driver.Stop();
        return kExitFailure;
    }
    if (!panel::IsLoopback(host))
        std::fprintf(stderr,
                     "qm5xxx: warning: the panel listens on %s:%d, not on this machine's loopback: whoever reaches "
                     "that address and has the token can switch the units' outputs, and the token travels "
                     "unencrypted (plain HTTP)\n",
                     host.c_str(), server.port());
    if (g_options.json) {
        nlohmann::json line = {{"ok", true},
                               {"url", server.Url()},
                               {"listen", host + ":" + std::to_string(server.port())},
                               {"units", units.size()}};
        std::printf("%s\n", line.dump().c_str());
    } else {
        std::printf("qm5xxx panel: %zu unit%s, listening on %s:%d\n", units.size(), units.size() == 1 ? "" : "s",
                    host.c_str(), server.port());
        std::printf("open %s in a browser%s\n", server.Url().c_str(),
                    o.run_for ? "" : " (Ctrl-C ends the panel)");
    }
    // Output to a pipe is buffered in blocks; without the flush a program that started the panel
    // would not see the address while the loop below runs.
    std::fflush(stdout);

    // Cleared before the handlers go in, so that a signal arriving right after them is not wiped
    // out. The previous handlers are kept and put back at the end.
    g_stop = 0;
    auto previous_int = std::signal(SIGINT, OnStop);
    auto previous_term = std::signal(SIGTERM, OnStop);
#ifdef SIGPIPE
    // The HTTP library writes to sockets that a browser may have closed.
    auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
#endif
    // Serve() blocks until the server is stopped, so it gets a thread of its own and this one is
    // left to watch for the end.
    std::thread serving([&server] { server.Serve(); });
    // A stop that came before the server runs would not reach it.
    for (int i = 0; i < 200 && !server.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The steady clock keeps the run's length right when the wall clock is set. With run_for 0
    // this is simply now, and the loop's condition does not look at it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.run_for);
    while (!g_stop && (o.run_for == 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server goes first and its thread is joined before the driver stops, because the request
    // handlers call the driver.
    server.Stop();
    serving.join();
    driver.Stop();
    std::signal(SIGINT, previous_int);
    std::signal(SIGTERM, previous_term);
#ifdef SIGPIPE
    std::signal(SIGPIPE, previous_pipe);
#endif
    // With JSON output, stdout carries just the one line printed at the start.
    if (!g_options.json) std::printf("qm5xxx panel: stopped\n");
    return 0;
}

}  // namespace

void AddPanelCommands(CLI::App &app) {
    // Static because the parser keeps references to these fields and the callback runs after this
    // function has returned.
    static PanelOptions o;
    auto *sub = app.add_subcommand("panel", "a test panel in the browser: every unit at a glance, live plots, "
                                            "outputs at a click");
    sub->add_option("--lab", o.lab, "a lab file (the simulator's format): a card for each of its units")
        ->type_name("FILE")
        ->check(CLI::Validator(CLI::ExistingFile).description(""));
    // A validator answers with an empty text for good input and with the message otherwise. What
    // it parses here is thrown away; RunPanel parses the text again for its own use.
    static const CLI::Validator unit_text(
        [](std::string &text) {
            panel::UnitEntry target;
            std::string error;
            return panel::ParseUnitEntry(text, &target, &error) ? std::string() : error;
        },
        "");
    sub->add_option("-u,--unit", o.units, "a unit as KIND@HOST (kinds: " + panel::KindList() + "), e.g. dio@192.168.0.20")
        ->type_name("KIND@HOST")
        ->check(unit_text);
    static const CLI::Validator listen_text(
        [](std::string &text) {
            std::string host, error;
            int port = 0;
            return panel::ParseListen(text, &host, &port, &error) ? std::string() : error;
        },
        "");
    sub->add_option("--listen", o.listen, "where to serve the page (port 0: any free port)")
        ->type_name("ADDRESS:PORT")
        ->default_val("127.0.0.1:14080")
        ->check(listen_text);
    // The upper limit is 365 days of 86400 seconds.
    cli::AddInt(sub, "--run-for", o.run_for, 0, 31536000, "stop after SECONDS (0: for ever, until Ctrl-C)")
        ->type_name("SECONDS")
        ->default_val(0);
    sub->footer(
        "Serves a page on 127.0.0.1 (and a JSON API under /api) and prints the address to open, with a token\n"
        "that every request must carry.  One card per unit: lamps for inputs, switches for outputs, a live plot\n"
        "of the analog inputs (CSV download), the analog outputs with read-back, the clocked link unit's\n"
        "patterns and type code, each unit's firmware text.  Units are added on the page too, by address and\n"
        "kind, or from a scan of the local networks.  A unit that does not answer is marked and tried again\n"
        "less and less often (every 5 s, then up to every 60 s): each try can hold the other cards up to one\n"
        "wait of the library (5 s).  --listen on another address than loopback is warned about.\n"
        "An example lab: " QM_EXAMPLES_DIR "/lab.json (examples/lab.json in the sources).\n"
        "Example: qm5xxx panel --lab " QM_EXAMPLES_DIR "/lab.json\n"
        "Example: qm5xxx panel --unit dio@192.168.0.20 --unit ai@192.168.0.21 --listen 127.0.0.1:8080");
    sub->callback([] { SetExit(RunPanel(o)); });
}

}  // namespace cli
