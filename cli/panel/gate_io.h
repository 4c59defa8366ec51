// The gate's pieces that are not the gate: one connection's record, the
// parse of a request's head, writes within a deadline, and the fit of the
// connections held to the descriptors the process may open.
#ifndef QM_CLI_PANEL_GATE_IO_H
#define QM_CLI_PANEL_GATE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "gate.h"

namespace panel {
namespace gate {

// After an answer the client's further bytes are read and dropped for this
// long at most before the close, so that closing does not reset the
// connection under the answer.
constexpr int kDrainMs = 2000;
// Descriptors kept for everything else the tool has open.
constexpr size_t kOtherDescriptors = 128;

// Milliseconds of the steady clock.
int64_t NowMs();

// One connection, from its accept to its close.
struct Conn {
    enum class State { Reading, Working, Writing, Draining };
    int fd = -1;
    std::string peer;  // the client's address
    int peer_port = 0;
    State state = State::Reading;
    int64_t deadline_ms = 0;  // of the state it is in
    std::string in;           // what arrived of the request
    size_t head_size = 0;     // once the head is whole: its length, blank line included
    size_t request_size = 0;  // once the head is whole: head and body
    bool continue_sent = false;
    RequestHead head;
    std::string out;  // the answer, from out_pos on not yet taken
    size_t out_pos = 0;
    size_t held = 0;  // bytes of out counted as held
};

// The text in lower case (ASCII).
std::string Lower(std::string text);

// A whole answer of the gate's own: status line, JSON error, "Connection:
// close".
std::string Answer(int status, const char *reason, const std::string &message);

// The head (request line and fields, without the blank line) into *head;
// the body's length into *body.  0 when it can be handled, else the status
// of the answer, with *why.
int ParseHead(const std::string &text, const GateLimits &limits, RequestHead *head, size_t *body, std::string *why);

// Waits until fd takes more or the deadline passes; false at the deadline
// or when the peer is gone.
bool WaitWritable(int fd, int64_t deadline_ms);

// Writes all of data before the deadline; false when it could not.
bool WriteAll(int fd, const char *data, size_t size, int64_t deadline_ms);

// A socket of the process lowered so that connections beyond the tool's
// descriptors are never accepted: the soft limit raised towards what the
// connections need, the connections held lowered to what it gives.
void FitDescriptors(GateLimits *limits);

}  // namespace gate
}  // namespace panel

#endif
