// The face of the library's own programs (qm_5xxx_internal.h): the calls it
// adds to what the library's layers already offer.
#include "qm_5xxx_internal.h"

#include "protocol/codec.h"
#include "protocol/transaction.h"
#include "qm_5xxx.h"
#include "units/analog.h"

namespace qm {

int32_t ReadAnalogInputCoding(const char *host, bool *offset_binary) {
    char reply[kReplyBufferSize] = {};
    // The reply is read as it came: no check of its length (the library's
    // own status read has one, AdReadStatus).
    int32_t code = UnitTransact(host, "r\r", reply, int32_t(sizeof reply), kStatusReplyLength);
    if (code != QM_OK) return code;
    *offset_binary = HexPairDecode(reply + 4) != 0;
    return QM_OK;
}

bool LookUpHostAddress(const char *name, char address[16]) {
    const NetOps &net = PlatformNetOps();
    uint16_t in_use = 0;
    if (net.startup(0x0202, &in_use) != 0) return false;
    uint32_t found = 0;  // network byte order
    const bool ok = net.lookup_host(name, &found) == 0;
    net.cleanup();
    if (!ok) return false;
    AddressText(found, address);
    return true;
}

}  // namespace qm
