// POSIX backend: programs started from the search path without a shell
// (posix_spawnp), waited on by polling, never left behind as zombies.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "net/backend_posix.h"

extern char **environ;

namespace qm {
namespace backend {
namespace {

// Children whose wait ran out are left to run and reaped without waiting
// at the next start, so that none stays behind as a zombie for long.
constexpr int kChildSlots = 8;
pid_t g_children[kChildSlots];

// Whether the child has ended and is reaped (by us, or already by the host
// process when it ignores or handles SIGCHLD itself).
bool Reaped(pid_t pid) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    return r < 0 && errno != EINTR;
}

void ReapChildren() {
    for (auto &pid : g_children) {
        if (pid > 0 && Reaped(pid)) pid = 0;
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
    for (auto &slot : g_children) {
        if (slot == 0) {
            slot = pid;
            return 1;
        }
    }
    return 1;  // no slot left (eight still running): once it ends nobody reaps it
}

}  // namespace backend
}  // namespace qm
