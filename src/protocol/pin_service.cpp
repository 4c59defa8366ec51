/*
 * Packs a pin mask and state bits into a 9-byte record, passes it through one Transact call and,
 * for a read, unpacks the state bits of the reply.
 */
#include "protocol/pin_service.h"

#include "protocol/exchange.h"
#include "qm_5xxx.h"

namespace qm {

void PutPinRecord(uint8_t *record, uint8_t code, uint8_t mask, uint8_t states) {
    record[0] = code;
    record[1] = mask;
    record[2] = record[3] = record[4] = 0;
    record[5] = states;
    record[6] = record[7] = record[8] = 0;
}

int32_t PinTransact(const char *host, const uint8_t (&command)[kPinCommandSize], char (&reply)[kPinReplyAreaSize]) {
    // refusal and decoded keep their defaults, so Transact judges no reply byte here.
    Exchange exchange;
    exchange.port = kPinPort;
    exchange.end = ReplyEnd::Line;
    exchange.expected = kPinReplySize;
    return Transact(host, exchange, command, reply, kPinReplyAreaSize);
}

int32_t PinSetStates(const char *host, uint8_t s0, uint8_t s1, uint8_t s2) {
    uint8_t command[kPinCommandSize];
    // Pin n is bit n: s2 = 1, s1 = 0, s0 = 1 gives 4 + 0 + 1 = 5.
    PutPinRecord(command, kPinSetStates, 0x07, uint8_t(s2 * 4 + s1 * 2 + s0));
    char reply[kPinReplyAreaSize];
    return PinTransact(host, command, reply);
}

int32_t PinGetStates(const char *host, uint8_t *s0, uint8_t *s1, uint8_t *s2) {
    uint8_t command[kPinCommandSize];
    PutPinRecord(command, kPinGetStates, 0, 0);
    char reply[kPinReplyAreaSize];
    int32_t code = PinTransact(host, command, reply);
    if (code != QM_OK) return code;
    if (uint8_t(reply[0]) == kPinGetStates) {
        // Same bit order as in PinSetStates: 0x06 gives 0, 1, 1.
        const uint8_t states = uint8_t(reply[1]);
        *s0 = states & 0x01;
        *s1 = (states >> 1) & 0x01;
        *s2 = (states >> 2) & 0x01;
    }
    return QM_OK;
}

}  // namespace qm
