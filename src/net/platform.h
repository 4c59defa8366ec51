// The platform seam: the few socket-layer operations the connection layer
// needs, as a table of functions.  Each platform supplies one table (the
// Winsock backend on Windows, the poll-based POSIX backend elsewhere) and the
// connection layer is written once against it.  Tests may put a table of
// their own in front of the default one (SetNetOps) to count handles or to
// make a single operation fail.
//
// The model is that of Windows Sockets event selection: a socket is tied to
// an event object for a set of network events; a bounded wait on the event
// ends when one of them has been recorded; reading the events returns and
// resets what was recorded.  Backends give each step the same outcome:
//   - connect: the connect event once the attempt has completed, refused or
//     not (the following send then fails); a refused connection records
//     nothing more.  When the peer refused it (nothing listens on the port:
//     ECONNREFUSED, WSAECONNREFUSED) the reading that gives the connect
//     event also gives kEventRefused, so that a tool can name the cause;
//     the connection layer does not look at it, and its codes stay the same;
//   - read: bytes are waiting; recorded once, and again only after a
//     receive (at once when the receive left bytes, else when new ones come);
//   - close: the peer has closed; recorded once.  Windows Sockets may record
//     it together with unread data, and together with the connect event;
//     the POSIX backend records it only once nothing is left to read.
// Events read together with others are the caller's to keep: none of them
// is recorded again (the connection layer keeps them for its next receive).
#ifndef QM_NET_PLATFORM_H
#define QM_NET_PLATFORM_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace qm {

using SocketHandle = std::intptr_t;
using EventHandle = std::intptr_t;

constexpr SocketHandle kNoSocket = -1;
constexpr EventHandle kNoEvent = 0;

// Network event bits, valued as the Windows Sockets FD_ constants.
constexpr unsigned kEventRead = 0x01;
constexpr unsigned kEventConnect = 0x10;
constexpr unsigned kEventClose = 0x20;
// Not a Windows Sockets bit: given together with kEventConnect when the
// attempt was refused by the peer (Windows Sockets: FD_CONNECT with
// iErrorCode[FD_CONNECT_BIT] WSAECONNREFUSED).  Selected with kEventConnect.
constexpr unsigned kEventRefused = 0x10000;

// Interface flags, valued as the Windows Sockets IFF_ constants.
constexpr uint32_t kIfUp = 0x1;
constexpr uint32_t kIfBroadcast = 0x2;
constexpr uint32_t kIfLoopback = 0x4;
constexpr uint32_t kIfPointToPoint = 0x8;
constexpr uint32_t kIfMulticast = 0x10;

// The broadcast table has a slot for at most this many usable interfaces.
constexpr int kMaxInterfaces = 20;
// The interface list is read whole into a fixed buffer of this many records
// (76-byte records in the Windows layout: 38912 bytes); hosts with many
// addresses (containers, VPN hosts) list far more than the table holds.
constexpr int kMaxInterfaceRecords = 512;

struct InterfaceRecord {
    uint32_t flags;    // kIf* bits
    uint32_t address;  // IPv4, network byte order
    uint32_t mask;     // IPv4, network byte order
};

constexpr uint32_t kAddrNone = 0xFFFFFFFFu;  // INADDR_NONE

enum class WaitResult { Signalled, TimedOut, Failed };
enum class ConnectResult { Pending, Failed };

struct NetOps {
    // Socket layer start-up; 0 on success, and the version in use.
    int (*startup)(uint16_t requested, uint16_t *in_use);
    void (*cleanup)();

    // The probe socket and the interface list.  query_interfaces fills at
    // most kMaxInterfaceRecords records and returns their count, or -1 when
    // the list cannot be had.  A list longer than that gives its first
    // kMaxInterfaceRecords records where the platform hands them out so,
    // else -1.
    SocketHandle (*open_probe_socket)();
    int (*query_interfaces)(SocketHandle probe, InterfaceRecord *records);

    SocketHandle (*open_tcp_socket)();
    SocketHandle (*open_udp_socket)();

    EventHandle (*create_event)();
    void (*close_event)(EventHandle event);
    // Ties the socket to the event for the mask of network events and makes
    // it non-blocking; 0 on success.
    int (*event_select)(SocketHandle sock, EventHandle event, unsigned mask);
    WaitResult (*wait_event)(EventHandle event, int32_t timeout_ms);
    // Returns and resets the recorded network events; 0 on success.
    int (*enum_events)(SocketHandle sock, EventHandle event, unsigned *events);

    ConnectResult (*connect)(SocketHandle sock, uint32_t address, uint16_t port);
    // send/recv return the byte count, or -1 on failure.  A send never
    // raises a signal.
    int (*send)(SocketHandle sock, const void *data, int count);
    int (*recv)(SocketHandle sock, void *buffer, int room);
    void (*shutdown_both)(SocketHandle sock);
    void (*close_socket)(SocketHandle sock);

    // UDP.
    int (*set_broadcast)(SocketHandle sock);
    int (*send_to)(SocketHandle sock, const void *data, int count, uint32_t address, uint16_t port);
    // A datagram longer than room fails (-1, the datagram is lost) and
    // still gives its source address; other failures give address 0.
    int (*recv_from)(SocketHandle sock, void *buffer, int room, uint32_t *from_address);
    int (*bind_any)(SocketHandle sock, uint16_t port);

    // Address conversion and IPv4 name lookup.  inet_addr gives kAddrNone
    // for a text that is no address; lookup_host returns 0 on success.
    uint32_t (*inet_addr)(const char *text);
    int (*lookup_host)(const char *name, uint32_t *address);

    // Pause.
    void (*sleep_ms)(int32_t ms);
    // A monotonic clock in milliseconds (its origin is the platform's): the
    // deadlines of waits that span several receives.
    int64_t (*now_ms)();
    // Starts a program without a shell and without a window (argv ends with
    // a null pointer), and waits for it to end, at most timeout_ms.  A bare
    // name is the system's own program: on Windows NAME.exe in the system
    // folder, elsewhere the first on the search path's absolute entries
    // (never one that the current folder or a relative entry of the search
    // path leads to); a name with a folder in it is started as given.
    // 0: it ended within the wait; 1: it still runs when the wait ends (it
    // is left to run, and leaves no zombie behind once the next program is
    // started); -1: it could not be started.
    int (*run_program)(const char *program, const char *const *argv, int32_t timeout_ms);
    // The separator between the six pairs of a MAC text that the system's
    // ARP tool accepts (':' for the Linux tool, '-' for the Windows one).
    char arp_mac_separator;
};

// The operations each backend supplies (backend_posix*.cpp or
// backend_winsock.cpp, one of them in a build), named after the members of
// the table they fill; BackendTable below puts them in by member name.
namespace backend {
int Startup(uint16_t requested, uint16_t *in_use);
void Cleanup();
SocketHandle OpenProbeSocket();
int QueryInterfaces(SocketHandle probe, InterfaceRecord *records);
SocketHandle OpenTcpSocket();
SocketHandle OpenUdpSocket();
EventHandle NewEvent();
void CloseEvent(EventHandle event);
int EventSelect(SocketHandle sock, EventHandle event, unsigned mask);
WaitResult WaitEvent(EventHandle event, int32_t timeout_ms);
int EnumEvents(SocketHandle sock, EventHandle event, unsigned *events);
ConnectResult Connect(SocketHandle sock, uint32_t address, uint16_t port);
int Send(SocketHandle sock, const void *data, int count);
int Recv(SocketHandle sock, void *buffer, int room);
void ShutdownBoth(SocketHandle sock);
void CloseSocket(SocketHandle sock);
int SetBroadcast(SocketHandle sock);
int SendTo(SocketHandle sock, const void *data, int count, uint32_t address, uint16_t port);
int RecvFrom(SocketHandle sock, void *buffer, int room, uint32_t *from_address);
int BindAny(SocketHandle sock, uint16_t port);
uint32_t InetAddr(const char *text);
int LookupHost(const char *name, uint32_t *address);
void SleepMs(int32_t ms);
int64_t MonotonicMs();
int RunProgram(const char *program, const char *const *argv, int32_t timeout_ms);
// FormatTextV below, by the platform's C library.
int FormatTextV(char *out, size_t size, const char *format, std::va_list args);

// The platform's own table, defined by the backend of the build as
// BackendTable(the separator its ARP tool takes): a constant, made before
// anything runs.
extern const NetOps kPlatformTable;
}  // namespace backend

// The backend's operations, each put in by the name of its member, so that
// no two of the same signature can trade places.
constexpr NetOps BackendTable(char arp_mac_separator) {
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
    ops.arp_mac_separator = arp_mac_separator;
    return ops;
}

// The operations in use: the platform's own unless SetNetOps replaced them.
const NetOps &Net();
// The platform's own table.
const NetOps &PlatformNetOps();
// Replaces the table (null restores the platform's own).  For tests.
void SetNetOps(const NetOps *ops);

// Formatted printing into a fixed buffer of size bytes (size > 0), as
// vsnprintf: the text cut to size - 1 characters and always ended by a NUL;
// returns the length of the text when it fits (less than size), size or
// more when it was cut, -1 for a format the C library rejects.  The platform's C library does the work: on Windows the system's
// C runtime, for the compiler's own printf would bring its floating-point
// conversions, a heap and locks into the DLL for texts of numbers and words.
int FormatText(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
inline int FormatTextV(char *out, size_t size, const char *format, std::va_list args) {
    return backend::FormatTextV(out, size, format, args);
}

// Dotted-decimal text of an IPv4 address in network byte order; out holds
// at least 16 bytes.
void AddressText(uint32_t address, char *out);

}  // namespace qm

#endif
