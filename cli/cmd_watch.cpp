// The watch commands: `ai watch` reads the analog input unit over and over
// and shows the channels live (value and bar per channel, redrawn in place
// on a terminal, one line per read otherwise); `dio watch` and `5x60 watch`
// report each change of the inputs with its time.  All read on a fixed
// period until Ctrl-C or --count, can log to a CSV file and end with one
// summary.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "clock.h"
#include "common.h"
#include "lab.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"
#include "terminal.h"
#include "trace.h"
#include "watch.h"

namespace cli {
namespace {

constexpr int kMaxHalfBar = 16;

// A bar centred on zero, `half` cells each side: left of the middle for
// negative values.
std::string Bar(int value, int half) {
    std::string bar(size_t(2 * half), ' ');
    int cells = (std::abs(value) * half + 16383) / 32768;
    if (cells > half) cells = half;
    if (value >= 0) {
        for (int i = 0; i < cells; ++i) bar[size_t(half + i)] = '#';
    } else {
        for (int i = 0; i < cells; ++i) bar[size_t(half - 1 - i)] = '#';
    }
    return "[" + bar.substr(0, size_t(half)) + "|" + bar.substr(size_t(half)) + "]";
}

// Words joined by blanks as long as they fit the width; the first always.
std::string Fitting(const std::vector<std::string> &parts, int width) {
    std::string line;
    for (const auto &p : parts) {
        if (line.empty()) line = p;
        else if (int(line.size() + 3 + p.size()) <= width) line += "   " + p;
    }
    return Fit(line, width);
}

std::string Millis(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", ms);
    return text;
}

// ------------------------------------------------------------ ai watch

struct AnalogWatch {
    WatchSettings s;
    int channels = 8;
    bool offset_binary = false;
    bool twos_complement = false;
    std::string scaled_lab;  // --scaled LAB
    std::array<ChannelScale, 8> scale{};
};

// The JSON of one read's channels, with their scaled values.
nlohmann::json WatchChannels(const AnalogWatch &o, const uint16_t *words, bool offset_binary) {
    nlohmann::json channels = ChannelsJson(words, o.channels, offset_binary);
    for (int c = 0; c < o.channels; ++c)
        AddScaled(o.scale[size_t(c)], InputReading(words[c], offset_binary), &channels[size_t(c)]);
    return channels;
}

// One read: the coding first where it is not known yet (at the start and
// after a failure, when the unit may have been restarted), then the
// conversion.
int32_t ReadChannels(const AnalogWatch &o, InputCoding *coding, bool *coding_known, uint16_t *words) {
    int32_t code = QM_OK;
    if (!*coding_known) {
        code = ResolveInputCoding(o.s.host, o.offset_binary, o.twos_complement, coding);
        if (code == QM_OK) *coding_known = true;
    }
    ApplyWait();
    if (code == QM_OK) code = Qm_5308_AD_Get_MultiChannel(o.s.host.c_str(), o.channels, words);
    TraceStatus(code);
    if (code < 0 && !coding->stated) *coding_known = false;
    return code;
}

std::vector<std::string> LiveLines(const AnalogWatch &o, const LiveBlock &block, int reads, const std::string &when,
                                   int32_t code, const uint16_t *words, const InputCoding &coding, double took_ms,
                                   bool late, int late_count) {
    const int width = block.Width();
    std::vector<std::string> lines;
    lines.push_back(Fitting({"qm5xxx ai watch " + o.s.host,
                             "read " + std::to_string(reads) + (o.s.count ? "/" + std::to_string(o.s.count) : ""),
                             when.substr(11), "Ctrl-C ends"},
                            width));
    // "  ch1  +1000  0x03E8  " and a bar as wide as the line allows.
    const int fixed = 23;
    int half = (width - fixed - 3) / 2;
    if (half > kMaxHalfBar) half = kMaxHalfBar;
    for (int c = 0; c < o.channels; ++c) {
        char row[128];
        if (code >= 0) {
            int v = InputReading(words[c], coding.offset_binary);
            std::snprintf(row, sizeof row, "  ch%d  %+6d  0x%04X  %s%s", c + 1, v, words[c],
                          half >= 2 ? Bar(v, half).c_str() : "",
                          ScaledNote(o.scale[size_t(c)], words[c], coding.offset_binary).c_str());
        } else {
            std::snprintf(row, sizeof row, "  ch%d       -", c + 1);
        }
        lines.push_back(row);
    }
    std::string status = code >= 0 ? "  ok, " + Millis(took_ms) : "  " + DescribeStatus(code);
    if (late) status += ", longer than the " + std::to_string(o.s.interval_ms) + " ms period";
    std::vector<std::string> parts = {status};
    if (late_count) parts.push_back(std::to_string(late_count) + " late");
    parts.push_back(coding.Note());
    lines.push_back(Fitting(parts, width));
    // A terminal too low for every channel keeps the title and the status.
    if (int(lines.size()) > block.Rows() - 1 && block.Rows() >= 3) {
        std::string last = lines.back();
        lines.resize(size_t(block.Rows() - 2));
        lines.push_back(last);
    }
    return lines;
}

int WatchAnalog(AnalogWatch o) {
    CsvLog csv;
    std::string message;
    if (!o.scaled_lab.empty() && !FindLabScale(o.scaled_lab, UnitKind::AnalogIn, o.s.host, &o.scale, &message))
        return UsageError("--scaled: " + message);
    if (!o.s.csv.empty()) {
        std::string header = "time,status";
        for (int c = 1; c <= o.channels; ++c) header += ",ch" + std::to_string(c);
        for (int c = 1; c <= o.channels; ++c)
            if (o.scale[size_t(c - 1)].set) header += ",ch" + std::to_string(c) + "_scaled";
        if (!csv.Open(o.s.csv, o.s.force, header, &message)) return UsageError("--csv: " + message);
    }
    InterruptScope interrupts;
    const bool json = g_options.json;
    const bool live = !json && term::IsTerminal(term::Stream::Out);
    WatchTally tally;
    Schedule schedule(o.s.interval_ms);
    InputCoding coding;
    bool coding_known = false;
    const int32_t opened = Qm_Open();
    if (opened == QM_OK) {
        std::optional<LiveBlock> block;
        if (live) block.emplace();
        // The last read, drawn again after a resize.
        struct Last {
            int32_t code = 0;
            uint16_t words[8] = {};
            std::string when;
            double took_ms = 0;
            bool late = false;
        } last;
        while (o.s.count == 0 || tally.reads < o.s.count) {
            Schedule::Wake wake = schedule.Wait();
            if (wake == Schedule::Wake::Interrupted) break;
            if (wake == Schedule::Wake::Resized) {
                if (block) {
                    block->Measure();
                    if (tally.reads > 0)
                        block->Draw(LiveLines(o, *block, tally.reads, last.when, last.code, last.words, coding,
                                              last.took_ms, last.late, schedule.late()));
                } else {
                    term::TakeResize();
                }
                continue;
            }
            uint16_t words[8] = {};
            const double started = MonotonicMs();
            int32_t code = ReadChannels(o, &coding, &coding_known, words);
            const double took = MonotonicMs() - started;
            // A read that Ctrl-C cut short does not count.
            if (code < 0 && term::Interrupted()) break;
            const std::string when = UtcTimestamp();
            const bool late = schedule.Done(took);
            ++tally.reads;
            if (code < 0) ++tally.failures;
            tally.last_code = code;

            std::string row = when + "," + (code < 0 ? qm_status_name(code) : "ok");
            for (int c = 0; c < o.channels; ++c)
                row += "," + (code >= 0 ? std::to_string(InputReading(words[c], coding.offset_binary)) : std::string());
            for (int c = 0; c < o.channels; ++c) {
                const ChannelScale &sc = o.scale[size_t(c)];
                if (!sc.set) continue;
                row += ",";
                if (code >= 0) row += ScaledText(sc.Apply(InputReading(words[c], coding.offset_binary)), "");
            }
            csv.Row(row);

            if (json) {
                nlohmann::json fields = {{"coding", coding.Name()}, {"channels", WatchChannels(o, words, coding.offset_binary)}};
                nlohmann::json line = {{"time", when}, {"ms", int(took + 0.5)}, {"late", late}};
                line.update(Outcome(code, fields));
                std::printf("%s\n", line.dump().c_str());
                std::fflush(stdout);
            } else if (block) {
                last.code = code;
                std::copy(words, words + 8, last.words);
                last.when = when;
                last.took_ms = took;
                last.late = late;
                block->Measure();
                block->Draw(LiveLines(o, *block, tally.reads, when, code, words, coding, took, late, schedule.late()));
            } else {
                std::string line = when;
                if (code >= 0) {
                    for (int c = 0; c < o.channels; ++c) {
                        const ChannelScale &sc = o.scale[size_t(c)];
                        const int v = InputReading(words[c], coding.offset_binary);
                        line += " ch" + std::to_string(c + 1) + "=" + std::to_string(v);
                        if (sc.set) line += "(" + ScaledText(sc.Apply(v), sc.unit) + ")";
                    }
                } else {
                    line += " " + DescribeStatus(code);
                }
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
                if (late)
                    std::fprintf(stderr, "qm5xxx: read %d took %s, longer than the %d ms period\n", tally.reads,
                                 Millis(took).c_str(), o.s.interval_ms);
            }
        }
        if (block) block->End();
    }
    Qm_Close();
    tally.interrupted = term::Interrupted();
    tally.late = schedule.late();
    if (coding_known || coding.stated) tally.note = "coding " + coding.Note();
    return FinishWatch(tally, opened);
}

// -------------------------------------------------- the input watches

// What an input watch reads and how it tells its state.
struct InputKind {
    const char *name;  // "dio", "5x60"
    std::function<int32_t(const std::string &host)> read;
    std::function<std::string(int32_t state)> text;
    // The change from one state to another: "input 2 off -> on".
    std::function<std::string(int32_t before, int32_t after)> change;
    std::function<nlohmann::json(int32_t state)> json;
    std::string csv_header;
    std::function<std::string(int32_t state)> csv;
};

int WatchInputs(const InputKind &kind, const WatchSettings &o) {
    CsvLog csv;
    std::string message;
    if (!o.csv.empty() && !csv.Open(o.csv, o.force, "time,status," + kind.csv_header, &message))
        return UsageError("--csv: " + message);
    InterruptScope interrupts;
    WatchTally tally;
    tally.changes = 0;
    Schedule schedule(o.interval_ms);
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
            if (code < 0 && term::Interrupted()) break;
            schedule.Done(MonotonicMs() - started);
            ++tally.reads;
            tally.last_code = code;
            const std::string when = UtcTimestamp();
            if (code < 0) {
                ++tally.failures;
                if (failing != code) report(when, "failure", code, 0, "read failed: " + DescribeStatus(code));
                failing = code;
                continue;
            }
            if (shown < 0) {
                report(when, "state", code, code, kind.text(code));
            } else if (failing != 0 && code == shown) {
                report(when, "recovered", code, code, "answering again: " + kind.text(code));
            } else if (code != shown) {
                ++tally.changes;
                report(when, "change", code, code,
                       kind.change(shown, code) + (failing != 0 ? " (answering again)" : ""));
            }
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
    auto word = [](int32_t v) {
        return v == 0 || v == 1 ? std::string(StateWord(v)) : std::to_string(v) + " (" + HexText(unsigned(v), 2) + ")";
    };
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
    k.read = [](const std::string &host) { return Qm_5x60_Get_Di(host.c_str(), 0); };
    k.text = [](int32_t v) { return InputsText(0, v); };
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

CLI::App *Group(CLI::App &app, const std::string &name) {
    try {
        return app.get_subcommand(name);
    } catch (const CLI::OptionNotFound &) {
        return nullptr;
    }
}

}  // namespace

void AddWatchCommands(CLI::App &app) {
    CLI::App *ai = Group(app, "ai");
    if (!ai) {
        ai = app.add_subcommand("ai", "analog input unit 5308 (eight channels)");
        ai->require_subcommand(1);
    }
    static AnalogWatch o;
    auto *watch = ai->add_subcommand("watch", "read channels 1 to N over and over and show them live");
    AddWatchOptions(watch, &o.s, 500, "number of reads, 0 until Ctrl-C",
                    "also log every read to this CSV file (time, status, ch1..chN); an existing file needs --force");
    AddInt(watch, "-c,--channels", o.channels, 1, 8, "read channels 1 to N")->default_val(8);
    AddCodingFlags(watch, &o.offset_binary, &o.twos_complement);
    watch->add_option("--scaled", o.scaled_lab, kScaledHelp)->type_name("LAB")->check(CLI::Validator(CLI::ExistingFile).description(""));
    watch->footer(
        "Shows each channel's value and a bar, redrawn in place on a terminal and fitted to its width (one\n"
        "line per read otherwise; one JSON object per read with --json).  A read starts every --interval ms\n"
        "and one that takes longer is shown as such.  The coding is asked of the unit at the start (and\n"
        "after a failed read) unless a coding flag states it.  Ctrl-C ends it with a summary; the exit\n"
        "status is 0 unless the last read failed.  --scaled LAB shows each channel's engineering value too\n"
        "(and logs it in a column chN_scaled), with the scale the lab file gives this unit.\n"
        "Example: qm5xxx ai watch 192.168.0.20 --channels 4 --interval 200 --csv log.csv");
    watch->callback([] { WatchAnalog(o); });

    static WatchSettings dio_settings, pins_settings;
    struct Entry {
        const char *group;
        WatchSettings *settings;
        InputKind (*kind)();
        const char *what;
    };
    for (const Entry &e : {Entry{"dio", &dio_settings, DioInputs, "the input"},
                           Entry{"5x60", &pins_settings, TwoInputs, "inputs 1 and 2"}}) {
        CLI::App *group = Group(app, e.group);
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
        sub->callback([s, kind] { WatchInputs(kind(), *s); });
    }
}

}  // namespace cli
