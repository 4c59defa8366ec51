// What the manual page, the completion and the tool's messages read of a
// program's parser: the commands and options that --help shows.
#ifndef QM_DOCS_PARSER_VIEW_H
#define QM_DOCS_PARSER_VIEW_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace helpdocs {

// Shown by --help: in a group (the hidden ones have none).
bool Visible(const CLI::App *sub);
bool Visible(const CLI::Option *opt);
// The commands of an App that --help shows.
std::vector<const CLI::App *> Subcommands(const CLI::App &app);
// Its shown options: the positional arguments, or the others.
std::vector<const CLI::Option *> Options(const CLI::App &app, bool positional);
// Words a value may be, from a type such as "on|off|1|0" (for completion).
std::vector<std::string> TypeWords(const CLI::Option *opt);

}  // namespace helpdocs

#endif
