// The watch commands: `ai watch` reads the analog input unit over and over
// and shows the channels live (value and bar per channel, redrawn in place
// on a terminal, one line per read otherwise) on a fixed period until Ctrl-C
// or --count, can log to a CSV file and ends with one summary; the input
// watches are in cmd_watch_inputs.cpp.
#include <cstdio>
#include <cstdlib>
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

// Adds the `ai watch` subcommand, whose callback gives WatchAnalog a copy of the parsed settings.
// WatchAnalog checks the lab and CSV files, opens the library and loops: wait for the schedule,
// read through ReadChannels, tally, log a row, then print JSON, redraw the block or print a line.
// The input coding and whether it is known are kept from read to read, since a failure can make
// ReadChannels ask the unit again. LiveLines only composes text, so a resize can redraw the last
// read without a new exchange.
constexpr int kMaxHalfBar = 16;

// A bar centred on zero, `half` cells each side: left of the middle for
// negative values.
std::string Bar(int value, int half) {
    std::string bar(size_t(2 * half), ' ');
    // Full scale is 32768, and adding 16383 before the division rounds to the nearest cell, an
    // exact half going down. With half = 16 a value of 1024 gives 32767 / 32768 = 0 cells, 1025
    // gives 1 and -32768 gives 16.
    int cells = (std::abs(value) * half + 16383) / 32768;
    // Keeps the loops below inside the 2 * half cells if a magnitude goes well beyond full scale.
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
        // A part that does not fit is skipped and later ones are still tried: at width 20, parts
        // of 10, 12 and 5 characters give 10 + 3 + 5 = 18, without the second. Only the first goes
        // in unchecked, so Fit is there for a first part wider than the line.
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
    // When this exchange fails, its code is what the function returns and the conversion is not
    // started, because the words could not be interpreted.
    if (!*coding_known) {
        code = ResolveInputCoding(o.s.host, o.offset_binary, o.twos_complement, coding);
        if (code == QM_OK) *coding_known = true;
    }
    ApplyWait();
    if (code == QM_OK) code = Qm_5308_AD_Get_MultiChannel(o.s.host.c_str(), o.channels, words);
    TraceStatus(code);
    // One failed read makes the next one start with the coding question again. A coding stated by
    // flag is kept, as no answer of the unit would change it.
    if (code < 0 && !coding->stated) *coding_known = false;
    return code;
}

// The caller uses this both for a new read and for a redraw. `when` must have at least 11
// characters: the title drops that many, and substr throws on a shorter string.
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
    // The 3 is for the brackets and the middle mark that Bar adds. A width of 55 gives (55 - 23 -
    // 3) / 2 = 14 cells a side, 80 gives 27, cut to 16, and below 30 the result is under 2 and the
    // row has no bar.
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
            // The dash lands in column 13, under the last digit of the values in the other form of
            // the row.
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
        // Leaves Rows() - 1 lines: with eight channels there are 10, and 8 rows keep the title,
        // five channels and the status, 7 in all. Below 3 rows nothing is cut, since the resize
        // would drop the title or get a negative size.
        std::string last = lines.back();
        lines.resize(size_t(block.Rows() - 2));
        lines.push_back(last);
    }
    return lines;
}

// Takes the settings by value, so the scales filled in here stay in this copy. The lab file and
// the CSV file are dealt with before Qm_Open, so a usage error returns with nothing sent.
int WatchAnalog(AnalogWatch o) {
    CsvLog csv;
    std::string message;
    if (!o.scaled_lab.empty() && !FindLabScale(o.scaled_lab, UnitKind::AnalogIn, o.s.host, &o.scale, &message))
        return UsageError("--scaled: " + message);
    if (!o.s.csv.empty()) {
        // The rows below must keep this order: all readings first, then the scaled columns of the
        // channels that have a scale. Two channels with a scale on the second give
        // "time,status,ch1,ch2,ch2_scaled".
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
        // Failed reads count towards --count too, so a unit that does not answer cannot keep a
        // counted watch running.
        while (o.s.count == 0 || tally.reads < o.s.count) {
            Schedule::Wake wake = schedule.Wait();
            if (wake == Schedule::Wake::Interrupted) break;
            if (wake == Schedule::Wake::Resized) {
                if (block) {
                    block->Measure();
                    // Before the first read `last.when` is empty and LiveLines would throw on it.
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
            // Taken after the read, so the time logged is that of its end, not its start.
            const std::string when = UtcTimestamp();
            const bool late = schedule.Done(took);
            ++tally.reads;
            if (code < 0) ++tally.failures;
            tally.last_code = code;

            std::string row = when + "," + (code < 0 ? qm_status_name(code) : "ok");
            // A failed read still writes its commas, so the columns stay in place: two channels
            // without scales give the time, the status name and two empty fields.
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
                // Outcome drops the fields on failure, so the zeroed words of a failed read never
                // appear as channel values; the line then has the time, ms, late and the status.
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
    // After a failed last read an asked coding is no longer known, and the summary goes without
    // the note.
    if (coding_known || coding.stated) tally.note = "coding " + coding.Note();
    return FinishWatch(tally, opened);
}

}  // namespace

void AddWatchCommands(CLI::App &app) {
    CLI::App *ai = Subcommand(app, "ai");
    if (!ai) {
        ai = app.add_subcommand("ai", "analog input unit 5308 (eight channels)");
        ai->require_subcommand(1);
    }
    // Static because the parser writes into these fields and the callback reads them after this
    // function has returned.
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

    // Unlike "ai", the "dio" and "5x60" groups are not made on demand, so they must have been
    // added to the app before this call.
    AddInputWatchCommands(app);
}

}  // namespace cli
