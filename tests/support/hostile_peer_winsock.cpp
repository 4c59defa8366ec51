// The hostile peer over Windows Sockets (the Windows build of the suite,
// run under Wine): non-blocking sockets polled at short intervals.
#include "support/hostile_peer.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "support/hostile_peer_conn.h"

namespace qmtest {

namespace {

// The same policy over Winsock, with the same results as PeerLoop expects. SOCKET is unsigned, so
// failure is tested against INVALID_SOCKET and not as a negative number.
struct WinsockSockets {
    using Handle = SOCKET;
    static constexpr Handle kNone = INVALID_SOCKET;
    // Without this, accept or recv would block the single thread, and with it the other
    // connections and the join in PeerLoop's destructor.
    static void NonBlocking(SOCKET s) {
        u_long on = 1;
        ioctlsocket(s, FIONBIO, &on);
    }
    static Handle Listen(const std::string &address, int port) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return kNone;
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(u_short(port));
        sa.sin_addr.s_addr = inet_addr(address.c_str());
        if (::bind(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 || ::listen(s, 8) != 0) {
            // The handle has to be closed on this path, as PeerLoop keeps only the handles that
            // Listen returns.
            closesocket(s);
            return kNone;
        }
        NonBlocking(s);
        return s;
    }
    static Handle Accept(Handle listener) {
        SOCKET s = ::accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return kNone;
        NonBlocking(s);
        return s;
    }
    static int Drain(Handle h) {
        char buffer[512];
        int n = ::recv(h, buffer, sizeof buffer, 0);
        if (n > 0) return n;
        if (n == 0) return 0;
        // Winsock reports through WSAGetLastError, not errno, and it has to be read before another
        // socket call can change it. WSAEWOULDBLOCK means nothing has come yet; other errors count
        // as a closed connection.
        return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : 0;
    }
    static int Send(Handle h, const char *data, int n) {
        int r = ::send(h, data, n, 0);
        if (r >= 0) return r;
        // A full send buffer gives 0, so the connection is kept; -1 makes PeerLoop end it.
        return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }
    static void ShutdownSend(Handle h) { ::shutdown(h, SD_SEND); }
    static void Reset(Handle h) {
        // Zero linger time turns closesocket into an abortive close: the client sees a reset, and
        // data not yet sent is lost. That is why PeerLoop pauses before calling this.
        linger l;
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(h, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
        closesocket(h);
    }
    static void Close(Handle h) { closesocket(h); }
    static void Pause(int ms) { Sleep(DWORD(ms)); }
    static bool Start() {
        WSADATA data;
        // Asks for Winsock 2.2. Each successful WSAStartup needs one WSACleanup, so PeerLoop calls
        // Stop only when this returned true.
        return WSAStartup(0x0202, &data) == 0;
    }
    static void Stop() { WSACleanup(); }
};

}  // namespace

std::unique_ptr<HostilePeer::Impl> NewHostilePeer(const std::string &address, const std::vector<int> &ports,
                                                  const HostilePlan &plan) {
    return std::make_unique<PeerLoop<WinsockSockets>>(address, ports, plan);
}

int HostileProcessId() { return int(GetCurrentProcessId()); }

}  // namespace qmtest
