// Manual pages and shell completion made from a program's own command-line
// parser, so that they say what --help says: the options, the commands
// and their help texts, the footers with their examples.
#ifndef QM_DOCS_HELP_DOCS_H
#define QM_DOCS_HELP_DOCS_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace helpdocs {

// A section of the manual page beyond those the parser gives.
struct Section {
    std::string title;
    std::string text;  // paragraphs separated by blank lines; lines starting with blanks are kept as they stand
};

// A manual page (section 1) in the man macros.
std::string ManPage(const CLI::App &app, const std::string &name, const std::string &version,
                    const std::vector<Section> &extra);
// A bash completion script: commands, options, files for options whose
// type is FILE.
std::string BashCompletion(const CLI::App &app, const std::string &name);
// The same for zsh (a #compdef file).
std::string ZshCompletion(const CLI::App &app, const std::string &name);

// The --help layout of both programs: each option's type as a word
// (FILE, MS, ADDRESS:PORT, 1..8) and its default in its description,
// never the parser's own notation (TEXT:FILE, INT in [0 - 5], =5000,
// REQUIRED, Excludes:).  Set on the program's App before its subcommands
// are made (they inherit it).
void UseFormatter(CLI::App &app);
// An option's help text as --help and the manual page give it: its
// description and, for an option that takes a value and has one, "(default
// VALUE)".
std::string OptionHelp(const CLI::Option *opt);

// The candidate closest to a mistyped word (at most two edits away, or
// one that starts with it), or "".
std::string Closest(const std::string &word, const std::vector<std::string> &candidates);
// "; did you mean 'X'?" for that candidate, or "".
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates);
// The names of an App's options (--long and -s), for DidYouMean.
std::vector<std::string> OptionNames(const CLI::App &app);
// The parser's message for a wrong count of values in plain words
// ("VALUES: At Most 4 required but received 5" becomes "VALUES: at most 4
// values, 5 given"); other messages as they are.
std::string PlainParserMessage(const std::string &message);

// A hidden option --generate-docs DIR that writes NAME.1, NAME.bash and
// _NAME (zsh) into DIR and ends the program with status 0.
void AddGenerateOption(CLI::App &app, const std::string &name, const std::string &version,
                       std::vector<Section> extra);

}  // namespace helpdocs

#endif
