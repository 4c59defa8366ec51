// qm5xxx ai and qm5xxx ao: the analog input unit 5308 and the analog output
// unit 5204.
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "analog_settings.h"
#include "common.h"
#include "lab.h"
#include "qm_5xxx.h"
#include "qm_5xxx_internal.h"

namespace cli {
namespace {

// A setting subcommand: HOST and one value in [lo, hi].
void AddSetting(CLI::App *group, const std::string &name, const std::string &help, const std::string &value_name,
                int lo, int hi, int32_t(QM_CALL *call)(const char *, int32_t), const std::string &example) {
    // The parser writes into these variables and the callback reads them after this function has
    // returned, so they cannot be locals. Each call gets its own State, and the unique_ptr keeps
    // its address fixed while the vector grows with later calls.
    struct State {
        std::string host;
        int value = 0;
    };
    static std::vector<std::unique_ptr<State>> states;
    states.push_back(std::make_unique<State>());
    State *s = states.back().get();
    auto *sub = group->add_subcommand(name, help);
    AddHost(sub, s->host);
    AddInt(sub, value_name, s->value, lo, hi, value_name + " " + std::to_string(lo) + " to " + std::to_string(hi))
        ->required();
    sub->footer("Example: qm5xxx " + group->get_name() + " " + name + " " + example);
    // The argument's name in lower case doubles as the JSON key: "CODING" is reported as "coding".
    std::string key = value_name;
    for (auto &c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Everything is captured by value because the parameters are gone by the time the callback
    // runs; s points into the static list.
    sub->callback([s, call, name, key] {
        int32_t r = WithLibrary([s, call] { return call(s->host.c_str(), s->value); });
        // Drops the first four characters, the "set-" of the command: "set-coding" reports "coding
        // set to 1". A name shorter than four characters would make substr throw.
        Report(r, name.substr(4) + " set to " + std::to_string(s->value), {{key, s->value}});
    });
}

// One of the analog input unit's settings, by the shared table.
void AddSetting(CLI::App *group, const qmshared::AnalogSetting &setting, const std::string &help,
                const std::string &value_name, int32_t(QM_CALL *call)(const char *, int32_t), const std::string &example) {
    // The command name and both bounds come from the table entry; the help, the call and the
    // example stay with the caller.
    AddSetting(group, setting.command, help, value_name, setting.lo, setting.hi, call, example);
}

void AddInputCommands(CLI::App &app) {
    CLI::App *ai = app.add_subcommand("ai", "analog input unit 5308 (eight channels)");
    ai->require_subcommand(1);
    ai->footer("Example: qm5xxx ai get-all 192.168.0.20 4");

    // The settings of the shared table, in its order.
    const qmshared::AnalogSetting *s = qmshared::kAnalogSettings;
    // Each index pairs a table entry with its help text and library call by hand. Reordering the
    // table without changing these lines would put a command's name and limits on another
    // setting's call.
    AddSetting(ai, s[0], "output coding: 0 two's complement, 1 offset binary", "CODING", Qm_5308_AD_Set_OffsetBinary,
               "192.168.0.20 1");
    AddSetting(ai, s[1], "input range code", "RANGE", Qm_5308_AD_Set_Range, "192.168.0.20 2");
    AddSetting(ai, s[2], "scan speed", "SPEED", Qm_5308_AD_Set_ScanSpeed, "192.168.0.20 200");
    AddSetting(ai, s[3], "channel interval", "INTERVAL", Qm_5308_AD_Set_ChannelInterval, "192.168.0.20 16");
    AddSetting(ai, s[4], "number of samples summed per conversion", "SAMPLES", Qm_5308_AD_Set_NumOfSampling,
               "192.168.0.20 4");

    // Static because the options bind to them here and the callbacks read them after this function
    // has returned. The subcommands of ai below share them, which works as each run executes one
    // subcommand; the callbacks need no captures for the same reason.
    static std::string host;
    static int first = 0, second = 0, channel = 1, count = 8;

    auto *cyclic = ai->add_subcommand("set-cyclic", "cyclic setting: two values of four bits each");
    AddHost(cyclic, host);
    AddInt(cyclic, "FIRST", first, 0, qmshared::kCyclicPartMax, "the upper four bits of the setting, 0 to 15")->required();
    AddInt(cyclic, "SECOND", second, 0, qmshared::kCyclicPartMax, "the lower four bits of the setting, 0 to 15")->required();
    cyclic->footer("Example: qm5xxx ai set-cyclic 192.168.0.20 2 5   (sends the byte 0x25)");
    cyclic->callback([] {
        int32_t r = WithLibrary([] { return Qm_5308_AD_Set_Cyclic(host.c_str(), first, second); });
        // Both parts are limited to four bits, so they cannot overlap: 2 and 5 give 2 * 16 + 5 =
        // 37, shown as 0x25. The byte is worked out here for the report alone; the library
        // receives the two parts.
        int byte = first << 4 | second;
        char text[48];
        std::snprintf(text, sizeof text, "cyclic set to 0x%02X", byte);
        Report(r, text, {{"first", first}, {"second", second}, {"byte", byte}});
    });

    static bool offset_binary = false, twos_complement = false;
    static std::string scaled_lab;

    auto *get = ai->add_subcommand("get", "read one channel: the word, and the reading it stands for");
    AddHost(get, host);
    AddInt(get, "CH", channel, 1, 8, "channel 1 to 8")->required();
    AddCodingFlags(get, &offset_binary, &twos_complement);
    get->add_option("--scaled", scaled_lab, kScaledHelp)->type_name("LAB")->check(CLI::Validator(CLI::ExistingFile).description(""));
    get->footer("Prints the 16-bit word (hex and decimal) and the signed reading in the unit's coding, which the\n"
                "tool asks of the unit first (its status read) unless a coding flag states it.  --scaled LAB adds\n"
                "the engineering value: gain x reading + offset, with the scale the lab file gives this unit.\n"
                "Example: qm5xxx ai get 192.168.0.20 3\n"
                "Example: qm5xxx ai get 192.168.0.20 3 --scaled lab.json");
    get->callback([] {
        std::array<ChannelScale, 8> scale{};
        std::string message;
        // The scale is looked up before the library is entered, so a problem with the lab file
        // ends the command without a reading being taken. The host is already an address at this
        // point, because its transform ran during parsing.
        if (!scaled_lab.empty() && !FindLabScale(scaled_lab, UnitKind::AnalogIn, host, &scale, &message)) {
            UsageError("--scaled: " + message);
            return;
        }
        uint16_t word = 0;
        InputCoding coding;
        int32_t r = WithLibrary([&] {
            // The coding is settled first, within the same library session. If that fails, its
            // code becomes the result and the channel is not read, which leaves word at 0.
            int32_t code = ResolveInputCoding(host, offset_binary, twos_complement, &coding);
            return code != QM_OK ? code : Qm_5308_AD_Get(host.c_str(), channel, &word);
        });
        // ChannelsJson numbers its entries from 1, so the single entry is given the channel that
        // was really read.
        nlohmann::json channels = ChannelsJson(&word, 1, coding.offset_binary);
        channels[0]["channel"] = channel;
        // Channels count from 1 and the array from 0; the range check on CH keeps the index within
        // 0 to 7.
        const ChannelScale &s = scale[size_t(channel - 1)];
        AddScaled(s, InputReading(word, coding.offset_binary), &channels[0]);
        Report(r, InputLine(channel, word, coding.offset_binary) + ScaledNote(s, word, coding.offset_binary) + "  (" +
                      coding.Note() + ")",
               {{"coding", coding.Name()}, {"coding_from", coding.stated ? "option" : "unit"}, {"channels", channels}});
    });

    auto *get_all = ai->add_subcommand("get-all", "read channels 1 to N (all eight by default)");
    AddHost(get_all, host);
    AddInt(get_all, "N", count, 1, 8, "read channels 1 to N (default 8)")->default_val(8);
    AddCodingFlags(get_all, &offset_binary, &twos_complement);
    get_all->add_option("--scaled", scaled_lab, kScaledHelp)->type_name("LAB")->check(CLI::Validator(CLI::ExistingFile).description(""));
    get_all->footer("Example: qm5xxx ai get-all 192.168.0.20 4\n"
                    "Example: qm5xxx ai get-all 192.168.0.20 --scaled lab.json");
    // Works as the single read does, but fetches channels 1 to count in one library call and puts
    // each on a line of its own, with the coding named once at the end.
    get_all->callback([] {
        std::array<ChannelScale, 8> scale{};
        std::string message;
        if (!scaled_lab.empty() && !FindLabScale(scaled_lab, UnitKind::AnalogIn, host, &scale, &message)) {
            UsageError("--scaled: " + message);
            return;
        }
        // Sized for the largest N that the option admits. The library is told count, and the loop
        // below goes no further than that.
        uint16_t words[8] = {};
        InputCoding coding;
        int32_t r = WithLibrary([&] {
            int32_t code = ResolveInputCoding(host, offset_binary, twos_complement, &coding);
            return code != QM_OK ? code : Qm_5308_AD_Get_MultiChannel(host.c_str(), count, words);
        });
        std::string text;
        nlohmann::json channels = ChannelsJson(words, count, coding.offset_binary);
        for (int k = 0; k < count; ++k) {
            text += InputLine(k + 1, words[k], coding.offset_binary) +
                    ScaledNote(scale[size_t(k)], words[k], coding.offset_binary) + "\n";
            // Text and JSON both take their reading from InputReading, so the two forms of the
            // report cannot disagree on the sign.
            AddScaled(scale[size_t(k)], InputReading(words[k], coding.offset_binary), &channels[size_t(k)]);
        }
        text += "coding: " + coding.Note();
        Report(r, text,
               {{"coding", coding.Name()}, {"coding_from", coding.stated ? "option" : "unit"}, {"channels", channels}});
    });
}

void AddOutputCommands(CLI::App &app) {
    CLI::App *ao = app.add_subcommand("ao", "analog output unit 5204 (four channels, 12-bit codes)");
    ao->require_subcommand(1);
    ao->footer("Values are -2048 to 4095; a negative value is sent as its 12-bit code (value + 4096).\n"
               "Example: qm5xxx ao set 192.168.0.20 1 2047");

    // This setting has no entry in the shared table here, so its name and limits are written out.
    AddSetting(ao, "set-coding", "output coding: 0 two's complement, 1 offset binary", "CODING", 0, 1,
               Qm_5204_DA_Set_OffsetBinary, "192.168.0.20 1");

    // Shared by the subcommands of ao, as in the input group, and separate from that group's
    // variables of the same names.
    static std::string host;
    static int channel = 1, count = 4, value = 0;
    static std::vector<int> values;

    auto *set = ao->add_subcommand("set", "set one channel");
    AddHost(set, host);
    AddInt(set, "CH", channel, 1, 4, "channel 1 to 4")->required();
    AddInt(set, "VALUE", value, -2048, 4095, "value -2048 to 4095")->required();
    set->footer("Example: qm5xxx ao set 192.168.0.20 2 -100");
    set->callback([] {
        // The range check admits -2048 to 4095, which fits in 16 bits, so the cast loses nothing.
        int32_t r = WithLibrary([] { return Qm_5204_DA_Set(host.c_str(), channel, int16_t(value)); });
        // Shows both the value given and the 12-bit code: -100 is 4096 - 100 = 3996, printed as
        // 0x0F9C. The JSON carries the code as "word" and the signed number as "value".
        Report(r, "ch" + std::to_string(channel) + " set to " + std::to_string(value) + " (code " +
                      HexText(unsigned(qm::DaOutputCode(value)), 4) + ")",
               {{"channels", {{{"channel", channel}, {"word", int(qm::DaOutputCode(value))}, {"value", value}}}}});
    });

    auto *set_all = ao->add_subcommand("set-all", "set channels 1 to N in one command (N = the values given)");
    AddHost(set_all, host);
    // The number of values decides how many channels are named in the command, so there is no
    // separate count that could contradict the list.
    AddIntList(set_all, "VALUES", values, -2048, 4095, "one to four values -2048 to 4095, for channels 1, 2, ...")
        ->required()
        ->expected(1, 4);
    set_all->footer("The channels beyond the values given are set to 0.\n"
                    "Example: qm5xxx ao set-all 192.168.0.20 100 200 300 400");
    set_all->callback([] {
        // The zeros are what the report shows for channels that were given no value.
        int16_t v[4] = {0, 0, 0, 0};
        // The bound of 4 protects the array on its own, even if the option's limit on the number
        // of values were raised.
        for (size_t k = 0; k < values.size() && k < 4; ++k) v[k] = int16_t(values[k]);
        int32_t n = int32_t(values.size());
        int32_t r = WithLibrary([&] { return Qm_5204_DA_Set_MultiChannel(host.c_str(), n, v); });
        std::string text = "set";
        nlohmann::json channels = nlohmann::json::array();
        // Goes over all four channels, not just the n given: the text names the ones the user set,
        // while the JSON also lists the others with 0.
        for (int k = 0; k < 4; ++k) {
            if (k < n) text += " ch" + std::to_string(k + 1) + "=" + std::to_string(v[k]);
            channels.push_back({{"channel", k + 1}, {"word", int(qm::DaOutputCode(v[k]))}, {"value", v[k]}});
        }
        // With values 100 and 200 the line reads "set ch1=100 ch2=200 (and the channels after 0)";
        // with three values just ch4 is left to name, and with four nothing is added.
        if (n < 4) text += " (and " + std::string(n == 3 ? "ch4" : "the channels after") + " 0)";
        Report(r, text, {{"channels", channels}});
    });

    auto *get = ao->add_subcommand("get", "read one channel's output word back");
    AddHost(get, host);
    AddInt(get, "CH", channel, 1, 4, "channel 1 to 4")->required();
    get->footer("Example: qm5xxx ao get 192.168.0.20 2");
    get->callback([] {
        uint16_t word = 0;
        int32_t r = WithLibrary([&] { return Qm_5204_DA_Get(host.c_str(), channel, &word); });
        nlohmann::json channels = OutputChannelsJson(&word, 1);
        // The list was numbered from 1 for a single word, so the requested channel replaces that
        // number.
        channels[0]["channel"] = channel;
        Report(r, OutputLine(channel, word), {{"channels", channels}});
    });

    auto *get_all = ao->add_subcommand("get-all", "read the output words of channels 1 to N back (all four by default)");
    AddHost(get_all, host);
    AddInt(get_all, "N", count, 1, 4, "channels 1 to N (default 4)")->default_val(4);
    get_all->footer("Example: qm5xxx ao get-all 192.168.0.20");
    get_all->callback([] {
        uint16_t words[4] = {};
        int32_t r = WithLibrary([&] { return Qm_5204_DA_Get_MultiChannel(host.c_str(), count, words); });
        std::string text;
        // The line break goes before each line but the first, so the text does not end with one.
        for (int k = 0; k < count; ++k) text += (k ? "\n" : "") + OutputLine(k + 1, words[k]);
        Report(r, text, {{"channels", OutputChannelsJson(words, count)}});
    });
}

}  // namespace

// "ch3  0x03E8  word 1000  reading +1000"
std::string InputLine(int channel, uint16_t word, bool offset_binary) {
    // The reading carries its sign even when positive, and the fixed widths keep the columns
    // aligned when several channels are printed under one another.
    char text[80];
    std::snprintf(text, sizeof text, "ch%d  %s  word %5u  reading %+6d", channel, HexText(word & 0xFFFFu, 4).c_str(), unsigned(word),
                  InputReading(word, offset_binary));
    return text;
}

// Empty when the channel has no scale, so callers can append it unconditionally. The scale is
// applied to the signed reading, not to the raw word.
std::string ScaledNote(const ChannelScale &scale, uint16_t word, bool offset_binary) {
    return scale.set ? "  = " + ScaledText(scale.Apply(InputReading(word, offset_binary)), scale.unit) : std::string();
}

// "ch2  0x0FFF  4095"
std::string OutputLine(int channel, uint16_t word) {
    return "ch" + std::to_string(channel) + "  " + HexText(word & 0xFFFFu, 4) + "  " + std::to_string(word);
}

// Says where the coding came from as well as what it is, since a wrongly stated flag changes each
// reading without causing an error.
std::string InputCoding::Note() const {
    return std::string(offset_binary ? "offset binary" : "two's complement") +
           (stated ? ", as stated" : ", as the unit reports");
}

// The parser writes through both pointers, so they must stay valid until the callbacks have run.
// Giving both flags is a parse error through excludes, which lets ResolveInputCoding look at one
// of them to know the coding.
void AddCodingFlags(CLI::App *sub, bool *offset_binary, bool *twos_complement) {
    auto *ob = sub->add_flag("--offset-binary", *offset_binary,
                             "the unit codes in offset binary (0x8000 is zero): do not ask it (not with "
                             "--twos-complement)");
    auto *tc = sub->add_flag("--twos-complement", *twos_complement,
                             "the unit codes in two's complement: do not ask it (not with --offset-binary)");
    ob->excludes(tc);
}

// A stated coding costs no exchange with the unit and cannot fail. Otherwise the unit is asked,
// and the caller must check the returned code before relying on offset_binary.
int32_t ResolveInputCoding(const std::string &host, bool offset_binary, bool twos_complement, InputCoding *coding) {
    if (offset_binary || twos_complement) {
        coding->offset_binary = offset_binary;
        coding->stated = true;
        return QM_OK;
    }
    coding->stated = false;
    return ReadInputCoding(host, &coding->offset_binary);
}

// In offset binary 0x0000 is -32768, 0x8000 is 0 and 0xFFFF is 32767. In two's complement the same
// bits are read as a signed number: 0x7FFF is 32767, 0x8000 is -32768 and 0xFFFF is -1.
int InputReading(uint16_t word, bool offset_binary) { return offset_binary ? int(word) - 32768 : int(int16_t(word)); }

// words[0] is taken as channel 1, so a caller passing one word of another channel has to correct
// the number afterwards.
nlohmann::json ChannelsJson(const uint16_t *words, int count, bool offset_binary) {
    nlohmann::json channels = nlohmann::json::array();
    for (int k = 0; k < count; ++k)
        channels.push_back({{"channel", k + 1}, {"word", words[k]}, {"value", InputReading(words[k], offset_binary)}});
    return channels;
}

// Here "value" repeats the unsigned word: a code of 0x0F9C is listed as 3996 and not turned back
// into -100, unlike the report of the set command.
nlohmann::json OutputChannelsJson(const uint16_t *words, int count) {
    nlohmann::json channels = nlohmann::json::array();
    for (int k = 0; k < count; ++k) channels.push_back({{"channel", k + 1}, {"word", words[k]}, {"value", words[k]}});
    return channels;
}

void AddAnalogCommands(CLI::App &app) {
    AddInputCommands(app);
    AddOutputCommands(app);
}

}  // namespace cli
