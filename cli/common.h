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

// value as "0x" and `digits` upper-case hexadecimal digits ("0x03E8").
std::string HexText(unsigned value, int digits);

// Sets the exit status of the subcommand that runs.
void SetExit(int status);
int ExitStatus();

// Exit statuses of the tool: 0 success, 1 the library reported a failure,
// 2 the command line was wrong (nothing was sent).
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Argument checks, applied by the parser so that a wrong argument is
// reported before anything is sent.  They admit what the library admits.
// HOST: 1 to 16 characters of 0-9, A-F and '.' (a dotted-quad address).
const CLI::Validator &HostText();
// MAC: six upper-case hexadecimal pairs separated by five '-' or five ':'.
const CLI::Validator &MacText();
// IPv4 address as four decimal octets.
const CLI::Validator &DottedQuad();

// The positional HOST argument of a unit subcommand, checked.
CLI::Option *AddHost(CLI::App *sub, std::string &host);
// An integer argument in [lo, hi] (the help shows the range).
CLI::Option *AddInt(CLI::App *sub, const std::string &name, int &value, int lo, int hi,
                    const std::string &help);

// Runs the parsed command line: parses, calls the chosen subcommand and
// returns the exit status (2 for a wrong command line, with the parser's
// message on stderr, or as JSON with --json).
int Run(CLI::App &app, int argc, char **argv);

// Subcommand groups.
void AddDioCommands(CLI::App &app);
void AddVersionCommands(CLI::App &app);
// The analog units: the "ai" and "ao" groups.
void AddAnalogCommands(CLI::App &app);
void AddScanCommands(CLI::App &app);
// The library itself: revision text, the kept port number.
void AddLibraryCommands(CLI::App &app);
void Add5x60Commands(CLI::App &app);
void AddLinkCommands(CLI::App &app);
// discover and set-ip.
void AddNetconfigCommands(CLI::App &app);
// Attaches `watch` to the "ai" group (made here if no group has it yet).
void AddWatchCommands(CLI::App &app);

}  // namespace cli

#endif
