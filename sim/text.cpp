// Text helpers of the simulator (see text.h).
#include "text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace qmsim {

// Counts from an arbitrary start and is not moved by changes of the wall clock, so it suits
// deadlines and intervals, not dates. 2 s and 345678901 ns give 2345.
int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A run of blanks counts as one separator, so no word is ever empty; a blank line gives no words.
std::vector<std::string> SplitWords(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

std::vector<std::string> SplitAt(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        auto at = text.find(separator, pos);
        // After the last separator, at is npos and the length exceeds what is left, so substr
        // takes the rest. "a::b" gives "a", "" and "b", and "a:" ends with an empty part.
        parts.push_back(text.substr(pos, at - pos));
        if (at == std::string::npos) break;
        pos = at + 1;
    }
    return parts;
}

bool ParseOptions(const std::vector<std::string> &words, size_t first,
                  std::map<std::string, std::string> *options, std::string *error) {
    for (size_t i = first; i < words.size(); ++i) {
        // Splits at the first '=', so "k=a=b" sets k to "a=b" and "k=" sets an empty value. A
        // repeated key keeps its last value, and pairs read before a bad word stay in the map.
        auto eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "expected key=value, got '" + words[i] + "'";
            return false;
        }
        (*options)[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
}

bool ParseWholeNumber(const std::string &text, long long lo, long long hi, int base, long long *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    // strtoll reports overflow through errno but never resets it, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, base);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::string ToHex(const std::string &bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte from 0x80 up could be a negative char, and its shifted value a
    // negative index into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool FromHex(const std::string &hex, std::string *bytes) {
    // An odd length is refused before *bytes is touched; a bad digit is found later, when the
    // bytes before it have already been stored.
    if (hex.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(char(hi * 16 + lo));
    }
    return true;
}

bool NormalizeMac(std::string *mac, std::string *why) {
    bool good = mac->size() == 17;
    for (size_t i = 0; good && i < 17; ++i) {
        char &c = (*mac)[i];
        const unsigned char u = static_cast<unsigned char>(c);
        // Positions 2, 5, 8, 11 and 14 hold separators, the others digits. The two kinds of
        // separator may be mixed.
        if (i % 3 == 2) {
            good = c == '-' || c == ':';
        } else {
            good = std::isxdigit(u) != 0;
            c = char(std::toupper(u));
        }
    }
    if (!good) *why = "expected six hexadecimal pairs separated by '-' or ':', got '" + *mac + "'";
    return good;
}

std::string MacDigits(const std::string &mac) {
    std::string out;
    for (char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string MacBytes(const std::string &mac) {
    std::string bytes;
    const std::string hex = MacDigits(mac);
    // With any count of digits but twelve, the result is six zero bytes, so callers can rely on
    // the length.
    if (hex.size() != 12 || !FromHex(hex, &bytes)) bytes.assign(6, '\0');
    return bytes;
}

uint32_t AddressOf(const std::string &text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
    return a.s_addr;
}

bool IsDottedQuad(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsLoopback(const std::string &address) { return (ntohl(AddressOf(address)) >> 24) == 127; }

bool UsableUnitAddress(const std::string &address, std::string *why) {
    // Checked first, since AddressOf would turn an unreadable text into 0 and the reason given
    // would be the wrong one.
    if (!IsDottedQuad(address)) {
        *why = "'" + address + "' is not a dotted-quad IPv4 address";
        return false;
    }
    const uint32_t first = ntohl(AddressOf(address)) >> 24;
    // First octets 1 to 223 pass, loopback's 127 among them.
    if (first == 0 || first >= 224) {
        *why = address + " cannot be a unit's address (" +
               (first == 0 ? std::string("0.x.x.x stands for this host; bound, 0.0.0.0 takes every address")
                           : std::string("224.0.0.0 and above are multicast, reserved and broadcast addresses")) +
               ")";
        return false;
    }
    return true;
}

}  // namespace qmsim
