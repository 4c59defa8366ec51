// The tool's shared parts: the library opened around an operation, the
// outcome of a command as text or JSON, the exit status.  The argument
// checks are in arguments.cpp, the parse in run.cpp.
#include "common.h"

#include <cstdio>
#include <fstream>

#include "qm_5xxx.h"
#include "qm_5xxx_internal.h"
#include "qm_5xxx_status.h"
#include "trace.h"

namespace cli {

// Holds the state the subcommands share, the parsed options and the exit status, and turns a
// library code into output. A command usually runs its operation through WithLibrary and hands the
// code to Report, which prints it and sets the exit status. Outcome builds the JSON for Report and
// for the watches, which open the library themselves and call ApplyWait before each read.
Options g_options;
namespace {
int g_exit = 0;
}

void SetExit(int status) { g_exit = status; }
int ExitStatus() { return g_exit; }

// `digits` is a minimum, so 1000 with 4 gives "0x03E8" and a larger value is not cut. The buffer
// has room for up to 13 digits.
std::string HexText(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

const char *StateWord(int state) { return state ? "on" : "off"; }

std::string DescribeStatus(int32_t code) {
    // The cause, where the tool saw it, says more than the code's meaning.
    const std::string cause = FailureCause(code);
    return std::string(qm_status_name(code)) + " (" + std::to_string(code) + "): " +
           (cause.empty() ? std::string(qm_status_meaning(code)) : cause + " (nothing listens on that port)");
}

std::string OpenHint(int32_t code) {
    if (code != QM_E_NO_INTERFACE) return std::string();
    return "The library needs a network interface besides loopback, even for units on 127.x addresses: it "
           "reads the list of local networks when it opens, and stops when loopback is all there is.  Bring up "
           "any other interface (a veth pair or a dummy device will do), or run inside a network namespace as "
           "scripts/demo does: unshare -rn, then a veth pair with an address such as 10.77.1.1/24.";
}

void ApplyWait() {
    // Zero means --wait was not given and leaves the library's own wait in place.
    if (g_options.wait_ms > 0) qm::SetWaitTimeout(g_options.wait_ms);
}

int32_t WithLibrary(const std::function<int32_t()> &op) {
    int32_t code = Qm_Open();
    if (code != QM_OK) {
        TraceLine("Qm_Open gave " + DescribeStatus(code));
        // Qm_Close is called even after a failed open, and `op` does not run.
        Qm_Close();
        return code;
    }
    ApplyWait();
    code = op();
    TraceStatus(code);
    Qm_Close();
    return code;
}

nlohmann::json Outcome(int32_t code, const nlohmann::json &fields) {
    // On failure the fields are dropped, so no value can be mistaken for a reading.
    nlohmann::json out = code >= 0 && fields.is_object() ? fields : nlohmann::json::object();
    out["ok"] = code >= 0;
    // A positive code is a result, such as an input state of 1, and is written as 0; the value
    // itself has to come in `fields`. "ok" and "code" are set after the fields and replace any of
    // the same name.
    out["code"] = code >= 0 ? 0 : code;
    if (code < 0) {
        out["status"] = qm_status_name(code);
        out["meaning"] = qm_status_meaning(code);
        const std::string cause = FailureCause(code);
        if (!cause.empty()) out["cause"] = cause;
        std::string hint = OpenHint(code);
        if (!hint.empty()) out["hint"] = hint;
    }
    return out;
}

int Report(int32_t code, const std::string &text, const nlohmann::json &fields, const nlohmann::json &diagnostics) {
    if (g_options.json) {
        nlohmann::json out = Outcome(code, fields);
        // Merged last, so a diagnostic replaces a key of the same name from Outcome.
        if (code < 0 && diagnostics.is_object()) out.update(diagnostics);
        std::printf("%s\n", out.dump().c_str());
    } else if (code >= 0) {
        if (!text.empty()) std::printf("%s\n", text.c_str());
    } else {
        // Text failures go to stderr, while JSON failures stay on stdout, where a reader expects
        // one object either way.
        std::fprintf(stderr, "qm5xxx: %s\n", DescribeStatus(code).c_str());
        std::string hint = OpenHint(code);
        if (!hint.empty()) std::fprintf(stderr, "qm5xxx: %s\n", hint.c_str());
    }
    std::fflush(stdout);
    SetExit(code >= 0 ? 0 : kExitFailure);
    return ExitStatus();
}

namespace {

void PrintUsageError(const std::string &message) {
    if (g_options.json) {
        nlohmann::json out = {{"ok", false},
                              {"code", QM_E_ARGUMENT},
                              {"status", "usage"},
                              {"meaning", "wrong command line: nothing was sent"},
                              {"message", message}};
        std::printf("%s\n", out.dump().c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "qm5xxx: %s\nRun with --help for more information.\n", message.c_str());
    }
}

}  // namespace

// Sets the exit status as well as returning it, so a callback may ignore the result, as the watch
// commands do.
int UsageError(const std::string &message) {
    PrintUsageError(message);
    SetExit(kExitUsage);
    return kExitUsage;
}

bool MayWrite(const std::string &path, bool force, std::string *message) {
    // With force the path is not looked at; `message` is written only when the answer is false.
    if (force) return true;
    std::ifstream existing(path);
    if (!existing) return true;
    *message = "'" + path + "' exists: give --force to overwrite it, or another file name";
    return false;
}

// ------------------------------------------------- the analog input coding

int32_t ReadInputCoding(const std::string &host, bool *offset_binary) {
    return qm::ReadAnalogInputCoding(host.c_str(), offset_binary);
}

}  // namespace cli
