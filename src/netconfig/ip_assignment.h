// IP address assignment: static ARP entry, port-1 probe and the setup
// dialogue on the module's configuration port (TCP 9999).
#ifndef QM_NETCONFIG_IP_ASSIGNMENT_H
#define QM_NETCONFIG_IP_ASSIGNMENT_H

#include <cstdint>

namespace qm {

constexpr int32_t kConfigPort = 9999;
constexpr int32_t kProbePort = 1;
constexpr int kSetupRecordCount = 5;
constexpr int kSetupRecordMaxBytes = 37;
constexpr int kSetupRecordMaxChars = 2 * kSetupRecordMaxBytes + 2;  // 76
constexpr int kDialogueBufferSize = 100;
constexpr int32_t kSetupPauseMs = 100;

// Builds setup record `index` (1 to 5) for the new address octets (network
// order) and the bit count into out (at least kSetupRecordMaxBytes bytes);
// returns its length in bytes, or 0 for an index out of range.
int BuildSetupRecord(int index, const uint8_t octets[4], int32_t bits, uint8_t *out);

// Writes a record as it travels: ':', two upper-case hexadecimal digits per
// byte, '\'.  out holds at least 2 * length + 2 characters; no NUL is
// written.  Returns the number of characters, or 0 when length is out of
// range (0 to kSetupRecordMaxBytes).
int EncodeSetupRecord(const uint8_t *record, int length, char *out);

// Whether no unit can take a new address: 0.x.x.x, an address outside the
// network whose broadcast address is reference, or that network's own
// network or broadcast address (every prefix up to /30; a /31 or /32
// network has neither).  mask 0: the host part is taken to be the
// reference's trailing one bits.  Network byte order.
bool IsUnusableUnitAddress(uint32_t wanted, uint32_t reference, uint32_t mask);

// A new unit address: exactly four decimal numbers 0 to 255 joined by dots
// (leading zeros decimal), none of the short forms; its value in *address.
bool IsFourNumberAddress(const char *text, uint32_t *address);

void ProbePortOne(const char *address);
int32_t RunMonitorSetup(const char *host, const char *address, int32_t bits);
int32_t SendMonitorLine(const char *text, int32_t length);
int32_t SendSetupRecords(uint8_t octet1, uint8_t octet2, uint8_t octet3, uint8_t octet4, int32_t bits);
int32_t SendSetupRecord(const uint8_t *record, int length);

}  // namespace qm

#endif
