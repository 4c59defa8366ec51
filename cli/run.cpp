// The tool's command line: the parse, and the messages of a wrong command
// line in plain words.
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "help_docs.h"
#include "trace.h"

namespace cli {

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
