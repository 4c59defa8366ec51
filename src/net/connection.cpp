// Library lifecycle: the layer's state (the library's and each thread's),
// the socket layer's start and stop and the broadcast table.  The TCP
// primitives are in tcp.cpp, the UDP ones in udp.cpp, the handle
// bookkeeping in handles.cpp and host names in host_name.cpp.
#include "net/connection.h"

#include <cstring>

#include "net/handles.h"
#include "qm_5xxx.h"

namespace qm {

LibraryState Library;

namespace {

// Zero at each thread's start (static initialisation of the thread's
// storage: the platform's native thread-local storage, no code of ours).
thread_local ThreadState t_thread;

}  // namespace

ThreadState &ThisThread() { return t_thread; }

ConnStateOfThread::operator ConnStates() const {
    switch (ThisThread().open) {
    case OpenKind::Tcp:
        return ConnStates::TcpOpen;
    case OpenKind::Udp:
        return ConnStates::UdpOpen;
    case OpenKind::None:
        break;
    }
    return Library.state.load(std::memory_order_acquire);
}

WaitOfThread::operator int32_t() const { return WaitTimeout(); }

const ConnStateOfThread ConnState{};
const WaitOfThread WaitTimeoutMs{};
std::atomic<int32_t> &PortNoSetting = Library.port_setting;
char (&BroadcastTable)[kBroadcastSlots][kBroadcastSlotSize] = Library.broadcast_table;
char (&SubnetReference)[kSubnetReferenceSize] = Library.subnet_reference;
uint32_t &SubnetMask = Library.subnet_mask;

namespace {

void SetLibraryState(ConnStates state) { Library.state.store(state, std::memory_order_release); }

int32_t StartSockets() {
    SetWaitTimeout(kDefaultWaitMs);
    uint16_t in_use = 0;
    if (Net().startup(0x0202, &in_use) != 0) return QM_E_SOCKET_STARTUP;
    if (in_use != 0x0202) {
        Net().cleanup();
        return QM_E_SOCKET_VERSION;
    }
    return QM_OK;
}

void StopSockets() {
    Net().cleanup();
    SetLibraryState(ConnStates::Closed);
}

// The library is Ready only once the table is filled: a call that finds it
// Ready finds the table too.
int32_t FillBroadcastTable() {
    SetLibraryState(ConnStates::Closed);
    SocketHandle probe = Net().open_probe_socket();
    if (probe == kNoSocket) return QM_E_PROBE_SOCKET;
    // The whole list, however long: static (6 KB); only Qm_Open uses it.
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
    SetLibraryState(ConnStates::Ready);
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

int32_t WaitTimeout() {
    const ThreadState &t = ThisThread();
    return t.wait_set ? t.wait_ms : kDefaultWaitMs;
}

void SetWaitTimeout(int32_t ms) {
    ThreadState &t = ThisThread();
    t.wait_ms = ms;
    t.wait_set = true;
}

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
    ThisThread() = ThreadState{};
    SetLibraryState(ConnStates::Closed);
    PortNoSetting = kDefaultPortSetting;
    std::memset(BroadcastTable, 0, sizeof BroadcastTable);
    std::memset(SubnetReference, 0, sizeof SubnetReference);
    SubnetMask = 0;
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
    SetLibraryState(ConnStates::Closed);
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
