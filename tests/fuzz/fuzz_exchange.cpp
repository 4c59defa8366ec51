// Whole exchanges against a peer that answers with the fuzzer's bytes.
// Input: a selector byte picks an export, its exchanges then read their
// peer's behaviour from the following bytes (see fake_net.h); while bytes
// are left, the next selector picks the next export (at most four per
// input), so what one call leaves behind meets the next.
//
// After every call: the layer is Ready, no socket or event object is held,
// nothing was released twice, outputs were written only as the export may
// write them, returned values lie in their range, a read succeeded only
// with the characters it decodes received, and the raw-reply count is the
// number of bytes received.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "faults/export_table.h"
#include "fuzz/fake_net.h"
#include "net/connection.h"

using namespace qmtest;

namespace {

[[noreturn]] void Fail(const std::string &row, const char *what, int32_t code) {
    std::fprintf(stderr, "%s: %s (code %d)\n", row.c_str(), what, int(code));
    std::abort();
}

int32_t Int32At(const std::string &hex, size_t index) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | uint32_t(std::stoul(hex.substr((index * 4 + size_t(b)) * 2, 2), nullptr, 16));
    return int32_t(v);
}

std::vector<ExportRow> Rows() {
    std::vector<ExportRow> rows = ExportTable();
    // Network configuration: discovery over UDP and the configuration dialogue.
    ExportRow find{"Qm_Get_IPAddress", "", "", Path::Text, 30718, {30}, OnFailure::Untouched,
                   [](const char *) {
                       char b[20];
                       std::memset(b, kByteFill, sizeof b);
                       int32_t code = Qm_Get_IPAddress("00-20-4A-01-02-03", b, 16);
                       return Outcome{code, Bytes(b, sizeof b), -1};
                   },
                   "", ""};
    rows.push_back(find);
    ExportRow assign{"Qm_Set_IPAddress", "", "", Path::Text, 9999, {0}, OnFailure::NoOutputs,
                     [](const char *) { return Outcome{Qm_Set_IPAddress("00:20:4A:01:02:03", "10.77.0.9", 24), "", -1}; },
                     "", ""};
    rows.push_back(assign);
    return rows;
}

// Whether the last reply line held characters 0 to decoded - 1: all of a
// reply of full length, else as many bytes as arrived, wherever the
// carriage return that ended it early stands.
bool ReplyHeld(int expected, int decoded) {
    const auto &st = qmfuzz::Stats();
    return st.reply_size >= size_t(expected) || st.reply_size >= size_t(decoded);
}

void CheckValues(const ExportRow &row, const Outcome &got) {
    const std::string &n = row.name;
    const int32_t c = got.code;
    if (c >= 0 && !row.decoded.empty() && !ReplyHeld(row.reply_lengths.back(), row.decoded.back()))
        Fail(n, "success from characters that never arrived", c);
    if (row.on_failure == OnFailure::Count) {
        // The bytes this exchange received, at most the expected count.
        const size_t received = qmfuzz::Stats().reply_size;
        const int want = int(received < size_t(row.reply_lengths[0]) ? received : size_t(row.reply_lengths[0]));
        if (got.count != want) Fail(n, "count is not the bytes received", got.count);
    }
    if (c < 0) {
        if (c == QM_E_ARGUMENT) Fail(n, "valid arguments rejected", c);
        switch (row.on_failure) {
        case OnFailure::NoOutputs: break;
        case OnFailure::Untouched:
            if (n == "Qm_Get_IPAddress") {
                if (got.out.substr(0, 2) != "00" || got.out.substr(32) != "A5A5A5A5") Fail(n, "buffer not empty text after a failure", c);
            } else if (got.out != row.untouched) {
                Fail(n, "outputs written on failure", c);
            }
            break;
        case OnFailure::Zeroed:
            if (got.out != row.zeroed) Fail(n, "outputs not cleared on failure", c);
            break;
        case OnFailure::Count: break;
        }
    }
    if (row.on_failure == OnFailure::Count) {
        if (got.count < 0 || got.count > row.reply_lengths[0]) Fail(n, "count out of range", got.count);
        if (!OnlyFill(got.out.substr(size_t(got.count) * 2)))
            Fail(n, "buffer written beyond the count", c);
    }
    if (c < 0) return;
    if (n.rfind("Qm_IO_Get", 0) == 0 && c > 255) Fail(n, "value beyond a byte", c);
    if (n == "Qm_5x60_Get_Di/0" && c > 3) Fail(n, "inputs beyond two bits", c);
    if ((n == "Qm_5x60_Get_Di/1" || n == "Qm_5x60_Get_Di/2" || n == "Qm_5x60_Get_Do") && c > 1) Fail(n, "state beyond one bit", c);
    if (n.find("_Set") != std::string::npos || n == "Qm_Output") {
        if (c != 0) Fail(n, "a set returned a value", c);
    }
    if (n == "Qm_Input" || n == "Qm_InOut") {
        int32_t input = Int32At(got.out, 0), type = Int32At(got.out, 1);
        if (input < 0 || input > 127) Fail(n, "input beyond seven bits", input);
        if (type != 0 && type != 1 && type != 7 && type != 31 && type != 127) Fail(n, "no such type code", type);
    }
    if (n == "Qm_Get_Firm_Version") {
        // The text and its NUL (21 bytes at most), nothing behind the NUL.
        size_t nul = got.out.find("00");
        while (nul != std::string::npos && nul % 2) nul = got.out.find("00", nul + 1);
        if (nul == std::string::npos || nul / 2 > 20) Fail(n, "version text without its NUL", c);
        if (!OnlyFill(got.out.substr(nul + 2))) Fail(n, "written beyond the text", c);
    }
    if (n == "Qm_Get_IPAddress") {
        if (got.out.substr(0, 20) != Bytes("10.77.0.9", 10)) Fail(n, "not the sender's address", c);
        if (got.out.substr(32) != "A5A5A5A5") Fail(n, "written beyond the size", c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<ExportRow> rows = Rows();
    static const bool trace = std::getenv("QM_FUZZ_TRACE") != nullptr;  // each call and its code on stderr
    if (size == 0) return 0;
    qm::ResetConnectionLayerForTests();
    qmfuzz::InstallFakeNet(data, size, false);
    if (Qm_Open() != QM_OK) std::abort();
    for (int calls = 0; calls < 4; ++calls) {
        int selector = qmfuzz::NextByte();
        if (selector < 0) break;
        const ExportRow &row = rows[size_t(selector) % rows.size()];
        const int spawns = qmfuzz::Stats().spawns;
        const Outcome got = row.call("10.77.0.9");
        if (qm::ConnState != qm::ConnStates::Ready) Fail(row.name, "layer not Ready afterwards", got.code);
        if (qm::SocketHeld() || qm::EventHeld()) Fail(row.name, "a handle still held", got.code);
        const auto &st = qmfuzz::Stats();
        if (st.sockets_open != 0) Fail(row.name, "a socket left open", st.sockets_open);
        if (st.events_open != 0) Fail(row.name, "an event object left open", st.events_open);
        if (st.double_releases != 0) Fail(row.name, "a handle released twice", st.double_releases);
        if (st.spawns - spawns > 1) Fail(row.name, "more than one program started", st.spawns);
        if (qm::WaitTimeoutMs != qm::kDefaultWaitMs) Fail(row.name, "the wait time not restored", qm::WaitTimeoutMs);
        CheckValues(row, got);
        if (trace) std::fprintf(stderr, "%s -> %d\n", row.name.c_str(), int(got.code));
    }
    Qm_Close();
    qmfuzz::RemoveFakeNet();
    return 0;
}
