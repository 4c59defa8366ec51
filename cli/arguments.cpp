// The checks of the tool's arguments, applied by the parser so that a wrong
// argument is reported before anything is sent, and the options made with
// them.
#include <cctype>
#include <string>
#include <vector>

#include "common.h"
#include "qm_5xxx_internal.h"
#include "trace.h"

namespace cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Serves as a CLI11 transform: an empty result accepts the text, any other result is the error
// shown. Accepted text is rewritten as plain decimal, so "0x1F" becomes "31" and "-0x10" becomes
// "-16"; InRange and the conversion to int then need to know nothing of hexadecimal. A leading
// zero does not mean octal: "010" is ten.
std::string CheckInteger(std::string &text) {
    const std::string hint = "'" + text + "' is not a whole number (decimal, or hexadecimal with 0x)";
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    // More than two characters must remain, so a bare "0x" stays in base 10 and is refused at the
    // 'x'.
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches an empty text and a sign with nothing after it.
    if (i == text.size()) return hint;
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (base == 10 ? !IsDigit(c) : !IsHex(c)) return hint;
        int digit = IsDigit(c) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        value = value * base + digit;
        // Tested after each digit, so the value is at most 2^40 before the next multiplication by
        // 16 and cannot overflow a long long, however long the text is.
        if (value > (1LL << 40)) return "'" + text + "' is far too large";
    }
    text = std::to_string(negative ? -value : value);
    return std::string();
}

namespace {

const char kAddressForm[] = "four numbers 0 to 255 separated by dots, such as 192.168.0.20";

// Four decimal numbers 0 to 255 separated by dots, leading zeros read as
// decimal; on success the text becomes plain dotted decimal.
std::string CheckDottedQuadText(std::string &text) {
    const std::string quoted = "'" + text + "'";
    // Starts with one empty part and each dot opens another, so a leading, doubled or trailing dot
    // leaves an empty part for the check below to find: "1.2.3." has four parts, the last one
    // empty.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.') parts.emplace_back();
        else if (IsDigit(c)) parts.back() += c;
        else return quoted + " is not an IPv4 address (" + kAddressForm + ")";
    }
    // A text without dots gets the general message, since counting its numbers would not help the
    // user.
    if (parts.size() == 1) return quoted + " is not an IPv4 address (" + kAddressForm + ")";
    if (parts.size() != 4)
        return quoted + " is not an IPv4 address: it has " + std::to_string(parts.size()) +
               " numbers, an address has four (such as 192.168.0.20)";
    std::string canonical;
    for (const auto &part : parts) {
        if (part.empty()) return quoted + " is not an IPv4 address: a number is missing between the dots";
        // "020" becomes "20"; a part made of zeros alone has no other digit to start from and
        // becomes "0".
        size_t first = part.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : part.substr(first);
        // The length is tested first, so stoi sees three digits at most and cannot throw for a
        // number out of range.
        if (digits.size() > 3 || std::stoi(digits) > 255)
            return quoted + " is not an IPv4 address: " + digits + " is more than 255 (" + kAddressForm + ")";
        canonical += (canonical.empty() ? "" : ".") + digits;
    }
    text = canonical;
    return std::string();
}

// A host name as the system knows them: labels of letters, digits and '-'
// separated by dots; the last one is not a number (such a text is a
// mistyped address).
bool IsHostName(const std::string &text) {
    std::string name = text;
    // One trailing dot, the mark of a fully qualified name, is allowed and left out of the length
    // limit.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    bool all_digits = true;
    // Runs one step past the end so that the last label is closed by the same code as those
    // followed by a dot. The length test comes first in that code, which keeps name[i - 1] from
    // being read at i = 0.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            size_t length = i - start;
            if (length == 0 || length > 63 || name[start] == '-' || name[i - 1] == '-') return false;
            start = i + 1;
            // Reset only when another label follows, so after the loop the flag describes the last
            // label: "10.lab" passes and "lab.10" does not.
            if (i < name.size()) all_digits = true;
            continue;
        }
        char c = name[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (!IsDigit(c)) all_digits = false;
    }
    return !all_digits;
}

// Text of digits and dots alone is judged as an address and never looked up, so a mistyped address
// gets a precise message. A name is resolved here, during parsing, and replaced by its address;
// the commands then work with the address.
std::string CheckHost(std::string &text) {
    if (text.empty())
        return "an empty text names no unit: give an IPv4 address (" + std::string(kAddressForm) + ") or a host name";
    if (text.find_first_not_of("0123456789.") == std::string::npos) return CheckDottedQuadText(text);
    if (!IsHostName(text))
        return "'" + text + "' is neither an IPv4 address (" + kAddressForm +
               ") nor a host name (letters, digits, '-' and '.')";
    // Room for the longest dotted address, 15 characters, and its terminator.
    char found[16];
    if (!qm::LookUpHostAddress(text.c_str(), found))
        return "no host named '" + text + "' is known: give an IPv4 address (" + std::string(kAddressForm) +
               ") or a host name that resolves";
    const std::string address = found;
    TraceLine("the tool looked up '" + text + "': " + address);
    text = address;
    return std::string();
}

// Accepts either separator but not a mixture, and keeps the one given while raising the digits to
// upper case: "00-20-4a-77-01-0a" becomes "00-20-4A-77-01-0A".
std::string CheckMac(std::string &text) {
    const std::string hint = "'" + text + "' is not a MAC address: six hexadecimal pairs separated by five '-' "
                             "or five ':', such as 00-20-4A-77-01-0A";
    if (text.size() != 17) return hint;
    char sep = text[2];
    if (sep != '-' && sep != ':') return hint;
    std::string upper = text;
    for (size_t i = 0; i < 17; ++i) {
        // Positions 2, 5, 8, 11 and 14 must repeat the first separator; the other twelve must be
        // hexadecimal digits.
        if (i % 3 == 2 ? text[i] != sep : !IsHex(text[i])) return hint;
        upper[i] = char(std::toupper(static_cast<unsigned char>(text[i])));
    }
    text = upper;
    return std::string();
}

std::string CheckDottedQuad(std::string &text) { return CheckDottedQuadText(text); }

// Expects text that CheckInteger has already normalised, because stoll would throw on anything
// that is not a number. Both bounds are included.
CLI::Validator InRange(int lo, int hi) {
    return CLI::Validator(
        [lo, hi](std::string &text) {
            long long value = std::stoll(text);
            if (value < lo || value > hi)
                return std::to_string(value) + " is out of range: give " + std::to_string(lo) + " to " +
                       std::to_string(hi);
            return std::string();
        },
        "");
}

// Reduces the words, in any letter case, to "1" or "0", which CLI11 can then convert to the int
// behind the option.
std::string CheckState(std::string &text) {
    std::string lower;
    for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "on" || lower == "1") text = "1";
    else if (lower == "off" || lower == "0") text = "0";
    else return "'" + text + "' is not a state: give on, off, 1 or 0";
    return std::string();
}

}  // namespace

const CLI::Validator &HostText() {
    static const CLI::Validator v(CheckHost, "");
    return v;
}

const CLI::Validator &MacText() {
    static const CLI::Validator v(CheckMac, "");
    return v;
}

const CLI::Validator &DottedQuad() {
    static const CLI::Validator v(CheckDottedQuad, "");
    return v;
}

// Adds the wait option as well, so a subcommand that calls this must not call AddWait too: CLI11
// throws when an option name is added twice.
CLI::Option *AddHost(CLI::App *sub, std::string &host) {
    AddWait(sub);
    return sub->add_option("HOST", host, "the unit: an IPv4 address such as 192.168.0.20, or a host name")
        ->required()
        ->type_name("")
        ->transform(HostText());
}

void AddWait(CLI::App *sub) {
    AddInt(sub, "-w,--wait", g_options.wait_ms, 1, 60000,
           "milliseconds each wait for the unit may last: the connect, and each reply (1 to 60000; default 5000)")
        ->type_name("MS");
}

// The transform runs ahead of the check in CLI11, so the range test receives decimal text. The
// variable behind value must outlive the parse.
CLI::Option *AddInt(CLI::App *sub, const std::string &name, int &value, int lo, int hi, const std::string &help) {
    return sub->add_option(name, value, help)
        ->type_name(std::to_string(lo) + ".." + std::to_string(hi))
        ->transform(CLI::Validator(CheckInteger, ""))
        ->check(InRange(lo, hi));
}

// The validators run on each element, so one bad number in the list is reported by itself.
CLI::Option *AddIntList(CLI::App *sub, const std::string &name, std::vector<int> &values, int lo, int hi,
                        const std::string &help) {
    return sub->add_option(name, values, help)
        ->type_name(std::to_string(lo) + ".." + std::to_string(hi))
        ->transform(CLI::Validator(CheckInteger, ""))
        ->check(InRange(lo, hi));
}

CLI::Option *AddState(CLI::App *sub, const std::string &name, int &state, const std::string &help) {
    return sub->add_option(name, state, help)->type_name("on|off|1|0")->transform(CLI::Validator(CheckState, ""));
}

}  // namespace cli
