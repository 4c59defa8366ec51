// qm5xxx: drive 5xxx units from the command line.
#include <CLI/CLI.hpp>

#include "common.h"

int main(int argc, char **argv) {
    CLI::App app{"qm5xxx - drive 5xxx measurement and control units over Ethernet", "qm5xxx"};
    app.require_subcommand(1);
    app.add_flag("--json", cli::g_options.json, "print results as JSON");
    app.footer("Example: qm5xxx dio get-di 192.168.0.20\n"
               "Every subcommand has --help.  Exit status: 0 success, 1 the unit or the library reported a\n"
               "failure (shown as word, number and meaning), 2 a wrong command line (nothing was sent).");
    cli::AddDioCommands(app);
    cli::AddVersionCommands(app);
    cli::AddAnalogCommands(app);
    cli::AddScanCommands(app);
    cli::Add5x60Commands(app);
    cli::AddLinkCommands(app);
    cli::AddNetconfigCommands(app);
    // Last: attaches to the "ai" group of the analog commands.
    cli::AddWatchCommands(app);
    return cli::Run(app, argc, argv);
}
