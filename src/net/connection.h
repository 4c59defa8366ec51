// The connection layer: library lifecycle, the one library-wide connection
// and its state, and the TCP and UDP exchange primitives with bounded waits.
#ifndef QM_NET_CONNECTION_H
#define QM_NET_CONNECTION_H

#include <cstdint>

#include "net/platform.h"

namespace qm {

enum ConnStates : int32_t { Closed = 0, Ready = 1, TcpOpen = 2, UdpOpen = 3 };

constexpr int32_t kDefaultWaitMs = 5000;
constexpr int kBroadcastSlots = 21;
constexpr int kBroadcastSlotSize = 20;
constexpr int kSubnetReferenceSize = 20;

// Library-wide state (one instance per process).
extern int32_t ConnState;
extern SocketHandle ConnSocket;
extern EventHandle ConnEvent;
extern int32_t UdpPortNo;
extern int32_t WaitTimeoutMs;
extern int32_t PortNoSetting;
extern char BroadcastTable[kBroadcastSlots][kBroadcastSlotSize];
extern char SubnetReference[kSubnetReferenceSize];

// Whether the layer still holds ConnSocket / ConnEvent.
bool SocketHeld();
bool EventHeld();

void SetWaitTimeout(int32_t ms);

// Fills BroadcastTable from interface records (slot i from record i,
// loopback and point-to-point records leave their slot empty).  Returns the
// number of records used.
int FillBroadcastSlots(const InterfaceRecord *records, int count);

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
int32_t UdpClose();

// Returns every library-wide variable of the layer to its value at load.
// For tests that need a fresh library in one process.
void ResetConnectionLayerForTests();

}  // namespace qm

#endif
