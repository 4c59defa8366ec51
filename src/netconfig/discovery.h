// Unit discovery by MAC address: the MAC text parser and the search over
// the local networks of BroadcastTable with the discovery query on UDP 30718.
#ifndef QM_NETCONFIG_DISCOVERY_H
#define QM_NETCONFIG_DISCOVERY_H

#include <cstdint>

namespace qm {

constexpr int32_t kDiscoveryPort = 30718;
constexpr int32_t kDiscoveryReplyLength = 30;
constexpr int32_t kDiscoveryReplyRoom = 100;
constexpr int kDiscoveryMacOffset = 24;
constexpr int kMacTextLength = 17;
constexpr int kSenderTextSize = 20;

// Parses a MAC text (six upper-case hexadecimal pairs separated by five '-'
// or five ':') into six bytes, byte 0 from the first pair.  0 on success,
// -1 on any fault; a null text leaves mac untouched, any other fault leaves
// it zeroed.
int32_t ParseMacText(const char *text, uint8_t mac[6]);

// Waits up to wait_ms (WaitTimeoutMs when negative) for one datagram on the
// open discovery socket; *match tells whether it is a 30-byte reply whose
// MAC bytes agree with mac.  A datagram of any other length is no match,
// like a reply from another unit.  On a time-out the socket is closed here
// and -504 returned; other failures are returned for the caller to close.
int32_t ReceiveDiscoveryReply(const uint8_t mac[6], char *sender, bool *match, int32_t wait_ms = -1);

}  // namespace qm

#endif
