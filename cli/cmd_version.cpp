// qm5xxx version and qm5xxx firmware: the tool's and the library's
// revisions, and a unit's firmware version text.
#include <cstdio>

#include "common.h"
#include "qm_5xxx.h"

#ifndef QM_PROJECT_VERSION
#define QM_PROJECT_VERSION "0"
#endif

namespace cli {
namespace {

// The text with control characters made visible (a short reply ends in its
// CR, for instance).
std::string Visible(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

void AddVersionCommands(CLI::App &app) {
    auto *version = app.add_subcommand("version", "show the tool's version and the library's revision text");
    version->footer("Example: qm5xxx version");
    version->callback([] {
        char revision[32] = {};
        int32_t r = Qm_Get_Dll_Version(revision, int32_t(sizeof revision));
        std::string library = r == QM_OK ? revision : "";
        std::string text = std::string("qm5xxx ") + QM_PROJECT_VERSION + "\nlibrary " + library;
        Report(r, text, {{"tool", QM_PROJECT_VERSION}, {"library", library}});
    });

    static std::string host;
    auto *firmware = app.add_subcommand("firmware", "read a unit's firmware version text (20 characters)");
    AddHost(firmware, host);
    firmware->footer("Prints the text between quotes, trailing blanks included.\n"
                     "Example: qm5xxx firmware 192.168.0.20");
    firmware->callback([] {
        char text[32] = {};
        int32_t r = WithLibrary([&] { return Qm_Get_Firm_Version(host.c_str(), text, int32_t(sizeof text)); });
        std::string firmware_text = text;
        Report(r, "\"" + Visible(firmware_text) + "\"", {{"firmware", firmware_text}});
    });
}

}  // namespace cli
