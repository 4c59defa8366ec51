// qm5xxx ai watch: reads the analog input unit over and over and shows the
// channels live (value and bar per channel, redrawn in place on a terminal,
// one line per read otherwise), optionally logging every read to a CSV file.
// Ctrl-C ends the loop cleanly.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <fstream>

#include "common.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

namespace cli {
namespace {

volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

constexpr int kBarWidth = 32;

struct WatchOptions {
    std::string host;
    int count = 0;
    int interval_ms = 500;
    int channels = 8;
    std::string csv;
    bool offset_binary = false;
};

// "2026-12-22T17:10:00.123Z"
std::string Timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return text;
}

// The value a word stands for: two's complement, or offset binary (0x8000
// is zero).
int Value(uint16_t word, bool offset_binary) {
    return offset_binary ? int(word) - 32768 : int(int16_t(word));
}

// A bar centred on zero: left of the middle for negative values.
std::string Bar(int value) {
    std::string bar(kBarWidth, ' ');
    const int half = kBarWidth / 2;
    int cells = (std::abs(value) * half + 16383) / 32768;
    if (cells > half) cells = half;
    if (value >= 0) {
        for (int i = 0; i < cells; ++i) bar[size_t(half + i)] = '#';
    } else {
        for (int i = 0; i < cells; ++i) bar[size_t(half - 1 - i)] = '#';
    }
    return "[" + bar.substr(0, size_t(half)) + "|" + bar.substr(size_t(half)) + "]";
}

// Sleeps for ms in short steps, ending early on Ctrl-C.
void Pause(int ms) {
    for (int waited = 0; waited < ms && !g_interrupted; waited += 20) {
        int step = ms - waited < 20 ? ms - waited : 20;
        usleep(useconds_t(step) * 1000);
    }
}

class Screen {
public:
    explicit Screen(bool live) : live_(live) {
        if (live_) std::printf("\033[?25l");  // hide the cursor while redrawing
    }
    ~Screen() { Restore(); }
    void Restore() {
        if (live_ && !restored_) {
            std::printf("\033[?25h");
            std::fflush(stdout);
        }
        restored_ = true;
    }
    // Redraws the block of lines in place.
    void Draw(const std::vector<std::string> &lines) {
        if (live_ && drawn_ > 0) std::printf("\033[%dA", drawn_);
        for (const auto &l : lines) std::printf(live_ ? "\r\033[K%s\n" : "%s\n", l.c_str());
        drawn_ = int(lines.size());
        std::fflush(stdout);
    }

private:
    bool live_;
    bool restored_ = false;
    int drawn_ = 0;
};

int Watch(const WatchOptions &o) {
    std::ofstream csv;
    if (!o.csv.empty()) {
        csv.open(o.csv, std::ios::out | std::ios::trunc);
        if (!csv) {
            std::fprintf(stderr, "qm5xxx: cannot write %s: %s\n", o.csv.c_str(), std::strerror(errno));
            SetExit(kExitUsage);
            return kExitUsage;
        }
        csv << "time,status";
        for (int c = 1; c <= o.channels; ++c) csv << ",ch" << c;
        csv << "\n";
        csv.flush();
    }

    struct sigaction action {}, previous{};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous);
    g_interrupted = 0;

    const bool json = g_options.json;
    const bool live = !json && isatty(STDOUT_FILENO) == 1;
    int reads = 0, failures = 0;
    int32_t last_failure = 0;
    int32_t opened = Qm_Open();
    if (opened == QM_OK) {
        Screen screen(live);
        for (int i = 0; (o.count == 0 || i < o.count) && !g_interrupted; ++i) {
            if (i > 0) Pause(o.interval_ms);
            if (g_interrupted) break;
            uint16_t words[8] = {};
            int32_t code = Qm_5308_AD_Get_MultiChannel(o.host.c_str(), o.channels, words);
            std::string when = Timestamp();
            ++reads;
            if (code < 0) {
                ++failures;
                last_failure = code;
            }
            if (csv.is_open()) {
                csv << when << "," << (code < 0 ? qm_status_name(code) : "ok");
                for (int c = 0; c < o.channels; ++c) {
                    csv << ",";
                    if (code >= 0) csv << Value(words[c], o.offset_binary);
                }
                csv << "\n";
                csv.flush();
            }
            if (json) {
                nlohmann::json line = {{"time", when}, {"ok", code >= 0}, {"code", code >= 0 ? 0 : code}};
                if (code >= 0) {
                    nlohmann::json values = nlohmann::json::array();
                    for (int c = 0; c < o.channels; ++c) values.push_back(Value(words[c], o.offset_binary));
                    line["values"] = values;
                } else {
                    line["status"] = qm_status_name(code);
                }
                std::printf("%s\n", line.dump().c_str());
                std::fflush(stdout);
                continue;
            }
            if (live) {
                std::vector<std::string> lines;
                lines.push_back("qm5xxx ai watch " + o.host + "   read " + std::to_string(reads) +
                                (o.count ? "/" + std::to_string(o.count) : "") + "   " + when +
                                "   (Ctrl-C ends)");
                for (int c = 0; c < o.channels; ++c) {
                    char row[128];
                    if (code >= 0) {
                        int v = Value(words[c], o.offset_binary);
                        std::snprintf(row, sizeof row, "  ch%d  %+6d  0x%04X  %s", c + 1, v, words[c], Bar(v).c_str());
                    } else {
                        std::snprintf(row, sizeof row, "  ch%d       -", c + 1);
                    }
                    lines.push_back(row);
                }
                lines.push_back(code >= 0 ? "  ok" : "  " + DescribeStatus(code));
                screen.Draw(lines);
            } else {
                std::string line = when;
                if (code >= 0) {
                    for (int c = 0; c < o.channels; ++c)
                        line += " ch" + std::to_string(c + 1) + "=" + std::to_string(Value(words[c], o.offset_binary));
                } else {
                    line += " " + DescribeStatus(code);
                }
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
        screen.Restore();
    }
    Qm_Close();
    sigaction(SIGINT, &previous, nullptr);

    int32_t code = opened != QM_OK ? opened : (failures ? last_failure : 0);
    std::string summary = std::to_string(reads) + (reads == 1 ? " read" : " reads") +
                          (failures ? ", " + std::to_string(failures) + " failed" : "") +
                          (g_interrupted ? " (interrupted)" : "");
    if (code < 0 && !json) std::fprintf(stderr, "qm5xxx: %s\n", summary.c_str());
    return Report(code, live || json ? "" : summary,
                  {{"reads", reads}, {"failures", failures}, {"interrupted", g_interrupted != 0}});
}

}  // namespace

void AddWatchCommands(CLI::App &app) {
    CLI::App *ai = nullptr;
    try {
        ai = app.get_subcommand("ai");
    } catch (const CLI::OptionNotFound &) {
        ai = app.add_subcommand("ai", "analog input unit 5308 (eight channels)");
        ai->require_subcommand(1);
    }
    static WatchOptions o;
    auto *watch = ai->add_subcommand("watch", "read channels 1 to N over and over and show them live");
    AddHost(watch, o.host);
    AddInt(watch, "-n,--count", o.count, 0, 1000000000, "number of reads, 0 until Ctrl-C")->default_val(0);
    AddInt(watch, "-i,--interval", o.interval_ms, 0, 3600000, "milliseconds between reads")->default_val(500);
    AddInt(watch, "-c,--channels", o.channels, 1, 8, "read channels 1 to N")->default_val(8);
    watch->add_option("--csv", o.csv, "also log every read to this CSV file (time, status, ch1..chN)");
    watch->add_flag("--offset-binary", o.offset_binary,
                    "the unit codes in offset binary (0x8000 is zero); two's complement otherwise");
    watch->footer(
        "Shows each channel's value and a bar, redrawn in place on a terminal (one line per read otherwise;\n"
        "one JSON object per read with --json).  Ctrl-C ends it; the exit status is 0 when every read succeeded.\n"
        "Example: qm5xxx ai watch 192.168.0.20 --channels 4 --interval 200 --csv log.csv");
    watch->callback([] { Watch(o); });
}

}  // namespace cli
