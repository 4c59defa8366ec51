// qm5xxx: drive 5xxx units from the command line.
#include <CLI/CLI.hpp>

#include "common.h"
#include "panel/panel.h"

int main(int argc, char **argv) {
    CLI::App app{"qm5xxx - drive 5xxx measurement and control units over Ethernet", "qm5xxx"};
    app.require_subcommand(1);
    app.add_flag("--json", cli::g_options.json, "print results as JSON (also after the subcommand)");
    // --json is taken anywhere on the line: subcommands made from here on
    // pass options they do not know up to this level.
    app.fallthrough();
    app.footer("Examples: qm5xxx scan\n"
               "          qm5xxx dio get-di 192.168.0.20\n"
               "          qm5xxx --json ai get-all 192.168.0.20 4\n"
               "Every subcommand has --help.  Exit status: 0 success, 1 the unit or the library reported a\n"
               "failure (shown as word, number and meaning), 2 a wrong command line (nothing was sent).");
    // In the order a user meets them: find the units, then drive each kind.
    cli::AddScanCommands(app);
    cli::AddNetconfigCommands(app);
    cli::AddDioCommands(app);
    cli::Add5x60Commands(app);
    cli::AddLinkCommands(app);
    cli::AddAnalogCommands(app);
    cli::AddVersionCommands(app);
    cli::AddLibraryCommands(app);
    cli::AddPanelCommands(app);
    // Last: attaches to the "ai" group of the analog commands.
    cli::AddWatchCommands(app);
    return cli::Run(app, argc, argv);
}
