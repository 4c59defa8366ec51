// qm5xxx: drive 5xxx units from the command line.
#include <CLI/CLI.hpp>

#include "common.h"

int main(int argc, char **argv) {
    CLI::App app{"qm5xxx - drive 5xxx measurement and control units over Ethernet"};
    app.require_subcommand(1);
    app.add_flag("--json", cli::g_options.json, "print results as JSON");
    app.footer("Example: qm5xxx dio get-di 192.168.0.20\n"
               "Every subcommand has --help.  Exit status 0 means success.");
    cli::AddDioCommands(app);
    cli::AddVersionCommands(app);
    CLI11_PARSE(app, argc, argv);
    return cli::ExitStatus();
}
