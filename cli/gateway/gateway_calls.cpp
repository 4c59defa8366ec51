// A unit's read and a command's calls: the library calls in turn, each
// through the gate, stopping at the first failure.
#include <functional>

#include "common.h"
#include "gateway_unit.h"
#include "qm_5xxx.h"

namespace gateway {

namespace {

// A read or a command: the calls in turn, stopping at the first failure.
struct Steps {
    // The gate is held by reference, so a Steps must not outlive the gateway it was made in.
    explicit Steps(LibraryGate &g) : gate(g) {}
    LibraryGate &gate;
    int32_t code = 0;
    std::string call;
    // A negative return is a failure; anything else is success and, for many calls, the reading
    // itself. The first failure stays in code with its call's name, and from then on Run returns
    // false without calling f, so calls can be listed without checks between them. *result is
    // filled before the sign is tested: after a failure it holds the negative status, not a
    // reading.
    bool Run(const char *name, const std::function<int32_t()> &f, int32_t *result = nullptr) {
        if (code < 0) return false;
        const int32_t r = gate.Call(name, f);
        if (result) *result = r;
        if (r >= 0) return true;
        code = r;
        call = name;
        return false;
    }
};

}  // namespace

// Takes no lock and leaves the unit unchanged: what was learned goes back in the Reading and
// through the two pointers. When r.code is negative, the values in r are not readings.
Reading Gateway::Read(const Unit &u, bool *coding_known, bool *offset_binary) {
    Reading r;
    Steps s(gate_);
    const std::string host = u.info.unit.host;
    const char *h = host.c_str();
    const auto started = Clock::now();
    switch (u.info.unit.kind) {
    case UnitKind::Dio:
        s.Run("Qm_IO_Get_Di", [&] { return Qm_IO_Get_Di(h); }, &r.a) &&
            s.Run("Qm_IO_Get_Do", [&] { return Qm_IO_Get_Do(h); }, &r.b);
        break;
    case UnitKind::FiveSixty:
        s.Run("Qm_5x60_Get_Di", [&] { return Qm_5x60_Get_Di(h, 0); }, &r.a) &&
            s.Run("Qm_5x60_Get_Do", [&] { return Qm_5x60_Get_Do(h); }, &r.b);
        break;
    case UnitKind::AnalogIn:
        // The coding is asked for only while it is not known. If that fails, Run skips the channel
        // read below, and a failure of either clears the flag, so that the coding is asked for
        // again before words are interpreted.
        if (!*coding_known && s.Run("status read (coding)", [&] { return cli::ReadInputCoding(host, offset_binary); }))
            *coding_known = true;
        s.Run("Qm_5308_AD_Get_MultiChannel", [&] { return Qm_5308_AD_Get_MultiChannel(h, 8, r.words); });
        if (s.code < 0) *coding_known = false;
        r.offset_binary = *offset_binary;
        break;
    case UnitKind::AnalogOut:
        s.Run("Qm_5204_DA_Get_MultiChannel", [&] { return Qm_5204_DA_Get_MultiChannel(h, 4, r.words); });
        break;
    case UnitKind::Link: {
        int32_t in = 0, type = 0;
        if (s.Run("Qm_Input", [&] { return Qm_Input(h, &in, &type); })) {
            r.a = in;
            r.b = type;
        }
        break;
    }
    }
    r.code = s.code;
    r.call = s.call;
    // The duration comes from the steady clock and end_us from the system clock, so setting the
    // time of day cannot distort ms.
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    r.end_us = NowUs();
    return r;
}

// The library calls run without mutex_, which is taken only to record the outcome. Each set except
// the pattern is followed by a read back. If only that read fails, the command still counts as
// failed, and the result's call names the read, which tells that the set itself returned success.
void Gateway::Carry(Unit &u, const Pending &p) {
    const Command &c = p.command;
    const std::string host = u.info.unit.host;
    const char *h = host.c_str();
    Steps s(gate_);
    json readback = nullptr;
    const auto started = Clock::now();
    switch (c.op) {
    case Command::Op::Output: {
        const bool dio = u.info.unit.kind == UnitKind::Dio;
        int32_t back = 0;
        if (dio ? s.Run("Qm_IO_Set_Do", [&] { return Qm_IO_Set_Do(h, c.value); }) &&
                      s.Run("Qm_IO_Get_Do", [&] { return Qm_IO_Get_Do(h); }, &back)
                : s.Run("Qm_5x60_Set_Do", [&] { return Qm_5x60_Set_Do(h, c.value); }) &&
                      s.Run("Qm_5x60_Get_Do", [&] { return Qm_5x60_Get_Do(h); }, &back))
            readback = {{"output", back}};
        break;
    }
    case Command::Op::AnalogOne:
    case Command::Op::AnalogAll: {
        bool set = false;
        if (c.op == Command::Op::AnalogOne) {
            set = s.Run("Qm_5204_DA_Set", [&] { return Qm_5204_DA_Set(h, c.channel, int16_t(c.value)); });
        } else {
            // Values [100, 200] make v {100, 200, 0, 0} with a count of 2. ParseCommand admits one
            // to four values, so the count never passes the end of v.
            int16_t v[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < c.values.size() && i < 4; ++i) v[i] = int16_t(c.values[i]);
            set = s.Run("Qm_5204_DA_Set_MultiChannel",
                        [&] { return Qm_5204_DA_Set_MultiChannel(h, int32_t(c.values.size()), v); });
        }
        uint16_t words[4] = {};
        if (set && s.Run("Qm_5204_DA_Get_MultiChannel", [&] { return Qm_5204_DA_Get_MultiChannel(h, 4, words); }))
            readback = {{"words", {words[0], words[1], words[2], words[3]}}};
        break;
    }
    case Command::Op::Pattern:
        s.Run("Qm_Output", [&] { return Qm_Output(h, c.value); });
        break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const json result = ResultJson(c, s.code, s.call, NowUs(), ms, readback);
    {
        // Failed results are kept for their ids like good ones, the oldest going first once there
        // are more than kRecentResults.
        std::lock_guard<std::mutex> lock(mutex_);
        ++u.commands_by_outcome[s.code < 0 ? "failed" : "ok"];
        if (!c.id.is_null()) {
            u.recent.emplace_back(Dump(c.id), result);
            if (u.recent.size() > kRecentResults) u.recent.pop_front();
        }
        // The new state soon, and a unit in back-off is read at once when a
        // command got through to it.
        if (s.code >= 0) u.next_due = Clock::now();
    }
    Answer(u, result);
}

}  // namespace gateway
