#include "common.h"

#include <cstdio>
#include <cstring>

#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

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

std::string DescribeStatus(int32_t code) {
    return std::string(qm_status_name(code)) + " (" + std::to_string(code) + "): " + qm_status_meaning(code);
}

int32_t WithLibrary(const std::function<int32_t()> &op) {
    int32_t code = Qm_Open();
    if (code != QM_OK) {
        Qm_Close();
        return code;
    }
    code = op();
    Qm_Close();
    return code;
}

int Report(int32_t code, const std::string &text, const nlohmann::json &fields) {
    if (g_options.json) {
        nlohmann::json out = fields.is_object() ? fields : nlohmann::json::object();
        out["ok"] = code >= 0;
        out["code"] = code >= 0 ? 0 : code;
        if (code < 0) {
            out["status"] = qm_status_name(code);
            out["meaning"] = qm_status_meaning(code);
        }
        std::printf("%s\n", out.dump().c_str());
    } else if (code >= 0) {
        if (!text.empty()) std::printf("%s\n", text.c_str());
    } else {
        std::fprintf(stderr, "qm5xxx: %s\n", DescribeStatus(code).c_str());
    }
    SetExit(code >= 0 ? 0 : kExitFailure);
    return ExitStatus();
}

namespace {

bool IsHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string CheckHost(const std::string &text) {
    if (text.empty() || text.size() > 16)
        return "'" + text + "' must be 1 to 16 characters (a dotted-quad address such as 192.168.0.20)";
    for (char c : text)
        if (!IsHexUpper(c) && c != '.')
            return "'" + text + "' may hold only 0-9, A-F and '.' (a dotted-quad address such as 192.168.0.20)";
    return std::string();
}

std::string CheckMac(const std::string &text) {
    const std::string hint = "'" + text + "' must be six upper-case hexadecimal pairs separated by five '-' "
                             "or five ':', such as 00-20-4A-77-01-0A";
    if (text.size() != 17) return hint;
    char sep = text[2];
    if (sep != '-' && sep != ':') return hint;
    for (size_t i = 0; i < 17; ++i) {
        if (i % 3 == 2 ? text[i] != sep : !IsHexUpper(text[i])) return hint;
    }
    return std::string();
}

std::string CheckDottedQuad(const std::string &text) {
    const std::string hint = "'" + text + "' is not a dotted-quad IPv4 address such as 192.168.0.20";
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
        if (i == start || value > 255) return hint;
        ++parts;
        if (i == text.size()) break;
        if (text[i] != '.' || parts == 4) return hint;
        ++i;
    }
    return parts == 4 ? std::string() : hint;
}

}  // namespace

const CLI::Validator &HostText() {
    static const CLI::Validator v(CheckHost, "HOST");
    return v;
}

const CLI::Validator &MacText() {
    static const CLI::Validator v(CheckMac, "MAC");
    return v;
}

const CLI::Validator &DottedQuad() {
    static const CLI::Validator v(CheckDottedQuad, "ADDRESS");
    return v;
}

CLI::Option *AddHost(CLI::App *sub, std::string &host) {
    return sub->add_option("HOST", host, "the unit's address, e.g. 192.168.0.20")->required()->check(HostText());
}

CLI::Option *AddInt(CLI::App *sub, const std::string &name, int &value, int lo, int hi, const std::string &help) {
    return sub->add_option(name, value, help)->check(CLI::Range(lo, hi));
}

namespace {

// The parser reports a mistyped command as a missing one; this names it.
// Walks the words down the command groups until a command that takes
// arguments of its own.
std::string UnknownCommand(CLI::App &app, int argc, char **argv) {
    CLI::App *group = &app;
    std::string path = "qm5xxx";
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.empty() || word[0] == '-') continue;
        if (group->get_subcommands({}).empty()) return std::string();
        CLI::App *next = nullptr;
        try {
            next = group->get_subcommand(word);
        } catch (const CLI::OptionNotFound &) {
            std::string known;
            for (const auto *sub : group->get_subcommands({})) known += (known.empty() ? "" : ", ") + sub->get_name();
            return "'" + word + "' is not a command of " + path + " (commands: " + known + ")";
        }
        group = next;
        path += " " + word;
    }
    return std::string();
}

}  // namespace

int Run(CLI::App &app, int argc, char **argv) {
    try {
        std::string unknown = UnknownCommand(app, argc, argv);
        if (!unknown.empty()) throw CLI::ExtrasError(unknown, CLI::ExitCodes::ExtrasError);
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);  // --help
    } catch (const CLI::ParseError &e) {
        // --json may not have been taken in yet when the parse failed.
        bool json = g_options.json;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--json") == 0) json = true;
        if (json) {
            nlohmann::json out = {{"ok", false}, {"status", "usage"}, {"message", e.what()}};
            std::printf("%s\n", out.dump().c_str());
        } else {
            std::fprintf(stderr, "qm5xxx: %s\nRun with --help for more information.\n", e.what());
        }
        return kExitUsage;
    }
    return ExitStatus();
}

}  // namespace cli
