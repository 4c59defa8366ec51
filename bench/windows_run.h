// The comparison under Wine: the Windows client (bench/windows/) calls
// QM_5xxx.dll and runs a raw Windows Sockets client against units of this
// program's in-process simulator, and prints the ratio of each operation.
#ifndef QM_BENCH_WINDOWS_RUN_H
#define QM_BENCH_WINDOWS_RUN_H

#include <string>

namespace bench {

struct WindowsOptions {
    std::string client;       // the client's .exe
    std::string wine = "wine";
    std::string dll;          // QM_5xxx.dll; the client's own folder's unless given
};

// Runs the client under Wine, inside a network namespace and a Wine prefix
// of the run's own: when this program is not yet in one, it starts itself
// again through scripts/lib/wine-run.sh.  The client's exit status.
int RunWindows(int argc, char **argv, const WindowsOptions &o, double seconds, const std::string &only);

}  // namespace bench

#endif
