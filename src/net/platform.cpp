#include "net/platform.h"

#include <cstdio>

namespace qm {
namespace {

const NetOps *g_override = nullptr;

// The backend's operations, each put in by the name of its member, so that
// no two of the same signature can trade places.
NetOps BackendTable() {
    NetOps ops{};
    ops.startup = backend::Startup;
    ops.cleanup = backend::Cleanup;
    ops.open_probe_socket = backend::OpenProbeSocket;
    ops.query_interfaces = backend::QueryInterfaces;
    ops.open_tcp_socket = backend::OpenTcpSocket;
    ops.open_udp_socket = backend::OpenUdpSocket;
    ops.create_event = backend::NewEvent;
    ops.close_event = backend::CloseEvent;
    ops.event_select = backend::EventSelect;
    ops.wait_event = backend::WaitEvent;
    ops.enum_events = backend::EnumEvents;
    ops.connect = backend::Connect;
    ops.send = backend::Send;
    ops.recv = backend::Recv;
    ops.shutdown_both = backend::ShutdownBoth;
    ops.close_socket = backend::CloseSocket;
    ops.set_broadcast = backend::SetBroadcast;
    ops.send_to = backend::SendTo;
    ops.recv_from = backend::RecvFrom;
    ops.bind_any = backend::BindAny;
    ops.inet_addr = backend::InetAddr;
    ops.lookup_host = backend::LookupHost;
    ops.sleep_ms = backend::SleepMs;
    ops.now_ms = backend::MonotonicMs;
    ops.run_program = backend::RunProgram;
    ops.arp_mac_separator = backend::kArpMacSeparator;
    return ops;
}

}  // namespace

// Made at the first use, so that tables made at load from this one find it
// complete.
const NetOps &PlatformNetOps() {
    static const NetOps table = BackendTable();
    return table;
}

namespace {

// ... and made at load at the latest (one thread), so that threads calling
// side by side later only ever read it.
const NetOps &g_made_at_load = PlatformNetOps();

}  // namespace

const NetOps &Net() { return g_override ? *g_override : PlatformNetOps(); }

void SetNetOps(const NetOps *ops) { g_override = ops; }

void AddressText(uint32_t address, char *out) {
    const auto *b = reinterpret_cast<const unsigned char *>(&address);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace qm
