/*
 * Puts a table of plain functions between the library and a base platform table, keeping count of
 * the handles that pass through. A call first looks at the fault switches of the current
 * NetCounter, then goes on to the base table unless a fault answers it. Handles from successful
 * opens are listed and taken off again on release, so what remains in the lists is what is still
 * open. All of this lives in one global state that each new NetCounter clears, so one counter can
 * be in force at a time and the table is usable only during its lifetime.
 */
#include "support/net_counter.h"

#include <algorithm>
#include <cstring>

#include "support/net_ops_by_name.h"
#include "support/strict_winsock.h"

namespace qmtest {
namespace {

struct State {
    NetCounter *owner = nullptr;
    const qm::NetOps *base = nullptr;
    std::vector<qm::SocketHandle> sockets;
    std::vector<qm::EventHandle> events;
    int sockets_created = 0;
    int events_created = 0;
    int double_releases = 0;
    bool woke_empty = false;  // the last wait was an empty wake
};
State g;

const qm::NetOps &Real() { return *g.base; }
// Reads the switches through the owner at each call, so a test can change them midway. The owner
// is null once the counter is gone.
NetFaults &F() { return g.owner->faults; }

// Failed opens pass through uncounted. Probe, TCP and UDP sockets share one list.
qm::SocketHandle Track(qm::SocketHandle s) {
    if (s != qm::kNoSocket) {
        g.sockets.push_back(s);
        ++g.sockets_created;
    }
    return s;
}

// Tells the caller whether to release the handle for real. Closing a socket twice removes it the
// first time; the second time it isn't found, double_releases becomes 1 and the base table isn't
// called, since the system may have given the same value to a new handle by then.
template <class V, class T>
bool Untrack(V &v, T h) {
    auto it = std::find(v.begin(), v.end(), h);
    if (it == v.end()) {
        ++g.double_releases;
        return false;
    }
    v.erase(it);
    return true;
}

int Startup(uint16_t requested, uint16_t *in_use) {
    if (F().startup) return -1;
    int r = Real().startup(requested, in_use);
    // The real start-up still runs, so it must be matched by a clean-up; only the version reported
    // is replaced.
    if (r == 0 && in_use) *in_use = F().version;
    return r;
}
void Cleanup() { Real().cleanup(); }
qm::SocketHandle OpenProbe() { return F().probe_socket ? qm::kNoSocket : Track(Real().open_probe_socket()); }
int QueryInterfaces(qm::SocketHandle probe, qm::InterfaceRecord *records) {
    if (F().interface_list) return -1;
    if (F().fake_interfaces) {
        // Cut to kMaxInterfaceRecords so that a long list from a test can't run past the caller's
        // array, which must have room for that many.
        int n = int(std::min<size_t>(F().interfaces.size(), qm::kMaxInterfaceRecords));
        std::copy(F().interfaces.begin(), F().interfaces.begin() + n, records);
        return n;
    }
    return Real().query_interfaces(probe, records);
}
qm::SocketHandle OpenTcp() { return F().tcp_socket ? qm::kNoSocket : Track(Real().open_tcp_socket()); }
qm::SocketHandle OpenUdp() { return F().udp_socket ? qm::kNoSocket : Track(Real().open_udp_socket()); }
qm::EventHandle CreateEvent() {
    if (F().create_event) return qm::kNoEvent;
    qm::EventHandle e = Real().create_event();
    if (e != qm::kNoEvent) {
        g.events.push_back(e);
        ++g.events_created;
    }
    return e;
}
void CloseEvent(qm::EventHandle e) {
    if (Untrack(g.events, e)) Real().close_event(e);
}
int EventSelect(qm::SocketHandle s, qm::EventHandle e, unsigned mask) {
    return F().event_select ? -1 : Real().event_select(s, e, mask);
}
qm::WaitResult Wait(qm::EventHandle e, int32_t ms) {
    if (F().wait_fails) return qm::WaitResult::Failed;
    // Each empty wake is used up by one wait and remembered for the next EnumEvents. With
    // empty_wakes at 1, the first wait returns Signalled at once, the reading after it gives no
    // events, and the second wait goes to the base table.
    if (F().empty_wakes > 0) {
        --F().empty_wakes;
        g.woke_empty = true;
        return qm::WaitResult::Signalled;
    }
    return Real().wait_event(e, ms);
}
int EnumEvents(qm::SocketHandle s, qm::EventHandle e, unsigned *events) {
    if (F().enum_events) return -1;
    // Answered without asking the base table, so events that really are pending stay recorded
    // there for a later reading.
    if (g.woke_empty) {
        g.woke_empty = false;
        *events = 0;
        return 0;
    }
    int r = Real().enum_events(s, e, events);
    // The base table has already handed the event over by now, so masking the bit loses it for
    // good; other events in the same reading still get through.
    if (r == 0 && F().drop_connect_event) *events &= ~qm::kEventConnect;
    return r;
}
qm::ConnectResult Connect(qm::SocketHandle s, uint32_t a, uint16_t p) {
    return F().connect ? qm::ConnectResult::Failed : Real().connect(s, a, p);
}
int Send(qm::SocketHandle s, const void *d, int n) { return F().send ? -1 : Real().send(s, d, n); }
int Recv(qm::SocketHandle s, void *b, int n) { return F().recv ? -1 : Real().recv(s, b, n); }
void ShutdownBoth(qm::SocketHandle s) { Real().shutdown_both(s); }
void CloseSocket(qm::SocketHandle s) {
    if (Untrack(g.sockets, s)) Real().close_socket(s);
}
int SetBroadcast(qm::SocketHandle s) { return Real().set_broadcast(s); }
int SendTo(qm::SocketHandle s, const void *d, int n, uint32_t a, uint16_t p) {
    if (F().send) return -1;
    int r = Real().send_to(s, d, n, a, p);
    // The datagram has really gone out by now; only the count is changed. With send_short at 5, a
    // 20-byte send returns 5. Zero is a valid short count, so -1 means off, and a real failure is
    // passed on as it is.
    return (r >= 0 && F().send_short >= 0) ? F().send_short : r;
}
int RecvFrom(qm::SocketHandle s, void *b, int n, uint32_t *from) {
    return F().recv ? -1 : Real().recv_from(s, b, n, from);
}
int BindAny(qm::SocketHandle s, uint16_t p) { return Real().bind_any(s, p); }
uint32_t InetAddr(const char *t) { return Real().inet_addr(t); }
int Lookup(const char *n, uint32_t *a) {
    ++F().lookups;
    return Real().lookup_host(n, a);
}
void SleepMs(int32_t ms) { Real().sleep_ms(ms); }
int64_t NowMs() { return Real().now_ms(); }
int RunProgram(const char *p, const char *const *argv, int32_t ms) { return Real().run_program(p, argv, ms); }

// The table, filled by member name.
qm::NetOps CountingOps() {
    qm::NetOps ops{};
    QMTEST_FILL_NET_OPS(ops);
    // Taken from the platform's own table, whatever base the counter is later given.
    ops.arp_mac_separator = qm::PlatformNetOps().arp_mac_separator;
    return ops;
}

const qm::NetOps kCounting = CountingOps();

// Looked up when a counter is constructed without a table, not once for the program.
const qm::NetOps &DefaultBase() { return StrictWinsockRequested() ? StrictWinsockOps() : qm::PlatformNetOps(); }

}  // namespace

NetCounter::NetCounter() : NetCounter(DefaultBase()) {}

NetCounter::NetCounter(const qm::NetOps &base) {
    // The state is filled before the table is installed, because the first call through it needs
    // both owner and base. Only the address of base is kept, so that table must outlive the
    // counter.
    g = State{};
    g.owner = this;
    g.base = &base;
    qm::SetNetOps(&kCounting);
}

NetCounter::~NetCounter() {
    // Uninstalled before the owner is cleared, so that no call through qm::Net() meets a null
    // owner. Null is installed, not the table that was there before, so a table put in front of
    // this one has to be removed first.
    qm::SetNetOps(nullptr);
    g.owner = nullptr;
}

int NetCounter::sockets_open() const { return int(g.sockets.size()); }
int NetCounter::events_open() const { return int(g.events.size()); }
int NetCounter::sockets_created() const { return g.sockets_created; }
int NetCounter::events_created() const { return g.events_created; }
int NetCounter::double_releases() const { return g.double_releases; }
const qm::NetOps &NetCounter::base() const { return *g.base; }

qm::InterfaceRecord Interface(uint32_t flags, const char *address, const char *mask) {
    // Converts with the platform's own inet_addr, not the table in use, so it works with or
    // without a counter installed.
    return qm::InterfaceRecord{flags, qm::PlatformNetOps().inet_addr(address), qm::PlatformNetOps().inet_addr(mask)};
}

}  // namespace qmtest
