// qm5xxx library: the library's own calls that need no unit: its revision
// text with its length, and the port number it keeps for the application.
#include "common.h"
#include "qm_5xxx.h"

namespace cli {

void AddLibraryCommands(CLI::App &app) {
    auto *library = app.add_subcommand("library", "the library itself: revision text, kept port number");
    library->require_subcommand(1);
    library->footer("Example: qm5xxx library revision");

    auto *revision = library->add_subcommand("revision", "the library's revision text and its length");
    revision->footer("Example: qm5xxx --json library revision");
    revision->callback([] {
        // Zero-filled so that text is a valid empty string if the call writes nothing. length goes
        // in as the buffer size, 64, and is printed afterwards as the character count.
        char text[64] = {};
        int32_t length = int32_t(sizeof text);
        int32_t r = Qm_Get_DllVersion(text, &length);
        Report(r, std::string(text) + "  (" + std::to_string(length) + " characters)",
               {{"revision", text}, {"length", length}});
    });

    static int port = 0;
    auto *port_cmd = library->add_subcommand(
        "port", "the port number the library keeps for the application (10001 unless set; no exchange uses it)");
    AddInt(port_cmd, "NUMBER", port, 1, 2147483647, "set it to this number first, then read it back");
    port_cmd->footer("The number lives in the library's memory: it lasts for this run of the tool only.\n"
                     "Example: qm5xxx library port 10002");
    // Captures the pointer by value: the local variable is gone when the callback runs, while the
    // subcommand it points to belongs to its parent app.
    port_cmd->callback([port_cmd] {
        int32_t r = 0;
        // port is used only if NUMBER was given; its initial 0 lies outside the accepted range and
        // is never sent. The name must match the one registered above.
        if (port_cmd->count("NUMBER") > 0) r = Qm_Set_PortNo(port);
        // A refused number ends the command before the read back.
        if (r < 0) {
            Report(r, "");
            return;
        }
        int32_t kept = Qm_Get_PortNo();
        Report(0, std::to_string(kept), {{"port", kept}});
    });
}

}  // namespace cli
