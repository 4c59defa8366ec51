// The tool's table of socket operations, placed in front of the platform's
// (qm::SetNetOps): with --trace it shows every step of an exchange on
// stderr, and a wait of the library ends early when Ctrl-C has been caught,
// so that a live view stops at once instead of after the unit's time-out.
// It also notes, per thread, whether the last connect was refused, so that
// a message can name the refusal where the library's code cannot.
#ifndef QM_CLI_TRACE_H
#define QM_CLI_TRACE_H

#include <cstdint>
#include <string>

namespace cli {

// Installs the table; trace turns the step lines on.
void InstallToolNetOps(bool trace);
bool Tracing();
// One trace line ("qm5xxx trace   12.345 ms  TEXT") when tracing.
void TraceLine(const std::string &text);
// The outcome of an operation, as a trace line.
void TraceStatus(int32_t code);

// The real cause behind a code, as the table saw it on this thread: for
// the send failure that a refused connection ends in (-201), when the last
// connect of this thread was refused by the peer, "connection refused by
// ADDRESS:PORT"; empty otherwise.  The code itself stays the library's.
std::string FailureCause(int32_t code);

// Bytes as hex pairs and, after them, as text with control characters
// escaped: "69 0D  |i\r|".
std::string TraceBytes(const void *bytes, int count);

}  // namespace cli

#endif
