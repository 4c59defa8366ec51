#include "common.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "qm_5xxx.h"
#include "qm_5xxx_internal.h"
#include "qm_5xxx_status.h"
#include "help_docs.h"
#include "trace.h"

namespace cli {

Options g_options;
namespace {
int g_exit = 0;
}

void SetExit(int status) { g_exit = status; }
int ExitStatus() { return g_exit; }

std::string HexText(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

const char *StateWord(int state) { return state ? "on" : "off"; }

std::string DescribeStatus(int32_t code) {
    // The cause, where the tool saw it, says more than the code's meaning.
    const std::string cause = FailureCause(code);
    return std::string(qm_status_name(code)) + " (" + std::to_string(code) + "): " +
           (cause.empty() ? std::string(qm_status_meaning(code)) : cause + " (nothing listens on that port)");
}

std::string OpenHint(int32_t code) {
    if (code != QM_E_NO_INTERFACE) return std::string();
    return "The library needs a network interface besides loopback, even for units on 127.x addresses: it "
           "reads the list of local networks when it opens, and stops when loopback is all there is.  Bring up "
           "any other interface (a veth pair or a dummy device will do), or run inside a network namespace as "
           "scripts/demo does: unshare -rn, then a veth pair with an address such as 10.77.1.1/24.";
}

void ApplyWait() {
    if (g_options.wait_ms > 0) qm::SetWaitTimeout(g_options.wait_ms);
}

int32_t WithLibrary(const std::function<int32_t()> &op) {
    int32_t code = Qm_Open();
    if (code != QM_OK) {
        TraceLine("Qm_Open gave " + DescribeStatus(code));
        Qm_Close();
        return code;
    }
    ApplyWait();
    code = op();
    TraceStatus(code);
    Qm_Close();
    return code;
}

nlohmann::json Outcome(int32_t code, const nlohmann::json &fields) {
    nlohmann::json out = code >= 0 && fields.is_object() ? fields : nlohmann::json::object();
    out["ok"] = code >= 0;
    out["code"] = code >= 0 ? 0 : code;
    if (code < 0) {
        out["status"] = qm_status_name(code);
        out["meaning"] = qm_status_meaning(code);
        const std::string cause = FailureCause(code);
        if (!cause.empty()) out["cause"] = cause;
        std::string hint = OpenHint(code);
        if (!hint.empty()) out["hint"] = hint;
    }
    return out;
}

int Report(int32_t code, const std::string &text, const nlohmann::json &fields, const nlohmann::json &diagnostics) {
    if (g_options.json) {
        nlohmann::json out = Outcome(code, fields);
        if (code < 0 && diagnostics.is_object()) out.update(diagnostics);
        std::printf("%s\n", out.dump().c_str());
    } else if (code >= 0) {
        if (!text.empty()) std::printf("%s\n", text.c_str());
    } else {
        std::fprintf(stderr, "qm5xxx: %s\n", DescribeStatus(code).c_str());
        std::string hint = OpenHint(code);
        if (!hint.empty()) std::fprintf(stderr, "qm5xxx: %s\n", hint.c_str());
    }
    std::fflush(stdout);
    SetExit(code >= 0 ? 0 : kExitFailure);
    return ExitStatus();
}

namespace {

void PrintUsageError(const std::string &message) {
    if (g_options.json) {
        nlohmann::json out = {{"ok", false},
                              {"code", QM_E_ARGUMENT},
                              {"status", "usage"},
                              {"meaning", "wrong command line: nothing was sent"},
                              {"message", message}};
        std::printf("%s\n", out.dump().c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "qm5xxx: %s\nRun with --help for more information.\n", message.c_str());
    }
}

}  // namespace

int UsageError(const std::string &message) {
    PrintUsageError(message);
    SetExit(kExitUsage);
    return kExitUsage;
}

bool MayWrite(const std::string &path, bool force, std::string *message) {
    if (force) return true;
    std::ifstream existing(path);
    if (!existing) return true;
    *message = "'" + path + "' exists: give --force to overwrite it, or another file name";
    return false;
}

// ------------------------------------------------------------ the checks

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

const char kAddressForm[] = "four numbers 0 to 255 separated by dots, such as 192.168.0.20";

// Four decimal numbers 0 to 255 separated by dots, leading zeros read as
// decimal; on success the text becomes plain dotted decimal.
std::string CheckDottedQuadText(std::string &text) {
    const std::string quoted = "'" + text + "'";
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.') parts.emplace_back();
        else if (IsDigit(c)) parts.back() += c;
        else return quoted + " is not an IPv4 address (" + kAddressForm + ")";
    }
    if (parts.size() == 1) return quoted + " is not an IPv4 address (" + kAddressForm + ")";
    if (parts.size() != 4)
        return quoted + " is not an IPv4 address: it has " + std::to_string(parts.size()) +
               " numbers, an address has four (such as 192.168.0.20)";
    std::string canonical;
    for (const auto &part : parts) {
        if (part.empty()) return quoted + " is not an IPv4 address: a number is missing between the dots";
        size_t first = part.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : part.substr(first);
        if (digits.size() > 3 || std::stoi(digits) > 255)
            return quoted + " is not an IPv4 address: " + digits + " is more than 255 (" + kAddressForm + ")";
        canonical += (canonical.empty() ? "" : ".") + digits;
    }
    text = canonical;
    return std::string();
}

// A host name as the system knows them: labels of letters, digits and '-'
// separated by dots; the last one is not a number (such a text is a
// mistyped address).
bool IsHostName(const std::string &text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    bool all_digits = true;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            size_t length = i - start;
            if (length == 0 || length > 63 || name[start] == '-' || name[i - 1] == '-') return false;
            start = i + 1;
            if (i < name.size()) all_digits = true;
            continue;
        }
        char c = name[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (!IsDigit(c)) all_digits = false;
    }
    return !all_digits;
}

std::string CheckHost(std::string &text) {
    if (text.empty())
        return "an empty text names no unit: give an IPv4 address (" + std::string(kAddressForm) + ") or a host name";
    if (text.find_first_not_of("0123456789.") == std::string::npos) return CheckDottedQuadText(text);
    if (!IsHostName(text))
        return "'" + text + "' is neither an IPv4 address (" + kAddressForm +
               ") nor a host name (letters, digits, '-' and '.')";
    char found[16];
    if (!qm::LookUpHostAddress(text.c_str(), found))
        return "no host named '" + text + "' is known: give an IPv4 address (" + std::string(kAddressForm) +
               ") or a host name that resolves";
    const std::string address = found;
    TraceLine("the tool looked up '" + text + "': " + address);
    text = address;
    return std::string();
}

std::string CheckMac(std::string &text) {
    const std::string hint = "'" + text + "' is not a MAC address: six hexadecimal pairs separated by five '-' "
                             "or five ':', such as 00-20-4A-77-01-0A";
    if (text.size() != 17) return hint;
    char sep = text[2];
    if (sep != '-' && sep != ':') return hint;
    std::string upper = text;
    for (size_t i = 0; i < 17; ++i) {
        if (i % 3 == 2 ? text[i] != sep : !IsHex(text[i])) return hint;
        upper[i] = char(std::toupper(static_cast<unsigned char>(text[i])));
    }
    text = upper;
    return std::string();
}

std::string CheckDottedQuad(std::string &text) { return CheckDottedQuadText(text); }

// A whole number, decimal or 0x hexadecimal, with an optional sign; the
// text becomes its decimal form for the parser.
std::string CheckInteger(std::string &text) {
    const std::string hint = "'" + text + "' is not a whole number (decimal, or hexadecimal with 0x)";
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) return hint;
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (base == 10 ? !IsDigit(c) : !IsHex(c)) return hint;
        int digit = IsDigit(c) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        value = value * base + digit;
        if (value > (1LL << 40)) return "'" + text + "' is far too large";
    }
    text = std::to_string(negative ? -value : value);
    return std::string();
}

CLI::Validator InRange(int lo, int hi) {
    return CLI::Validator(
        [lo, hi](std::string &text) {
            long long value = std::stoll(text);
            if (value < lo || value > hi)
                return std::to_string(value) + " is out of range: give " + std::to_string(lo) + " to " +
                       std::to_string(hi);
            return std::string();
        },
        "");
}

std::string CheckState(std::string &text) {
    std::string lower;
    for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "on" || lower == "1") text = "1";
    else if (lower == "off" || lower == "0") text = "0";
    else return "'" + text + "' is not a state: give on, off, 1 or 0";
    return std::string();
}

}  // namespace

const CLI::Validator &HostText() {
    static const CLI::Validator v(CheckHost, "");
    return v;
}

const CLI::Validator &MacText() {
    static const CLI::Validator v(CheckMac, "");
    return v;
}

const CLI::Validator &DottedQuad() {
    static const CLI::Validator v(CheckDottedQuad, "");
    return v;
}

CLI::Option *AddHost(CLI::App *sub, std::string &host) {
    AddWait(sub);
    return sub->add_option("HOST", host, "the unit: an IPv4 address such as 192.168.0.20, or a host name")
        ->required()
        ->type_name("")
        ->transform(HostText());
}

void AddWait(CLI::App *sub) {
    AddInt(sub, "-w,--wait", g_options.wait_ms, 1, 60000,
           "milliseconds each wait for the unit may last: the connect, and each reply (1 to 60000; default 5000)")
        ->type_name("MS");
}

CLI::Option *AddInt(CLI::App *sub, const std::string &name, int &value, int lo, int hi, const std::string &help) {
    return sub->add_option(name, value, help)
        ->type_name(std::to_string(lo) + ".." + std::to_string(hi))
        ->transform(CLI::Validator(CheckInteger, ""))
        ->check(InRange(lo, hi));
}

CLI::Option *AddIntList(CLI::App *sub, const std::string &name, std::vector<int> &values, int lo, int hi,
                        const std::string &help) {
    return sub->add_option(name, values, help)
        ->type_name(std::to_string(lo) + ".." + std::to_string(hi))
        ->transform(CLI::Validator(CheckInteger, ""))
        ->check(InRange(lo, hi));
}

CLI::Option *AddState(CLI::App *sub, const std::string &name, int &state, const std::string &help) {
    return sub->add_option(name, state, help)->type_name("on|off|1|0")->transform(CLI::Validator(CheckState, ""));
}

// ------------------------------------------------- the analog input coding

int32_t ReadInputCoding(const std::string &host, bool *offset_binary) {
    return qm::ReadAnalogInputCoding(host.c_str(), offset_binary);
}

// ------------------------------------------------------------ the parser

namespace {

// The commands of a group, hidden ones left out: "get, get-all, watch".
std::string CommandList(const CLI::App &group) {
    std::string known;
    for (const auto *sub : group.get_subcommands({})) {
        if (sub->get_group().empty()) continue;  // hidden
        known += (known.empty() ? "" : ", ") + sub->get_name();
    }
    return known;
}

// The parser reports a mistyped command as a missing one; this names it.
// Walks the words down the command groups until a command that takes
// arguments of its own.
std::string UnknownCommand(CLI::App &app, int argc, char **argv) {
    CLI::App *group = &app;
    std::string path = "qm5xxx";
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.empty()) continue;
        if (word[0] == '-') {
            // An option that takes a value takes the next word with it.
            if (word.find('=') != std::string::npos) continue;
            for (CLI::App *level = group; level; level = level->get_parent()) {
                const CLI::Option *opt = level->get_option_no_throw(word);
                if (!opt) continue;
                if (opt->get_expected_min() > 0) ++i;
                break;
            }
            continue;
        }
        if (group->get_subcommands({}).empty()) return std::string();
        CLI::App *next = nullptr;
        try {
            next = group->get_subcommand(word);
        } catch (const CLI::OptionNotFound &) {
            std::vector<std::string> names;
            for (const auto *sub : group->get_subcommands({}))
                if (!sub->get_group().empty()) names.push_back(sub->get_name());
            return "'" + word + "' is not a command of " + path + " (commands: " + CommandList(*group) + ")" +
                   helpdocs::DidYouMean(word, names);
        }
        group = next;
        path += " " + word;
    }
    return std::string();
}

bool IsNumber(const std::string &word) {
    std::string copy = word;
    return CheckInteger(copy).empty();
}

// The options known where the parse stopped: those of the commands
// chosen and of every level above (they fall through).
std::vector<std::string> KnownOptions(CLI::App &app) {
    std::vector<std::string> names;
    for (CLI::App *level = &app;;) {
        for (const auto &n : helpdocs::OptionNames(*level))
            if (n != "--generate-docs") names.push_back(n);
        auto chosen = level->get_subcommands();
        if (chosen.empty()) break;
        level = chosen.front();
    }
    return names;
}

// What the parser left over, in words: an unknown option is named as one.
std::string Leftover(CLI::App &app) {
    for (const auto &word : app.remaining(true)) {
        if (word.size() > 1 && word[0] == '-' && !IsNumber(word)) {
            const std::string name = word.substr(0, word.find('='));
            return "unknown option '" + name + "'" + helpdocs::DidYouMean(name, KnownOptions(app));
        }
    }
    for (const auto &word : app.remaining(true)) return "unexpected argument '" + word + "'";
    return std::string();
}

// A command line that stops at a group: names the group and its commands.
std::string MissingCommand(CLI::App &app) {
    CLI::App *group = &app;
    std::string path = "qm5xxx";
    for (;;) {
        auto chosen = group->get_subcommands();
        if (chosen.empty()) break;
        group = chosen.front();
        path += " " + group->get_name();
    }
    if (group->get_subcommands({}).empty()) return std::string();
    return "'" + path + "' needs a command: " + CommandList(*group);
}

}  // namespace

int Run(CLI::App &app, int argc, char **argv) {
    // Flags wanted before the parse: how a wrong command line is reported,
    // and the trace of a host name looked up while parsing.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--json") == 0) g_options.json = true;
        if (std::strcmp(argv[i], "--trace") == 0) g_options.trace = true;
    }
    InstallToolNetOps(g_options.trace);
    try {
        std::string unknown = UnknownCommand(app, argc, argv);
        if (!unknown.empty()) throw CLI::ExtrasError(unknown, CLI::ExitCodes::ExtrasError);
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ExtrasError &e) {
        std::string leftover = Leftover(app);
        return UsageError(leftover.empty() ? e.what() : leftover);
    } catch (const CLI::RequiredError &e) {
        std::string leftover = Leftover(app);
        std::string missing = MissingCommand(app);
        return UsageError(!leftover.empty() ? leftover : !missing.empty() ? missing : e.what());
    } catch (const CLI::ParseError &e) {
        std::string leftover = Leftover(app);
        return UsageError(leftover.empty() ? helpdocs::PlainParserMessage(e.what()) : leftover);
    }
    return ExitStatus();
}

}  // namespace cli
