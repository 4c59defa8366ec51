// The connection layer: library lifecycle, the one library-wide connection
// and its state, and the TCP and UDP exchange primitives with bounded waits.
#ifndef QM_NET_CONNECTION_H
#define QM_NET_CONNECTION_H

#include <cstdint>

#include "net/host_name.h"
#include "net/platform.h"

namespace qm {

// The state of the one connection.  The numbers stay as they are: 0 to 3 in
// this order.
enum class ConnStates : int32_t { Closed = 0, Ready = 1, TcpOpen = 2, UdpOpen = 3 };

constexpr int32_t kDefaultWaitMs = 5000;
constexpr int kBroadcastSlots = 21;
constexpr int kBroadcastSlotSize = 20;
constexpr int kSubnetReferenceSize = 20;

// Library-wide state (one instance per process).
extern ConnStates ConnState;
extern SocketHandle ConnSocket;
extern EventHandle ConnEvent;
extern int32_t UdpPortNo;
extern int32_t WaitTimeoutMs;
extern int32_t PortNoSetting;
extern char BroadcastTable[kBroadcastSlots][kBroadcastSlotSize];
extern char SubnetReference[kSubnetReferenceSize];
// The net mask of the network whose broadcast address SubnetReference holds
// (network byte order); 0 when the reference came from elsewhere.
extern uint32_t SubnetMask;

// Whether the layer still holds ConnSocket / ConnEvent.
bool SocketHeld();
bool EventHeld();

void SetWaitTimeout(int32_t ms);

// Fills BroadcastTable from interface records: the usable ones (neither
// loopback nor point-to-point), in the order listed, one slot each, until
// the table's kMaxInterfaces slots are full.  Returns the number of slots
// filled; *first_mask (when given) gets the mask of the first.
int FillBroadcastSlots(const InterfaceRecord *records, int count, uint32_t *first_mask = nullptr);

int32_t TcpConnect(const char *host, int32_t port);
int32_t TcpSend(const void *bytes, int32_t count);
int32_t TcpReceive(char *buffer, int32_t room, int32_t *received);
// Receives until `expected` bytes or a chunk holding a carriage return have
// arrived; *received (when given) gets the number of bytes that arrived.
int32_t TcpReceiveLine(char *buffer, int32_t size, int32_t expected, int32_t *received = nullptr);
int32_t TcpReceiveCount(char *buffer, int32_t size, int16_t *count);
int32_t TcpClose();

int32_t UdpSendTo(const char *host, int32_t port, const void *bytes, int32_t count);
int32_t UdpReceiveFrom(char *buffer, int32_t size, int32_t expected, char *sender);
// One datagram of any length within wait_ms: 0 with *length its length (0
// for an empty one, -1 for one longer than size, which is lost); the handles
// stay held.  -504 on time-out (nothing released); other failures as
// UdpReceiveFrom's, handles released.
int32_t UdpReceiveDatagram(char *buffer, int32_t size, char *sender, int32_t wait_ms, int32_t *length);
// A deadline one wait (WaitTimeoutMs) from now, and the time left of it
// (0 once it has passed), on the platform's monotonic clock.
int64_t WaitDeadline();
int32_t WaitLeft(int64_t deadline);
int32_t UdpClose();

// Returns every library-wide variable of the layer to its value at load.
// For tests that need a fresh library in one process.
void ResetConnectionLayerForTests();

}  // namespace qm

#endif
