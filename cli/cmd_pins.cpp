// qm5xxx 5x60 and qm5xxx link: the units on the network module's pins.
#include <cstdio>

#include "common.h"
#include "qm_5xxx.h"

namespace cli {

namespace {

// The replies as hex, one 5-byte reply per blank-separated group.
std::string ReplyHex(const uint8_t *bytes, int count, bool grouped) {
    // With grouped set, a blank goes before index 5, 10 and so on, never before index 0: seven
    // bytes 01 to 07 give "0102030405 0607". A count of 0 gives an empty string. The caller must
    // keep count within the buffer, as nothing here checks it.
    std::string out;
    char pair[4];
    for (int i = 0; i < count; ++i) {
        if (grouped && i > 0 && i % 5 == 0) out += ' ';
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        out += pair;
    }
    return out;
}

// Decimal shows the whole value, hex just its low byte, so a value outside 0 to 255 differs
// between the two.
std::string TypeText(int32_t type) {
    return std::to_string(type) + " (" + HexText(unsigned(type) & 0xFFu, 2) + ")";
}

}  // namespace

// The selector decides how value is read. For 0 it is a mask with input 1 in bit 0 and input 2 in
// bit 1, so 2 gives "input 1 off, input 2 on". Otherwise it is the state of that one input, and
// any nonzero value counts as on.
std::string InputsText(int selector, int32_t value) {
    if (selector != 0) return "input " + std::to_string(selector) + " " + StateWord(value != 0);
    return std::string("input 1 ") + StateWord(value & 1) + ", input 2 " + StateWord((value >> 1) & 1);
}

// Follows the same two readings as InputsText. Selector 2 with value 1 gives {"inputs": {"2": 1}};
// selector 0 with value 3 gives both inputs as 1 and adds "mask": 3. The keys are strings because
// the JSON library builds an object from nested braces only when each pair starts with a string.
nlohmann::json InputsJson(int selector, int32_t value) {
    if (selector != 0) return {{"inputs", {{std::to_string(selector), value != 0 ? 1 : 0}}}};
    return {{"inputs", {{"1", value & 1}, {"2", (value >> 1) & 1}}}, {"mask", value}};
}

void Add5x60Commands(CLI::App &app) {
    auto *unit = app.add_subcommand("5x60", "two-input/one-output unit on the module's pins 0 to 2");
    unit->require_subcommand(1);
    unit->footer("Inputs 1 and 2 are the module's pins 0 and 1, the output is pin 2.\n"
                 "Example: qm5xxx 5x60 get-di 192.168.0.20");

    static std::string host;
    // Stays 0 when SELECTOR is left out, which reads both inputs.
    static int selector = 0;
    static int state = 0;

    auto *get_di = unit->add_subcommand("get-di", "read the inputs: both (the default), or input 1 or 2");
    AddHost(get_di, host);
    AddInt(get_di, "SELECTOR", selector, 0, 2, "0 both inputs (the default), 1 input 1, 2 input 2");
    get_di->footer("Prints each input by name, on or off; --json also gives both as the mask (input 2 in bit 1).\n"
                   "Example: qm5xxx 5x60 get-di 192.168.0.20 1");
    get_di->callback([] {
        int32_t r = WithLibrary([] { return Qm_5x60_Get_Di(host.c_str(), selector); });
        // The same selector must go to the read and to both formatters, or a mask would be taken
        // for a single state.
        Report(r, InputsText(selector, r), InputsJson(selector, r));
    });

    auto *get_do = unit->add_subcommand("get-do", "read the output (pin 2): on or off");
    AddHost(get_do, host);
    get_do->footer("Example: qm5xxx 5x60 get-do 192.168.0.20");
    get_do->callback([] {
        int32_t r = WithLibrary([] { return Qm_5x60_Get_Do(host.c_str()); });
        // The text folds any nonzero result into "on", while the JSON keeps the number as
        // returned.
        Report(r, StateWord(r != 0), {{"output", r}});
    });

    auto *set_do = unit->add_subcommand("set-do", "switch the output (pin 2) on or off");
    AddHost(set_do, host);
    AddState(set_do, "STATE", state, "on, off, 1 or 0")->required();
    set_do->footer("Example: qm5xxx 5x60 set-do 192.168.0.20 on");
    set_do->callback([] {
        int32_t r = WithLibrary([] { return Qm_5x60_Set_Do(host.c_str(), state); });
        Report(r, std::string("output set ") + StateWord(state), {{"output", state}});
    });
}

void AddLinkCommands(CLI::App &app) {
    auto *link = app.add_subcommand("link", "clocked link unit on the module's pins 0 (data), 1 (clock), 2 (data in)");
    link->require_subcommand(1);
    link->footer("Example: qm5xxx link inout 192.168.0.20 0x55");

    static std::string host;
    // One variable serves output, inout and raw; a run executes just one of them, so they cannot
    // disturb each other.
    static int value = 0;

    auto *output = link->add_subcommand("output", "clock bits 0 to 6 of VALUE out");
    AddHost(output, host);
    AddInt(output, "VALUE", value, 0, 127, "the 7-bit pattern, 0 to 127 (decimal or 0x..)")->required();
    output->footer("Example: qm5xxx link output 192.168.0.20 0x55");
    output->callback([] {
        int32_t r = WithLibrary([] { return Qm_Output(host.c_str(), value); });
        Report(r, "clocked out " + HexText(unsigned(value), 2), {{"output", value}});
    });

    auto *input = link->add_subcommand("input", "clock a 7-bit pattern in and read the unit's type code");
    AddHost(input, host);
    input->footer("Example: qm5xxx link input 192.168.0.20");
    input->callback([] {
        // Both start at 0 because the report below is built whatever the status is. Being locals,
        // they need the capturing lambda, unlike the static host and value.
        int32_t in = 0, type = 0;
        int32_t r = WithLibrary([&] { return Qm_Input(host.c_str(), &in, &type); });
        // The text shows the low byte of the pattern; the JSON fields carry both integers
        // unmasked.
        Report(r, "input " + HexText(unsigned(in) & 0xFFu, 2) + ", type code " + TypeText(type),
               {{"input", in}, {"type_code", type}});
    });

    auto *inout = link->add_subcommand("inout", "clock VALUE out and a pattern in, in one sequence");
    AddHost(inout, host);
    AddInt(inout, "VALUE", value, 0, 127, "the 7-bit pattern to clock out, 0 to 127 (decimal or 0x..)")->required();
    inout->footer("Example: qm5xxx link inout 192.168.0.20 0x55");
    inout->callback([] {
        int32_t in = 0, type = 0;
        int32_t r = WithLibrary([&] { return Qm_InOut(host.c_str(), value, &in, &type); });
        Report(r,
               "clocked out " + HexText(unsigned(value), 2) + "; input " + HexText(unsigned(in) & 0xFFu, 2) +
                   ", type code " + TypeText(type),
               {{"output", value}, {"input", in}, {"type_code", type}});
    });

    auto *raw = link->add_subcommand("raw", "clock VALUE out and show the raw replies (count and bytes in hex)");
    AddHost(raw, host);
    AddInt(raw, "VALUE", value, 0, 127, "the 7-bit pattern to clock out, 0 to 127 (decimal or 0x..)")->required();
    raw->footer("Example: qm5xxx link raw 192.168.0.20 0x55\n"
                "The replies are also shown when the exchange fails: the bytes received so far (with --json as\n"
                "\"received\").");
    raw->callback([] {
        uint8_t buffer[128] = {};
        int16_t count = 0;
        int32_t r = WithLibrary([&] { return Gpio_InOuts(host.c_str(), value, buffer, &count); });
        // Limits the count to what buffer can hold before anything reads it: -3 becomes 0, 35
        // stays 35, 200 becomes 128. The loop and ReplyHex rely on this, while the printed count
        // remains the one the library gave.
        const int shown = count < 0 ? 0 : count > int16_t(sizeof buffer) ? int(sizeof buffer) : count;
        // Created as an array so that no replies come out as [] and not as null.
        nlohmann::json bytes = nlohmann::json::array();
        for (int i = 0; i < shown; ++i) bytes.push_back(buffer[i]);
        // On failure the replies received so far are printed here in text mode. With --json they
        // travel in the last argument of Report instead, since loose lines would break the JSON
        // output. QM_E_ARGUMENT is left out in both places.
        if (r < 0 && !g_options.json && r != QM_E_ARGUMENT)
            std::printf("count %d\n%s\n", count, ReplyHex(buffer, shown, true).c_str());
        Report(r, "count " + std::to_string(count) + "\n" + ReplyHex(buffer, shown, true),
               {{"count", count}, {"bytes", bytes}},
               r != QM_E_ARGUMENT && shown > 0 ? nlohmann::json{{"received", bytes}} : nlohmann::json::object());
    });
}

}  // namespace cli
