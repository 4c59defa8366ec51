// Unit discovery: one query per local network, the replies compared by the
// MAC address they carry, the unit's address taken from the reply's source.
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

int32_t ReceiveDiscoveryReply(const uint8_t mac[6], char *sender, bool *match, int32_t wait_ms) {
    char reply[kDiscoveryReplyRoom];
    std::memset(reply, 0, sizeof reply);
    *match = false;
    int32_t length = 0;
    int32_t code = UdpReceiveDatagram(reply, kDiscoveryReplyRoom, sender, wait_ms < 0 ? WaitTimeoutMs : wait_ms,
                                      &length);
    if (code == QM_OK) {
        *match = length == kDiscoveryReplyLength && std::memcmp(reply + kDiscoveryMacOffset, mac, 6) == 0;
        Net().sleep_ms(kPauseAfterReplyMs);
        return QM_OK;
    }
    if (code == QM_E_UDP_TIMEOUT) UdpClose();
    return code;
}

}  // namespace qm

extern "C" {

// Every filled slot of the broadcast table is tried, empty slots are skipped;
// -100 only when no slot is filled.
QM_API int32_t QM_CALL Qm_Get_IPAddress(const char *mac_text, char *address, int32_t size) {
    using namespace qm;
    uint8_t mac[6];
    if (ParseMacText(mac_text, mac) != 0) return QM_E_ARGUMENT;
    if (size < 16) return QM_E_ARGUMENT;
    if (address == nullptr) return QM_E_ARGUMENT;

    address[0] = 0;
    int32_t result = QM_E_NOT_READY;
    for (int slot = 0; slot < kMaxInterfaces; ++slot) {
        const char *broadcast = BroadcastTable[slot];
        if (broadcast[0] == 0) continue;
        Net().sleep_ms(kPauseBeforeQueryMs);
        result = UdpSendTo(broadcast, kDiscoveryPort, kDiscoveryQuery, sizeof kDiscoveryQuery);
        Net().sleep_ms(kPauseAfterQueryMs);
        if (result != QM_OK) {
            UdpClose();
            continue;
        }
        // The network's search lasts one wait however many datagrams come:
        // each waits only for what is left of it.
        const int64_t deadline = WaitDeadline();
        for (bool first = true;; first = false) {
            char sender[kSenderTextSize];
            std::memset(sender, 0, sizeof sender);
            bool match = false;
            int32_t code = ReceiveDiscoveryReply(mac, sender, &match, first ? WaitTimeoutMs : WaitLeft(deadline));
            if (code != QM_OK) {
                result = code == QM_E_UDP_TIMEOUT ? QM_E_NOT_FOUND : code;
                UdpClose();
                break;
            }
            if (match) {
                for (int32_t i = 0; i < size; ++i) {
                    address[i] = sender[i < kSenderTextSize ? i : kSenderTextSize - 1];
                    if (address[i] == 0) break;
                }
                UdpClose();
                return QM_OK;
            }
            if (WaitLeft(deadline) == 0) {  // a flood that outlasts the wait ends it too
                result = QM_E_NOT_FOUND;
                UdpClose();
                break;
            }
        }
    }
    return result;
}

}  // extern "C"
