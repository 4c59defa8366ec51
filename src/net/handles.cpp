// The layer holds at most one socket and one event object at a time, in
// ConnSocket and ConnEvent, and records whether it still holds each: every
// release marks the handle as gone, and nothing is released twice.
#include "net/handles.h"

#include "net/connection.h"
#include "qm_5xxx.h"

namespace qm {
namespace {

bool g_socket_held = false;
bool g_event_held = false;
// Read and close events of the connection read but not yet acted on.
unsigned g_kept_events = 0;

}  // namespace

void ReleaseSocket() {
    g_kept_events = 0;
    if (g_socket_held) {
        g_socket_held = false;
        Net().close_socket(ConnSocket);
        ConnSocket = kNoSocket;
    }
}

void ReleaseEvent() {
    if (g_event_held) {
        g_event_held = false;
        Net().close_event(ConnEvent);
        ConnEvent = kNoEvent;
    }
}

void ReleaseSocketThenEvent() {
    ReleaseSocket();
    ReleaseEvent();
}

void ReleaseEventThenSocket() {
    ReleaseEvent();
    ReleaseSocket();
}

int32_t CreateHandles(SocketHandle (*open)(), int32_t no_socket_code) {
    ConnSocket = open();
    if (ConnSocket == kNoSocket) return no_socket_code;
    g_socket_held = true;
    ConnEvent = Net().create_event();
    if (ConnEvent == kNoEvent) {
        ReleaseSocket();
        return QM_E_EVENT_CREATE;
    }
    g_event_held = true;
    return QM_OK;
}

bool SocketHeld() { return g_socket_held; }
bool EventHeld() { return g_event_held; }

void KeepEvents(unsigned events) { g_kept_events = events; }

unsigned TakeKeptEvents() {
    const unsigned events = g_kept_events;
    g_kept_events = 0;
    return events;
}

int32_t TimeLeft(int64_t deadline) {
    const int64_t left = deadline - Net().now_ms();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int32_t(left);
}

int64_t DeadlineAfter(int32_t wait_ms) { return Net().now_ms() + (wait_ms > 0 ? wait_ms : 0); }

int64_t WaitDeadline() { return DeadlineAfter(WaitTimeoutMs); }
int32_t WaitLeft(int64_t deadline) { return TimeLeft(deadline); }

}  // namespace qm
