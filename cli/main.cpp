// qm5xxx: drive 5xxx units from the command line.
#include <CLI/CLI.hpp>

#include "common.h"
#include "help_docs.h"
#include "gateway/gateway_cli.h"
#include "panel/panel.h"
#include "qm_5xxx.h"

#ifndef QM_PROJECT_VERSION
// Fallback for a build that does not define the version; the text goes into --version, its JSON
// form and the generated help.
#define QM_PROJECT_VERSION "0"
#endif
#ifndef QM_EXAMPLES_DIR
// Must stay a string literal: the FILES section below joins it to its neighbours by literal
// concatenation, which a variable would not allow.
#define QM_EXAMPLES_DIR "/usr/share/doc/qm5xxx-tools/examples"
#endif

// Builds the whole command tree first and hands over argc and argv only in the last call, so each
// Add call below just registers subcommands and options; what cli::Run returns becomes the exit
// status.
int main(int argc, char **argv) {
    CLI::App app{"qm5xxx - drive 5xxx measurement and control units over Ethernet", "qm5xxx"};
    helpdocs::UseFormatter(app);
    // Exactly one subcommand is needed, so a bare qm5xxx is a command line error.
    app.require_subcommand(1);
    // Both flags write straight into the shared cli::g_options, which the version callback below
    // also reads.
    app.add_flag("--json", cli::g_options.json, "print results as JSON (also after the subcommand)");
    app.add_flag("--trace", cli::g_options.trace, "show every step of each exchange on stderr (also after the subcommand)");
    app.set_version_flag("--version", [] {
        char revision[32] = {};
        // main makes no Qm_Open before this call; the zeroed buffer reads as empty text if nothing
        // is written.
        Qm_Get_Dll_Version(revision, int32_t(sizeof revision));
        // --json is known before the parse: the same object as `version`.
        if (cli::g_options.json) return cli::Outcome(0, {{"tool", QM_PROJECT_VERSION}, {"library", revision}}).dump();
        // Two lines of text, tool first and library second, without a final line break.
        return std::string("qm5xxx ") + QM_PROJECT_VERSION + "\nlibrary " + revision;
    }, "print the version and the library's revision (as JSON with --json)");
    // --json is taken anywhere on the line: subcommands made from here on
    // pass options they do not know up to this level.
    app.fallthrough();
    app.footer("--json: one JSON object per result, described in qm5xxx-json(7).\n"
               "--trace shows the connect, the bytes sent, each piece received with its time, the close and the\n"
               "status of every exchange.\n"
               "HOST is an IPv4 address, four decimal numbers 0 to 255 separated by dots (leading zeros are read\n"
               "as decimal: 010.0.0.1 is 10.0.0.1), or a host name such as localhost, which the tool looks up\n"
               "itself and hands to the library as its address.\n"
               "Examples: qm5xxx scan\n"
               "          qm5xxx info 192.168.0.20\n"
               "          qm5xxx dio get-di 192.168.0.20\n"
               "          qm5xxx --json ai get-all 192.168.0.20 4\n"
               "Every subcommand has --help.  Exit status: 0 success, 1 the unit or the library reported a\n"
               "failure (shown as word, number and meaning), 2 a wrong command line (nothing was sent).");
    // In the order a user meets them: find the units, then drive each kind.
    cli::AddScanCommands(app);
    // These calls come after fallthrough() so that their subcommands inherit it; a group
    // registered above that line would reject a --json written after its name.
    cli::AddInfoCommands(app);
    cli::AddNetconfigCommands(app);
    cli::AddDioCommands(app);
    cli::Add5x60Commands(app);
    cli::AddLinkCommands(app);
    cli::AddAnalogCommands(app);
    cli::AddVersionCommands(app);
    cli::AddLibraryCommands(app);
    cli::AddPanelCommands(app);
    cli::AddGatewayCommands(app);
    // Last: attaches to the groups made above.
    cli::AddWatchCommands(app);
    // The exit codes and the JSON note repeat the footer's wording, so a change to one text has to
    // be made in both.
    helpdocs::AddGenerateOption(
        app, "qm5xxx", QM_PROJECT_VERSION,
        {{"EXIT STATUS", "0 success; 1 the unit or the library reported a failure (shown as word, number and\n"
                         "meaning); 2 a wrong command line (nothing was sent).  A watch ends with 0 after Ctrl-C\n"
                         "unless its last read failed."},
         {"JSON OUTPUT",
          "With --json every result is one JSON object with \"ok\" and \"code\" (0, or the negative status\n"
          "code).  A failure adds \"status\" (the word) and \"meaning\" and carries no values; a wrong\n"
          "command line gives \"status\": \"usage\", \"code\": -1005 and a \"message\".  Channel readings are\n"
          "\"channels\": [{\"channel\", \"word\", \"value\"}], digital states \"input\" or \"output\", the 5x60\n"
          "inputs \"inputs\" with a \"mask\", raw replies \"count\" and \"bytes\"; qm5xxx-json(7) lists them\n"
          "all."},
         {"FILES", "An example lab for qm5xxx panel --lab and qm5xxx-sim --config: " QM_EXAMPLES_DIR "/lab.json."},
         {"SEE ALSO", "qm5xxx-json(7), qm5xxx-sim(1)"}});
    return cli::Run(app, argc, argv);
}
