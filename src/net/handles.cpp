// Each thread holds at most one socket and one event object at a time, in
// its ThreadState, and records whether it still holds each: every release
// marks the handle as gone, and nothing is released twice.
#include "net/handles.h"

#include "net/connection.h"
#include "qm_5xxx.h"

namespace qm {

bool Ready(const ThreadState &t) {
    // The library stays Ready while threads have connections open, so the thread's own `open` must
    // be tested as well.
    return t.open == OpenKind::None && Library.state.load(std::memory_order_acquire) == ConnStates::Ready;
}

void ReleaseSocket(ThreadState &t) {
    // Dropped even when no socket is held, so that a close event of the old connection cannot be
    // taken for one of the next.
    t.kept_events = 0;
    if (t.socket_held) {
        t.socket_held = false;
        Net().close_socket(t.socket);
        t.socket = kNoSocket;
    }
}

void ReleaseEvent(ThreadState &t) {
    if (t.event_held) {
        t.event_held = false;
        Net().close_event(t.event);
        t.event = kNoEvent;
    }
}

void ReleaseSocketThenEvent(ThreadState &t) {
    ReleaseSocket(t);
    ReleaseEvent(t);
}

void ReleaseSocketThenEvent() { ReleaseSocketThenEvent(ThisThread()); }

void ReleaseEventThenSocket(ThreadState &t) {
    ReleaseEvent(t);
    ReleaseSocket(t);
}

// The thread must hold neither handle on entry: both fields are overwritten without a release.
int32_t CreateHandles(ThreadState &t, SocketHandle (*open)(), int32_t no_socket_code) {
    t.socket = open();
    if (t.socket == kNoSocket) return no_socket_code;
    t.socket_held = true;
    t.event = Net().create_event();
    if (t.event == kNoEvent) {
        // event_held is still false here, so only the socket has to go.
        ReleaseSocket(t);
        return QM_E_EVENT_CREATE;
    }
    t.event_held = true;
    return QM_OK;
}

bool SocketHeld() { return ThisThread().socket_held; }
bool EventHeld() { return ThisThread().event_held; }

// Replaces what was kept rather than adding to it.
void KeepEvents(ThreadState &t, unsigned events) { t.kept_events = events; }

unsigned TakeKeptEvents(ThreadState &t) {
    const unsigned events = t.kept_events;
    t.kept_events = 0;
    return events;
}

int32_t TimeLeft(int64_t deadline) {
    const int64_t left = deadline - Net().now_ms();
    // With a deadline of 5000, a clock at 4700 gives 300 and one at 5200 gives 0; the upper cap
    // keeps the narrowing to 32 bits from changing the value.
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int32_t(left);
}

// A negative wait counts as 0; the sum is 64-bit, so INT32_MAX does not overflow it.
int64_t DeadlineAfter(int32_t wait_ms) { return Net().now_ms() + (wait_ms > 0 ? wait_ms : 0); }

int64_t WaitDeadline(int32_t wait_ms) { return DeadlineAfter(wait_ms); }
int32_t WaitLeft(int64_t deadline) { return TimeLeft(deadline); }

}  // namespace qm
