/*
 * Answers the library's platform calls from one global state, g, which the fuzz input drives.
 * Opening a socket takes a control byte that picks the step to fail. For TCP, Connect, Wait and
 * EnumEvents then move the phase on until it is Receiving, while UDP starts there. From then on
 * Wait plays the next script step, EnumEvents reports its events, and Recv or RecvFrom hands out
 * the pending bytes. Sends, reads, waits and event calls on handles that are not open abort at
 * once, whereas leaks and repeated closes are counted in the stats for the caller to judge.
 */
#include "fuzz/fake_net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/net_ops_by_name.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// Without this macro CheckRegion still rejects negative lengths but cannot tell whether the memory
// belongs to the caller.
#define QM_FUZZ_ASAN 1
#endif
#endif

namespace qmfuzz {
namespace {

// Lies outside the ranges of ordinary handles (sockets 100 to 163, events 1000 to 1063), so
// SocketIndex gives -1 for it and CloseSocket must test for it first.
constexpr qm::SocketHandle kProbe = 99;
constexpr int kMaxHandles = 64;

// TCP runs through these in order: Connect sets Connecting, the next Wait ConnectSignalled, the
// next EnumEvents Receiving. Closing the socket returns to Idle.
enum class Phase { Idle, Connecting, ConnectSignalled, Receiving };

struct State {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool lookups_succeed = false;
    FakeStats stats;
    bool socket_open[kMaxHandles] = {};
    bool event_open[kMaxHandles] = {};
    int next_socket = 0;
    int next_event = 0;
    int64_t clock_ms = 0;  // advances a millisecond per wait
    int fault = -1;  // control of the current connection
    Phase phase = Phase::Idle;
    unsigned events = 0;
    enum class Recv { Data, Fail, Zero } recv_mode = Recv::Data;
    bool enum_fails = false;
    // The largest step, 0xFF, brings 63 + 65 = 128 bytes, and a new chunk is loaded only when the
    // previous one is used up, so 256 is ample.
    uint8_t pending[256];
    size_t pending_size = 0;
};
State g;

// Aborting inside the platform call keeps the offending library call on the stack.
[[noreturn]] void Misuse(const char *what) {
    std::fprintf(stderr, "platform misuse: %s\n", what);
    std::abort();
}

// The room the library hands over must lie wholly inside its own memory.
void CheckRegion(const void *p, int n, const char *what) {
    if (n < 0) Misuse(what);
#if defined(QM_FUZZ_ASAN)
    // The sanitizer returns the first poisoned address, or null when the whole range may be
    // accessed.
    if (n > 0 && __asan_region_is_poisoned(const_cast<void *>(p), size_t(n)) != nullptr) Misuse(what);
#else
    (void)p;
#endif
}

// The byte is consumed even when it selects no fault: 0xF3 gives 3, while 0x41 gives -1 and is
// gone from the script. At the end of the script the result is also -1, so opening succeeds.
int Control() {
    if (g.pos >= g.size) return -1;
    uint8_t c = g.data[g.pos++];
    return (c & 0xF0) == 0xF0 ? (c & 0x0F) : -1;
}

int SocketIndex(qm::SocketHandle s) {
    int i = int(s) - 100;
    return (i >= 0 && i < kMaxHandles) ? i : -1;
}
int EventIndex(qm::EventHandle e) {
    int i = int(e) - 1000;
    return (i >= 0 && i < kMaxHandles) ? i : -1;
}

// Slots are handed out in a ring: after handle 163 comes 100 again. Meeting a slot that is still
// open means a socket has been held for a full round. Pending bytes and events are cleared so that
// nothing from an earlier connection reaches this one.
qm::SocketHandle NewSocket() {
    if (g.next_socket >= kMaxHandles) g.next_socket = 0;  // handles are reused, as a platform's are
    int i = g.next_socket++;
    if (g.socket_open[i]) Misuse("handle space exhausted: sockets never closed");
    g.socket_open[i] = true;
    ++g.stats.sockets_open;
    ++g.stats.sockets_created;
    g.pending_size = 0;
    g.events = 0;
    return 100 + i;
}

// One step of the script for a wait while receiving.
qm::WaitResult ReceiveStep() {
    // Failure modes last for one step only, so each wait starts from normal delivery.
    g.recv_mode = State::Recv::Data;
    g.enum_fails = false;
    // Bytes left by a Recv with too little room are signalled again before the script moves on.
    if (g.pending_size > 0) {
        g.events = qm::kEventRead;
        return qm::WaitResult::Signalled;
    }
    if (g.pos >= g.size) return qm::WaitResult::TimedOut;
    uint8_t b = g.data[g.pos++];
    size_t chunk = 0;
    // Bit 6 is masked out, so 0x05 and 0x45 both announce 6 bytes. Values from 0x80 to 0xBF leave
    // chunk at 0 and go to the switch below.
    if (b < 0x80) chunk = (b & 0x3F) + 1;
    if (b >= 0xC0) chunk = (b & 0x3F) + 65;
    if (chunk) {
        // If the script ends right after the length byte, chunk becomes 0: a read is still
        // signalled, but Recv then finds nothing and returns -1.
        if (chunk > g.size - g.pos) chunk = g.size - g.pos;
        std::memcpy(g.pending, g.data + g.pos, chunk);
        g.pos += chunk;
        g.pending_size = chunk;
        g.events = qm::kEventRead;
        return qm::WaitResult::Signalled;
    }
    switch (b & 7) {
    case 0: g.events = qm::kEventClose; return qm::WaitResult::Signalled;
    case 1: return qm::WaitResult::TimedOut;
    case 2: g.events = 0; return qm::WaitResult::Failed;
    // The events need no value here, because EnumEvents returns -1 before it looks at them.
    case 3: g.enum_fails = true; return qm::WaitResult::Signalled;
    case 4: g.events = qm::kEventRead; g.recv_mode = State::Recv::Fail; return qm::WaitResult::Signalled;
    case 5: g.events = qm::kEventRead; g.recv_mode = State::Recv::Zero; return qm::WaitResult::Signalled;
    case 6: g.events = 0; return qm::WaitResult::Signalled;
    default: g.events = qm::kEventRead; g.recv_mode = State::Recv::Zero; return qm::WaitResult::Signalled;
    }
}

int Startup(uint16_t, uint16_t *in_use) {
    *in_use = 0x0202;
    return 0;
}
void Cleanup() {}
qm::SocketHandle OpenProbe() {
    ++g.stats.sockets_open;
    return kProbe;
}
int QueryInterfaces(qm::SocketHandle, qm::InterfaceRecord *records) {
    records[0] = {qm::kIfUp | qm::kIfBroadcast, qm::PlatformNetOps().inet_addr("10.77.0.5"),
                  qm::PlatformNetOps().inet_addr("255.255.255.0")};
    return 1;
}
qm::SocketHandle OpenTcp() {
    // Cleared before the socket can fail, so a refused TCP open also leaves a count of 0. OpenUdp
    // leaves it alone, and a call that opens no TCP socket keeps the previous count.
    g.stats.reply_size = 0;
    g.fault = Control();
    if (g.fault == 0) return qm::kNoSocket;
    g.phase = Phase::Idle;
    return NewSocket();
}
qm::SocketHandle OpenUdp() {
    g.fault = Control();
    if (g.fault == 0) return qm::kNoSocket;
    // UDP has no connect to wait for, so its first Wait already takes a script step.
    g.phase = Phase::Receiving;
    return NewSocket();
}
qm::EventHandle CreateEvent() {
    if (g.fault == 1) return qm::kNoEvent;
    if (g.next_event >= kMaxHandles) g.next_event = 0;
    int i = g.next_event++;
    if (g.event_open[i]) Misuse("handle space exhausted: events never closed");
    g.event_open[i] = true;
    ++g.stats.events_open;
    return 1000 + i;
}
void CloseEvent(qm::EventHandle e) {
    int i = EventIndex(e);
    if (i < 0 || !g.event_open[i]) {
        ++g.stats.double_releases;
        return;
    }
    g.event_open[i] = false;
    --g.stats.events_open;
}
void RequireOpen(qm::SocketHandle s, qm::EventHandle e, const char *what) {
    int si = SocketIndex(s), ei = EventIndex(e);
    if (si < 0 || !g.socket_open[si] || ei < 0 || !g.event_open[ei]) Misuse(what);
}
int EventSelect(qm::SocketHandle s, qm::EventHandle e, unsigned) {
    RequireOpen(s, e, "event selection on a released handle");
    return g.fault == 2 ? -1 : 0;
}
qm::WaitResult Wait(qm::EventHandle e, int32_t) {
    // Time moves only here, which lets a deadline measured with NowMs run out after finitely many
    // waits, even when the script is empty.
    ++g.clock_ms;
    int ei = EventIndex(e);
    if (ei < 0 || !g.event_open[ei]) Misuse("wait on a released event");
    if (g.phase == Phase::Connecting) {
        // The phase advances before the faults are tested, so after a failed connect wait
        // EnumEvents can still report the connect event.
        g.phase = Phase::ConnectSignalled;
        if (g.fault == 4) return qm::WaitResult::TimedOut;
        if (g.fault == 8) return qm::WaitResult::Failed;
        return qm::WaitResult::Signalled;
    }
    return ReceiveStep();
}
int EnumEvents(qm::SocketHandle s, qm::EventHandle e, unsigned *events) {
    RequireOpen(s, e, "reading events of a released handle");
    if (g.phase == Phase::ConnectSignalled) {
        g.phase = Phase::Receiving;
        if (g.fault == 5) return -1;
        *events = g.fault == 6 ? 0 : qm::kEventConnect;
        return 0;
    }
    if (g.enum_fails) return -1;
    *events = g.events;
    // Reading consumes the events: a second call without a Wait in between reports 0.
    g.events = 0;
    return 0;
}
qm::ConnectResult Connect(qm::SocketHandle s, uint32_t, uint16_t) {
    int si = SocketIndex(s);
    if (si < 0 || !g.socket_open[si]) Misuse("connect on a released socket");
    if (g.fault == 3) return qm::ConnectResult::Failed;
    g.phase = Phase::Connecting;
    return qm::ConnectResult::Pending;
}
int Send(qm::SocketHandle s, const void *d, int n) {
    int si = SocketIndex(s);
    if (si < 0 || !g.socket_open[si]) Misuse("send on a released socket");
    CheckRegion(d, n, "send beyond the library's buffer");
    if (g.fault == 7) return -1;
    g.stats.bytes_sent += size_t(n);
    return n;
}
int Recv(qm::SocketHandle s, void *b, int room) {
    int si = SocketIndex(s);
    if (si < 0 || !g.socket_open[si]) Misuse("recv on a released socket");
    CheckRegion(b, room, "receive room beyond the library's buffer");
    if (g.recv_mode == State::Recv::Fail) return -1;
    if (g.recv_mode == State::Recv::Zero) return 0;
    // An empty queue is an error, not 0, since a 0 from a stream socket means the peer has closed.
    if (g.pending_size == 0) return -1;  // would block
    size_t n = g.pending_size < size_t(room) ? g.pending_size : size_t(room);
    std::memcpy(b, g.pending, n);
    // The count goes on past the end of the reply array; only the storing stops. With 10 bytes
    // pending and room for 4, this pass records 4 and the remaining 6 move to the front for the
    // next call.
    for (size_t i = 0; i < n; ++i, ++g.stats.reply_size)
        if (g.stats.reply_size < sizeof g.stats.reply) g.stats.reply[g.stats.reply_size] = g.pending[i];
    std::memmove(g.pending, g.pending + n, g.pending_size - n);
    g.pending_size -= n;
    return int(n);
}
void ShutdownBoth(qm::SocketHandle) {}
void CloseSocket(qm::SocketHandle s) {
    if (s == kProbe) {
        --g.stats.sockets_open;
        return;
    }
    int i = SocketIndex(s);
    // Counted instead of aborted, so the fuzz target can name the export that released the handle
    // twice.
    if (i < 0 || !g.socket_open[i]) {
        ++g.stats.double_releases;
        return;
    }
    g.socket_open[i] = false;
    --g.stats.sockets_open;
    g.pending_size = 0;
    g.phase = Phase::Idle;
}
int SetBroadcast(qm::SocketHandle) { return 0; }
int SendTo(qm::SocketHandle s, const void *d, int n, uint32_t, uint16_t) {
    int si = SocketIndex(s);
    if (si < 0 || !g.socket_open[si]) Misuse("datagram send on a released socket");
    CheckRegion(d, n, "datagram beyond the library's buffer");
    if (g.fault == 3) return -1;
    g.stats.bytes_sent += size_t(n);
    return g.fault == 4 ? n - 1 : n;
}
int RecvFrom(qm::SocketHandle s, void *b, int room, uint32_t *from) {
    int si = SocketIndex(s);
    if (si < 0 || !g.socket_open[si]) Misuse("datagram receive on a released socket");
    CheckRegion(b, room, "datagram room beyond the library's buffer");
    *from = qm::PlatformNetOps().inet_addr("10.77.0.9");
    if (g.recv_mode == State::Recv::Fail) return -1;
    if (g.recv_mode == State::Recv::Zero) return 0;
    if (g.pending_size == 0) return -1;
    size_t n = g.pending_size < size_t(room) ? g.pending_size : size_t(room);
    std::memcpy(b, g.pending, n);
    g.pending_size = 0;  // a datagram is taken whole; what did not fit is lost
    return int(n);
}
int BindAny(qm::SocketHandle, uint16_t) { return 0; }
uint32_t InetAddr(const char *t) { return qm::PlatformNetOps().inet_addr(t); }
// Numeric texts resolve to themselves, as with the platform's lookup; names
// only when the script allows it.
int Lookup(const char *name, uint32_t *a) {
    // Must come before the numeric test: inet_addr conventionally reports failure with this same
    // all-ones value, so the broadcast address would pass for an unresolvable name.
    if (std::strcmp(name, "255.255.255.255") == 0) {
        *a = 0xFFFFFFFFu;
        return 0;
    }
    uint32_t numeric = qm::PlatformNetOps().inet_addr(name);
    if (numeric != qm::kAddrNone) {
        *a = numeric;
        return 0;
    }
    if (!g.lookups_succeed) return -1;
    *a = qm::PlatformNetOps().inet_addr("10.77.0.9");
    return 0;
}
void SleepMs(int32_t) {}
int64_t NowMs() { return g.clock_ms; }
int RunProgram(const char *, const char *const *, int32_t) {
    ++g.stats.spawns;
    return 0;
}

// The table, filled by member name.
constexpr qm::NetOps FakeOps() {
    qm::NetOps ops{};
    QMTEST_FILL_NET_OPS(ops);
    ops.arp_mac_separator = ':';
    return ops;
}

// Has static storage because InstallFakeNet passes its address on to the library.
constexpr qm::NetOps kFake = FakeOps();

}  // namespace

// Starts each input with no open handles and fresh stats, so a leak in one input does not show up
// in the next. The clock is not reset and keeps rising across inputs.
void InstallFakeNet(const uint8_t *data, size_t size, bool lookups_succeed) {
    g.data = data;
    g.size = size;
    g.pos = 0;
    g.lookups_succeed = lookups_succeed;
    g.stats = FakeStats{};
    std::memset(g.socket_open, 0, sizeof g.socket_open);
    std::memset(g.event_open, 0, sizeof g.event_open);
    g.next_socket = g.next_event = 0;
    g.fault = -1;
    g.phase = Phase::Idle;
    g.pending_size = 0;
    qm::SetNetOps(&kFake);
}

void RemoveFakeNet() { qm::SetNetOps(nullptr); }

// Refers to the live counters, so a caller comparing before and after a call must copy the field
// first, as the fuzz target does with spawns.
const FakeStats &Stats() { return g.stats; }

size_t ScriptLeft() { return g.size - g.pos; }

// Shares its position with the exchanges, so the next selector is whatever byte the last export
// left unread.
int NextByte() { return g.pos < g.size ? g.data[g.pos++] : -1; }

}  // namespace qmfuzz
