// The tool's terminal interface on POSIX systems.
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "terminal.h"

namespace cli::term {
namespace {

// The handlers do nothing but set these flags, since little else is allowed inside a signal
// handler; volatile makes SleepUntil read them afresh on each pass.
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_resized = 0;
bool g_catching = false;
struct sigaction g_previous_int {};

void OnInterrupt(int) { g_interrupted = 1; }
void OnResize(int) { g_resized = 1; }

// Handlers without SA_RESTART, so that a sleep ends when the signal comes.
void Install(int signal_number, void (*handler)(int), struct sigaction *previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal_number, &action, previous);
}

}  // namespace

bool IsTerminal(Stream stream) { return isatty(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1; }

bool GetTerminalSize(TerminalSize *size) {
    winsize ws{};
    // A size of zero counts as unknown. On failure *size is left untouched, so a caller's 80 by 24
    // defaults stand.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    size->columns = ws.ws_col;
    size->rows = ws.ws_row;
    return true;
}

void WatchResize() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    Install(SIGWINCH, OnResize, nullptr);
}

bool TakeResize() {
    bool resized = g_resized != 0;
    g_resized = 0;
    return resized;
}

bool ResizePending() { return g_resized != 0; }

void CatchInterrupt() {
    g_interrupted = 0;
    // A repeated call only clears the flag. Installing again would save OnInterrupt as the
    // previous handler, and ReleaseInterrupt would then put that back.
    if (g_catching) return;
    Install(SIGINT, OnInterrupt, &g_previous_int);
    g_catching = true;
}

void ReleaseInterrupt() {
    if (!g_catching) return;
    sigaction(SIGINT, &g_previous_int, nullptr);
    g_catching = false;
}

bool Interrupted() { return g_interrupted != 0; }

void SleepUntil(double deadline_ms) {
    // In slices, so that a signal that comes just before a slice starts is
    // seen soon after all.
    for (;;) {
        // The flags are not cleared here: until TakeResize or CatchInterrupt does so, further
        // calls return at once.
        if (g_interrupted || g_resized) return;
        double left = deadline_ms - MonotonicMs();
        if (left <= 0) return;
        if (left > 100) left = 100;
        timespec ts{};
        ts.tv_sec = time_t(left / 1000);
        // The part below a whole second, in nanoseconds: 2.5 ms left gives 0 s and 2,500,000 ns.
        // An early return of nanosleep needs no check, because the loop looks at the flags and the
        // clock again.
        ts.tv_nsec = long((left - double(ts.tv_sec) * 1000) * 1e6);
        nanosleep(&ts, nullptr);
    }
}

}  // namespace cli::term
