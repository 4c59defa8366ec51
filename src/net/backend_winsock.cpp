// Windows Sockets 2 backend of the platform seam.  The seam's model is that
// of event selection, so every operation here is one ws2_32 call (or a short,
// fixed sequence of them); nothing is emulated.
//
// Nothing here allocates heap memory: the interface list goes into a fixed
// static buffer, a started program's command line into a fixed text.  Windows raises no signal for a send on a connection the peer has
// closed; the send simply fails.
#include "net/platform.h"
#include "net/backend_winsock_guard.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qm {
namespace backend {

// The interface list: up to kMaxInterfaceRecords of the 76-byte
// INTERFACE_INFO, in a static buffer (38 KB is too much for the caller's
// stack); one call at a time uses it.
constexpr int kInterfaceRecordSize = 76;
static_assert(sizeof(INTERFACE_INFO) == kInterfaceRecordSize, "INTERFACE_INFO is 76 bytes");
INTERFACE_INFO g_interface_list[kMaxInterfaceRecords];

// The command line of a started program: its full path and its arguments
// ("C:\Windows\system32\arp.exe" -s ADDRESS MAC for the ARP tool); longer
// ones are refused.
constexpr size_t kCommandLineSize = 1024;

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

// A bare name ("arp") is the system's own program: NAME.exe in the system
// folder, by its full path, so that no copy in the application's folder,
// the current folder or on the PATH is taken instead (the search that a
// bare name gets from CreateProcess or the shell).  A name with a folder in
// it is started as given.  The command line is the program's path in
// quotes, then argv[1..], each quoted where it has a blank, a tab or a quote
// (the rules by which the C runtime splits a command line).  No shell, no
// console window, no inherited handles; the process is waited on, and once
// the wait has ended, either way, the handles are closed and a program
// still running goes on by itself.
namespace {

bool HasFolder(const char *name) {
    for (const char *c = name; *c; ++c)
        if (*c == '\\' || *c == '/' || *c == ':') return true;
    return false;
}

// Appends text to out (of size bytes, used so far); false when it does not
// fit with its terminating NUL.
bool Append(char *out, size_t size, size_t *used, const char *text, size_t n) {
    if (*used + n + 1 > size) return false;
    std::memcpy(out + *used, text, n);
    *used += n;
    out[*used] = 0;
    return true;
}

// One argument as the C runtime reads it back: as it is when it has no
// blank, tab or quote (and is not empty), otherwise in quotes, with each
// quote and the backslashes before a quote or the closing one doubled up.
bool AppendArgument(char *out, size_t size, size_t *used, const char *arg) {
    const size_t n = std::strlen(arg);
    if (n > 0 && std::strpbrk(arg, " \t\"") == nullptr) return Append(out, size, used, arg, n);
    if (!Append(out, size, used, "\"", 1)) return false;
    size_t backslashes = 0;
    for (const char *c = arg;; ++c) {
        if (*c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, and before the closing quote, every backslash is
        // written twice; elsewhere as it is.
        const size_t times = (*c == '"' || *c == 0) ? 2 : 1;
        for (size_t i = 0; i < backslashes * times; ++i)
            if (!Append(out, size, used, "\\", 1)) return false;
        backslashes = 0;
        if (*c == 0) break;
        if (*c == '"' && !Append(out, size, used, "\\", 1)) return false;
        if (!Append(out, size, used, c, 1)) return false;
    }
    return Append(out, size, used, "\"", 1);
}

}  // namespace

int RunProgram(const char *program, const char *const *argv, int32_t timeout_ms) {
    if (!program || !*program) return -1;
    char path[MAX_PATH];
    size_t path_length = 0;
    path[0] = 0;
    if (HasFolder(program)) {
        if (!Append(path, sizeof path, &path_length, program, std::strlen(program))) return -1;
    } else {
        const UINT n = GetSystemDirectoryA(path, sizeof path);
        if (n == 0 || n >= sizeof path) return -1;
        path_length = n;
        if (!Append(path, sizeof path, &path_length, "\\", 1) ||
            !Append(path, sizeof path, &path_length, program, std::strlen(program)) ||
            !Append(path, sizeof path, &path_length, ".exe", 4))
            return -1;
    }
    char command[kCommandLineSize];
    size_t used = 0;
    command[0] = 0;
    if (std::strchr(path, '"') || !Append(command, sizeof command, &used, "\"", 1) ||
        !Append(command, sizeof command, &used, path, path_length) || !Append(command, sizeof command, &used, "\"", 1))
        return -1;
    if (argv && argv[0]) {
        for (const char *const *arg = argv + 1; *arg; ++arg)
            if (!Append(command, sizeof command, &used, " ", 1) || !AppendArgument(command, sizeof command, &used, *arg))
                return -1;
    }
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process;
    std::memset(&process, 0, sizeof process);
    if (!CreateProcessA(path, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process))
        return -1;
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, timeout_ms > 0 ? DWORD(timeout_ms) : 0);
    CloseHandle(process.hProcess);
    return waited == WAIT_OBJECT_0 ? 0 : 1;
}

// The system's C runtime (msvcrt.dll): its _vsnprintf gives -1 for a text
// cut short and leaves a NUL only where there is room.
int FormatTextV(char *out, size_t size, const char *format, std::va_list args) {
    if (size == 0) return -1;
    const int n = _vsnprintf(out, size - 1, format, args);
    if (n >= 0) {
        out[n] = 0;
        return n;
    }
    out[size - 1] = 0;
    return int(size);
}

constexpr NetOps kPlatformTable = BackendTable('-');  // the Windows arp takes dashes

}  // namespace backend

}  // namespace qm

// The stack guard and what a function that finds it changed calls: the
// process ends at once, as after a failed security check of Windows' own C
// runtime (a fast fail where the processor and Windows offer it, which
// reports to Windows Error Reporting; otherwise the process is ended with
// that status).  Nothing on the broken stack runs.
extern "C" {

uintptr_t __stack_chk_guard = qm::backend::kInitialStackGuard;

[[noreturn]] __attribute__((no_stack_protector)) void __stack_chk_fail() {
    // __fastfail: interrupt 0x29 with the reason in ecx / rcx.
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE))
        __asm__ volatile("int $0x29" : : "c"(uintptr_t(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE)) : "memory");
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    for (;;) {
    }
}

}  // extern "C"
