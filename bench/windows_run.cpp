/*
 * Runs the Windows client under Wine against simulated units in this process and returns its exit
 * status. The entry point takes one of two paths: without both environment variables it replaces
 * the process through the script, and with them set it does the work itself. It then adds two
 * units of each operation kind to the simulator, passes their addresses on the client's command
 * line and polls the child until it ends or its time runs out. The units live in this process, so
 * the simulator is stopped after the wait.
 */
#include "windows_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "operations.h"
#include "sim.h"

extern char **environ;

namespace bench {

namespace {

// Bound of the client's run: Wine's start, and the slices of every operation.
constexpr int kClientLimitS = 600;

// This program again, through wine-run.sh, which makes the namespace (its
// loopback the only network the client and the simulator see) and the
// prefix, and sets QM_IN_LAYOUT and WINEPREFIX for it.
int StartInsideNamespace(int argc, char **argv) {
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("qm5xxx-bench: /proc/self/exe");
        return 1;
    }
    self[n] = '\0';
    const char *script = std::getenv("QM_WINE_RUN");
    if (!script || !*script) script = QM_BENCH_WINE_RUN;
    std::vector<char *> args{const_cast<char *>(script), const_cast<char *>("--host"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    // execv discards whatever stdio still buffers, so pending output is written first. It returns
    // only when the start failed.
    std::fflush(stdout);
    execv(script, args.data());
    std::fprintf(stderr, "qm5xxx-bench: cannot start %s (set QM_WINE_RUN): the Windows client runs only in a "
                 "network namespace of its own\n", script);
    return 1;
}

}  // namespace

int RunWindows(int argc, char **argv, const WindowsOptions &o, double seconds, const std::string &only) {
    const char *layout = std::getenv("QM_IN_LAYOUT");
    const char *prefix = std::getenv("WINEPREFIX");
    if (!layout || !*layout || !prefix || !*prefix) return StartInsideNamespace(argc, argv);

    qmsim::Simulator sim;
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    // Two units of each kind, the library's and the raw client's, with the
    // options of the first operation of the kind.
    std::map<std::string, std::string> units;
    std::vector<std::string> order;
    for (const auto &op : Operations()) {
        if (units.count(op.kind)) continue;
        std::string a = AddUnit(sim, op.kind, op.options), b = AddUnit(sim, op.kind, op.options);
        if (a.empty() || b.empty()) return 1;
        units[op.kind] = a + "," + b;
        order.push_back(op.kind);
    }
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%g", seconds);
    std::vector<std::string> words{o.wine, o.client};
    // The client reads its options in pairs before SECONDS and takes what follows as units, so
    // both options must precede the number.
    if (!o.dll.empty()) words.insert(words.end(), {"--dll", o.dll});
    if (!only.empty()) words.insert(words.end(), {"--only", only});
    words.push_back(seconds_text);
    for (const auto &kind : order) words.push_back(kind + "=" + units[kind]);
    std::vector<char *> args;
    // These pointers go into the strings of words, which must not change from here until the
    // spawn.
    for (auto &w : words) args.push_back(&w[0]);
    args.push_back(nullptr);

    std::fflush(stdout);
    pid_t pid = -1;
    if (posix_spawnp(&pid, o.wine.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "qm5xxx-bench: cannot start %s\n", o.wine.c_str());
        sim.Stop();
        return 1;
    }
    int status = 0;
    bool ended = false;
    // Twenty polls a second, 50 ms apart: 600 s makes 12000 rounds. WNOHANG keeps each poll from
    // blocking, so the limit can take effect.
    for (int i = 0; i < kClientLimitS * 20 && !ended; ++i) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) {
            ended = true;
            break;
        }
        timespec pause{0, 50 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (!ended) {
        std::fprintf(stderr, "qm5xxx-bench: the Windows client ran longer than %d s\n", kClientLimitS);
        // The second waitpid blocks until the killed child is reaped, so no zombie is left.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = 1;
    }
    sim.Stop();
    if (!ended) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace bench
