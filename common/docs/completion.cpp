// Shell completion (bash and zsh) made from a program's own parser.
#include <algorithm>
#include <cctype>

#include "help_docs.h"
#include "parser_view.h"

namespace helpdocs {
namespace {

struct Level {
    std::string path;                   // "", "dio", "dio get-di"
    std::vector<std::string> commands;  // offered for a word (with the values of its arguments)
    std::vector<std::string> options;   // offered for a word that starts with '-'
};

// Every command level with what may follow it.  The options of the top
// level are taken after any command too (they fall through), all but its
// help and version.
void Levels(const CLI::App &app, const std::string &path, const std::vector<std::string> &inherited,
            std::vector<Level> *levels, std::vector<std::string> *file_options) {
    Level level{path, {}, inherited};
    for (const CLI::App *sub : Subcommands(app)) level.commands.push_back(sub->get_name());
    // An argument that is one of a few words (on, off) has them offered.
    for (const CLI::Option *opt : Options(app, true))
        for (const auto &w : TypeWords(opt))
            if (std::find(level.commands.begin(), level.commands.end(), w) == level.commands.end())
                level.commands.push_back(w);
    std::vector<std::string> own;
    for (const CLI::Option *opt : Options(app, false)) {
        for (const auto &l : opt->get_lnames()) {
            own.push_back("--" + l);
            if (opt->get_type_name() == "FILE" &&
                std::find(file_options->begin(), file_options->end(), "--" + l) == file_options->end())
                file_options->push_back("--" + l);
        }
        for (const auto &sn : opt->get_snames()) own.push_back("-" + sn);
    }
    for (const auto &o : own)
        if (std::find(level.options.begin(), level.options.end(), o) == level.options.end()) level.options.push_back(o);
    std::sort(level.options.begin(), level.options.end());
    levels->push_back(level);
    std::vector<std::string> down = inherited;
    if (path.empty()) {
        for (const auto &o : own)
            if (o != "--help" && o != "-h" && o != "--version") down.push_back(o);
    }
    for (const CLI::App *sub : Subcommands(app))
        Levels(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), down, levels, file_options);
}

std::string Joined(const std::vector<std::string> &words, const char *separator) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

std::string Identifier(const std::string &name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// The loop of a completion function that finds the command the line is
// at: the words from `first` to before `current` that name a level, one
// after the other (`word` is how the shell names word i).
std::string CommandLoop(const std::vector<Level> &levels, const std::string &first, const std::string &current,
                        const std::string &word) {
    std::string out = "    for ((i = " + first + "; i < " + current + "; i++)); do\n";
    out += "        case \"$cmd${cmd:+ }" + word + "\" in\n";
    std::vector<std::string> paths;
    for (const auto &l : levels)
        if (!l.path.empty()) paths.push_back("\"" + l.path + "\"");
    if (!paths.empty()) out += "            " + Joined(paths, "|") + ") cmd=\"$cmd${cmd:+ }" + word + "\" ;;\n";
    out += "        esac\n    done\n";
    return out;
}

// The table from a level to what may follow it, each level's words as
// `open` WORDS `close` (a quoted text in bash, an array in zsh).
std::string LevelTable(const std::vector<Level> &levels, const std::string &open, const std::string &close) {
    std::string out = "    case \"$cmd\" in\n";
    for (const auto &l : levels)
        out += "        \"" + l.path + "\") commands=" + open + Joined(l.commands, " ") + close + " options=" + open +
               Joined(l.options, " ") + close + " ;;\n";
    return out + "    esac\n";
}

// What a completion script is made from: the levels, the options that
// name a file, and the name of the shell function.
struct Completion {
    std::vector<Level> levels;
    std::vector<std::string> files;
    std::string fn;
};

Completion CompletionOf(const CLI::App &app, const std::string &name) {
    Completion c;
    Levels(app, "", {}, &c.levels, &c.files);
    c.fn = "_" + Identifier(name);
    return c;
}

}  // namespace

std::string BashCompletion(const CLI::App &app, const std::string &name) {
    const auto [levels, files, fn] = CompletionOf(app, name);
    std::string out = "# bash completion for " + name + ", made from its own --help (--generate-docs)\n";
    out += fn + "() {\n";
    out += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd=\"\" i\n";
    out += CommandLoop(levels, "1", "COMP_CWORD", "${COMP_WORDS[i]}");
    if (!files.empty()) {
        out += "    case \"$prev\" in\n        " + Joined(files, "|") +
               ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n    esac\n";
    }
    out += "    local commands=\"\" options=\"\"\n" + LevelTable(levels, "\"", "\"");
    out += "    if [[ $cur == -* ]]; then commands=$options; fi\n";
    out += "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n}\n";
    out += "complete -F " + fn + " " + name + "\n";
    return out;
}

std::string ZshCompletion(const CLI::App &app, const std::string &name) {
    const auto [levels, files, fn] = CompletionOf(app, name);
    std::string out = "#compdef " + name + "\n";
    out += "# zsh completion for " + name + ", made from its own --help (--generate-docs)\n";
    out += fn + "() {\n";
    out += "    local cmd=\"\" i\n";
    out += CommandLoop(levels, "2", "CURRENT", "${words[i]}");
    if (!files.empty()) out += "    case \"${words[CURRENT-1]}\" in\n        " + Joined(files, "|") +
                               ") _files; return ;;\n    esac\n";
    out += "    local -a commands options\n" + LevelTable(levels, "(", ")");
    out += "    if [[ $PREFIX == -* ]]; then compadd -- \"${options[@]}\"; else compadd -- \"${commands[@]}\"; fi\n}\n";
    out += fn + " \"$@\"\n";
    return out;
}

}  // namespace helpdocs
