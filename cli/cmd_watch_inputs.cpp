// The input watches: `dio watch` and `5x60 watch` read the inputs on a fixed
// period until Ctrl-C or --count and report each change with its time; they
// can log to a CSV file and end with one summary.
#include <cstdio>
#include <functional>

#include "clock.h"
#include "common.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"
#include "terminal.h"
#include "trace.h"
#include "watch.h"

namespace cli {
namespace {

// What an input watch reads and how it tells its state.
struct InputKind {
    const char *name;  // "dio", "5x60"
    // One number serves as both status and state: negative is a failure code, zero or more is the
    // state given to the functions below.
    std::function<int32_t(const std::string &host)> read;
    std::function<std::string(int32_t state)> text;
    // The change from one state to another: "input 2 off -> on".
    std::function<std::string(int32_t before, int32_t after)> change;
    std::function<nlohmann::json(int32_t state)> json;
    // The column names after "time,status,"; `csv` must give its values in the same order and
    // number.
    std::string csv_header;
    std::function<std::string(int32_t state)> csv;
};

// Compares each good read with the state last reported and prints only what differs. The first
// good read is the "state" event, later ones are silent or "change", and failures are reported
// when they begin or their code changes.
int WatchInputs(const InputKind &kind, const WatchSettings &o) {
    CsvLog csv;
    std::string message;
    if (!o.csv.empty() && !csv.Open(o.csv, o.force, "time,status," + kind.csv_header, &message))
        return UsageError("--csv: " + message);
    InterruptScope interrupts;
    WatchTally tally;
    tally.changes = 0;
    Schedule schedule(o.interval_ms);
    // Good states are zero or more, so -1 can stand for no state reported yet.
    int32_t shown = -1;        // the state last reported
    int32_t failing = 0;       // the code of the failure last reported, while reads fail
    const int32_t opened = Qm_Open();
    // One line (or JSON object, or CSV row) per event.
    auto report = [&](const std::string &when, const char *event, int32_t code, int32_t state, const std::string &text) {
        std::string row = when + "," + (code < 0 ? qm_status_name(code) : "ok") + ",";
        row += code >= 0 ? kind.csv(state) : std::string();
        csv.Row(row);
        if (g_options.json) {
            nlohmann::json line = {{"time", when}, {"event", event}};
            line.update(Outcome(code, code >= 0 ? kind.json(state) : nlohmann::json::object()));
            std::printf("%s\n", line.dump().c_str());
        } else {
            std::printf("%s  %s\n", when.c_str(), text.c_str());
        }
        std::fflush(stdout);
    };
    if (opened == QM_OK) {
        // The limit is on changes, not reads: the first state, failures and recoveries do not
        // count, so a watch on inputs that stay still runs on until Ctrl-C.
        while (o.count == 0 || tally.changes < o.count) {
            Schedule::Wake wake = schedule.Wait();
            if (wake == Schedule::Wake::Interrupted) break;
            if (wake == Schedule::Wake::Resized) {
                term::TakeResize();
                continue;
            }
            const double started = MonotonicMs();
            ApplyWait();
            int32_t code = kind.read(o.host);
            TraceStatus(code);
            // A failure caused by Ctrl-C is left out of the tally and the log, so it does not
            // become the last code.
            if (code < 0 && term::Interrupted()) break;
            schedule.Done(MonotonicMs() - started);
            ++tally.reads;
            tally.last_code = code;
            const std::string when = UtcTimestamp();
            if (code < 0) {
                ++tally.failures;
                // Three timeouts in a row print one line, while a different code after them prints
                // another. The tally still counts every failure.
                if (failing != code) report(when, "failure", code, 0, "read failed: " + DescribeStatus(code));
                failing = code;
                continue;
            }
            if (shown < 0) {
                // Also taken when the first reads failed, since there is no earlier state to
                // recover to.
                report(when, "state", code, code, kind.text(code));
            } else if (failing != 0 && code == shown) {
                // Same state as before the failure, so it is reported but not counted as a change.
                report(when, "recovered", code, code, "answering again: " + kind.text(code));
            } else if (code != shown) {
                ++tally.changes;
                report(when, "change", code, code,
                       kind.change(shown, code) + (failing != 0 ? " (answering again)" : ""));
            }
            // Must come after the reports above, which still need the old `failing` and `shown`.
            // `shown` is left alone during failures, so a change that happened meanwhile is seen
            // on the next good read and marked "(answering again)".
            failing = 0;
            shown = code;
        }
    }
    Qm_Close();
    tally.interrupted = term::Interrupted();
    tally.late = schedule.late();
    return FinishWatch(tally, opened);
}

std::string Arrow(int32_t before, int32_t after) {
    return std::string(StateWord(before)) + " -> " + StateWord(after);
}

InputKind DioInputs() {
    InputKind k;
    k.name = "dio";
    k.read = [](const std::string &host) { return Qm_IO_Get_Di(host.c_str()); };
    // A value other than 0 or 1 is shown as a number instead of being taken for "on": 5 gives "5
    // (0x05)".
    auto word = [](int32_t v) {
        return v == 0 || v == 1 ? std::string(StateWord(v)) : std::to_string(v) + " (" + HexText(unsigned(v), 2) + ")";
    };
    // Captures `word` by copy because the returned InputKind outlives this function.
    k.text = [word](int32_t v) { return "input " + word(v); };
    k.change = [word](int32_t before, int32_t after) { return "input " + word(before) + " -> " + word(after); };
    k.json = [](int32_t v) { return nlohmann::json{{"input", v}}; };
    k.csv_header = "input";
    k.csv = [](int32_t v) { return std::to_string(v); };
    return k;
}

InputKind TwoInputs() {
    InputKind k;
    k.name = "5x60";
    // Selector 0 reads both inputs in one exchange, input 1 in bit 0 and input 2 in bit 1.
    k.read = [](const std::string &host) { return Qm_5x60_Get_Di(host.c_str(), 0); };
    k.text = [](int32_t v) { return InputsText(0, v); };
    // Names only the inputs that differ, so one event can hold two: from 1 to 2 gives "input 1 on
    // -> off, input 2 off -> on", and WatchInputs counts that as a single change.
    k.change = [](int32_t before, int32_t after) {
        std::string out;
        for (int bit = 0; bit < 2; ++bit) {
            int b = (before >> bit) & 1, a = (after >> bit) & 1;
            if (a != b) out += (out.empty() ? "" : ", ") + std::string("input ") + std::to_string(bit + 1) + " " + Arrow(b, a);
        }
        return out;
    };
    k.json = [](int32_t v) { return InputsJson(0, v); };
    k.csv_header = "input1,input2";
    k.csv = [](int32_t v) { return std::to_string(v & 1) + "," + std::to_string((v >> 1) & 1); };
    return k;
}

}  // namespace

void AddInputWatchCommands(CLI::App &app) {
    // Static, as the parser and the callbacks use them after the return, and one for each group so
    // that neither command's options touch the other's.
    static WatchSettings dio_settings, pins_settings;
    struct Entry {
        const char *group;
        WatchSettings *settings;
        InputKind (*kind)();
        const char *what;
    };
    for (const Entry &e : {Entry{"dio", &dio_settings, DioInputs, "the input"},
                           Entry{"5x60", &pins_settings, TwoInputs, "inputs 1 and 2"}}) {
        CLI::App *group = Subcommand(app, e.group);
        if (!group) continue;
        auto *sub = group->add_subcommand("watch", std::string("report each change of ") + e.what + " with its time");
        WatchSettings *s = e.settings;
        AddWatchOptions(sub, s, 200, "end after this many changes, 0 until Ctrl-C",
                        "also log every line to this CSV file; an existing file needs --force");
        sub->footer(std::string("Reads ") + e.what + " every --interval ms and prints the state once, then a line with the\n"
                    "UTC time for each change (and for a failed read, once, until the unit answers again).\n"
                    "Ctrl-C ends it with a summary; the exit status is 0 unless the last read failed.\n"
                    "Example: qm5xxx " + e.group + " watch 192.168.0.20 --interval 100");
        InputKind (*kind)() = e.kind;
        // Captures plain copies of the two pointers: the Entry list is gone once the loop ends,
        // long before a callback runs.
        sub->callback([s, kind] { WatchInputs(kind(), *s); });
    }
}

}  // namespace cli
