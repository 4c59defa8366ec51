// IP address assignment: the octet test against SubnetReference, a static
// ARP entry mapping the new address to the module's MAC address, one
// connection attempt on port 1 of the new address, and the setup dialogue
// on the configuration port at the new address.
#include "netconfig/ip_assignment.h"

#include <cstring>

#include "net/connection.h"
#include "netconfig/discovery.h"
#include "protocol/codec.h"
#include "protocol/host_text.h"
#include "qm_5xxx.h"

namespace qm {

namespace {

constexpr uint8_t kDataRecordType = 0x10;
constexpr uint8_t kEndRecordType = 0x01;
constexpr uint8_t kCheckByte = 0xFF;

// Data offsets of the four data records and their data byte counts.
constexpr uint16_t kRecordOffsets[4] = {0x0000, 0x0020, 0x0040, 0x0060};
constexpr uint8_t kRecordCounts[4] = {0x20, 0x20, 0x20, 0x18};

void FillFirstSetupBlock(uint8_t *data, const uint8_t octets[4], int32_t bits) {
    std::memset(data, 0, 32);
    std::memcpy(data, octets, 4);
    data[6] = uint8_t(bits & 0xFF);
    data[16] = 0x4C;
    data[17] = 0x01;
    data[20] = 0xB1;  // 14001, the controller port, low byte first
    data[21] = 0x36;
    data[28] = 0xC0;
}

void OctetsOf(uint32_t address, uint8_t octets[4]) { std::memcpy(octets, &address, 4); }

uint32_t HostOrder(uint32_t address) {
    uint8_t o[4];
    OctetsOf(address, o);
    return uint32_t(o[0]) << 24 | uint32_t(o[1]) << 16 | uint32_t(o[2]) << 8 | o[3];
}

}  // namespace

bool IsUnusableUnitAddress(uint32_t wanted, uint32_t reference, uint32_t mask) {
    const uint32_t a = HostOrder(wanted), ref = HostOrder(reference);
    uint32_t m = HostOrder(mask);
    if (m == 0) {
        // No mask known: the reference is a broadcast address, whose host
        // part is its trailing one bits.
        uint32_t host = 0;
        while (host != 0xFFFFFFFFu && (ref & (host << 1 | 1)) == (host << 1 | 1)) host = host << 1 | 1;
        m = ~host;
    }
    // 0.x.x.x names "this network" and is no unit's address.
    if ((a >> 24) == 0) return true;
    // A unit the ARP entry and the dialogue can reach lives in the network
    // of the reference.
    if ((a & m) != (ref & m)) return true;
    // A /31 or /32 network has no network or broadcast address of its own;
    // every wider one, /30 included, has both.
    if ((~m & 0xFFFFFFFEu) == 0) return false;
    const uint32_t network = ref & m, broadcast = network | ~m;
    return a == network || a == broadcast;
}

bool IsFourNumberAddress(const char *text, uint32_t *address) {
    int dots = 0;
    for (const char *p = text; *p != 0; ++p) dots += *p == '.';
    return dots == 3 && ParseAddressText(text, address);
}

int BuildSetupRecord(int index, const uint8_t octets[4], int32_t bits, uint8_t *out) {
    if (index < 1 || index > kSetupRecordCount) return 0;
    if (index == kSetupRecordCount) {
        out[0] = 0x00;
        out[1] = 0x00;
        out[2] = 0x00;
        out[3] = kEndRecordType;
        out[4] = kCheckByte;
        return 5;
    }
    const uint8_t count = kRecordCounts[index - 1];
    const uint16_t offset = kRecordOffsets[index - 1];
    out[0] = count;
    out[1] = uint8_t(offset >> 8);
    out[2] = uint8_t(offset & 0xFF);
    out[3] = kDataRecordType;
    if (index == 1) {
        FillFirstSetupBlock(out + 4, octets, bits);
    } else {
        std::memset(out + 4, 0, count);
    }
    out[4 + count] = kCheckByte;
    return 4 + count + 1;
}

int EncodeSetupRecord(const uint8_t *record, int length, char *out) {
    if (length < 0 || length > kSetupRecordMaxBytes) return 0;
    int n = 0;
    out[n++] = ':';
    for (int i = 0; i < length; ++i, n += 2) HexPairEncode(out + n, record[i]);
    out[n++] = '\\';
    return n;
}

void ProbePortOne(const char *address) {
    if (TcpConnect(address, kProbePort) == QM_OK) TcpClose();
}

int32_t SendMonitorLine(const char *text, int32_t length) {
    int32_t code = TcpSend(text, length);
    if (code == QM_OK) code = TcpSend("\r", 1);
    return code;
}

int32_t SendSetupRecord(const uint8_t *record, int length) {
    char wire[kSetupRecordMaxChars];
    int n = EncodeSetupRecord(record, length, wire);
    if (n == 0) return QM_E_ARGUMENT;
    return TcpSend(wire, n);
}

int32_t SendSetupRecords(uint8_t octet1, uint8_t octet2, uint8_t octet3, uint8_t octet4, int32_t bits) {
    const uint8_t octets[4] = {octet1, octet2, octet3, octet4};
    for (int index = 1; index <= kSetupRecordCount; ++index) {
        uint8_t record[kSetupRecordMaxBytes];
        int length = BuildSetupRecord(index, octets, bits, record);
        int32_t code = SendSetupRecord(record, length);
        if (code != QM_OK) return code;
        Net().sleep_ms(kSetupPauseMs);
    }
    return QM_OK;
}

int32_t RunMonitorSetup(const char *host, const char *address, int32_t bits) {
    uint32_t converted = 0;
    if (!ParseAddressText(address, &converted) || converted == kAddrNone) return QM_E_ARGUMENT;
    int32_t code = TcpConnect(host, kConfigPort);
    if (code != QM_OK) return code;

    char buffer[kDialogueBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    int32_t received = 0;
    code = TcpReceive(buffer, kDialogueBufferSize, &received);  // the module's greeting
    if (code != QM_OK) {
        TcpClose();
        return code;
    }
    code = TcpSend("M", 1);
    if (code != QM_OK) return code;  // the failed send has released the connection
    code = TcpReceive(buffer, kDialogueBufferSize, &received);  // its answer to "M"
    if (code != QM_OK) {
        TcpClose();
        return code;
    }
    Net().sleep_ms(kSetupPauseMs);
    // From here on a failed send does not stop the sequence: the remaining
    // sends fail at once and the close reports that nothing was open.
    SendMonitorLine("S0", 2);
    uint8_t octets[4];
    OctetsOf(converted, octets);
    SendSetupRecords(octets[0], octets[1], octets[2], octets[3], bits);
    SendMonitorLine("RS", 2);
    return TcpClose();
}

}  // namespace qm

extern "C" {

QM_API int32_t QM_CALL Qm_Set_IPAddress(const char *mac_text, const char *address, int32_t bits) {
    using namespace qm;
    if (SubnetReference[0] == 0) return QM_E_NOT_READY;

    uint8_t mac[6];
    if (ParseMacText(mac_text, mac) != 0) return QM_E_ARGUMENT;
    if (bits < 0 || bits > 32) return QM_E_ARGUMENT;
    if (address == nullptr) return QM_E_ARGUMENT;
    if (CheckHostText(address) != 0) return QM_E_ARGUMENT;

    // Both texts are read as decimal whatever their leading zeros; a
    // reference that is no address counts as all ones.
    uint32_t reference = kAddrNone;
    const bool readable_reference = ParseAddressText(SubnetReference, &reference);
    if (!readable_reference) reference = kAddrNone;
    // The new address is four numbers: a short form ("10.77.1", which the
    // other calls read as 10.77.0.1) is not what the caller meant to give a
    // unit.
    uint32_t wanted = 0;
    if (!IsFourNumberAddress(address, &wanted) || wanted == kAddrNone) return QM_E_ARGUMENT;
    uint8_t ref_octets[4], new_octets[4];
    std::memcpy(ref_octets, &reference, 4);
    std::memcpy(new_octets, &wanted, 4);
    for (int i = 0; i < 4; ++i)
        if ((new_octets[i] & ref_octets[i]) != new_octets[i]) return QM_E_SUBNET;
    // No unit can live at 0.x.x.x, outside the reference's network or at
    // that network's own network or broadcast address: refused before the
    // ARP tool or any connect.  The mask is that of the reference's network;
    // an unreadable reference has none (every address passes, as above).
    if (IsUnusableUnitAddress(wanted, reference, readable_reference ? SubnetMask : 0)) return QM_E_SUBNET;
    // From here on the address travels in its plain dotted-decimal form, so
    // that the ARP tool, the probe and the dialogue all reach the address
    // the octet test passed (a tool would read "010" as octal).
    char plain[kSenderTextSize];
    AddressText(wanted, plain);

    // The ARP tool gets its arguments as separate words, without a shell:
    // "arp -s ADDRESS MAC", the MAC address written with the separator the
    // platform's tool accepts, whichever the caller used.  Both texts have
    // passed their checks above.  The entry has to be there before the
    // probe and the dialogue, so the tool is waited for, at most the wait
    // time; its outcome is not examined.
    char tool_mac[kMacTextLength + 1];
    FormatMacText(mac, Net().arp_mac_separator, tool_mac);  // as the platform's ARP tool takes it
    const char *const argv[] = {"arp", "-s", plain, tool_mac, nullptr};
    Net().run_program("arp", argv, WaitTimeout());

    ProbePortOne(plain);
    return RunMonitorSetup(plain, plain, bits);
}

}  // extern "C"
