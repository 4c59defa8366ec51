/*
 * Puts wrappers between the library and the platform's socket operations, to trace them, to cut
 * waits short and to remember refused connects. InstallToolNetOps copies the platform's table,
 * replaces entries and hands the copy to the library; the wrappers reach the real operation
 * through g_base, so it has to run before any of them. Connect and EnumEvents share the
 * thread-local t_last, from which FailureCause later names a refusal, on the same thread only. The
 * trace text goes through TraceLine, which is silent unless tracing is on.
 */
#include "trace.h"

#include <cstdio>

#include "clock.h"
#include "qm_5xxx.h"
#include "qm_5xxx_internal.h"
#include "qm_5xxx_status.h"
#include "terminal.h"

namespace cli {
namespace {

qm::NetOps g_ops;
const qm::NetOps *g_base = nullptr;
bool g_trace = false;
double g_started_ms = 0;
qm::SocketHandle g_probe = qm::kNoSocket;  // the interface probe of Qm_Open

// The last connect made on this thread (the panel calls the library from
// worker threads of its own) and whether the peer refused it.
struct LastConnect {
    uint32_t address = 0;
    uint16_t port = 0;
    bool refused = false;
};
thread_local LastConnect t_last;

std::string Dotted(uint32_t address) {
    char text[16];
    qm::AddressText(address, text);
    return text;
}

std::string EventNames(unsigned events) {
    std::string out;
    auto add = [&out](const char *name) { out += (out.empty() ? "" : ", ") + std::string(name); };
    if (events & qm::kEventConnect) add("connect completed");
    if (events & qm::kEventRead) add("data waiting");
    if (events & qm::kEventClose) add("peer closed");
    return out.empty() ? "none" : out;
}

// A wait of the library in slices, so that a caught Ctrl-C ends it early
// (as a time-out, which the tool then does not report as a failed read).
qm::WaitResult Wait(qm::EventHandle event, int32_t timeout_ms) {
    const double started = MonotonicMs();
    qm::WaitResult result = qm::WaitResult::TimedOut;
    int32_t left = timeout_ms;
    for (;;) {
        // A wait of 250 ms runs as slices of 100, 100 and about 50 ms. Ctrl-C is therefore noticed
        // within roughly 100 ms.
        int32_t slice = left > 100 ? 100 : left;
        result = g_base->wait_event(event, slice);
        // Taken from the clock rather than by subtracting slices, so that slices that overrun do
        // not add up to a longer wait.
        left = timeout_ms - int32_t(MonotonicMs() - started);
        // Tested before Ctrl-C, so an event that has already come is still delivered. A timeout of
        // 0 asks the event once and leaves here.
        if (result != qm::WaitResult::TimedOut || left <= 0) break;
        if (term::Interrupted()) {
            TraceLine("wait ended by Ctrl-C");
            return qm::WaitResult::TimedOut;
        }
    }
    if (result == qm::WaitResult::TimedOut) TraceLine("wait: nothing within " + std::to_string(timeout_ms) + " ms");
    if (result == qm::WaitResult::Failed) TraceLine("wait failed");
    return result;
}

int EnumEvents(qm::SocketHandle sock, qm::EventHandle event, unsigned *events) {
    int r = g_base->enum_events(sock, event, events);
    if (r != 0) {
        TraceLine("reading the network events failed");
        return r;
    }
    std::string names = EventNames(*events);
    // EventNames does not cover the refusal, so a refusal without other events reads "none:
    // connection refused by ...". The address and port come from the Connect made earlier on this
    // thread.
    if (*events & qm::kEventRefused) {
        t_last.refused = true;
        names += ": connection refused by " + Dotted(t_last.address) + ":" + std::to_string(t_last.port) +
                 " (nothing listens on that port)";
    }
    TraceLine("events: " + names);
    return r;
}

qm::SocketHandle OpenProbeSocket() {
    g_probe = g_base->open_probe_socket();
    return g_probe;
}

int QueryInterfaces(qm::SocketHandle probe, qm::InterfaceRecord *records) {
    int n = g_base->query_interfaces(probe, records);
    // A negative count is a failure, and the records are then not read.
    if (n < 0) {
        TraceLine("interface list: cannot be had");
        return n;
    }
    TraceLine("interface list: " + std::to_string(n) + (n == 1 ? " record" : " records"));
    for (int i = 0; i < n; ++i) {
        const auto &r = records[i];
        std::string flags;
        if (r.flags & qm::kIfUp) flags += " up";
        if (r.flags & qm::kIfLoopback) flags += " loopback";
        if (r.flags & qm::kIfPointToPoint) flags += " point-to-point";
        if (r.flags & qm::kIfBroadcast) flags += " broadcast";
        TraceLine("  " + Dotted(r.address) + " mask " + Dotted(r.mask) + flags);
    }
    return n;
}

qm::ConnectResult Connect(qm::SocketHandle sock, uint32_t address, uint16_t port) {
    // Reset before the attempt, so that a refusal of an earlier connect is not blamed on this one.
    t_last = LastConnect{address, port, false};
    TraceLine("connect " + Dotted(address) + ":" + std::to_string(port));
    qm::ConnectResult r = g_base->connect(sock, address, port);
    // Only a failure known at once is reported here; a refusal that arrives later is seen in
    // EnumEvents.
    if (r == qm::ConnectResult::Failed) TraceLine("connect failed at once");
    return r;
}

int Send(qm::SocketHandle sock, const void *data, int count) {
    int n = g_base->send(sock, data, count);
    // A refusal noted by EnumEvents is added as the reason, since the count returned by send does
    // not tell it.
    if (n < 0) TraceLine("send of " + std::to_string(count) + " bytes failed" +
                         (t_last.refused ? std::string(": the connection was refused") : std::string()));
    else TraceLine("sent " + std::to_string(n) + " bytes: " + TraceBytes(data, n));
    return n;
}

int Recv(qm::SocketHandle sock, void *buffer, int room) {
    int n = g_base->recv(sock, buffer, room);
    if (n < 0) TraceLine("receive failed");
    else if (n == 0) TraceLine("received nothing: the peer closed");
    else TraceLine("received " + std::to_string(n) + " bytes: " + TraceBytes(buffer, n));
    return n;
}

void CloseSocket(qm::SocketHandle sock) {
    if (sock == g_probe && sock != qm::kNoSocket) {
        // Forgotten on close, because the system may give the same handle value to a later socket,
        // whose close would then be reported as the probe's.
        g_probe = qm::kNoSocket;
        TraceLine("close of the interface probe");
    } else {
        TraceLine("close");
    }
    g_base->close_socket(sock);
}

int SendTo(qm::SocketHandle sock, const void *data, int count, uint32_t address, uint16_t port) {
    int n = g_base->send_to(sock, data, count, address, port);
    std::string where = Dotted(address) + ":" + std::to_string(port);
    if (n < 0) TraceLine("datagram to " + where + " failed");
    else TraceLine("datagram to " + where + ", " + std::to_string(n) + " bytes: " + TraceBytes(data, n));
    return n;
}

int RecvFrom(qm::SocketHandle sock, void *buffer, int room, uint32_t *from_address) {
    int n = g_base->recv_from(sock, buffer, room, from_address);
    if (n < 0) TraceLine("datagram receive failed");
    else TraceLine("datagram from " + Dotted(*from_address) + ", " + std::to_string(n) +
                   " bytes: " + TraceBytes(buffer, n < room ? n : room));
    return n;
}

int LookupHost(const char *name, uint32_t *address) {
    int r = g_base->lookup_host(name, address);
    // The address is read only after a successful lookup.
    TraceLine(std::string("library's name lookup of ") + name + ": " + (r == 0 ? Dotted(*address) : "not known"));
    return r;
}

void SleepMs(int32_t ms) {
    // Written before the pause, so that the line's time marks its start.
    TraceLine("pause of " + std::to_string(ms) + " ms");
    g_base->sleep_ms(ms);
}

}  // namespace

void InstallToolNetOps(bool trace) {
    g_trace = trace;
    // Zero point of the times in the trace lines.
    g_started_ms = MonotonicMs();
    g_base = &qm::PlatformNetOps();
    // Every other operation is the platform's own.
    g_ops = *g_base;
    g_ops.wait_event = Wait;
    // Always: they note a refused connect for the messages.
    g_ops.enum_events = EnumEvents;
    g_ops.connect = Connect;
    if (trace) {
        g_ops.open_probe_socket = OpenProbeSocket;
        g_ops.query_interfaces = QueryInterfaces;
        g_ops.send = Send;
        g_ops.recv = Recv;
        g_ops.close_socket = CloseSocket;
        g_ops.send_to = SendTo;
        g_ops.recv_from = RecvFrom;
        g_ops.lookup_host = LookupHost;
        g_ops.sleep_ms = SleepMs;
    }
    // The library is given the address of g_ops, not of a local, so the table outlives this
    // function; it is handed over only once it is complete.
    qm::SetNetOps(&g_ops);
}

bool Tracing() { return g_trace; }

void TraceLine(const std::string &text) {
    if (!g_trace) return;
    std::fprintf(stderr, "qm5xxx trace %10.3f ms  %s\n", MonotonicMs() - g_started_ms, text.c_str());
    std::fflush(stderr);
}

void TraceStatus(int32_t code) {
    if (!g_trace) return;
    // A positive code is a value that was read, not a status, so it has no status name; 0 and
    // negative codes are looked up.
    if (code > 0) TraceLine("returned " + std::to_string(code) + " (the value read)");
    else TraceLine("status " + std::to_string(code) + " (" + qm_status_name(code) + ")");
}

std::string FailureCause(int32_t code) {
    // The refusal stays noted until the next connect on this thread, so both conditions are
    // needed: a different failure after a refused connect gets no cause.
    if (code != QM_E_SEND_FAILED || !t_last.refused) return std::string();
    return "connection refused by " + Dotted(t_last.address) + ":" + std::to_string(t_last.port);
}

// Builds the hex and the text side by side in one pass: the bytes 41 00 FF give "41 00 FF  |A..|".
// With a count of 0 the loop does not run and the result is just "  ||".
std::string TraceBytes(const void *bytes, int count) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    std::string hex, text;
    // A blank, two hex digits and the terminator need 4 of these.
    char pair[8];
    for (int i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", b[i]);
        hex += pair;
        if (b[i] == '\r') text += "\\r";
        else if (b[i] == '\n') text += "\\n";
        else if (b[i] < 0x20 || b[i] >= 0x7F) text += '.';
        else text += char(b[i]);
    }
    return hex + "  |" + text + "|";
}

}  // namespace cli
