// Where there is no strict table (it needs Linux sockets): the platform's
// own table stands in, and QM_STRICT_WINSOCK asks for nothing.
#include "support/strict_winsock.h"

namespace qmtest {

bool HaveStrictWinsock() { return false; }
const qm::NetOps &StrictWinsockOps() { return qm::PlatformNetOps(); }
bool StrictWinsockRequested() { return false; }

}  // namespace qmtest
