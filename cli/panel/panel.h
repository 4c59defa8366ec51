// qm5xxx panel: a test panel in the browser.  The tool serves a local web
// page and a small JSON API, and one worker thread drives the units through
// the library.  A build without the panel's dependencies (or one that leaves
// it out, such as a cross-build) gets a registration that adds nothing.
#ifndef QM_CLI_PANEL_PANEL_H
#define QM_CLI_PANEL_PANEL_H

#include <CLI/CLI.hpp>

namespace cli {

#ifdef QM_CLI_PANEL
void AddPanelCommands(CLI::App &app);
#else
inline void AddPanelCommands(CLI::App &) {}
#endif

}  // namespace cli

#endif
