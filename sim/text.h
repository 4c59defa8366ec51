// Text helpers of the simulator: words, key=value options, integers,
// hexadecimal, MAC addresses, IPv4 address texts, and the clock.
#ifndef QM_SIM_TEXT_H
#define QM_SIM_TEXT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qmsim {

// Splits a command line at blanks.
std::vector<std::string> SplitWords(const std::string &line);
// Splits text at every `separator` (an empty text is one empty part).
std::vector<std::string> SplitAt(const std::string &text, char separator);
// "k=v" words from `first` on into a map; false for a word without '='.
bool ParseOptions(const std::vector<std::string> &words, size_t first,
                  std::map<std::string, std::string> *options, std::string *error);

// The simulator's one integer parser: the whole of text as an integer from
// lo to hi, decimal (base 10) or also 0x-prefixed and 0-prefixed octal
// (base 0).  False for an empty text, trailing characters, or a value out
// of range; *out is left alone then.
bool ParseWholeNumber(const std::string &text, long long lo, long long hi, int base, long long *out);
template <typename T>
bool ParseInt(const std::string &text, long long lo, long long hi, T *out, int base = 10) {
    long long v = 0;
    if (!ParseWholeNumber(text, lo, hi, base, &v)) return false;
    *out = T(v);
    return true;
}

std::string ToHex(const std::string &bytes);
bool FromHex(const std::string &hex, std::string *bytes);

// A MAC address as six hexadecimal pairs of either case, each separated
// from the next by '-' or ':' ("00-20-4a-77-01-0a"), given back in upper
// case; false with what is expected otherwise.  Only the digits make the
// address a unit answers discovery with.
bool NormalizeMac(std::string *mac, std::string *why);
// The hexadecimal digits of a MAC text in upper case, separators dropped.
std::string MacDigits(const std::string &mac);
// Six bytes from a MAC text with any separators (zeros where it is unreadable).
std::string MacBytes(const std::string &mac);

// An IPv4 address text in network order; 0 when it is not one.
uint32_t AddressOf(const std::string &text);
bool IsDottedQuad(const std::string &text);
bool IsLoopback(const std::string &address);
// Whether an IPv4 address can be a unit's: not 0.0.0.0/8 (this host, and
// any address when bound), nor multicast, reserved or broadcast
// (224.0.0.0 and above); false with the reason otherwise.
bool UsableUnitAddress(const std::string &address, std::string *why);

int64_t MonotonicMs();

}  // namespace qmsim

#endif
