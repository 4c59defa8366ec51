// POSIX backend: programs started from the search path without a shell
// (posix_spawnp), waited on by polling, never left behind as zombies.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>

#include "net/backend_posix.h"

extern char **environ;

namespace qm {
namespace backend {
namespace {

// Children whose wait ran out are left to run and reaped without waiting
// at the next start, so that none stays behind as a zombie for long.  The
// slots are shared by the threads that assign addresses side by side: a
// thread takes a child out of its slot (0: free) before it reaps it, and
// puts one into a free slot by exchanging the 0, so that no two threads
// ever reap the same child or fill the same slot.
constexpr int kChildSlots = 8;
std::atomic<pid_t> g_children[kChildSlots];

// Whether the child has ended and is reaped (by us, or already by the host
// process when it ignores or handles SIGCHLD itself).
bool Reaped(pid_t pid) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    return r < 0 && errno != EINTR;
}

// Puts a child still running into a free slot; false when none is free.
bool Leave(pid_t pid) {
    for (auto &slot : g_children) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pid)) return true;
    }
    return false;
}

void ReapChildren() {
    for (auto &slot : g_children) {
        pid_t pid = slot.load();
        if (pid <= 0 || !slot.compare_exchange_strong(pid, 0)) continue;
        if (!Reaped(pid)) Leave(pid);
    }
}

}  // namespace

int RunProgram(const char *program, const char *const *argv, int32_t timeout_ms) {
    ReapChildren();
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int r = posix_spawnp(&pid, program, &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return -1;
    // No signal handler and no thread: the child is polled, at short
    // intervals at first, until it ends or the wait runs out.
    const int64_t deadline = NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
    int64_t pause = 1;
    for (;;) {
        if (Reaped(pid)) return 0;
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        SleepFor(pause < left ? pause : left);
        if (pause < 16) pause *= 2;
    }
    Leave(pid);  // when no slot is left (eight still running), nobody reaps it once it ends
    return 1;
}

}  // namespace backend
}  // namespace qm
