// qm5xxx dio: the single-point digital I/O unit.
#include "common.h"
#include "qm_5xxx.h"

namespace cli {

void AddDioCommands(CLI::App &app) {
    auto *dio = app.add_subcommand("dio", "single-point digital I/O unit (one output, one input)");
    dio->require_subcommand(1);
    dio->footer("Example: qm5xxx dio set-do 192.168.0.20 1");

    static std::string host;
    static int value = 0;

    auto *get_di = dio->add_subcommand("get-di", "read the input byte");
    AddHost(get_di, host);
    get_di->footer("Example: qm5xxx dio get-di 192.168.0.20");
    get_di->callback([] {
        int32_t r = WithLibrary([] { return Qm_IO_Get_Di(host.c_str()); });
        Report(r, std::to_string(r), {{"input", r}});
    });

    auto *get_do = dio->add_subcommand("get-do", "read the output byte back");
    AddHost(get_do, host);
    get_do->footer("Example: qm5xxx dio get-do 192.168.0.20");
    get_do->callback([] {
        int32_t r = WithLibrary([] { return Qm_IO_Get_Do(host.c_str()); });
        Report(r, std::to_string(r), {{"output", r}});
    });

    auto *set_do = dio->add_subcommand("set-do", "set the output to 0 or 1");
    AddHost(set_do, host);
    AddInt(set_do, "STATE", value, 0, 1, "0 or 1")->required();
    set_do->footer("Example: qm5xxx dio set-do 192.168.0.20 1");
    set_do->callback([] {
        int32_t r = WithLibrary([] { return Qm_IO_Set_Do(host.c_str(), value); });
        Report(r, "output set to " + std::to_string(value), {{"output", value}});
    });
}

}  // namespace cli
