// Inside the connection layer: the bookkeeping of the calling thread's
// socket and event object, and the deadlines of waits that span several
// receives.
#ifndef QM_NET_HANDLES_H
#define QM_NET_HANDLES_H

#include <cstdint>

#include "net/platform.h"

namespace qm {

struct ThreadState;

// Whether the thread can start an exchange: the library is open and the
// thread has nothing open.
bool Ready(const ThreadState &t);

// Releases each handle of the thread only while it is held, and marks it as
// gone.
void ReleaseSocket(ThreadState &t);
void ReleaseEvent(ThreadState &t);
// TCP releases, and UDP send failures, go socket first, then event.
void ReleaseSocketThenEvent(ThreadState &t);
void ReleaseSocketThenEvent();
// UDP receive failures and the close release the event first, then the socket.
void ReleaseEventThenSocket(ThreadState &t);

// Creates the thread's socket with `open` and then its event object; when
// either cannot be had, releases what was made and returns the code of the
// failure.
int32_t CreateHandles(ThreadState &t, SocketHandle (*open)(), int32_t no_socket_code);

// The read and close events of the connection read but not yet acted on
// (see tcp.cpp); releasing the socket drops them.
void KeepEvents(ThreadState &t, unsigned events);
unsigned TakeKeptEvents(ThreadState &t);

// The time left of a wait that ends at `deadline` (never below 0: a wait of
// 0 still takes what has already come), and a deadline wait_ms from now.
int32_t TimeLeft(int64_t deadline);
int64_t DeadlineAfter(int32_t wait_ms);

}  // namespace qm

#endif
