// Unit discovery: the MAC text parser and formatter, and the walk over the
// local networks of BroadcastTable with the discovery query on UDP 30718
// that both the search by MAC address and the tool's scan are made of.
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

// Writes the six bytes as a MAC text: upper-case pairs joined by separator;
// out holds kMacTextLength + 1 bytes (the text and its NUL).
void FormatMacText(const uint8_t mac[6], char separator, char *out);

// What the walk over the networks reports, in this order for each network
// it queries: kNetwork before the query; kReply for every 30-byte reply
// (kPassedOver for a datagram of another length, which is otherwise passed
// over); kNetworkEnd with the network's outcome.
struct DiscoveryEvent {
    enum Kind { kNetwork, kReply, kPassedOver, kNetworkEnd };
    Kind kind;
    int network;            // 0 for the first network queried
    int networks;           // how many the walk queries
    const char *broadcast;  // the network's broadcast address text
    const char *sender;     // kReply, kPassedOver: the datagram's source address text
    const uint8_t *mac;     // kReply: the six MAC bytes of the reply
    int32_t length;         // kPassedOver: its length (0 empty, -1 beyond the room)
    // kNetworkEnd: 0 when the callback ended it; -504 when the wait ran
    // out; the code of the failed send or receive otherwise.
    int32_t code;
};

// The callback of the walk; returning true ends the walk at once (after a
// kReply; it is not asked otherwise).  It must not throw: the library is
// built without exceptions, so nothing between the throw and the caller of
// the walk would close the socket or put the wait time back.
using DiscoveryCallback = bool (*)(void *context, const DiscoveryEvent &event);

struct DiscoveryWalk {
    DiscoveryCallback callback;
    void *context;
    // The wait of each network's search; the thread's wait when negative
    // (which the walk leaves as it is).
    int32_t wait_ms = -1;
    // Each broadcast address once: a network that several slots name alike
    // (an interface with several addresses) is queried for the first only.
    bool each_address_once = false;
};

// The walk: for each filled slot of BroadcastTable (kMaxInterfaces at
// most), a pause, the query to its broadcast address, then every datagram
// until one wait has run out however many arrive, each taken as soon as it
// is there, those already waiting without a wait (a pause of 10 ms follows
// only the reply that ends the walk).  Every network ends with
// the socket closed.  Returns 0 when the callback ended the walk; -100 when
// no network was queried; otherwise the last network's code, -1008 for a
// wait that ran out.
int32_t WalkDiscovery(const DiscoveryWalk &walk);

}  // namespace qm

#endif
