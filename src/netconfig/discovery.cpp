// Unit discovery: one query per local network, every reply handed to the
// walk's callback, the unit's address taken from the reply's source.  The
// search by MAC address is the walk stopping at the reply that carries it.
#include "netconfig/discovery.h"

#include <cstring>

#include "net/connection.h"
#include "protocol/codec.h"
#include "qm_5xxx.h"

namespace qm {

namespace {

const uint8_t kDiscoveryQuery[4] = {0x00, 0x00, 0x00, 0xF6};
constexpr int32_t kPauseBeforeQueryMs = 100;
constexpr int32_t kPauseAfterQueryMs = 10;
constexpr int32_t kPauseAfterReplyMs = 10;

bool IsSeparatorPosition(int i) { return i % 3 == 2; }

// One datagram from the open discovery socket into reply
// (kDiscoveryReplyRoom bytes): one that is there already, else the first
// within one wait; *length is its length.  On a time-out the socket is
// closed here and -504 returned; other failures are returned for the
// caller to close.  No pause follows a datagram: the pause belongs to the
// reply the search takes.  Datagrams of other devices are taken off the
// socket as fast as they come, those that are waiting without a wait of
// their own, so that however many a network sends the socket's buffer
// never fills up and drops the reply that is wanted.
int32_t ReceiveDiscoveryDatagram(char *reply, char *sender, int32_t *length, int32_t wait_ms) {
    std::memset(reply, 0, kDiscoveryReplyRoom);
    int32_t code = UdpReceiveDatagram(reply, kDiscoveryReplyRoom, sender, 0, length);
    const int32_t wait = wait_ms < 0 ? WaitTimeout() : wait_ms;
    if (code == QM_E_UDP_TIMEOUT && wait > 0) code = UdpReceiveDatagram(reply, kDiscoveryReplyRoom, sender, wait, length);
    if (code == QM_E_UDP_TIMEOUT) UdpClose();
    return code;
}

// One network's search: the query, then every datagram until the wait has
// run out.  The network's code (see DiscoveryEvent::code); *stop when the
// callback ended the walk.  The socket is closed on every path.
int32_t SearchNetwork(const DiscoveryWalk &walk, int32_t wait_ms, DiscoveryEvent event, bool *stop) {
    Net().sleep_ms(kPauseBeforeQueryMs);
    int32_t code = UdpSendTo(event.broadcast, kDiscoveryPort, kDiscoveryQuery, sizeof kDiscoveryQuery);
    Net().sleep_ms(kPauseAfterQueryMs);
    if (code != QM_OK) {
        UdpClose();
        return code;
    }
    // The search lasts one wait however many datagrams come: each waits
    // only for what is left of it, and a flood that outlasts it ends it too.
    const int64_t deadline = WaitDeadline(wait_ms);
    for (bool first = true;; first = false) {
        char reply[kDiscoveryReplyRoom];
        char sender[kSenderTextSize];
        std::memset(sender, 0, sizeof sender);
        int32_t length = 0;
        code = ReceiveDiscoveryDatagram(reply, sender, &length, first ? wait_ms : WaitLeft(deadline));
        if (code != QM_OK) break;
        event.sender = sender;
        if (length == kDiscoveryReplyLength) {
            event.kind = DiscoveryEvent::kReply;
            event.mac = reinterpret_cast<const uint8_t *>(reply + kDiscoveryMacOffset);
            *stop = walk.callback(walk.context, event);
            if (*stop) {
                Net().sleep_ms(kPauseAfterReplyMs);  // after the reply the search takes
                break;
            }
        } else {
            event.kind = DiscoveryEvent::kPassedOver;
            event.length = length;
            walk.callback(walk.context, event);
        }
        event.mac = nullptr;
        event.length = 0;
        if (WaitLeft(deadline) == 0) {
            code = QM_E_UDP_TIMEOUT;
            break;
        }
    }
    UdpClose();
    return code;
}

}  // namespace

int32_t ParseMacText(const char *text, uint8_t mac[6]) {
    if (text == nullptr) return -1;
    std::memset(mac, 0, 6);
    // Bounded length test: never reads past the 18th character.
    int length = 0;
    while (length <= kMacTextLength && text[length] != 0) ++length;
    if (length != kMacTextLength) return -1;
    const char separator = text[2];
    if (separator != '-' && separator != ':') return -1;
    for (int i = 0; i < kMacTextLength; ++i) {
        if (IsSeparatorPosition(i)) {
            if (text[i] != separator) return -1;
        } else if (CheckHexDigit(text[i]) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < 6; ++i) mac[i] = HexPairDecode(text + 3 * i);
    return 0;
}

void FormatMacText(const uint8_t mac[6], char separator, char *out) {
    for (int i = 0; i < 6; ++i) {
        HexPairEncode(out + 3 * i, mac[i]);
        if (i < 5) out[3 * i + 2] = separator;
    }
    out[kMacTextLength] = 0;
}

int32_t WalkDiscovery(const DiscoveryWalk &walk) {
    // The slots to query, in table order.
    int slots[kMaxInterfaces];
    int count = 0;
    for (int slot = 0; slot < kMaxInterfaces; ++slot) {
        const char *broadcast = BroadcastTable[slot];
        if (broadcast[0] == 0) continue;
        bool repeated = false;
        for (int k = 0; walk.each_address_once && k < count && !repeated; ++k)
            repeated = std::strcmp(BroadcastTable[slots[k]], broadcast) == 0;
        if (!repeated) slots[count++] = slot;
    }

    const int32_t wait_ms = walk.wait_ms >= 0 ? walk.wait_ms : WaitTimeout();
    int32_t result = QM_E_NOT_READY;
    for (int k = 0; k < count; ++k) {
        DiscoveryEvent event{DiscoveryEvent::kNetwork, k, count, BroadcastTable[slots[k]], nullptr, nullptr, 0, 0};
        walk.callback(walk.context, event);
        bool stop = false;
        const int32_t code = SearchNetwork(walk, wait_ms, event, &stop);
        event.kind = DiscoveryEvent::kNetworkEnd;
        event.code = code;
        walk.callback(walk.context, event);
        if (stop) return QM_OK;
        result = code == QM_E_UDP_TIMEOUT ? QM_E_NOT_FOUND : code;
    }
    return result;
}

}  // namespace qm

namespace {

// The search by MAC address: the first reply that carries it ends the walk.
struct MacSearch {
    uint8_t mac[6];
    char *address;
    int32_t size;
};

bool TakeMatchingReply(void *context, const qm::DiscoveryEvent &event) {
    auto *search = static_cast<MacSearch *>(context);
    if (event.kind != qm::DiscoveryEvent::kReply || std::memcmp(event.mac, search->mac, 6) != 0) return false;
    for (int32_t i = 0; i < search->size; ++i) {
        search->address[i] = event.sender[i < qm::kSenderTextSize ? i : qm::kSenderTextSize - 1];
        if (search->address[i] == 0) break;
    }
    return true;
}

}  // namespace

extern "C" {

// Every filled slot of the broadcast table is tried, empty slots are skipped;
// -100 only when no slot is filled.
QM_API int32_t QM_CALL Qm_Get_IPAddress(const char *mac_text, char *address, int32_t size) {
    using namespace qm;
    MacSearch search{{}, address, size};
    if (ParseMacText(mac_text, search.mac) != 0) return QM_E_ARGUMENT;
    if (size < 16) return QM_E_ARGUMENT;
    if (address == nullptr) return QM_E_ARGUMENT;

    address[0] = 0;
    DiscoveryWalk walk{TakeMatchingReply, &search};
    return WalkDiscovery(walk);
}

}  // extern "C"
