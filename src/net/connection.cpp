// Library lifecycle: the library-wide state of the connection layer, the
// socket layer's start and stop and the broadcast table.  The TCP
// primitives are in tcp.cpp, the UDP ones in udp.cpp, the handle
// bookkeeping in handles.cpp and host names in host_name.cpp.
#include "net/connection.h"

#include <cstring>

#include "net/handles.h"
#include "qm_5xxx.h"

namespace qm {

ConnStates ConnState = ConnStates::Closed;
SocketHandle ConnSocket = kNoSocket;
EventHandle ConnEvent = kNoEvent;
int32_t UdpPortNo = 0;
int32_t WaitTimeoutMs = kDefaultWaitMs;
int32_t PortNoSetting = 10001;
char BroadcastTable[kBroadcastSlots][kBroadcastSlotSize];
char SubnetReference[kSubnetReferenceSize];
uint32_t SubnetMask = 0;

namespace {

int32_t StartSockets() {
    WaitTimeoutMs = kDefaultWaitMs;
    uint16_t in_use = 0;
    if (Net().startup(0x0202, &in_use) != 0) return QM_E_SOCKET_STARTUP;
    if (in_use != 0x0202) {
        Net().cleanup();
        return QM_E_SOCKET_VERSION;
    }
    ConnState = ConnStates::Ready;
    return QM_OK;
}

void StopSockets() {
    Net().cleanup();
    ConnState = ConnStates::Closed;
}

int32_t FillBroadcastTable() {
    ConnState = ConnStates::Closed;
    SocketHandle probe = Net().open_probe_socket();
    if (probe == kNoSocket) return QM_E_PROBE_SOCKET;
    // The whole list, however long: static (6 KB), one call at a time.
    static InterfaceRecord records[kMaxInterfaceRecords];
    int count = Net().query_interfaces(probe, records);
    if (count < 0) {
        Net().close_socket(probe);
        return QM_E_INTERFACE_LIST;
    }
    if (count > kMaxInterfaceRecords) count = kMaxInterfaceRecords;
    int used = FillBroadcastSlots(records, count, &SubnetMask);
    Net().close_socket(probe);
    if (used == 0) return QM_E_NO_INTERFACE;
    ConnState = ConnStates::Ready;
    return QM_OK;
}

// The subnet reference against which new unit addresses are checked is the
// broadcast address of the first local network (SubnetMask holds its mask).
void SetSubnetReference() {
    std::memset(SubnetReference, 0, sizeof SubnetReference);
    std::memcpy(SubnetReference, BroadcastTable[0], kBroadcastSlotSize);
    SubnetReference[kSubnetReferenceSize - 1] = 0;
}

}  // namespace

void SetWaitTimeout(int32_t ms) { WaitTimeoutMs = ms; }

int FillBroadcastSlots(const InterfaceRecord *records, int count, uint32_t *first_mask) {
    int used = 0;
    for (int i = 0; i < count && used < kMaxInterfaces; ++i) {
        const InterfaceRecord &r = records[i];
        if (r.flags & (kIfLoopback | kIfPointToPoint)) continue;
        uint32_t broadcast = (r.address & r.mask) | ~r.mask;
        AddressText(broadcast, BroadcastTable[used]);
        if (used == 0 && first_mask != nullptr) *first_mask = r.mask;
        ++used;
    }
    return used;
}

void ResetConnectionLayerForTests() {
    ReleaseSocketThenEvent();
    ConnState = ConnStates::Closed;
    UdpPortNo = 0;
    WaitTimeoutMs = kDefaultWaitMs;
    PortNoSetting = 10001;
    std::memset(BroadcastTable, 0, sizeof BroadcastTable);
    std::memset(SubnetReference, 0, sizeof SubnetReference);
    SubnetMask = 0;
    ForgetResolvedHost();
}

}  // namespace qm

// ------------------------------------------------------------ exports ----

extern "C" {

QM_API int32_t QM_CALL Qm_Open(void) {
    using namespace qm;
    std::memset(BroadcastTable, 0, sizeof BroadcastTable);
    std::memset(SubnetReference, 0, sizeof SubnetReference);
    SubnetMask = 0;
    ForgetResolvedHost();
    int32_t code = StartSockets();
    if (code != QM_OK) return code;
    code = FillBroadcastTable();
    if (code == QM_OK) SetSubnetReference();
    return code;
}

QM_API int32_t QM_CALL Qm_Close(void) {
    using namespace qm;
    for (auto &slot : BroadcastTable) slot[0] = 0;
    SubnetReference[0] = 0;
    SubnetMask = 0;
    ForgetResolvedHost();
    StopSockets();
    return QM_OK;
}

QM_API int32_t QM_CALL Qm_Set_PortNo(int32_t port) {
    if (port < 1) return QM_E_ARGUMENT;
    qm::PortNoSetting = port;
    return QM_OK;
}

QM_API int32_t QM_CALL Qm_Get_PortNo(void) { return qm::PortNoSetting; }

}  // extern "C"
