#include "common.h"

#include <cstdio>

#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

namespace cli {

Options g_options;
namespace {
int g_exit = 0;
}

void SetExit(int status) { g_exit = status; }
int ExitStatus() { return g_exit; }

std::string DescribeStatus(int32_t code) {
    return std::string(qm_status_name(code)) + " (" + std::to_string(code) + "): " + qm_status_meaning(code);
}

int32_t WithLibrary(const std::function<int32_t()> &op) {
    int32_t code = Qm_Open();
    if (code != QM_OK) {
        Qm_Close();
        return code;
    }
    code = op();
    Qm_Close();
    return code;
}

int Report(int32_t code, const std::string &text, const nlohmann::json &fields) {
    if (g_options.json) {
        nlohmann::json out = fields.is_object() ? fields : nlohmann::json::object();
        out["ok"] = code >= 0;
        out["code"] = code >= 0 ? 0 : code;
        if (code < 0) {
            out["status"] = qm_status_name(code);
            out["meaning"] = qm_status_meaning(code);
        }
        std::printf("%s\n", out.dump().c_str());
    } else if (code >= 0) {
        if (!text.empty()) std::printf("%s\n", text.c_str());
    } else {
        std::fprintf(stderr, "qm5xxx: %s\n", DescribeStatus(code).c_str());
    }
    SetExit(code >= 0 ? 0 : 1);
    return ExitStatus();
}

}  // namespace cli
