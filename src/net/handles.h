// Inside the connection layer: the bookkeeping of the one socket and the
// one event object, and the deadlines of waits that span several receives.
#ifndef QM_NET_HANDLES_H
#define QM_NET_HANDLES_H

#include <cstdint>

#include "net/platform.h"

namespace qm {

// Releases each handle only while it is held, and marks it as gone.
void ReleaseSocket();
void ReleaseEvent();
// TCP releases, and UDP send failures, go socket first, then event.
void ReleaseSocketThenEvent();
// UDP receive failures and the close release the event first, then the socket.
void ReleaseEventThenSocket();

// Creates ConnSocket with `open` and then ConnEvent; when either cannot be
// had, releases what was made and returns the code of the failure.
int32_t CreateHandles(SocketHandle (*open)(), int32_t no_socket_code);

// The read and close events of the connection read but not yet acted on
// (see tcp.cpp); releasing the socket drops them.
void KeepEvents(unsigned events);
unsigned TakeKeptEvents();

// The time left of a wait that ends at `deadline` (never below 0: a wait of
// 0 still takes what has already come), and a deadline wait_ms from now.
int32_t TimeLeft(int64_t deadline);
int64_t DeadlineAfter(int32_t wait_ms);

}  // namespace qm

#endif
