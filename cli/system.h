// What the qm5xxx tool needs of the operating system, in one small
// interface: the terminal (is it one, its size, its resizes), Ctrl-C, a
// monotonic clock and an interruptible sleep, the UTC time of day, and an
// IPv4 name lookup.  system_posix.cpp implements it; the command files use
// only this.
#ifndef QM_CLI_SYSTEM_H
#define QM_CLI_SYSTEM_H

#include <cstdint>
#include <string>

namespace cli::sys {

enum class Stream { Out, Err };

// Whether the stream is a terminal.
bool IsTerminal(Stream stream);

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};
// The size of the terminal on stdout; false when it is none or the size
// cannot be had.
bool GetTerminalSize(TerminalSize *size);

// From the first call on, a resize of the terminal is noted; TakeResize
// tells whether one came since it was last asked (and wakes SleepUntil).
void WatchResize();
bool TakeResize();
bool ResizePending();

// Ctrl-C: while caught, an interrupt only sets a flag (and wakes
// SleepUntil); Release puts the previous handling back.
void CatchInterrupt();
void ReleaseInterrupt();
bool Interrupted();

// Milliseconds of a monotonic clock (microsecond resolution in the
// fraction).
double MonotonicMs();
// Sleeps until the monotonic clock reaches deadline_ms, or less when Ctrl-C
// or a resize comes first.
void SleepUntil(double deadline_ms);

// The current UTC time as "2026-12-22T17:10:00.123Z".
std::string UtcTimestamp();

// The first IPv4 address of a host name, as dotted decimal; false with a
// reason when the name is not known.
bool LookupIPv4(const std::string &name, std::string *address, std::string *reason);

}  // namespace cli::sys

#endif
