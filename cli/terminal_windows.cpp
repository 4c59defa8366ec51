// The tool's terminal interface on Windows: the console.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "clock.h"
#include "terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace cli::term {
namespace {

// Set by the console's control handler, which Windows runs on a thread of
// its own.
std::atomic<bool> g_interrupted{false};
bool g_catching = false;
// Wakes SleepUntil when Ctrl-C comes (auto-reset; made on first use).
HANDLE g_wake = nullptr;

// The console has no resize signal to catch (only an input record, which
// would take the console's input away from the user): the size is looked at
// when asked, and in every slice of SleepUntil.
bool g_watching_size = false;
TerminalSize g_known_size;
bool g_resized = false;

HANDLE Handle(Stream stream) { return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

// The console's modes as they were before the escape sequences were
// switched on, put back at exit: the console is shared with the shell.
struct SavedMode {
    HANDLE handle = nullptr;
    DWORD mode = 0;
};
SavedMode g_saved[2];

void RestoreModes() {
    for (const SavedMode &saved : g_saved)
        if (saved.handle) SetConsoleMode(saved.handle, saved.mode);
}

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing, logoff: the default
    g_interrupted = true;
    if (g_wake) SetEvent(g_wake);
    return TRUE;
}

void NoteResize() {
    if (!g_watching_size || g_resized) return;
    TerminalSize now;
    if (!GetTerminalSize(&now)) return;
    if (now.columns != g_known_size.columns || now.rows != g_known_size.rows) {
        g_known_size = now;
        g_resized = true;
    }
}

}  // namespace

// A console, and one that takes the escape sequences: the console of
// Windows 10 and later does once asked to (the older one cannot, and is
// then written to as if it were a file).
bool IsTerminal(Stream stream) {
    HANDLE handle = Handle(stream);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    if (!SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    static bool restore_registered = false;
    if (!restore_registered) restore_registered = std::atexit(RestoreModes) == 0;
    SavedMode &saved = g_saved[stream == Stream::Out ? 0 : 1];
    if (!saved.handle) saved = {handle, mode};
    return true;
}

bool GetTerminalSize(TerminalSize *size) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
    // The window onto the screen buffer, which is often far longer.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0) return false;
    size->columns = columns;
    size->rows = rows;
    return true;
}

void WatchResize() {
    if (g_watching_size) return;
    g_watching_size = true;
    GetTerminalSize(&g_known_size);
}

bool TakeResize() {
    NoteResize();
    bool resized = g_resized;
    g_resized = false;
    return resized;
}

bool ResizePending() {
    NoteResize();
    return g_resized;
}

void CatchInterrupt() {
    g_interrupted = false;
    if (!g_wake) g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_catching) return;
    // Handlers are a chain: the newest is asked first, and taking it away
    // again leaves the handling as it was before.
    g_catching = SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}

void ReleaseInterrupt() {
    if (!g_catching) return;
    SetConsoleCtrlHandler(OnControl, FALSE);
    g_catching = false;
}

bool Interrupted() { return g_interrupted; }

void SleepUntil(double deadline_ms) {
    // In slices, so that a resize is seen while asleep.
    for (;;) {
        if (g_interrupted) return;
        NoteResize();
        if (g_resized) return;
        double left = deadline_ms - MonotonicMs();
        if (left <= 0) return;
        if (left > 100) left = 100;
        const DWORD slice = DWORD(left) + 1;  // Sleep and waits round down
        if (g_wake) WaitForSingleObject(g_wake, slice);
        else Sleep(slice);
    }
}

}  // namespace cli::term
