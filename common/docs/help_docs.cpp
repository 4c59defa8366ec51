// Manual pages made from a program's own parser, the --help layout of both
// programs, and the option that writes the pages and the completion.
#include "help_docs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "parser_view.h"

namespace helpdocs {
namespace {

// ------------------------------------------------------------- roff text

std::string Escape(const std::string &text) {
    std::string out;
    // Each character is mapped once, so the backslashes put in here are not escaped again: a\b-c
    // becomes a\eb\-c. The \- makes roff print a plain minus, which keeps option names searchable
    // and copyable.
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

// One source line of roff: a leading '.' or '\'' would be read as a request.
std::string Line(const std::string &text) {
    std::string escaped = Escape(text);
    // The \& prints nothing and only moves the dot or quote off the start of the line. It goes in
    // after Escape, which would otherwise turn its backslash into \e and make it visible.
    if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped = "\\&" + escaped;
    return escaped + "\n";
}

// Blank lines inside the text come back as empty strings, which Paragraphs needs to find its
// breaks; a newline at the very end adds no extra entry.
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
    // literal is true while a .nf block is open, which happens only inside a paragraph; a blank
    // line closes both.
    bool paragraph = false, literal = false;
    for (const auto &l : SplitLines(text)) {
        // Catching empty lines here also makes the l[0] further down valid.
        if (l.find_first_not_of(' ') == std::string::npos) {
            if (literal) out += ".fi\n";
            paragraph = literal = false;
            continue;
        }
        // The .PP waits for the first line with text, so several blank lines in a row, or some at
        // the end, leave no empty paragraphs.
        if (!paragraph) out += ".PP\n";
        paragraph = true;
        // An "Example:" line and the indented lines below it share one .nf block, since the
        // requests are written only when the state changes; the next unindented prose line closes
        // it.
        bool keep = l[0] == ' ' || l.rfind("Example", 0) == 0 || l.rfind("then:", 0) == 0;
        if (keep && !literal) out += ".nf\n";
        if (!keep && literal) out += ".fi\n";
        literal = keep;
        out += Line(l);
    }
    // The text may end inside a kept block with no blank line to close it.
    if (literal) out += ".fi\n";
    return out;
}

std::string OptionLabel(const CLI::Option *opt) {
    std::string label = opt->get_positional() ? opt->get_name(true) : opt->get_name(false, true);
    std::string type = opt->get_type_name();
    // An option that takes no value gets no type word. One named -n,--count with type N reads
    // "-n,--count N", and " ..." follows when it takes several values.
    if (!type.empty() && opt->get_expected_max() > 0) label += " " + type;
    if (opt->get_expected_max() > 1) label += " ...";
    return label;
}

// Replaces only the pieces of CLI11's layout that print the type, the description and the usage
// entry; grouping and columns stay with the base class. The description comes from OptionHelp, as
// in the manual page, so both show the same default.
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
        // An optional argument CHANNELS that takes several values shows as [CHANNELS...], a
        // required one as CHANNELS... without brackets.
        if (opt->get_expected_max() > 1) out += "...";
        return opt->get_required() ? out : "[" + out + "]";
    }
};

void ManOptions(const CLI::App &app, bool with_help, std::string *out) {
    for (bool positional : {true, false}) {
        for (const CLI::Option *opt : Options(app, positional)) {
            // Subcommands pass false, so that the help option is not repeated under every command.
            if (!with_help && opt == app.get_help_ptr()) continue;
            *out += ".TP\n.B " + Line(OptionLabel(opt));
            std::string help = OptionHelp(opt);
            if (opt->get_required()) help += help.empty() ? "(required)" : " (required)";
            // An empty source line would show up as extra vertical space in the page, so an option
            // without any text gets its label only.
            if (!help.empty()) *out += Line(help);
        }
    }
}

// Walks the command tree depth first and writes it as a flat run of .SS headings. Each heading
// therefore carries the full path: from "tool", the command dio gives "tool dio COMMAND" and its
// own command watch gives "tool dio watch".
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


}  // namespace

void UseFormatter(CLI::App &app) { app.formatter(std::make_shared<Formatter>()); }

std::string OptionHelp(const CLI::Option *opt) {
    std::string help = opt->get_description();
    const std::string value = opt->get_default_str();
    // The default is shown only for an option that takes exactly one value at most and has a
    // default text; otherwise the description stands alone.
    if (opt->get_type_size() == 0 || value.empty() || opt->get_expected_max() != 1) return help;
    // Into the parentheses that end the text, if there are some.
    if (!help.empty() && help.back() == ')') return help.substr(0, help.size() - 1) + "; default " + value + ")";
    // With a default of 500, "period" becomes "period (default 500)", while "period (ms)" has
    // become "period (ms; default 500)" above.
    return help + (help.empty() ? "" : " ") + "(default " + value + ")";
}

std::string ManPage(const CLI::App &app, const std::string &name, const std::string &version,
                    const std::vector<Section> &extra) {
    std::string title;
    for (char c : name) title += char(std::toupper(static_cast<unsigned char>(c)));
    std::string summary = app.get_description();
    // The NAME section writes the name and dash itself, so a description such as "tool - reads
    // units" is cut to "reads units"; the 3 is the length of " - ".
    if (summary.rfind(name + " - ", 0) == 0) summary = summary.substr(name.size() + 3);
    std::string out;
    out += ".\\\" Made from the program's own --help by its --generate-docs option.\n";
    out += ".TH " + Escape(title) + " 1 \"\" \"" + Escape(name + " " + version) + "\" \"User Commands\"\n";
    // The dash is written as \- directly, outside Escape and Line, which would escape it a second
    // time. Indexers such as mandb look for this "name \- summary" form.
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
    for (const auto &section : extra) out += ".SH " + Escape(section.title) + "\n" + Paragraphs(section.text);
    return out;
}

void AddGenerateOption(CLI::App &app, const std::string &name, const std::string &version,
                       std::vector<Section> extra) {
    // The callback runs during parsing, after this function has returned, so it holds a pointer to
    // the App, which must still exist then, and copies of the rest. Commands added after this call
    // still reach the pages, because the texts are made only when the option is used.
    CLI::App *target = &app;
    app.add_option_function<std::string>(
           "--generate-docs",
           [target, name, version, extra](const std::string &dir) {
               // All three texts are complete before the first file is opened.
               const std::pair<std::string, std::string> files[] = {
                   {dir + "/" + name + ".1", ManPage(*target, name, version, extra)},
                   {dir + "/" + name + ".bash", BashCompletion(*target, name)},
                   {dir + "/_" + name, ZshCompletion(*target, name)},
               };
               for (const auto &[path, text] : files) {
                   std::ofstream out(path, std::ios::out | std::ios::trunc);
                   out << text;
                   // This also catches a failed open, for instance when DIR does not exist, as it
                   // is not created here. Files written earlier in the loop stay.
                   if (!out) {
                       std::fprintf(stderr, "%s: cannot write %s\n", name.c_str(), path.c_str());
                       throw CLI::RuntimeError(1);
                   }
               }
               // Leaves the parser by exception, so the program's normal work is not reached;
               // CLI11 maps Success to exit status 0.
               throw CLI::Success();
           },
           "write the manual page and the shell completion into DIR")
        ->group("");
}

}  // namespace helpdocs
