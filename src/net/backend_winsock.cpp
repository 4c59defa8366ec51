// Windows Sockets 2 backend of the platform seam.  The seam's model is that
// of event selection, so every operation here is one ws2_32 call (or a short,
// fixed sequence of them); nothing is emulated.
//
// Nothing here allocates heap memory: the interface list goes into a fixed
// static buffer, the ARP tool's parameters into a fixed
// text.  Windows raises no signal for a send on a connection the peer has
// closed; the send simply fails.
#include "net/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstring>

namespace qm {
namespace backend {

// The interface list: up to kMaxInterfaceRecords of the 76-byte
// INTERFACE_INFO, in a static buffer (38 KB is too much for the caller's
// stack); one call at a time uses it.
constexpr int kInterfaceRecordSize = 76;
static_assert(sizeof(INTERFACE_INFO) == kInterfaceRecordSize, "INTERFACE_INFO is 76 bytes");
INTERFACE_INFO g_interface_list[kMaxInterfaceRecords];

// The parameter text of a started program ("-s ADDRESS MAC " for the ARP
// tool); longer argument lists are refused.
constexpr size_t kParamsSize = 256;

SOCKET Sock(SocketHandle s) { return SOCKET(s); }
WSAEVENT Ev(EventHandle e) { return reinterpret_cast<WSAEVENT>(e); }

// The one place that looks at Windows Sockets error codes: whether the last
// failure of this thread only means "not completed yet", and whether it was
// a datagram longer than the room (the stack still filled in its source).
bool LastFailureIsPending() { return WSAGetLastError() == WSAEWOULDBLOCK; }
bool LastFailureIsOversize() { return WSAGetLastError() == WSAEMSGSIZE; }

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    return sa;
}

int Startup(uint16_t requested, uint16_t *in_use) {
    WSADATA data;
    std::memset(&data, 0, sizeof data);
    if (WSAStartup(requested, &data) != 0) return -1;
    if (in_use) *in_use = data.wVersion;
    return 0;
}

void Cleanup() { WSACleanup(); }

SocketHandle OpenProbeSocket() {
    SOCKET s = WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, 0);
    return s == INVALID_SOCKET ? kNoSocket : SocketHandle(s);
}

uint32_t MapFlags(ULONG f) {
    uint32_t out = 0;
    if (f & IFF_UP) out |= kIfUp;
    if (f & IFF_BROADCAST) out |= kIfBroadcast;
    if (f & IFF_LOOPBACK) out |= kIfLoopback;
    if (f & IFF_POINTTOPOINT) out |= kIfPointToPoint;
    if (f & IFF_MULTICAST) out |= kIfMulticast;
    return out;
}

int QueryInterfaces(SocketHandle probe, InterfaceRecord *records) {
    // A list longer than the buffer fails the call (WSAEFAULT): the query
    // fails, as the seam asks.
    std::memset(g_interface_list, 0, sizeof g_interface_list);
    DWORD bytes = 0;
    if (WSAIoctl(Sock(probe), SIO_GET_INTERFACE_LIST, nullptr, 0, g_interface_list, sizeof g_interface_list,
                 &bytes, nullptr, nullptr) == SOCKET_ERROR)
        return -1;
    int n = int(bytes / kInterfaceRecordSize);
    if (n > kMaxInterfaceRecords) n = kMaxInterfaceRecords;
    for (int i = 0; i < n; ++i) {
        records[i].flags = MapFlags(g_interface_list[i].iiFlags);
        records[i].address = g_interface_list[i].iiAddress.AddressIn.sin_addr.s_addr;
        records[i].mask = g_interface_list[i].iiNetmask.AddressIn.sin_addr.s_addr;
    }
    return n;
}

SocketHandle OpenTcpSocket() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? kNoSocket : SocketHandle(s);
}

SocketHandle OpenUdpSocket() {
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    return s == INVALID_SOCKET ? kNoSocket : SocketHandle(s);
}

EventHandle NewEvent() {
    WSAEVENT e = WSACreateEvent();
    return e == WSA_INVALID_EVENT ? kNoEvent : reinterpret_cast<EventHandle>(e);
}

void CloseEvent(EventHandle event) { WSACloseEvent(Ev(event)); }

int EventSelect(SocketHandle sock, EventHandle event, unsigned mask) {
    long events = 0;
    if (mask & kEventRead) events |= FD_READ;
    if (mask & kEventConnect) events |= FD_CONNECT;
    if (mask & kEventClose) events |= FD_CLOSE;
    return WSAEventSelect(Sock(sock), Ev(event), events) == SOCKET_ERROR ? -1 : 0;
}

WaitResult WaitEvent(EventHandle event, int32_t timeout_ms) {
    // A negative time would read as WSA_INFINITE (or nearly): never wait
    // without bound.
    DWORD ms = timeout_ms < 0 ? 0 : DWORD(timeout_ms);
    WSAEVENT e = Ev(event);
    DWORD r = WSAWaitForMultipleEvents(1, &e, FALSE, ms, FALSE);
    if (r == WSA_WAIT_EVENT_0) return WaitResult::Signalled;
    if (r == WSA_WAIT_TIMEOUT) return WaitResult::TimedOut;
    return WaitResult::Failed;
}

int EnumEvents(SocketHandle sock, EventHandle event, unsigned *events) {
    WSANETWORKEVENTS recorded;
    std::memset(&recorded, 0, sizeof recorded);
    if (WSAEnumNetworkEvents(Sock(sock), Ev(event), &recorded) == SOCKET_ERROR) return -1;
    unsigned out = 0;
    if (recorded.lNetworkEvents & FD_READ) out |= kEventRead;
    // The outcome of the attempt comes with its event: a refusal by the
    // peer is told apart (WSAEnumNetworkEvents, iErrorCode[FD_CONNECT_BIT]).
    if (recorded.lNetworkEvents & FD_CONNECT) {
        out |= kEventConnect;
        if (recorded.iErrorCode[FD_CONNECT_BIT] == WSAECONNREFUSED) out |= kEventRefused;
    }
    if (recorded.lNetworkEvents & FD_CLOSE) out |= kEventClose;
    *events = out;
    return 0;
}

ConnectResult Connect(SocketHandle sock, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    if (::connect(Sock(sock), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0)
        return ConnectResult::Pending;  // completed at once; the connect event is recorded all the same
    return LastFailureIsPending() ? ConnectResult::Pending : ConnectResult::Failed;
}

int Send(SocketHandle sock, const void *data, int count) {
    int n = ::send(Sock(sock), static_cast<const char *>(data), count < 0 ? 0 : count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int Recv(SocketHandle sock, void *buffer, int room) {
    int n = ::recv(Sock(sock), static_cast<char *>(buffer), room < 0 ? 0 : room, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownBoth(SocketHandle sock) { ::shutdown(Sock(sock), SD_BOTH); }

void CloseSocket(SocketHandle sock) { ::closesocket(Sock(sock)); }

int SetBroadcast(SocketHandle sock) {
    BOOL on = TRUE;
    return ::setsockopt(Sock(sock), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&on), sizeof on) ==
                   SOCKET_ERROR
               ? -1
               : 0;
}

int SendTo(SocketHandle sock, const void *data, int count, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    int n = ::sendto(Sock(sock), static_cast<const char *>(data), count < 0 ? 0 : count, 0,
                     reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    return n == SOCKET_ERROR ? -1 : n;
}

int RecvFrom(SocketHandle sock, void *buffer, int room, uint32_t *from_address) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int len = sizeof sa;
    int n = ::recvfrom(Sock(sock), static_cast<char *>(buffer), room < 0 ? 0 : room, 0,
                       reinterpret_cast<sockaddr *>(&sa), &len);
    const bool source_known = n != SOCKET_ERROR || LastFailureIsOversize();
    if (from_address) *from_address = source_known ? sa.sin_addr.s_addr : 0;
    return n == SOCKET_ERROR ? -1 : n;
}

int BindAny(SocketHandle sock, uint16_t port) {
    sockaddr_in sa = MakeAddress(htonl(INADDR_ANY), port);
    return ::bind(Sock(sock), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == SOCKET_ERROR ? -1 : 0;
}

uint32_t InetAddr(const char *text) { return ::inet_addr(text); }

int LookupHost(const char *name, uint32_t *address) {
    const hostent *result = ::gethostbyname(name);
    if (!result || result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list ||
        !result->h_addr_list[0])
        return -1;
    std::memcpy(address, result->h_addr_list[0], 4);
    return 0;
}

void SleepMs(int32_t ms) { Sleep(ms < 0 ? 0 : DWORD(ms)); }

// The performance counter: monotonic, and there on every Windows version.
int64_t MonotonicMs() {
    LARGE_INTEGER frequency, count;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 || !QueryPerformanceCounter(&count))
        return int64_t(GetTickCount());
    return int64_t(count.QuadPart / frequency.QuadPart) * 1000 +
           int64_t(count.QuadPart % frequency.QuadPart) * 1000 / frequency.QuadPart;
}

// The shell takes one parameter text: argv[1..] joined by single blanks,
// with one blank after the last ("-s ADDRESS MAC ").  The process handle
// that the shell hands back is waited on; once the wait has ended, either
// way, the handle is closed and a program still running goes on by itself.
// No error box is shown.
int RunProgram(const char *program, const char *const *argv, int32_t timeout_ms) {
    if (!program || !*program) return -1;
    char params[kParamsSize];
    size_t used = 0;
    params[0] = 0;
    if (argv && argv[0]) {
        for (const char *const *arg = argv + 1; *arg; ++arg) {
            size_t n = std::strlen(*arg);
            if (used + n + 2 > sizeof params) return -1;
            std::memcpy(params + used, *arg, n);
            used += n;
            params[used++] = ' ';
            params[used] = 0;
        }
    }
    SHELLEXECUTEINFOA info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.hwnd = nullptr;
    info.lpVerb = nullptr;
    info.lpFile = program;
    info.lpParameters = params;
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExA(&info)) return -1;
    if (info.hProcess == nullptr) return 0;  // handed to a running program: nothing to wait for
    const DWORD waited = WaitForSingleObject(info.hProcess, timeout_ms > 0 ? DWORD(timeout_ms) : 0);
    CloseHandle(info.hProcess);
    return waited == WAIT_OBJECT_0 ? 0 : 1;
}

const char kArpMacSeparator = '-';  // the Windows arp takes dashes

}  // namespace backend

}  // namespace qm
