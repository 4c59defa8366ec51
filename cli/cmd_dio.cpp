// qm5xxx dio: the single-point digital I/O unit.
#include "common.h"
#include "qm_5xxx.h"

namespace cli {

namespace {

// A state byte in words: "on" and "off" for 1 and 0, the number and its
// hex otherwise.
std::string ByteText(int32_t value) {
    // Callers pass the raw result before any check of its sign, so a negative status becomes text
    // here too. The mask keeps the low byte for the hex part: -1 gives "-1" with hex FF, 261 gives
    // "261" with hex 05.
    if (value == 0 || value == 1) return StateWord(value);
    return std::to_string(value) + " (" + HexText(unsigned(value) & 0xFFu, 2) + ")";
}

}  // namespace

void AddDioCommands(CLI::App &app) {
    auto *dio = app.add_subcommand("dio", "single-point digital I/O unit (one output, one input)");
    dio->require_subcommand(1);
    dio->footer("Example: qm5xxx dio set-do 192.168.0.20 on");

    // Static because parsing and the callbacks run after this function has returned. The
    // subcommands can share host since require_subcommand(1) lets just one of them run.
    static std::string host;
    static int value = 0;

    auto *get_di = dio->add_subcommand("get-di", "read the input: on, off, or the byte the unit reports");
    AddHost(get_di, host);
    get_di->footer("Example: qm5xxx dio get-di 192.168.0.20");
    get_di->callback([] {
        // r is both the status handed to Report and the value shown.
        int32_t r = WithLibrary([] { return Qm_IO_Get_Di(host.c_str()); });
        Report(r, ByteText(r), {{"input", r}});
    });

    auto *get_do = dio->add_subcommand("get-do", "read the output back: on or off");
    AddHost(get_do, host);
    get_do->footer("Example: qm5xxx dio get-do 192.168.0.20");
    get_do->callback([] {
        int32_t r = WithLibrary([] { return Qm_IO_Get_Do(host.c_str()); });
        Report(r, ByteText(r), {{"output", r}});
    });

    auto *set_do = dio->add_subcommand("set-do", "switch the output on or off");
    AddHost(set_do, host);
    AddState(set_do, "STATE", value, "on, off, 1 or 0")->required();
    set_do->footer("Example: qm5xxx dio set-do 192.168.0.20 on");
    set_do->callback([] {
        int32_t r = WithLibrary([] { return Qm_IO_Set_Do(host.c_str(), value); });
        // Shows the state that was asked for; nothing is read back here, get-do does that.
        Report(r, std::string("output set ") + StateWord(value), {{"output", value}});
    });
}

}  // namespace cli
