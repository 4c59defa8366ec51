// What the qm5xxx tool needs of the operating system, in one small
// interface: the terminal (is it one, its size, its resizes), Ctrl-C, and a
// sleep that either of them ends early.  Each platform has one source file
// that implements it (terminal_posix.cpp); the command files use only this.
#ifndef QM_CLI_TERMINAL_H
#define QM_CLI_TERMINAL_H

namespace cli::term {

enum class Stream { Out, Err };

// Whether the stream is a terminal.  On one, the tool draws with ANSI
// escape sequences (cursor up and home, erase line and screen, hide and
// show the cursor); a platform whose console must be asked to take them
// asks here.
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

// Sleeps until the clock of MonotonicMs (clock.h) reaches deadline_ms, or
// less when Ctrl-C or a resize comes first.
void SleepUntil(double deadline_ms);

}  // namespace cli::term

#endif
