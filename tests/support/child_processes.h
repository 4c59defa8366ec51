// Whether a program the library started has been left behind as a zombie:
// an ended child of this process that nobody has reaped.  Looked at without
// reaping it.  Windows has no such thing.
#ifndef QM_TESTS_CHILD_PROCESSES_H
#define QM_TESTS_CHILD_PROCESSES_H

#if defined(__linux__)
#include <sys/wait.h>
#endif

namespace qmtest {

#if defined(__linux__)
constexpr bool kZombiesExist = true;
#else
constexpr bool kZombiesExist = false;
#endif

inline bool ZombieChild() {
#if defined(__linux__)
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // no children at all
    return info.si_pid != 0;
#else
    return false;
#endif
}

}  // namespace qmtest

#endif
