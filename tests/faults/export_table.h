// Every export that talks to a unit, as a uniform row: how to call it with
// fixed arguments, which unit kind answers it, which exchange path it takes,
// and what it may do to its outputs when it fails.  Shared by the fault
// matrix and the soak test.
#ifndef QM_TESTS_FAULTS_EXPORT_TABLE_H
#define QM_TESTS_FAULTS_EXPORT_TABLE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qm_5xxx.h"

namespace qmtest {

// The exchange an export runs; it decides how each fault shows.
enum class Path {
    Text,  // command line on 14001, reply ended by length or carriage return
    Pin,   // one 9-byte record on 30704, reply ended by 5 bytes or a carriage return
    Link,  // a sequence of records on 30704, reply of an exact byte count
    Discovery,  // a query datagram to UDP 30718 of each local network, 30-byte replies
    Config,     // probe of TCP 1, then the dialogue on TCP 9999 (greeting, "M", answer, records)
};

// What an export does to its outputs when the exchange fails.
enum class OnFailure {
    NoOutputs,  // has none
    Untouched,  // left exactly as the caller had them
    Zeroed,     // the elements it would deliver are set to 0, the rest untouched
    Count,      // raw replies: the count reports the bytes received, the rest of the buffer untouched
};

struct Outcome {
    int32_t code = 0;
    std::string out;  // the outputs after the call, as text
    int count = -1;   // OnFailure::Count: the count written back
};

struct ExportRow {
    std::string name;
    std::string kind;  // simulator unit kind that answers it
    std::string unit_options;
    Path path;
    int port;
    std::vector<int> reply_lengths;  // expected reply length of each exchange, in order
    OnFailure on_failure;
    std::function<Outcome(const char *host)> call;
    std::string untouched;  // `out` when nothing was written
    std::string zeroed;     // `out` after OnFailure::Zeroed
    bool checks_echo = false;  // Pin: refuses a reply whose first byte is not the get-states code
    // Text reads: the reply characters each exchange decodes (characters 0 to
    // n - 1 must arrive); empty for the sets and the firmware text.
    std::vector<int> decoded = {};
    // When the outputs of a success depend on the unit's address: what they are.
    std::function<std::string(const std::string &host)> success_out = nullptr;
};

inline std::string Words(const uint16_t *w, int n) {
    std::string s;
    char b[8];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%04X ", unsigned(w[i]));
        s += b;
    }
    return s;
}

inline std::string Bytes(const void *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", unsigned(static_cast<const unsigned char *>(p)[i]));
        s += b;
    }
    return s;
}

// True when hex (as Bytes() writes it) is nothing but the fill byte A5.
inline bool OnlyFill(const std::string &hex) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2)
        if (hex.compare(i, 2, "A5") != 0) return false;
    return true;
}

constexpr uint16_t kWordFill = 0xA5A5;
constexpr int32_t kIntFill = 0x5A5A5A5A;
constexpr unsigned char kByteFill = 0xA5;

// Units whose replies carry distinct values, so that a damaged exchange
// cannot pass for a clean one.
constexpr const char *kAnalogInputOptions =
    "samples=3 ch1=const:100 ch2=const:-7 ch3=const:1234 ch4=const:-30000 ch5=const:32767 ch6=const:1 "
    "ch7=const:0 ch8=const:-1";
constexpr const char *kAnalogOutputOptions = "out1=1 out2=4095 out3=2048 out4=7";

inline std::vector<ExportRow> ExportTable() {
    std::vector<ExportRow> t;
    auto result_only = [](int32_t code) { return Outcome{code, std::string(), -1}; };
    auto set = [&](const std::string &name, const std::string &kind, Path path, int port,
                   std::vector<int> lengths, std::function<int32_t(const char *)> f) {
        ExportRow r{name, kind, "", path, port, std::move(lengths), OnFailure::NoOutputs,
                    [f, result_only](const char *h) { return result_only(f(h)); }, "", ""};
        t.push_back(std::move(r));
    };

    // ---- single-point digital I/O
    set("Qm_IO_Set_Do", "dio", Path::Text, 14001, {7}, [](const char *h) { return Qm_IO_Set_Do(h, 1); });
    set("Qm_IO_Get_Do", "dio", Path::Text, 14001, {7}, [](const char *h) { return Qm_IO_Get_Do(h); });
    t.back().decoded = {6};
    set("Qm_IO_Get_Di", "dio", Path::Text, 14001, {7}, [](const char *h) { return Qm_IO_Get_Di(h); });
    t.back().decoded = {6};

    // ---- analog input settings
    set("Qm_5308_AD_Set_OffsetBinary", "ai", Path::Text, 14001, {7},
        [](const char *h) { return Qm_5308_AD_Set_OffsetBinary(h, 1); });
    set("Qm_5308_AD_Set_Range", "ai", Path::Text, 14001, {7},
        [](const char *h) { return Qm_5308_AD_Set_Range(h, 2); });
    set("Qm_5308_AD_Set_ScanSpeed", "ai", Path::Text, 14001, {7},
        [](const char *h) { return Qm_5308_AD_Set_ScanSpeed(h, 10); });
    set("Qm_5308_AD_Set_ChannelInterval", "ai", Path::Text, 14001, {7},
        [](const char *h) { return Qm_5308_AD_Set_ChannelInterval(h, 3); });
    set("Qm_5308_AD_Set_NumOfSampling", "ai", Path::Text, 14001, {7},
        [](const char *h) { return Qm_5308_AD_Set_NumOfSampling(h, 4); });
    set("Qm_5308_AD_Set_Cyclic", "ai", Path::Text, 14001, {7},
        [](const char *h) { return Qm_5308_AD_Set_Cyclic(h, 1, 2); });

    // ---- analog input reads: status read, then conversion read
    {
        ExportRow r{"Qm_5308_AD_Get", "ai", kAnalogInputOptions, Path::Text, 14001, {13, 53}, OnFailure::Untouched,
                    [](const char *h) {
                        uint16_t v[2] = {kWordFill, kWordFill};
                        int32_t code = Qm_5308_AD_Get(h, 3, v);
                        return Outcome{code, Words(v, 2), -1};
                    },
                    Words(std::vector<uint16_t>(2, kWordFill).data(), 2), ""};
        r.decoded = {12, 4 + 6 * 3};  // the status bytes; the fields of channels 1 to 3
        t.push_back(r);
        ExportRow m{"Qm_5308_AD_Get_MultiChannel", "ai", kAnalogInputOptions, Path::Text, 14001, {13, 53}, OnFailure::Untouched,
                    [](const char *h) {
                        uint16_t v[9];
                        for (auto &w : v) w = kWordFill;
                        int32_t code = Qm_5308_AD_Get_MultiChannel(h, 8, v);
                        return Outcome{code, Words(v, 9), -1};
                    },
                    Words(std::vector<uint16_t>(9, kWordFill).data(), 9), ""};
        m.decoded = {12, 4 + 6 * 8};
        t.push_back(m);
    }

    // ---- analog output
    set("Qm_5204_DA_Set", "ao", Path::Text, 14001, {21},
        [](const char *h) { return Qm_5204_DA_Set(h, 2, -5); });
    set("Qm_5204_DA_Set_MultiChannel", "ao", Path::Text, 14001, {21},
        [](const char *h) {
            const int16_t v[4] = {1, -1, 4095, -2048};
            return Qm_5204_DA_Set_MultiChannel(h, 4, v);
        });
    set("Qm_5204_DA_Set_OffsetBinary", "ao", Path::Text, 14001, {7},
        [](const char *h) { return Qm_5204_DA_Set_OffsetBinary(h, 0); });
    {
        const uint16_t fill2[2] = {kWordFill, kWordFill};
        const uint16_t zero2[2] = {0, kWordFill};
        ExportRow r{"Qm_5204_DA_Get", "ao", kAnalogOutputOptions, Path::Text, 14001, {21}, OnFailure::Zeroed,
                    [](const char *h) {
                        uint16_t v[2] = {kWordFill, kWordFill};
                        int32_t code = Qm_5204_DA_Get(h, 2, v);
                        return Outcome{code, Words(v, 2), -1};
                    },
                    Words(fill2, 2), Words(zero2, 2)};
        r.decoded = {4 + 4 * 2};  // the words of channels 1 and 2
        t.push_back(r);
        const uint16_t fill5[5] = {kWordFill, kWordFill, kWordFill, kWordFill, kWordFill};
        const uint16_t zero5[5] = {0, 0, 0, kWordFill, kWordFill};
        ExportRow m{"Qm_5204_DA_Get_MultiChannel", "ao", kAnalogOutputOptions, Path::Text, 14001, {21}, OnFailure::Zeroed,
                    [](const char *h) {
                        uint16_t v[5];
                        for (auto &w : v) w = kWordFill;
                        int32_t code = Qm_5204_DA_Get_MultiChannel(h, 3, v);
                        return Outcome{code, Words(v, 5), -1};
                    },
                    Words(fill5, 5), Words(zero5, 5)};
        m.decoded = {4 + 4 * 3};
        t.push_back(m);
    }

    // ---- firmware version (every unit kind answers it)
    {
        std::string fill = Bytes(std::string(32, char(kByteFill)).data(), 32);
        ExportRow r{"Qm_Get_Firm_Version", "dio", "", Path::Text, 14001, {25}, OnFailure::Untouched,
                    [](const char *h) {
                        char b[32];
                        std::memset(b, kByteFill, sizeof b);
                        int32_t code = Qm_Get_Firm_Version(h, b, 30);
                        return Outcome{code, Bytes(b, sizeof b), -1};
                    },
                    fill, ""};
        t.push_back(r);
    }

    // ---- two-input/one-output unit: module pins
    set("Qm_5x60_Set_Do", "5x60", Path::Pin, 30704, {5},
        [](const char *h) { return Qm_5x60_Set_Do(h, 1); });
    for (int selector = 0; selector < 3; ++selector) {
        set("Qm_5x60_Get_Di/" + std::to_string(selector), "5x60", Path::Pin, 30704, {5},
            [selector](const char *h) { return Qm_5x60_Get_Di(h, selector); });
        t.back().unit_options = "di1=1 di2=0 do=1";
        t.back().checks_echo = true;
    }
    set("Qm_5x60_Get_Do", "5x60", Path::Pin, 30704, {5},
        [](const char *h) { return Qm_5x60_Get_Do(h); });
    t.back().unit_options = "di1=0 di2=1 do=1";
    t.back().checks_echo = true;

    // ---- clocked link unit
    set("Qm_Output", "link", Path::Link, 30704, {85},
        [](const char *h) { return Qm_Output(h, 0x55); });
    {
        const int32_t fill[2] = {kIntFill, kIntFill};
        ExportRow r{"Qm_Input", "link", "input=43 nibble=14", Path::Link, 30704, {100}, OnFailure::Untouched, [](const char *h) {
                        int32_t v[2] = {kIntFill, kIntFill};
                        int32_t code = Qm_Input(h, &v[0], &v[1]);
                        return Outcome{code, Bytes(v, sizeof v), -1};
                    },
                    Bytes(fill, sizeof fill), ""};
        t.push_back(r);
        ExportRow io{"Qm_InOut", "link", "input=43 nibble=14", Path::Link, 30704, {100}, OnFailure::Untouched, [](const char *h) {
                         int32_t v[2] = {kIntFill, kIntFill};
                         int32_t code = Qm_InOut(h, 0x2A, &v[0], &v[1]);
                         return Outcome{code, Bytes(v, sizeof v), -1};
                     },
                     Bytes(fill, sizeof fill), ""};
        t.push_back(io);
        ExportRow g{"Gpio_InOuts", "link", "input=43 nibble=14", Path::Link, 30704, {85}, OnFailure::Count, [](const char *h) {
                        uint8_t b[112];
                        std::memset(b, kByteFill, sizeof b);
                        int16_t count = 0x1234;
                        int32_t code = Gpio_InOuts(h, 0x17, b, &count);
                        return Outcome{code, Bytes(b, sizeof b), count};
                    },
                    "", ""};
        t.push_back(g);
    }
    return t;
}

// The MAC text the simulator gives a unit at a 127.A.B.C address by default.
inline std::string DefaultMacText(const std::string &host) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char text[18] = "00-00-00-00-00-00";
    if (std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
        std::snprintf(text, sizeof text, "00-20-4A-%02X-%02X-%02X", b & 0xFF, c & 0xFF, d & 0xFF);
    return text;
}

// Network configuration.  These reach every local network's broadcast
// address: call them only where the local networks are the unit's own
// loopback address (the fault matrix reopens the library with such an
// interface list) and where no program can be started.
inline std::vector<ExportRow> NetconfigTable() {
    std::vector<ExportRow> t;
    ExportRow find{"Qm_Get_IPAddress", "dio", "", Path::Discovery, 30718, {30}, OnFailure::Untouched,
                   [](const char *h) {
                       char b[20];
                       std::memset(b, kByteFill, sizeof b);
                       int32_t code = Qm_Get_IPAddress(DefaultMacText(h).c_str(), b, 16);
                       return Outcome{code, Bytes(b, sizeof b), -1};
                   },
                   // after a failure: empty text, nothing else written
                   "00" + Bytes(std::string(19, char(kByteFill)).data(), 19), ""};
    find.success_out = [](const std::string &host) {
        std::string out = Bytes(host.c_str(), host.size() + 1);
        return out + Bytes(std::string(20 - host.size() - 1, char(kByteFill)).data(), 20 - host.size() - 1);
    };
    t.push_back(find);
    ExportRow assign{"Qm_Set_IPAddress", "dio", "", Path::Config, 9999, {16}, OnFailure::NoOutputs,
                     [](const char *h) { return Outcome{Qm_Set_IPAddress(DefaultMacText(h).c_str(), h, 8), "", -1}; },
                     "", ""};
    t.push_back(assign);
    return t;
}

}  // namespace qmtest

#endif
