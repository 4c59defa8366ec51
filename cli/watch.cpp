/*
 * Provides the parts of a command that reads repeatedly: its options, the timing of the reads, a
 * CSV log, a block of lines redrawn in place and the closing summary. Schedule::Wait tells whether
 * a read is due, the terminal was resized or Ctrl-C came, and Schedule::Done, given the duration
 * of the read, sets the next start. InterruptScope turns Ctrl-C into the flag that Wait looks at.
 * FinishWatch makes the summary and the exit status from the tally.
 */
#include "watch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "qm_5xxx_status.h"
#include "terminal.h"

namespace cli {

void AddWatchOptions(CLI::App *sub, WatchSettings *s, int default_interval_ms, const std::string &count_help,
                     const std::string &csv_help) {
    AddHost(sub, s->host);
    AddInt(sub, "-n,--count", s->count, 0, 1000000000, count_help)->default_val(0);
    s->interval_ms = default_interval_ms;
    AddInt(sub, "-i,--interval", s->interval_ms, 0, 3600000,
           "the period in milliseconds: a read starts every MS (0: one after the other)")
        ->default_val(default_interval_ms);
    sub->add_option("--csv", s->csv, csv_help)->type_name("FILE");
    sub->add_flag("--force", s->force, "let --csv overwrite a file that exists");
}

// ------------------------------------------------------------- schedule

Schedule::Wake Schedule::Wait() {
    // A negative time means that nothing is scheduled yet, so the first read is due at once.
    if (next_ms_ < 0) next_ms_ = MonotonicMs();
    for (;;) {
        if (term::Interrupted()) return Wake::Interrupted;
        // Due is tested before the resize, so that a stream of resizes cannot hold off a read.
        // Wait leaves the resize pending: until it is taken, each call before the due time returns
        // Resized again.
        if (MonotonicMs() >= next_ms_) return Wake::Due;
        if (term::ResizePending()) return Wake::Resized;
        term::SleepUntil(next_ms_);
    }
}

bool Schedule::Done(double took_ms) {
    const double now = MonotonicMs();
    // With a period of 1000, a read due at 5000 that took 1300 ends at 6300: it counts as late and
    // the next is due at 6300. One that took 200 leaves the next at 6000.
    if (period_ms_ > 0 && took_ms > period_ms_) {
        ++late_;
        next_ms_ = now;  // the next read at once, and the periods count from it
        return true;
    }
    next_ms_ += period_ms_;
    // The start can have passed although the read itself was short enough, or the period is 0.
    // Missed starts are dropped instead of being made up in a burst, and this is not counted as
    // late.
    if (next_ms_ < now) next_ms_ = now;
    return false;
}

// --------------------------------------------------------------- the log

bool CsvLog::Open(const std::string &path, bool force, const std::string &header, std::string *message) {
    // Has to come before the open, which empties an existing file.
    if (!MayWrite(path, force, message)) return false;
    out_.open(path, std::ios::out | std::ios::trunc);
    if (!out_) {
        *message = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    Row(header);
    return true;
}

void CsvLog::Row(const std::string &row) {
    // Without an open file a row is dropped, so callers need not ask whether a log was wanted.
    if (!out_.is_open()) return;
    out_ << row << "\n";
    // Flushed for each row, so that the file can be followed while the watch runs.
    out_.flush();
}

// ------------------------------------------------------ the live block

std::string Fit(const std::string &line, int width) {
    if (width < 1) return std::string();
    return int(line.size()) <= width ? line : line.substr(0, size_t(width));
}

LiveBlock::LiveBlock() {
    term::WatchResize();
    // Discards a resize noted earlier, so that the first Measure does not ask for a cleared screen
    // because of it.
    term::TakeResize();
    Measure();
    std::printf("\033[?25l");  // no cursor while redrawing
}

LiveBlock::~LiveBlock() { End(); }

void LiveBlock::Measure() {
    if (term::TakeResize()) clear_ = true;
    term::TerminalSize size;
    if (term::GetTerminalSize(&size)) {
        columns_ = size.columns;
        rows_ = size.rows;
    }
    if (columns_ < 2) columns_ = 2;
    // At least two rows, so that Draw always has room for one line. When the size cannot be had,
    // the previous one is kept.
    if (rows_ < 2) rows_ = 2;
}

void LiveBlock::Draw(const std::vector<std::string> &lines) {
    // The block stays below the top of the screen, so that moving up over
    // it always reaches its first line.
    size_t shown = lines.size();
    // Each line ends in a newline, which leaves the cursor on the row below the block; that row
    // must fit too. On 24 rows, 30 lines are cut to 23.
    if (int(shown) > rows_ - 1) shown = size_t(rows_ - 1);
    if (clear_) {
        // The terminal may have rewrapped what was drawn: start afresh.
        std::printf("\033[H\033[2J");
        clear_ = false;
    } else if (drawn_ > 0) {
        std::printf("\033[%dA", drawn_);
    }
    for (size_t i = 0; i < shown; ++i) std::printf("\r%s\033[K\n", Fit(lines[i], Width()).c_str());
    // Lines left over from a taller block.
    for (int i = int(shown); i < drawn_; ++i) std::printf("\r\033[K\n");
    // After a block of 5 lines shrinks to 3, two blank lines were written; moving up 2 puts the
    // cursor right below the third, where the next Draw expects it.
    if (drawn_ > int(shown)) std::printf("\033[%dA", drawn_ - int(shown));
    drawn_ = int(shown);
    std::fflush(stdout);
}

void LiveBlock::End() {
    // The destructor calls this again after an explicit End; the cursor is shown only once.
    if (ended_) return;
    ended_ = true;
    std::printf("\033[?25h");
    std::fflush(stdout);
}

// ------------------------------------------------------------ the end

namespace {

// Breaks a line at blanks so that no piece is wider than the terminal.
std::string Wrapped(const std::string &text) {
    term::TerminalSize size;
    if (!term::GetTerminalSize(&size)) return text;
    // One column is left free, so 80 columns give lines of up to 79; on narrow terminals the width
    // stays at 19.
    const size_t width = size_t(size.columns > 20 ? size.columns - 1 : 19);
    std::string out, line;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The 1 is the blank before the word. A word wider than the limit is not cut but gets a
        // line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out + line;
}

}  // namespace

// There is a single catching state, not a count, so scopes must not be nested: the end of an inner
// one would also release Ctrl-C for the outer.
InterruptScope::InterruptScope() { term::CatchInterrupt(); }
InterruptScope::~InterruptScope() { term::ReleaseInterrupt(); }

int FinishWatch(const WatchTally &t, int32_t open_code) {
    // A failure to open wins over the reads. Otherwise only a negative last code counts: a
    // positive one becomes 0, and so does a run whose earlier reads failed but whose last
    // succeeded.
    const int32_t code = open_code != 0 ? open_code : t.last_code < 0 ? t.last_code : 0;
    // Ctrl-C leaves the cursor after the terminal's "^C": the summary takes
    // that line.
    if (t.interrupted && term::IsTerminal(term::Stream::Out)) std::printf("\r\033[K");
    std::string summary = std::to_string(t.reads) + (t.reads == 1 ? " read" : " reads");
    // A negative number of changes means that they were not counted; the text and the JSON then
    // leave them out.
    if (t.changes >= 0) summary += ", " + std::to_string(t.changes) + (t.changes == 1 ? " change" : " changes");
    summary += ", " + std::to_string(t.failures) + " failed";
    if (t.late) summary += ", " + std::to_string(t.late) + " longer than the period";
    if (!t.note.empty()) summary += "; " + t.note;
    if (t.interrupted) summary += " (ended by Ctrl-C)";
    if (g_options.json) {
        nlohmann::json counts = {{"reads", t.reads}, {"failures", t.failures}, {"late", t.late},
                                 {"interrupted", t.interrupted}, {"summary", true}};
        if (t.changes >= 0) counts["changes"] = t.changes;
        nlohmann::json out = Outcome(code, counts);
        // Makes sure that the counts are in the object for a failure too; a key of the same name
        // takes the value from counts.
        if (code < 0) out.update(counts);
        std::printf("%s\n", out.dump().c_str());
    } else if (open_code != 0) {
        std::fprintf(stderr, "qm5xxx: %s\n", DescribeStatus(open_code).c_str());
        std::string hint = OpenHint(open_code);
        if (!hint.empty()) std::fprintf(stderr, "qm5xxx: %s\n", hint.c_str());
    } else if (code < 0) {
        // Sends out what is buffered for stdout first, so that it appears before the message on
        // stderr.
        std::fflush(stdout);
        std::string line = "qm5xxx: " + summary + "; the last read failed: " + DescribeStatus(code);
        std::fprintf(stderr, "%s\n", term::IsTerminal(term::Stream::Err) ? Wrapped(line).c_str() : line.c_str());
    } else {
        std::printf("%s\n", term::IsTerminal(term::Stream::Out) ? Wrapped(summary).c_str() : summary.c_str());
    }
    std::fflush(stdout);
    SetExit(code < 0 ? kExitFailure : 0);
    return ExitStatus();
}

CLI::App *Subcommand(CLI::App &app, const std::string &name) {
    try {
        // CLI11 throws for an unknown name; that becomes a null pointer, which the caller must
        // check.
        return app.get_subcommand(name);
    } catch (const CLI::OptionNotFound &) {
        return nullptr;
    }
}

}  // namespace cli
