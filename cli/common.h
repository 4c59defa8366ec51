// Shared parts of the qm5xxx subcommands: opening the library around an
// operation and reporting its outcome as text or JSON.
#ifndef QM_CLI_COMMON_H
#define QM_CLI_COMMON_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace cli {

struct Options {
    bool json = false;
};
extern Options g_options;

// Runs op between Qm_Open and Qm_Close; returns op's status, or the status
// of a failed Qm_Open.
int32_t WithLibrary(const std::function<int32_t()> &op);

// Prints the outcome of an operation and gives the exit status: on success
// (code >= 0) `text` or, with --json, {"ok": true, ...fields}; on failure the
// status as word, number and meaning on stderr, or {"ok": false, "code": ...}.
int Report(int32_t code, const std::string &text, const nlohmann::json &fields = nlohmann::json::object());

// "recv-timeout (-301): no data within the wait time"
std::string DescribeStatus(int32_t code);

// Sets the exit status of the subcommand that runs.
void SetExit(int status);
int ExitStatus();

// Subcommand groups.
void AddDioCommands(CLI::App &app);
void AddVersionCommands(CLI::App &app);

}  // namespace cli

#endif
