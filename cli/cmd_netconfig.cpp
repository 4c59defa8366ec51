// qm5xxx discover and qm5xxx set-ip: find a unit by the MAC address of its
// network module, and give it a new IP address.
#include "common.h"
#include "qm_5xxx.h"

namespace cli {

void AddNetconfigCommands(CLI::App &app) {
    // Both commands bind the same mac string; static, since the callbacks run after this function
    // returns.
    static std::string mac;
    static std::string address;
    static int bits = 0;

    auto *discover = app.add_subcommand(
        "discover", "find a unit's IP address from its MAC address (a query to every local network)");
    // A transform may rewrite the argument during parsing, so the callback and its JSON use the
    // text as MacText leaves it, which need not be what was typed.
    discover->add_option("MAC", mac, "MAC address: six hexadecimal pairs separated by '-' or ':' (either case)")
        ->required()
        ->type_name("")->transform(MacText());
    discover->footer("Example: qm5xxx discover 00-20-4A-12-34-56\n"
                     "Each local network costs up to the wait time (5 s) when the unit is not there.");
    discover->callback([] {
        char found[16] = {};
        int32_t r = WithLibrary([&] { return Qm_Get_IPAddress(mac.c_str(), found, int32_t(sizeof found)); });
        Report(r, found, {{"mac", mac}, {"address", found}});
    });

    auto *set_ip = app.add_subcommand("set-ip", "give the unit with that MAC address a new IP address");
    set_ip->add_option("MAC", mac, "MAC address of the unit's network module")->required()->type_name("")->transform(MacText());
    set_ip->add_option("ADDRESS", address, "new dotted-quad address on the first local network")
        ->required()
        ->type_name("")->transform(DottedQuad());
    // Passed on unchanged as the last argument of Qm_Set_IPAddress; numbers outside 0 to 32 are
    // meant to stop at parsing.
    AddInt(set_ip, "BITS", bits, 0, 32, "bit count sent in the first setup record, 0 to 32")->required();
    set_ip->footer("Example: qm5xxx set-ip 00-20-4A-12-34-56 192.168.1.20 8\n"
                   "Adds a static ARP entry with the system's arp tool (this needs the rights to change the\n"
                   "ARP table), then sends the setup to the unit's configuration port (TCP 9999).");
    set_ip->callback([] {
        int32_t r = WithLibrary([] { return Qm_Set_IPAddress(mac.c_str(), address.c_str(), bits); });
        // Echoes the request: the new address is not queried here. Running discover with the same
        // MAC does that.
        Report(r, mac + " set to " + address, {{"mac", mac}, {"address", address}, {"bits", bits}});
    });
}

}  // namespace cli
