// POSIX backend: programs started without a shell (posix_spawn), a bare
// name found on the search path's absolute entries, waited on by polling,
// never left behind as zombies.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// The search path when the environment has none (the C library's own).
constexpr const char kDefaultSearchPath[] = "/usr/bin:/bin";

// An executable regular file.
bool IsProgram(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Starts program: a name with a '/' as given, a bare name from the first
// absolute entry of PATH that holds it.  An empty entry and a relative one
// ("." or "bin") mean a folder after the current one, which any user of the
// host program may have filled: they are passed over, as is an entry whose
// folder and name do not fit PATH_MAX.
int Spawn(pid_t *pid, const char *program, const posix_spawn_file_actions_t *actions, char *const *argv) {
    if (std::strchr(program, '/')) return posix_spawn(pid, program, actions, nullptr, argv, environ);
    const char *search = std::getenv("PATH");
    if (!search) search = kDefaultSearchPath;
    const size_t name_length = std::strlen(program);
    char candidate[PATH_MAX];
    for (const char *entry = search; *entry;) {
        const char *end = std::strchr(entry, ':');
        const size_t length = end ? size_t(end - entry) : std::strlen(entry);
        if (length > 0 && entry[0] == '/' && length + 1 + name_length < sizeof candidate) {
            std::memcpy(candidate, entry, length);
            candidate[length] = '/';
            std::memcpy(candidate + length + 1, program, name_length + 1);
            if (IsProgram(candidate)) return posix_spawn(pid, candidate, actions, nullptr, argv, environ);
        }
        if (!end) break;
        entry = end + 1;
    }
    return ENOENT;
}

}  // namespace

int RunProgram(const char *program, const char *const *argv, int32_t timeout_ms) {
    ReapChildren();
    if (!program || !*program) return -1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int r = Spawn(&pid, program, &actions, const_cast<char *const *>(argv));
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
