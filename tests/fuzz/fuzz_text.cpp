// The text checks and parsers on arbitrary bytes: host and address texts,
// the hexadecimal codec, the MAC text parser, and the reply decoders of the
// analog and clocked link units.  Name lookups fail without asking any name
// service, so a host text passes only as a numeric address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fake_net.h"
#include "net/connection.h"
#include "netconfig/discovery.h"
#include "protocol/codec.h"
#include "protocol/host_text.h"
#include "units/analog.h"
#include "units/clocked_link.h"

namespace {

// abort() makes the fuzzing run stop and count the input as a crash, so each broken rule below
// ends the process at once. Unlike assert, the check stays in builds with NDEBUG.
[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Lower-case letters are outside the rule: "AB.1" passes, "ab.1" does not.
bool AllowedHostChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '.'; }
bool HexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// One to four dot-separated decimal numbers, each but the last at most 255,
// the last at most what the bytes left hold.
bool DecimalAddress(const char *text, size_t len) {
    // A NUL inside the counted bytes would let the C-string parsers see a shorter text than this
    // rule does.
    if (std::strlen(text) != len) return false;
    // Indexed by the number of parts less one: a lone number may fill 32 bits, and each part in
    // front takes 8 bits from the last. "10.258" has two parts, so 258 passes against 0xFFFFFF.
    const unsigned long long limit[4] = {0xFFFFFFFFull, 0xFFFFFFull, 0xFFFFull, 0xFFull};
    unsigned long long parts[4];
    int n = 0;
    size_t i = 0;
    for (;;) {
        // Refuses a fifth part as well as an empty one, so "1..2" and the trailing dot of "1."
        // both fail here.
        if (n == 4 || i >= len || text[i] < '0' || text[i] > '9') return false;
        unsigned long long v = 0;
        for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
            v = v * 10 + unsigned(text[i] - '0');
            // Checked after each digit, so v stays far below the 64-bit limit however many digits
            // follow.
            if (v > 0xFFFFFFFFull) return false;
        }
        parts[n++] = v;
        if (i == len) break;
        if (text[i++] != '.') return false;
    }
    for (int k = 0; k + 1 < n; ++k)
        if (parts[k] > 255) return false;
    // The loop is left only after a part is stored, so n is at least 1 here.
    return parts[n - 1] <= limit[n - 1];
}

bool LeadingZero(const char *text, size_t len) {
    for (size_t i = 0; i + 1 < len; ++i)
        if (text[i] == '0' && (i == 0 || text[i - 1] == '.') && text[i + 1] >= '0' && text[i + 1] <= '9') return true;
    return false;
}

void Texts(const char *text, size_t len) {
    bool allowed = len >= 1 && len <= 16;
    for (size_t i = 0; i < len && allowed; ++i) allowed = AllowedHostChar(text[i]);
    const int address = qm::CheckAddressText(text);
    if ((address == 0) != allowed) Fail("CheckAddressText disagrees with the character rule");
    const int host = qm::CheckHostText(text);
    // One direction only: a text may pass the character rule and still be no address, such as
    // "AB".
    if (host == 0 && address != 0) Fail("CheckHostText accepts what CheckAddressText rejects");
    const bool numeric = DecimalAddress(text, len);
    if (host == 0 && !numeric) Fail("CheckHostText accepted an unresolved name");
    if (allowed && numeric && host != 0) Fail("CheckHostText rejected an address");
    // Where no part has a leading zero, the decimal reading is the system's.
    uint32_t ours = 0;
    if (qm::ParseAddressText(text, &ours) != numeric) Fail("ParseAddressText disagrees with the decimal rule");
    // Both values are compared as they lie in memory, so ours must be in network byte order like
    // inet_addr's result.
    if (numeric && !LeadingZero(text, len) && inet_addr(text) != ours) Fail("a plain address read otherwise");

    uint8_t mac[6];
    // A nonzero fill, so the zeros demanded after a rejected text can only come from the parser.
    std::memset(mac, 0x77, sizeof mac);
    const int parsed = qm::ParseMacText(text, mac);
    bool shape = len == 17;
    for (size_t i = 0; i < len && shape; ++i) {
        // Places 2, 5, 8, 11 and 14 hold the separator, and all must equal the first:
        // "00-20:4A-AA-00-01" fails. The length test before the loop keeps text[2] in range.
        if (i % 3 == 2) shape = text[i] == text[2] && (text[2] == '-' || text[2] == ':');
        else shape = HexChar(text[i]);
    }
    if ((parsed == 0) != shape) Fail("ParseMacText disagrees with the MAC text rule");
    if (parsed == 0) {
        char again[18];
        std::snprintf(again, sizeof again, "%02X%c%02X%c%02X%c%02X%c%02X%c%02X", mac[0], text[2], mac[1], text[2],
                      mac[2], text[2], mac[3], text[2], mac[4], text[2], mac[5]);
        if (std::memcmp(again, text, 17) != 0) Fail("MAC bytes do not give the text back");
    } else {
        for (uint8_t b : mac)
            if (b != 0) Fail("a rejected MAC text left bytes behind");
    }
}

void Codec(const uint8_t *d, size_t n) {
    if (n < 4) return;
    const char *c = reinterpret_cast<const char *>(d);
    // Must hold for bytes that are no hexadecimal digits too. For "12AB" it is 0x12 * 256 + 0xAB =
    // 0x12AB.
    if (qm::HexWordDecode(c) != qm::HexPairDecode(c) * 256 + qm::HexPairDecode(c + 2)) Fail("word is not two pairs");
    char pair[2];
    qm::HexPairEncode(pair, d[0]);
    if (!HexChar(pair[0]) || !HexChar(pair[1]) || qm::HexPairDecode(pair) != d[0]) Fail("pair does not round-trip");
    for (int i = 0; i < 4; ++i)
        if ((qm::CheckHexDigit(c[i]) == 0) != HexChar(c[i])) Fail("CheckHexDigit disagrees");
}

void Decoders(const uint8_t *d, size_t n) {
    // Six bytes of channel field, then one each for the sample count, the coding bit and the type
    // code.
    if (n < 6 + 3) return;
    const int32_t total = qm::AdFieldTotal(reinterpret_cast<const char *>(d));
    if (total < -8355840 || total > 8421375) Fail("channel total out of range");
    const int32_t count = d[6], coding = d[7] & 1;
    const int32_t r = qm::AdScale(total, count, coding);
    // With coding 1 the result is an unsigned 16-bit word, with 0 a signed one.
    if (coding ? (r < 0 || r > 65535) : (r < -32768 || r > 32767)) Fail("channel result out of range");
    // No samples must give the middle of the range, which is 32768 in the unsigned coding, and
    // must not divide by zero.
    if (count == 0 && r != (coding ? 32768 : 0)) Fail("a zero sample count gives no zero result");

    // A conversion reply of up to 80 bytes, zero-filled behind what arrived.
    char reply[80] = {};
    std::memcpy(reply, d, n < sizeof reply ? n : sizeof reply);
    int32_t results[qm::kAdChannels];
    qm::AdDecodeChannels(reply, coding, count, results);
    for (int32_t v : results)
        if (coding ? (v < 0 || v > 65535) : (v < -32768 || v > 32767)) Fail("decoded channel out of range");

    const int16_t type = qm::LinkTypeCode(d[8] & 0x0F);
    if (type != 0 && type != 1 && type != 7 && type != 31 && type != 127) Fail("no such type code");
    // The area is global and outlives the call. Without the clearing, a short input would be
    // decoded with bytes of an earlier one, and a failure would not repeat from its input alone.
    std::memset(qm::LinkReplyArea, 0, sizeof qm::LinkReplyArea);
    std::memcpy(qm::LinkReplyArea, d, n < sizeof qm::LinkReplyArea ? n : sizeof qm::LinkReplyArea);
    // Both start at a value the checks below refuse, so an output left unwritten is caught.
    int16_t type_code = -1, input = -1;
    qm::DecodeInputReplies(&type_code, &input);
    if (input < 0 || input > 127) Fail("input beyond seven bits");
    if (type_code != 0 && type_code != 1 && type_code != 7 && type_code != 31 && type_code != 127) Fail("decoded type code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The fake network is installed once per process and stays for all later inputs. It must be
    // there before Texts, whose check on unresolved names relies on lookups failing.
    static bool installed = false;
    if (!installed) {
        static const uint8_t none = 0;
        qmfuzz::InstallFakeNet(&none, 0, false);
        installed = true;
    }
    // The text as the caller would pass it: NUL-terminated, any bytes.
    char text[40];
    size_t len = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, data, len);
    text[len] = 0;
    // The length is taken again, since a NUL in the data ends the text early. Codec and Decoders
    // get the raw bytes in full.
    Texts(text, std::strlen(text));
    if (qm::CheckHostText(nullptr) != -1 || qm::CheckAddressText(nullptr) != -1) Fail("null text accepted");
    Codec(data, size);
    Decoders(data, size);
    return 0;
}
