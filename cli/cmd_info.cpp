// qm5xxx info HOST: what kind of unit answers at an address, its firmware
// text and its current values, in one view.  Only reads are sent: the
// firmware query, then the read of each controller kind in turn until one
// is not refused; a unit whose controller port does not answer is read on
// its pins.
#include <cstdio>

#include "common.h"
#include "probe.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

namespace cli {

void AddInfoCommands(CLI::App &app) {
    static std::string host;
    auto *info = app.add_subcommand("info", "what kind of unit answers at HOST: its firmware text and its values");
    AddHost(info, host);
    info->footer("Sends only reads: the firmware query, then the read of each kind of unit in turn until one is\n"
                 "not refused (digital I/O, analog output, analog input); a unit that answers none of them is\n"
                 "read on the module's pins.\n"
                 "Example: qm5xxx info 192.168.0.20");
    info->callback([] {
        Info found;
        int32_t code = WithLibrary([&] { return Probe(host, &found); });
        std::string firmware = found.firmware_code == QM_OK
                                   ? "\"" + found.firmware + "\""
                                   : std::string("- (") + qm_status_name(found.firmware_code) + ")";
        std::string text = host + ": " + found.title + "\n";
        char row[160];
        std::snprintf(row, sizeof row, "  %-9s %s\n", "firmware", firmware.c_str());
        text += row;
        for (const auto &[label, value] : found.rows) {
            std::snprintf(row, sizeof row, "  %-9s %s\n", label.c_str(), value.c_str());
            text += row;
        }
        for (const auto &line : found.lines) text += "  " + line + "\n";
        text.pop_back();
        nlohmann::json fields = {{"kind", found.kind}};
        if (found.firmware_code == QM_OK) fields["firmware"] = found.firmware;
        fields.update(found.fields);
        Report(code, text, fields);
    });
}

}  // namespace cli
