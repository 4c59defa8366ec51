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

// How long a wait that has seen its first network event goes on recording
// what else arrives before it returns, as when the waiting program gets the
// processor a little later (10 ms unless changed).  Events that arrive
// close together are then read together, as a Windows program may read
// them.  Never makes a wait outlast its time.
void SetStrictSettleMs(int ms);
int StrictSettleMs();

// Sets the settle time for its lifetime.
class StrictSettle {
public:
    explicit StrictSettle(int ms) : saved_(StrictSettleMs()) { SetStrictSettleMs(ms); }
    ~StrictSettle() { SetStrictSettleMs(saved_); }
    StrictSettle(const StrictSettle &) = delete;
    StrictSettle &operator=(const StrictSettle &) = delete;

private:
    int saved_;
};

}  // namespace qmtest

#endif
