// What the watch commands share: their options, reading on a fixed period
// until Ctrl-C or a count, the CSV log, the block of lines redrawn in place
// on a terminal, and the one summary at the end with the exit status.
#ifndef QM_CLI_WATCH_H
#define QM_CLI_WATCH_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common.h"

namespace cli {

struct WatchSettings {
    std::string host;
    int count = 0;  // reads, or changes for the input watches; 0 until Ctrl-C
    int interval_ms = 500;
    std::string csv;
    bool force = false;
};

// HOST, -n/--count, -i/--interval (the period), --csv FILE and --force.
void AddWatchOptions(CLI::App *sub, WatchSettings *settings, int default_interval_ms, const std::string &count_help,
                     const std::string &csv_help);

// Reads at the start of every period: Wait() sleeps until the next one is
// due; Done() takes a read's duration and tells
// whether it took longer than the period, in which case the next read
// starts at once and the periods count on from there.
class Schedule {
public:
    enum class Wake { Due, Resized, Interrupted };
    explicit Schedule(int period_ms) : period_ms_(period_ms) {}
    // Sleeps until the next read is due, or less: after a resize of the
    // terminal (the caller redraws and waits on) or Ctrl-C.
    Wake Wait();
    bool Done(double took_ms);
    int late() const { return late_; }
    int period_ms() const { return period_ms_; }

private:
    int period_ms_;
    double next_ms_ = -1;
    int late_ = 0;
};

// The CSV log of a watch.  Open refuses an existing file unless forced.
class CsvLog {
public:
    bool Open(const std::string &path, bool force, const std::string &header, std::string *message);
    bool is_open() const { return out_.is_open(); }
    void Row(const std::string &row);

private:
    std::ofstream out_;
};

// A block of lines redrawn in place on the terminal: every line is cut to
// the terminal's width less one column (so that none wraps), the block to
// its height; after a resize the screen is cleared and the block starts at
// the top.  The cursor is hidden while it runs.
class LiveBlock {
public:
    LiveBlock();
    ~LiveBlock();
    // The width a line may take now.
    int Width() const { return columns_ - 1; }
    int Rows() const { return rows_; }
    // Takes a pending resize into account; call before laying out lines.
    void Measure();
    void Draw(const std::vector<std::string> &lines);
    void End();

private:
    int columns_ = 80;
    int rows_ = 24;
    int drawn_ = 0;
    bool clear_ = false;
    bool ended_ = false;
};

// Cuts a line to a width.
std::string Fit(const std::string &line, int width);

// What a watch did, for its summary.
struct WatchTally {
    int reads = 0;
    int failures = 0;
    int late = 0;
    int changes = -1;  // the input watches count the changes they reported
    int32_t last_code = 0;  // of the last read that counted
    bool interrupted = false;
    std::string note;  // more for the summary line (the coding, for instance)
};

// Catches Ctrl-C for a watch and puts the previous handling back at its end.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
};

// Ends a watch: a newline where Ctrl-C left the cursor, one summary line
// (stdout; stderr when the last read failed) or one JSON summary object,
// and the exit status: 0 unless the last read failed.
int FinishWatch(const WatchTally &tally, int32_t open_code);

// The subcommand NAME of `app`, or null where there is none (a group that
// another file's commands have made).
CLI::App *Subcommand(CLI::App &app, const std::string &name);

// `dio watch` and `5x60 watch`, added to their groups where these exist
// (AddWatchCommands calls it).
void AddInputWatchCommands(CLI::App &app);

}  // namespace cli

#endif
