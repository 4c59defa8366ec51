// qm5xxx version: the tool's and the library's versions.
#include "common.h"
#include "qm_5xxx.h"

#ifndef QM_PROJECT_VERSION
#define QM_PROJECT_VERSION "0"
#endif

namespace cli {

void AddVersionCommands(CLI::App &app) {
    auto *version = app.add_subcommand("version", "show the tool's version");
    version->footer("Example: qm5xxx version");
    version->callback([] {
        std::string text = std::string("qm5xxx ") + QM_PROJECT_VERSION;
        Report(0, text, {{"tool", QM_PROJECT_VERSION}});
    });
}

}  // namespace cli
