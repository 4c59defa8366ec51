// Manual pages and shell completion made from a program's own command-line
// parser, so that they say what --help says: the options, the commands
// and their help texts, the footers with their examples.
#ifndef QM_CLI_HELP_DOCS_H
#define QM_CLI_HELP_DOCS_H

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

// A hidden option --generate-docs DIR that writes NAME.1, NAME.bash and
// _NAME (zsh) into DIR and ends the program with status 0.
void AddGenerateOption(CLI::App &app, const std::string &name, const std::string &version,
                       std::vector<Section> extra);

}  // namespace helpdocs

#endif
