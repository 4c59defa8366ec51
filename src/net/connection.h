// The connection layer: library lifecycle, the connection of each thread and
// its state, and the TCP and UDP exchange primitives with bounded waits.
//
// The layer's state comes in two parts, by lifetime:
//   - the library's (LibraryState, one for the process): what Qm_Open,
//     Qm_Close and the port setting keep: whether the library is open, the
//     broadcast table, the subnet reference, the port number;
//   - each thread's (ThreadState): what one exchange uses: the open
//     connection, its socket and event object, the UDP port, the wait, the
//     one-entry name cache.
// So unit calls from different threads run side by side, each on its own
// connection with its own waits; Qm_Open and Qm_Close are made while no
// other call runs.  Neither part needs heap memory, a lock or any set-up per
// thread: the thread's part is plain data, zero when a thread starts.
#ifndef QM_NET_CONNECTION_H
#define QM_NET_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "net/host_name.h"
#include "net/platform.h"
#include "net/wait.h"

namespace qm {

// The state of a connection as the calling thread sees it.  The numbers stay
// as they are: 0 to 3 in this order.
enum class ConnStates : int32_t { Closed = 0, Ready = 1, TcpOpen = 2, UdpOpen = 3 };

constexpr int32_t kDefaultPortSetting = 10001;
constexpr int kBroadcastSlots = 21;
constexpr int kBroadcastSlotSize = 20;
constexpr int kSubnetReferenceSize = 20;

// The library's state, one for the process.  Qm_Open and Qm_Close write it
// while no other call runs, and every call reads it.  `state` is Closed or
// Ready (never an open connection: those are the threads'); it is atomic so
// that a call that starts while Qm_Open or Qm_Close runs (against the
// contract) finds the library Closed and gives -100, and a call that finds
// it Ready also finds the table that Qm_Open filled before.
struct LibraryState {
    std::atomic<ConnStates> state{ConnStates::Closed};
    // Kept for the application, which may set and read it from any thread.
    std::atomic<int32_t> port_setting{kDefaultPortSetting};
    char broadcast_table[kBroadcastSlots][kBroadcastSlotSize] = {};
    char subnet_reference[kSubnetReferenceSize] = {};
    // The net mask of the network whose broadcast address the subnet
    // reference holds (network byte order); 0 when it came from elsewhere.
    uint32_t subnet_mask = 0;
};
extern LibraryState Library;
// Plain instructions, no lock of a runtime library behind them.
static_assert(std::atomic<ConnStates>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the library's atomics are lock-free");

// What the open connection of a thread is.
enum class OpenKind : uint8_t { None = 0, Tcp, Udp };

// A thread's state: one exchange at a time.  All zero when a thread starts:
// nothing open, no handle held, no event kept, the default wait, no name
// looked up.
struct ThreadState {
    OpenKind open;
    bool socket_held;       // `socket` is this thread's and not released yet
    bool event_held;        // likewise `event`
    SocketHandle socket;
    EventHandle event;
    unsigned kept_events;   // read and close events read but not yet acted on (tcp.cpp)
    int32_t udp_port;       // the port of the last UdpSendTo that found the layer Ready
    bool wait_set;          // wait_ms is this thread's wait; else the wait is kDefaultWaitMs
    int32_t wait_ms;
    char resolved_host[kHostTextMax + 1];  // the name this call looked up, and its address
    uint32_t resolved_address;
};
// Plain data in the thread's own storage: no constructor, no destructor, so
// no code runs when a thread starts or ends.
static_assert(std::is_trivial<ThreadState>::value && std::is_standard_layout<ThreadState>::value,
              "the thread's state is plain data");

// The calling thread's state.
ThreadState &ThisThread();

// The names of the layer's data model, as the calling thread sees them
// (read-only): ConnState is TcpOpen or UdpOpen while this thread has its
// connection open, else the library's Closed or Ready; WaitTimeoutMs is
// this thread's wait.
struct ConnStateOfThread {
    operator ConnStates() const;
};
struct WaitOfThread {
    operator int32_t() const;
};
extern const ConnStateOfThread ConnState;
extern const WaitOfThread WaitTimeoutMs;
// The library's part under its names.
extern std::atomic<int32_t> &PortNoSetting;
extern char (&BroadcastTable)[kBroadcastSlots][kBroadcastSlotSize];
extern char (&SubnetReference)[kSubnetReferenceSize];
extern uint32_t &SubnetMask;

// Whether the calling thread still holds its socket / event object.
bool SocketHeld();
bool EventHeld();

// The calling thread's wait and setting it: net/wait.h.

// Fills BroadcastTable from interface records: the usable ones (neither
// loopback nor point-to-point), in the order listed, one slot each, until
// the table's kMaxInterfaces slots are full.  Returns the number of slots
// filled; *first_mask (when given) gets the mask of the first.
int FillBroadcastSlots(const InterfaceRecord *records, int count, uint32_t *first_mask = nullptr);

// The TCP primitives.  Each wait is the calling thread's wait, or where a
// wait is given, that one (an exchange passes its own down).
int32_t TcpConnect(const char *host, int32_t port);
int32_t TcpConnect(const char *host, int32_t port, int32_t wait_ms);
int32_t TcpSend(const void *bytes, int32_t count);
int32_t TcpReceive(char *buffer, int32_t room, int32_t *received);
// Receives until `expected` bytes or a chunk holding a carriage return have
// arrived; *received (when given) gets the number of bytes that arrived.
int32_t TcpReceiveLine(char *buffer, int32_t size, int32_t expected, int32_t *received = nullptr);
int32_t TcpReceiveLineWithin(char *buffer, int32_t size, int32_t expected, int32_t wait_ms, int32_t *received);
int32_t TcpReceiveCount(char *buffer, int32_t size, int16_t *count);
int32_t TcpReceiveCountWithin(char *buffer, int32_t size, int16_t *count, int32_t wait_ms);
int32_t TcpClose();

int32_t UdpSendTo(const char *host, int32_t port, const void *bytes, int32_t count);
// One datagram of any length within wait_ms: 0 with *length its length (0
// for an empty one, -1 for one longer than size, which is lost); the handles
// stay held.  -504 on time-out (nothing released); -511 when no UDP
// exchange is open; the other failures (-104, -302, -512, -509) with the
// handles released.
int32_t UdpReceiveDatagram(char *buffer, int32_t size, char *sender, int32_t wait_ms, int32_t *length);
// A deadline wait_ms from now, and the time left of it (0 once it has
// passed), on the platform's monotonic clock.
int64_t WaitDeadline(int32_t wait_ms);
int32_t WaitLeft(int64_t deadline);
int32_t UdpClose();

// Returns the library's state and the calling thread's to their values at
// load (releasing what the thread still holds).  For tests that need a
// fresh library in one process.
void ResetConnectionLayerForTests();

}  // namespace qm

#endif
