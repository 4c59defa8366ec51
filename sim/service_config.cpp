// The module's configuration port (TCP 9999): a greeting when the
// connection opens, monitor mode on "M", then "S0", five setup records and
// "RS".  Whatever differs from that is noted in the connection's record; a
// complete setup moves the unit to the address of the first record.
#include <cstdio>

#include "sim.h"

namespace qmsim {

namespace {

enum Stage { kAwaitMonitor = 0, kSetup = 1, kDone = 2 };

// Offsets, byte counts and type of the five records, in the order sent.
struct RecordShape {
    int count;
    int offset;
    int type;
};
constexpr RecordShape kShapes[5] = {
    {0x20, 0x0000, 0x10}, {0x20, 0x0020, 0x10}, {0x20, 0x0040, 0x10}, {0x18, 0x0060, 0x10}, {0x00, 0x0000, 0x01}};

// The fixed bytes of the first setup block: (offset, value); every other
// byte from 4 on except the bit count at 6 is 0.
constexpr int kFixed[][2] = {{16, 0x4C}, {17, 0x01}, {20, 0xB1}, {21, 0x36}, {28, 0xC0}};

enum class Parse { Incomplete, Wrong, Complete };

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Checks one decoded record against its place in the sequence.
bool CheckRecord(int index, const std::string &r, std::string *why) {
    const RecordShape &shape = kShapes[index];
    auto byte = [&](size_t i) { return int(static_cast<unsigned char>(r[i])); };
    const std::string name = "record " + std::to_string(index + 1);
    if (r.size() != size_t(shape.count) + 5) {
        *why = name + ": " + std::to_string(r.size()) + " bytes, expected " + std::to_string(shape.count + 5);
        return false;
    }
    if (byte(0) != shape.count || (byte(1) << 8 | byte(2)) != shape.offset || byte(3) != shape.type) {
        *why = name + ": count, offset or type wrong";
        return false;
    }
    if (byte(r.size() - 1) != 0xFF) {
        *why = name + ": check byte not FF";
        return false;
    }
    for (int i = 0; i < shape.count; ++i) {
        int expected = 0;
        if (index == 0) {
            if (i < 4 || i == 6) continue;
            for (const auto &f : kFixed)
                if (f[0] == i) expected = f[1];
        }
        if (byte(4 + size_t(i)) != expected) {
            char text[96];
            std::snprintf(text, sizeof text, ": data byte %d is %02X, expected %02X", i, byte(4 + size_t(i)), expected);
            *why = name + text;
            return false;
        }
    }
    if (index == 0 && byte(4 + 6) > 32) {
        *why = "record 1: bit count above 32";
        return false;
    }
    return true;
}

// Parses what followed "M": "S0" CR, five records, "RS" CR.
Parse ParseSetup(const std::string &in, std::string *address, int *bits, std::string *why) {
    size_t pos = 0;
    auto literal = [&](const std::string &text) {
        size_t n = std::min(text.size(), in.size() - pos);
        if (in.compare(pos, n, text, 0, n) != 0) {
            *why = "expected " + (text == "S0\r" ? std::string("S0 CR") : std::string("RS CR")) + " at byte " +
                   std::to_string(pos);
            return Parse::Wrong;
        }
        if (n < text.size()) return Parse::Incomplete;
        pos += n;
        return Parse::Complete;
    };
    Parse p = literal("S0\r");
    if (p != Parse::Complete) return p;
    for (int index = 0; index < 5; ++index) {
        if (pos >= in.size()) return Parse::Incomplete;
        if (in[pos] != ':') {
            *why = "record " + std::to_string(index + 1) + ": no colon";
            return Parse::Wrong;
        }
        size_t end = pos + 1;
        while (end < in.size() && IsUpperHex(in[end])) ++end;
        if (end == in.size()) return Parse::Incomplete;
        if (in[end] != '\\' || (end - pos - 1) % 2 != 0) {
            *why = "record " + std::to_string(index + 1) + ": not upper-case hexadecimal pairs ended by a backslash";
            return Parse::Wrong;
        }
        std::string record;
        FromHex(in.substr(pos + 1, end - pos - 1), &record);
        if (!CheckRecord(index, record, why)) return Parse::Wrong;
        if (index == 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(static_cast<unsigned char>(record[4])),
                          unsigned(static_cast<unsigned char>(record[5])),
                          unsigned(static_cast<unsigned char>(record[6])),
                          unsigned(static_cast<unsigned char>(record[7])));
            *address = text;
            *bits = static_cast<unsigned char>(record[10]);
        }
        pos = end + 1;
    }
    return literal("RS\r");
}

class ConfigService : public Service {
public:
    int Port() const override { return kConfigPort; }

    // The greeting goes out as soon as the connection is accepted (unless
    // the unit's greeting-delay says otherwise), as a module's may: it can
    // reach the library together with the connect notification.
    void OnOpen(Unit &unit, Conn &conn) override {
        conn.Reply("*** 5xxx network module  MAC " + unit.mac + "\r\nPress M for monitor mode\r\n",
                   unit.model->greeting_delay_ms);
    }

    void OnData(Unit &unit, Conn &conn) override {
        if (conn.stage == kAwaitMonitor) {
            if (conn.in[0] != 'M') {
                conn.Report("expected M first");
                Finish(conn);
                return;
            }
            conn.in.erase(0, 1);
            conn.stage = kSetup;
            conn.Reply("*** monitor mode\r\n0>");
        }
        if (conn.stage != kSetup) {
            conn.in.clear();
            return;
        }
        std::string address, why;
        int bits = 0;
        switch (ParseSetup(conn.in, &address, &bits, &why)) {
        case Parse::Incomplete:
            return;
        case Parse::Wrong:
            conn.Report(why);
            Finish(conn);
            return;
        case Parse::Complete:
            unit.setup = address + "/" + std::to_string(bits);
            if (address != unit.address) unit.move_to = address;
            Finish(conn);
            return;
        }
    }

    // A complete setup is some 300 bytes; the parse starts from the top at
    // each chunk, so the bound also bounds that work.
    size_t MaxInput() const override { return 1024; }

private:
    static void Finish(Conn &conn) {
        conn.stage = kDone;
        conn.in.clear();
    }
};

}  // namespace

std::unique_ptr<Service> MakeConfigService() { return std::make_unique<ConfigService>(); }

}  // namespace qmsim
