// A platform table for tests that follows the documented Windows Sockets
// event rules strictly, over real POSIX sockets (Linux): what a program sees
// on Windows, where the POSIX backend and Wine are kinder.  The rules it
// models and where they are written down: see strict_winsock.cpp.
//
// The test fixture puts it under the handle counter instead of the
// platform's own table when QM_STRICT_WINSOCK=1 is set (CTest runs the
// connection-layer, unit and fault-matrix suites once more that way, as
// "strict.*"), and a test may ask for it by name.
#ifndef QM_TESTS_STRICT_WINSOCK_H
#define QM_TESTS_STRICT_WINSOCK_H

#include "net/platform.h"

namespace qmtest {

// True when the strict table exists on this platform.
bool HaveStrictWinsock();
// The strict table (the platform's own where there is none).
const qm::NetOps &StrictWinsockOps();
// True when QM_STRICT_WINSOCK=1 asks for the strict table.
bool StrictWinsockRequested();

}  // namespace qmtest

#endif
