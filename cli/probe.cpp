#include "probe.h"

#include "common.h"
#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

namespace cli {
namespace {

// A refusal means "not this kind"; anything else ends the probing.
bool NotThisKind(int32_t code) { return code == QM_E_REFUSED; }

int32_t ProbeDio(const std::string &host, Info *info) {
    int32_t input = Qm_IO_Get_Di(host.c_str());
    if (input < 0) return input;
    int32_t output = Qm_IO_Get_Do(host.c_str());
    if (output < 0) return output;
    info->kind = "dio";
    info->title = "single-point digital I/O unit (dio)";
    auto word = [](int32_t v) {
        return v == 0 || v == 1 ? std::string(StateWord(v)) : std::to_string(v) + " (" + HexText(unsigned(v), 2) + ")";
    };
    info->rows.push_back({"input", word(input)});
    info->rows.push_back({"output", word(output)});
    info->fields["input"] = input;
    info->fields["output"] = output;
    return QM_OK;
}

int32_t ProbeAo(const std::string &host, Info *info) {
    uint16_t words[4] = {};
    int32_t code = Qm_5204_DA_Get_MultiChannel(host.c_str(), 4, words);
    if (code < 0) return code;
    info->kind = "ao";
    info->title = "analog output unit 5204 (ao)";
    for (int k = 0; k < 4; ++k) info->lines.push_back(OutputLine(k + 1, words[k]));
    info->fields["channels"] = OutputChannelsJson(words, 4);
    return QM_OK;
}

int32_t ProbeAi(const std::string &host, Info *info) {
    InputCoding coding;
    int32_t code = ResolveInputCoding(host, false, false, &coding);
    if (code < 0) return code;
    uint16_t words[8] = {};
    code = Qm_5308_AD_Get_MultiChannel(host.c_str(), 8, words);
    if (code < 0) return code;
    info->kind = "ai";
    info->title = "analog input unit 5308 (ai)";
    info->rows.push_back({"coding", coding.Note()});
    for (int k = 0; k < 8; ++k) info->lines.push_back(InputLine(k + 1, words[k], coding.offset_binary));
    info->fields["coding"] = coding.Name();
    info->fields["channels"] = ChannelsJson(words, 8, coding.offset_binary);
    return QM_OK;
}

int32_t ProbePins(const std::string &host, Info *info) {
    int32_t inputs = Qm_5x60_Get_Di(host.c_str(), 0);
    if (inputs < 0) return inputs;
    int32_t output = Qm_5x60_Get_Do(host.c_str());
    if (output < 0) return output;
    info->kind = "pins";
    info->title = "a unit on the module's pins: the 5x60 unit or a clocked link unit (the pins do not tell which)";
    info->rows.push_back({"inputs", InputsText(0, inputs) + " (pins 0 and 1)"});
    info->rows.push_back({"output", std::string(StateWord(output != 0)) + " (pin 2)"});
    info->fields.update(InputsJson(0, inputs));
    info->fields["output"] = output;
    return QM_OK;
}

}  // namespace

int32_t Probe(const std::string &host, Info *info) {
    char text[32] = {};
    info->firmware_code = Qm_Get_Firm_Version(host.c_str(), text, int32_t(sizeof text));
    info->firmware = text;
    const int32_t f = info->firmware_code;
    // No controller answers on port 14001 (refused, no connection, or a
    // bridge with nothing behind it): a unit on the module's pins may still
    // answer on its own port.  If that fails too, the firmware query's
    // failure says more.
    if (f == QM_E_SEND_FAILED || f == QM_E_CONNECT_TIMEOUT || f == QM_E_CONNECT_FAILED || f == QM_E_REFUSED ||
        f == QM_E_RECV_TIMEOUT) {
        int32_t code = ProbePins(host, info);
        return code < 0 ? f : code;
    }
    if (f < 0) return f;
    for (auto probe : {ProbeDio, ProbeAo, ProbeAi}) {
        int32_t code = probe(host, info);
        if (!NotThisKind(code)) return code;
    }
    // The controller answers the firmware query and refuses every read:
    // the module's pins are what is left.
    return ProbePins(host, info);
}

}  // namespace cli
