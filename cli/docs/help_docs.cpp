/*
 * Turns a CLI11 parser into a manual page and into completion scripts for bash and zsh. Both sides
 * walk the parser tree through Subcommands and Options, which drop hidden entries. For the page,
 * ManPage writes the fixed sections and calls ManOptions and the recursive ManCommands, whose text
 * goes through Escape, Line or Paragraphs. For the scripts, Levels flattens the tree into a list
 * that CommandLoop and LevelTable print as shell code. AddGenerateOption ties all of it to one
 * hidden option, while OptionHelp gives --help and the page the same wording. No state is kept
 * between calls: results are returned or appended to an output argument.
 */
#include "help_docs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace helpdocs {
namespace {

// CLI11 hides whatever has an empty group from its help. The same test here keeps --generate-docs,
// which is added with group(""), out of the page and the scripts.
bool Visible(const CLI::App *sub) { return !sub->get_group().empty(); }
bool Visible(const CLI::Option *opt) { return !opt->get_group().empty(); }

std::vector<const CLI::App *> Subcommands(const CLI::App &app) {
    std::vector<const CLI::App *> out;
    // The accept-all filter matters: without a filter CLI11 returns just the subcommands met in
    // the last parse, not those that are defined.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        if (Visible(sub)) out.push_back(sub);
    return out;
}

// With positional true this gives the options that have a positional name alone, with false those
// that have dashed names alone.
std::vector<const CLI::Option *> Options(const CLI::App &app, bool positional) {
    std::vector<const CLI::Option *> out;
    for (const CLI::Option *opt : app.get_options())
        if (Visible(opt) && opt->get_positional() == positional && opt->nonpositional() != positional)
            out.push_back(opt);
    return out;
}

// ------------------------------------------------------------- roff text

std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        // A bare backslash would start a roff escape, and a bare '-' may be set as a typographic
        // hyphen, which spoils an option name copied from the page.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

// One source line of roff: a leading '.' or '\'' would be read as a request.
std::string Line(const std::string &text) {
    std::string escaped = Escape(text);
    // The "\\&" prints nothing but moves the dot off the start of the line. It is added after
    // Escape, which would otherwise turn its backslash into "\\e". So ".5 V" comes out as "\\&.5
    // V".
    if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped = "\\&" + escaped;
    return escaped + "\n";
}

// Blank lines inside the text stay as empty strings, which Paragraphs needs to find its breaks. A
// newline at the very end adds no extra line, and empty text gives an empty list.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Text as paragraphs (split at blank lines).  Prose is filled; a line that
// starts with a blank, with "Example" or with "then:" is kept as it stands,
// as are the lines after it that start with a blank (examples, tables).
std::string Paragraphs(const std::string &text) {
    std::string out;
    // paragraph says that the .PP of the current paragraph is out, literal that a .nf is open and
    // still needs its .fi. "Example:", "  run", "", "Done" gives .PP .nf, the two lines, .fi, then
    // .PP and "Done".
    bool paragraph = false, literal = false;
    for (const auto &l : SplitLines(text)) {
        // Holds for an empty line and for one of spaces alone, so l[0] further down has a
        // character to read. An open literal block ends here and doesn't run on into the next
        // paragraph.
        if (l.find_first_not_of(' ') == std::string::npos) {
            if (literal) out += ".fi\n";
            paragraph = literal = false;
            continue;
        }
        if (!paragraph) out += ".PP\n";
        paragraph = true;
        bool keep = l[0] == ' ' || l.rfind("Example", 0) == 0 || l.rfind("then:", 0) == 0;
        if (keep && !literal) out += ".nf\n";
        if (!keep && literal) out += ".fi\n";
        literal = keep;
        out += Line(l);
    }
    // Text that ends in an example has no blank line after it to close the block, and without this
    // the following sections would stay unfilled.
    if (literal) out += ".fi\n";
    return out;
}

// A maximum of zero values means that the option takes none, so its type is not shown. An option
// -o,--out of type FILE gives "-o,--out FILE", and " ..." follows if it takes more than one value.
std::string OptionLabel(const CLI::Option *opt) {
    std::string label = opt->get_positional() ? opt->get_name(true) : opt->get_name(false, true);
    std::string type = opt->get_type_name();
    if (!type.empty() && opt->get_expected_max() > 0) label += " " + type;
    if (opt->get_expected_max() > 1) label += " ...";
    return label;
}

// Words a value may be, from a type such as "on|off|1|0" (for completion).
std::vector<std::string> TypeWords(const CLI::Option *opt) {
    std::vector<std::string> words;
    const std::string type = opt->get_type_name();
    if (type.find('|') == std::string::npos) return words;
    std::string word;
    // The extra '|' at the end sends the last word through the same branch as the others. "on|off"
    // is read as "on|off|" and gives two words; an empty piece between two bars is skipped.
    for (char c : type + "|") {
        if (c != '|') {
            word += c;
            continue;
        }
        if (!word.empty()) words.push_back(word);
        word.clear();
    }
    return words;
}

// Replaces three hooks of CLI11's help printer. As the description comes from OptionHelp, which
// ManOptions calls too, a default value reads the same in --help and on the page.
class Formatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option *opt) const override {
        std::string out;
        if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) out += " " + opt->get_type_name();
        if (opt->get_expected_max() > 1) out += " ...";
        return out;
    }
    std::string make_option_desc(const CLI::Option *opt) const override { return OptionHelp(opt); }
    std::string make_option_usage(const CLI::Option *opt) const override {
        std::string out = make_option_name(opt, true);
        if (opt->get_expected_max() > 1) out += "...";
        // An optional argument FILE that may repeat shows as "[FILE...]", a required one as
        // "FILE...".
        return opt->get_required() ? out : "[" + out + "]";
    }
};

// Appends one .TP entry per option, positional arguments first: the line after .TP is the tag, the
// one after that the indented text. ManPage passes with_help true for the top level, and
// ManCommands passes false so that --help isn't repeated under each command.
void ManOptions(const CLI::App &app, bool with_help, std::string *out) {
    for (bool positional : {true, false}) {
        for (const CLI::Option *opt : Options(app, positional)) {
            if (!with_help && opt == app.get_help_ptr()) continue;
            *out += ".TP\n.B " + Line(OptionLabel(opt));
            std::string help = OptionHelp(opt);
            // The marker stands alone when there is no help text, so the line doesn't begin with a
            // blank, which roff would treat as a break.
            if (opt->get_required()) help += help.empty() ? "(required)" : " (required)";
            if (!help.empty()) *out += Line(help);
        }
    }
}

// Goes depth first and gives nested commands headings of the same rank, told apart by their full
// path. With path "prog", a command "set" that takes LINE and VALUE is headed "prog set LINE
// VALUE".
void ManCommands(const CLI::App &app, const std::string &path, std::string *out) {
    for (const CLI::App *sub : Subcommands(app)) {
        std::string name = path + " " + sub->get_name();
        std::string usage = name;
        if (!Subcommands(*sub).empty()) usage += " COMMAND";
        for (const CLI::Option *opt : Options(*sub, true)) usage += " " + opt->get_name(true);
        *out += ".SS \"" + Escape(usage) + "\"\n";
        if (!sub->get_description().empty()) *out += Line(sub->get_description());
        ManOptions(*sub, false, out);
        if (!sub->get_footer().empty()) *out += Paragraphs(sub->get_footer());
        ManCommands(*sub, name, out);
    }
}

// ------------------------------------------------------------ completion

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
    // Kept apart from level.options, since the top level hands down its own names and must not mix
    // them with anything else.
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
    // A command may define an option that it also inherits; the name is then offered once.
    for (const auto &o : own)
        if (std::find(level.options.begin(), level.options.end(), o) == level.options.end()) level.options.push_back(o);
    std::sort(level.options.begin(), level.options.end());
    // Stored before the recursion, so a level precedes its subcommands in the list.
    levels->push_back(level);
    // Only the top level, whose path is empty, adds its own options to what is handed down. If the
    // top has --lab and "dio" has --card, then "dio get-di" is offered --lab but not --card.
    std::vector<std::string> down = inherited;
    if (path.empty()) {
        for (const auto &o : own)
            if (o != "--help" && o != "-h" && o != "--version") down.push_back(o);
    }
    // The path has single blanks between names and none in front. CommandLoop builds $cmd in the
    // same form, and the two must stay equal for the shell's case to match.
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
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have. "my-tool" becomes "my_tool", fit for a shell function name.
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

}  // namespace

// CLI11 subcommands take over the parent's formatter when they are created, so call this before
// adding them.
void UseFormatter(CLI::App &app) { app.formatter(std::make_shared<Formatter>()); }

// Adds the default only for an option that takes exactly one value and has a default text. "Period
// (ms)" with default 500 becomes "Period (ms; default 500)", and "Period" becomes "Period (default
// 500)".
std::string OptionHelp(const CLI::Option *opt) {
    std::string help = opt->get_description();
    const std::string value = opt->get_default_str();
    if (opt->get_type_size() == 0 || value.empty() || opt->get_expected_max() != 1) return help;
    // Into the parentheses that end the text, if there are some.
    if (!help.empty() && help.back() == ')') return help.substr(0, help.size() - 1) + "; default " + value + ")";
    return help + (help.empty() ? "" : " ") + "(default " + value + ")";
}

namespace {

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t Distance(const std::string &a, const std::string &b) {
    // d[i][j] is the number of edits from the first i characters of a to the first j of b. Row and
    // column 0 stand for the empty string, hence the extra one in each size.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours in swapped order count as one edit instead of two replacements, so
            // "sacn" is 1 away from "scan". The guard on i and j keeps the indices from going
            // below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

// Returns the nearest candidate, or an empty string if none is near enough. On a tie the earlier
// candidate stays, because a later one must be strictly closer.
std::string Closest(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    // One more than the largest limit below, so the first candidate within its limit is taken.
    size_t best_distance = 3;
    for (const auto &c : candidates) {
        if (c == word) continue;
        // A short word is one edit from too much: only a close one counts.
        const size_t limit = word.size() <= 4 ? 1 : 2;
        size_t d = Distance(word, c);
        // A word of three or more characters that begins a candidate counts as one edit away at
        // most. "temp" is 7 insertions from "temperature" but gets 1, which passes the limit of 1
        // for a four-letter word.
        if (word.size() >= 3 && c.rfind(word, 0) == 0) d = std::min<size_t>(d, 1);
        if (d <= limit && d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

// The text starts with "; " so that it can be put straight after an error message, and it is empty
// when Closest finds nothing.
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates) {
    const std::string close = Closest(word, candidates);
    return close.empty() ? std::string() : "; did you mean '" + close + "'?";
}

// Lists dashed names in the form Closest compares. Unlike Options it does not look at the group,
// so hidden options are included.
std::vector<std::string> OptionNames(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->get_positional() && !opt->nonpositional()) continue;
        for (const auto &l : opt->get_lnames()) names.push_back("--" + l);
        for (const auto &sn : opt->get_snames()) names.push_back("-" + sn);
    }
    return names;
}

std::string PlainParserMessage(const std::string &message) {
    // CLI11's ArgumentMismatch texts: "NAME: At Most N required but
    // received M", "NAME: At least N required but received M".
    for (const char *what : {": At Most ", ": At least "}) {
        const size_t at = message.find(what);
        const size_t but = message.find(" required but received ");
        // Both phrases must be there and in this order; if neither form fits, the message is
        // returned unchanged.
        if (at == std::string::npos || but == std::string::npos || but < at) continue;
        const std::string name = message.substr(0, at);
        const std::string wanted = message.substr(at + std::strlen(what), but - at - std::strlen(what));
        const std::string given = message.substr(but + std::strlen(" required but received "));
        // Index 5 is the first letter that differs between the two phrases: 'M' or 'l'. "--ch: At
        // Most 2 required but received 3" becomes "--ch: at most 2 values, 3 given".
        return name + ": " + (what[5] == 'M' ? "at most " : "at least ") + wanted + " values, " + given + " given";
    }
    return message;
}

std::string ManPage(const CLI::App &app, const std::string &name, const std::string &version,
                    const std::vector<Section> &extra) {
    std::string title;
    for (char c : name) title += char(std::toupper(static_cast<unsigned char>(c)));
    std::string summary = app.get_description();
    // The NAME section writes the name and a dash itself, so a description that starts with them
    // would show them twice. The 3 is the length of " - ".
    if (summary.rfind(name + " - ", 0) == 0) summary = summary.substr(name.size() + 3);
    std::string out;
    out += ".\\\" Made from the program's own --help by its --generate-docs option.\n";
    out += ".TH " + Escape(title) + " 1 \"\" \"" + Escape(name + " " + version) + "\" \"User Commands\"\n";
    // The "\\-" is written as roff and bypasses Escape. Tools that index manual pages look for
    // this "name \\- summary" form.
    out += ".SH NAME\n" + Escape(name) + " \\- " + Line(summary);
    out += ".SH SYNOPSIS\n.B " + Escape(name) + "\n";
    out += Subcommands(app).empty() ? Line("[OPTIONS]") : Line("[OPTIONS] COMMAND [ARGUMENTS]");
    out += ".SH DESCRIPTION\n" + Line(summary);
    if (!app.get_footer().empty()) out += Paragraphs(app.get_footer());
    out += ".SH OPTIONS\n";
    ManOptions(app, true, &out);
    if (!Subcommands(app).empty()) {
        out += ".SH COMMANDS\n";
        ManCommands(app, name, &out);
    }
    // The caller's sections come last, in the order given, and follow the same paragraph rules as
    // the footers.
    for (const auto &section : extra) out += ".SH " + Escape(section.title) + "\n" + Paragraphs(section.text);
    return out;
}

namespace {

// The loop of a completion function that finds the command the line is
// at: the words from `first` to before `current` that name a level, one
// after the other (`word` is how the shell names word i).
std::string CommandLoop(const std::vector<Level> &levels, const std::string &first, const std::string &current,
                        const std::string &word) {
    std::string out = "    for ((i = " + first + "; i < " + current + "; i++)); do\n";
    // In the shell, ${cmd:+ } gives a blank only if cmd is not empty. For "--lab x dio get-di" cmd
    // stays empty over the first two words, then becomes "dio" and "dio get-di", as words that
    // extend no known path are passed over.
    out += "        case \"$cmd${cmd:+ }" + word + "\" in\n";
    // The paths are quoted because they contain blanks. The top level is left out: its empty path
    // is what cmd starts with.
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
    // For bash a row looks like "dio") commands="get-di" options="--lab" ;; and for zsh the words
    // stand in parentheses instead.
    std::string out = "    case \"$cmd\" in\n";
    for (const auto &l : levels)
        out += "        \"" + l.path + "\") commands=" + open + Joined(l.commands, " ") + close + " options=" + open +
               Joined(l.options, " ") + close + " ;;\n";
    return out + "    esac\n";
}

// What a completion script is made from: the levels, the options that
// name a file, and the name of the shell function.
struct Completion {
    // BashCompletion and ZshCompletion unpack this struct by position, so a change in the order of
    // the fields must be made there too.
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
    // COMP_WORDS[0] is the program itself, so the search starts at 1; it stops before the word
    // that is being typed.
    out += CommandLoop(levels, "1", "COMP_CWORD", "${COMP_WORDS[i]}");
    // After an option that takes a file the script offers file names and returns before it reaches
    // the level table. The block is left out if there is no such option, since its pattern would
    // be empty.
    if (!files.empty()) {
        out += "    case \"$prev\" in\n        " + Joined(files, "|") +
               ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n    esac\n";
    }
    out += "    local commands=\"\" options=\"\"\n" + LevelTable(levels, "\"", "\"");
    // Must come after the table has set both variables and before compgen, which reads commands
    // alone.
    out += "    if [[ $cur == -* ]]; then commands=$options; fi\n";
    out += "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n}\n";
    out += "complete -F " + fn + " " + name + "\n";
    return out;
}

std::string ZshCompletion(const CLI::App &app, const std::string &name) {
    const auto [levels, files, fn] = CompletionOf(app, name);
    // zsh's compinit looks for #compdef on the first line of the file, so nothing may be written
    // ahead of it.
    std::string out = "#compdef " + name + "\n";
    out += "# zsh completion for " + name + ", made from its own --help (--generate-docs)\n";
    out += fn + "() {\n";
    out += "    local cmd=\"\" i\n";
    // zsh counts words from 1, so the program is words[1] and its arguments start at 2, one higher
    // than in bash.
    out += CommandLoop(levels, "2", "CURRENT", "${words[i]}");
    if (!files.empty()) out += "    case \"${words[CURRENT-1]}\" in\n        " + Joined(files, "|") +
                               ") _files; return ;;\n    esac\n";
    out += "    local -a commands options\n" + LevelTable(levels, "(", ")");
    out += "    if [[ $PREFIX == -* ]]; then compadd -- \"${options[@]}\"; else compadd -- \"${commands[@]}\"; fi\n}\n";
    // zsh loads the file on first use and runs it as the completion function. This call makes that
    // first use complete as well, rather than merely define the function.
    out += fn + " \"$@\"\n";
    return out;
}

void AddGenerateOption(CLI::App &app, const std::string &name, const std::string &version,
                       std::vector<Section> extra) {
    // The callback runs during parsing, after this function has returned, so it copies the strings
    // and sections but keeps a pointer to the parser. The parser must stay where it is until then,
    // and options added after this call are still documented.
    CLI::App *target = &app;
    app.add_option_function<std::string>(
           "--generate-docs",
           [target, name, version, extra](const std::string &dir) {
               // All three texts are made before the first file is opened.
               const std::pair<std::string, std::string> files[] = {
                   {dir + "/" + name + ".1", ManPage(*target, name, version, extra)},
                   {dir + "/" + name + ".bash", BashCompletion(*target, name)},
                   {dir + "/_" + name, ZshCompletion(*target, name)},
               };
               for (const auto &[path, text] : files) {
                   std::ofstream out(path, std::ios::out | std::ios::trunc);
                   out << text;
                   // A file that could not be opened leaves the stream failed, so this catches it
                   // too. Files written earlier in the loop stay in place.
                   if (!out) {
                       std::fprintf(stderr, "%s: cannot write %s\n", name.c_str(), path.c_str());
                       throw CLI::RuntimeError(1);
                   }
               }
               // Leaves the parse by exception, so the program's normal work isn't started;
               // CLI11's exit turns Success into status 0.
               throw CLI::Success();
           },
           "write the manual page and the shell completion into DIR")
        ->group("");
}

}  // namespace helpdocs
