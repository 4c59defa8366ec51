// Shared parts of the qm5xxx subcommands: opening the library around an
// operation, reporting its outcome as text or JSON, and the checks of the
// arguments.
#ifndef QM_CLI_COMMON_H
#define QM_CLI_COMMON_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cli {

struct Options {
    bool json = false;
    bool trace = false;
    int wait_ms = 0;  // --wait of a unit command; 0: the library's own (5000 ms)
};
extern Options g_options;

// Runs op between Qm_Open and Qm_Close, with the wait of --wait; returns
// op's status, or the status of a failed Qm_Open.
int32_t WithLibrary(const std::function<int32_t()> &op);
// Puts the wait of --wait in place (the library must be open); a watch
// does it before each read, since a long analog conversion raises the
// library's wait for one exchange and leaves it at 5000 ms after.
void ApplyWait();

// Prints the outcome of an operation and gives the exit status: on success
// (code >= 0) `text` or, with --json, {"ok": true, "code": 0, ...fields}; on
// failure the status as word, number and meaning on stderr, or {"ok": false,
// "code": ..., "status": ..., "meaning": ...} and nothing of `fields`: a
// failure carries no values.  `diagnostics` are added to a failure's JSON
// (the bytes that did arrive, for instance).
int Report(int32_t code, const std::string &text, const nlohmann::json &fields = nlohmann::json::object(),
           const nlohmann::json &diagnostics = nlohmann::json::object());
// The JSON object of an outcome, as Report prints it.
nlohmann::json Outcome(int32_t code, const nlohmann::json &fields = nlohmann::json::object());

// A wrong command line found after parsing: the message on stderr, or
// {"ok": false, "code": -1005, "status": "usage", ...} with --json; sets and
// returns exit status 2.
int UsageError(const std::string &message);

// "recv-timeout (-301): no data within the wait time"
std::string DescribeStatus(int32_t code);
// What a failed Qm_Open means for the user, in plain words; empty when the
// code needs no more than its meaning.
std::string OpenHint(int32_t code);

// value as "0x" and `digits` upper-case hexadecimal digits ("0x03E8").
std::string HexText(unsigned value, int digits);
// A digital state as a word: "on" for 1, "off" for 0.
const char *StateWord(int state);

// Sets the exit status of the subcommand that runs.
void SetExit(int status);
int ExitStatus();

// Exit statuses of the tool: 0 success, 1 the library reported a failure,
// 2 the command line was wrong (nothing was sent).
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Argument checks, applied by the parser so that a wrong argument is
// reported before anything is sent.  Each gives the text in the form the
// library takes.
// HOST: four decimal numbers 0 to 255 separated by dots (leading zeros are
// decimal: 010.0.0.1 is 10.0.0.1), given on as plain dotted decimal; or a
// host name, which the tool looks up (IPv4) and gives on as its address.
const CLI::Validator &HostText();
// MAC: six hexadecimal pairs of either case separated by five '-' or five
// ':', given on in upper case.
const CLI::Validator &MacText();
// IPv4 address as four decimal numbers 0 to 255, given on as plain dotted
// decimal.
const CLI::Validator &DottedQuad();
// A whole number, decimal or 0x hexadecimal, with an optional sign: "" and
// the text in its decimal form for the parser, or what is wrong with it.
std::string CheckInteger(std::string &text);

// The positional HOST argument of a unit subcommand, checked, and the
// command's -w,--wait MS (each wait of the library, 5000 ms by default).
CLI::Option *AddHost(CLI::App *sub, std::string &host);
void AddWait(CLI::App *sub);
// A whole-number argument in [lo, hi]: decimal (leading zeros are decimal)
// or hexadecimal with 0x; anything outside the range is rejected, naming it.
CLI::Option *AddInt(CLI::App *sub, const std::string &name, int &value, int lo, int hi,
                    const std::string &help);
// One or more whole numbers, each in [lo, hi].
CLI::Option *AddIntList(CLI::App *sub, const std::string &name, std::vector<int> &values, int lo, int hi,
                        const std::string &help);
// A digital state: on, off, 1 or 0.
CLI::Option *AddState(CLI::App *sub, const std::string &name, int &state, const std::string &help);

// An option naming a file to write: refused when the file exists, unless
// `force` (false with the message of a usage error).
bool MayWrite(const std::string &path, bool force, std::string *message);

// Runs the parsed command line: parses, calls the chosen subcommand and
// returns the exit status (2 for a wrong command line, with the parser's
// message on stderr, or as JSON with --json).
int Run(CLI::App &app, int argc, char **argv);

// The analog input unit's coding, from its status read ("r"): false for
// two's complement, true for offset binary.  Returns the exchange's status.
int32_t ReadInputCoding(const std::string &host, bool *offset_binary);

// The coding of the analog input words: stated on the command line
// (--offset-binary, --twos-complement) or asked of the unit.
struct InputCoding {
    bool offset_binary = false;
    bool stated = false;  // given on the command line; otherwise asked of the unit
    const char *Name() const { return offset_binary ? "offset-binary" : "twos-complement"; }
    // "offset binary, as the unit reports" / "two's complement, as stated"
    std::string Note() const;
};
// The two coding flags of an analog input command.
void AddCodingFlags(CLI::App *sub, bool *offset_binary, bool *twos_complement);
// The coding from the flags, or from the unit's status read when neither is
// given (then the status of that read).
int32_t ResolveInputCoding(const std::string &host, bool offset_binary, bool twos_complement, InputCoding *coding);
// The reading an input word stands for in the coding.
int InputReading(uint16_t word, bool offset_binary);
// "ch3  0x03E8  word  1000  reading  +1000" and "ch2  0x0FFF  4095".
std::string InputLine(int channel, uint16_t word, bool offset_binary);
std::string OutputLine(int channel, uint16_t word);
// "  = 1.234 V" for a channel with a scale, "" for one without.
struct ChannelScale;
std::string ScaledNote(const ChannelScale &scale, uint16_t word, bool offset_binary);
// Channel readings, one object per channel: {"channel", "word", "value"}.
nlohmann::json ChannelsJson(const uint16_t *words, int count, bool offset_binary);
// The same for the analog output unit's codes (value is the code).
nlohmann::json OutputChannelsJson(const uint16_t *words, int count);

// The 5x60 inputs by name: "input 1 on, input 2 off" (selector 0 reads
// both, input 2 in bit 1; 1 and 2 read one of them) and as JSON:
// {"inputs": {"1": 1, "2": 0}, "mask": 1} (the mask for selector 0).
std::string InputsText(int selector, int32_t value);
nlohmann::json InputsJson(int selector, int32_t value);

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
// info: what answers at an address.
void AddInfoCommands(CLI::App &app);
// Attaches `watch` to the "ai" group (made here if no group has it yet),
// and to the "dio" and "5x60" groups where they exist.
void AddWatchCommands(CLI::App &app);

}  // namespace cli

#endif
