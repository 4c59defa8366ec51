/*
 * qm5xxx.hpp - C++17 interface to the 5xxx driver library.
 *
 * Header-only, over the C functions of qm_5xxx.h; it adds no dependency.
 *
 *   qm5xxx::Library session;                 // opens the library, closes it at the end
 *   qm5xxx::AnalogInput adc("192.168.0.20");
 *   uint16_t word = adc.read(3);             // throws qm5xxx::Error on a failure
 *   qm5xxx::AnalogOutput dac("192.168.0.21");
 *   dac.write(1, 2047);
 *   std::string where = qm5xxx::find_address("00-11-22-AA-BB-CC");
 *
 * Every operation that talks to a unit comes in two forms: one that returns
 * the value and throws qm5xxx::Error (a std::system_error in the category
 * qm5xxx::status_category()) when the library reports a failure, and one
 * that takes a std::error_code& as its last argument, never throws, sets the
 * code on failure and clears it on success.  Status codes compare with the
 * enumeration qm5xxx::status:
 *
 *   std::error_code ec;
 *   int in = dio.input(ec);
 *   if (ec == qm5xxx::status::recv_timeout) ...
 *
 * Timeouts also compare equal to std::errc::timed_out and a rejected
 * argument to std::errc::invalid_argument.
 *
 * Threads: the unit operations and the free functions may be called from
 * several threads at once, each call on a connection of its own with its
 * own waits (see qm_5xxx.h); a unit object holds only its host text, so one
 * object may be shared by threads too.  Open the Library session before the
 * threads start calling and let it end once they are done; only one session
 * may be open at a time.  The library takes no locks and this header adds
 * none.
 */
#ifndef QM5XXX_HPP
#define QM5XXX_HPP

/* C++17 or later is needed (if constexpr, inline variables, std::is_void_v).
   MSVC reports the standard in _MSVC_LANG. */
#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#  define QM5XXX_CPLUSPLUS _MSVC_LANG
#else
#  define QM5XXX_CPLUSPLUS __cplusplus
#endif
#if QM5XXX_CPLUSPLUS < 201703L
#  error "qm5xxx.hpp needs C++17 or later (for instance -std=c++17); from C or older C++ use qm_5xxx.h"
#else

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

namespace qm5xxx {

// ---------------------------------------------------------------- status

// The library's status codes.  0 is success, every failure is negative.
// One enumerator for each entry of qm_5xxx_status_list.h: qm5xxx::status::
// recv_timeout is QM_E_RECV_TIMEOUT, named "recv-timeout".
#define QM_STATUS(c_name, code, cxx_name, name, meaning) cxx_name = c_name,
enum class status : int32_t {
#include "qm_5xxx_status_list.h"
};

namespace detail {

// The C++ enumerator is the short name with '_' for '-'.
constexpr bool status_names_agree(const char *cxx_name, const char *name) {
    for (; *cxx_name && *name; ++cxx_name, ++name)
        if (*cxx_name != (*name == '-' ? '_' : *name)) return false;
    return *cxx_name == *name;
}

// Every entry of the list is an enumerator of the same number and name.
#define QM_STATUS(c_name, code, cxx_name, name, meaning)                          \
    static_assert(static_cast<int32_t>(status::cxx_name) == (code) && (code) == c_name, \
                  "status::" #cxx_name " has the number of " #c_name);            \
    static_assert(status_names_agree(#cxx_name, name), "status::" #cxx_name " is named " name);
#include "qm_5xxx_status_list.h"

}  // namespace detail

}  // namespace qm5xxx

// `std::error_code ec = qm5xxx::status::refused;` and comparisons with it.
namespace std {
template <>
struct is_error_code_enum<qm5xxx::status> : true_type {};
}  // namespace std

namespace qm5xxx {

// Short name of a code ("recv-timeout"); "unknown" for a code not listed.
inline const char *status_name(int32_t code) noexcept { return qm_status_name(code); }
// One-sentence meaning of a code; "unknown status code" for one not listed.
inline const char *status_meaning(int32_t code) noexcept { return qm_status_meaning(code); }

namespace detail {

class StatusCategory final : public std::error_category {
public:
    const char *name() const noexcept override { return "qm5xxx"; }
    std::string message(int code) const override { return qm_status_meaning(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
        case QM_E_CONNECT_TIMEOUT:
        case QM_E_RECV_TIMEOUT:
        case QM_E_UDP_TIMEOUT:
            return std::make_error_condition(std::errc::timed_out);
        case QM_E_ARGUMENT:
            return std::make_error_condition(std::errc::invalid_argument);
        default:
            return std::error_condition(code, *this);
        }
    }
};

}  // namespace detail

// The category of the library's status codes.
inline const std::error_category &status_category() noexcept {
    static const detail::StatusCategory category;
    return category;
}

inline std::error_code make_error_code(status s) noexcept {
    return std::error_code(static_cast<int>(s), status_category());
}

inline std::error_condition make_error_condition(status s) noexcept {
    return std::error_condition(static_cast<int>(s), status_category());
}

// A failure reported by the library: code() is the status code in
// status_category(), what() names the operation and gives the meaning.
class Error : public std::system_error {
public:
    explicit Error(std::error_code ec, const std::string &context = std::string())
        : std::system_error(ec, context) {}
    explicit Error(status s, const std::string &context = std::string())
        : std::system_error(make_error_code(s), context) {}
    Error(int32_t code, const std::string &context) : std::system_error(code, status_category(), context) {}

    // The status code as the C functions return it (negative).
    int32_t status_code() const noexcept { return static_cast<int32_t>(code().value()); }
    // Its short name and meaning, as in qm_5xxx_status.h.
    const char *name() const noexcept { return qm_status_name(status_code()); }
    const char *meaning() const noexcept { return qm_status_meaning(status_code()); }
};

namespace detail {

// The error_code of a C result: a negative result is a failure, anything
// else (0 or a value read) is success.
inline std::error_code result_code(int32_t result) noexcept {
    return result < 0 ? std::error_code(result, status_category()) : std::error_code();
}

inline void throw_if(const std::error_code &ec, const char *operation, const std::string &subject) {
    if (!ec) return;
    std::string context = operation;
    if (!subject.empty()) context += " (" + subject + ")";
    throw Error(ec, context);
}

// Host texts and MAC texts go to the library as C strings: one holding a NUL
// would be cut short there, so it is rejected here instead.
inline bool has_nul(const std::string &text) noexcept { return text.find('\0') != std::string::npos; }

inline std::atomic<bool> &session_flag() noexcept {
    static std::atomic<bool> open{false};
    return open;
}

// Copies a NUL-terminated text out of a fixed buffer (at most size bytes).
inline std::string text_of(const char *buffer, std::size_t size) {
    std::size_t n = 0;
    while (n < size && buffer[n] != '\0') ++n;
    return std::string(buffer, n);
}

}  // namespace detail

// --------------------------------------------------------------- library

// The library's revision text ("QM-5xxx.dll Rev.2001"); needs no session.
inline std::string library_version(std::error_code &ec) {
    char buffer[64] = {};
    int32_t length = static_cast<int32_t>(sizeof buffer - 1);
    ec = detail::result_code(Qm_Get_DllVersion(buffer, &length));
    if (ec) return std::string();
    return detail::text_of(buffer, sizeof buffer);
}

inline std::string library_version() {
    std::error_code ec;
    std::string text = library_version(ec);
    detail::throw_if(ec, "library_version", std::string());
    return text;
}

// A library session: constructing one opens the library (Qm_Open), its end
// closes it (Qm_Close).  Move-only; a moved-from session owns nothing.
// While one session is open, opening another fails with status::not_ready
// and leaves the open one alone.
class Library {
public:
    // Opens the library; throws Error with the start-up failure's code.
    Library() {
        std::error_code ec;
        open(ec);
        detail::throw_if(ec, "Library", std::string());
    }
    // Opens the library without throwing; on failure ec holds the code and
    // the session is not open.
    explicit Library(std::error_code &ec) noexcept { open(ec); }

    Library(Library &&other) noexcept : open_(other.open_) { other.open_ = false; }
    Library &operator=(Library &&other) noexcept {
        if (this != &other) {
            close();
            open_ = other.open_;
            other.open_ = false;
        }
        return *this;
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    ~Library() { close(); }

    bool is_open() const noexcept { return open_; }
    explicit operator bool() const noexcept { return open_; }

    // Closes the library now (the destructor then has nothing to do).
    void close() noexcept {
        if (!open_) return;
        Qm_Close();
        open_ = false;
        detail::session_flag().store(false);
    }

    // The port number the library keeps for the application (10001 at
    // first; no exchange uses it).
    static int32_t port_number() noexcept { return Qm_Get_PortNo(); }
    static void set_port_number(int32_t port, std::error_code &ec) noexcept {
        ec = detail::result_code(Qm_Set_PortNo(port));
    }
    static void set_port_number(int32_t port) {
        std::error_code ec;
        set_port_number(port, ec);
        detail::throw_if(ec, "Library::set_port_number", std::to_string(port));
    }

    static std::string version() { return library_version(); }

private:
    void open(std::error_code &ec) noexcept {
        bool expected = false;
        if (!detail::session_flag().compare_exchange_strong(expected, true)) {
            ec = make_error_code(status::not_ready);  // another session is open
            return;
        }
        const int32_t code = Qm_Open();
        ec = detail::result_code(code);
        if (ec) {
            // Past the socket start-up (probe, interface list, no interface)
            // the socket layer is left started: stop it again.
            if (code != QM_E_SOCKET_STARTUP && code != QM_E_SOCKET_VERSION) Qm_Close();
            detail::session_flag().store(false);
            return;
        }
        open_ = true;
    }

    bool open_ = false;
};

// ----------------------------------------------------------------- units

// What every unit class shares: the host text (a dotted-quad address, or a
// host name of at most 16 characters from 0-9, A-F and '.') and the
// firmware version query.
class Unit {
public:
    explicit Unit(std::string host) : host_(std::move(host)) {}
    const std::string &host() const noexcept { return host_; }

    // The unit's firmware version text (20 characters as the unit sends them).
    std::string firmware_version(std::error_code &ec) const {
        if (!checked(ec)) return std::string();
        char buffer[32] = {};
        ec = detail::result_code(Qm_Get_Firm_Version(host_.c_str(), buffer, static_cast<int32_t>(sizeof buffer - 1)));
        if (ec) return std::string();
        return detail::text_of(buffer, sizeof buffer);
    }
    std::string firmware_version() const {
        return or_throw("firmware_version", [&](std::error_code &ec) { return firmware_version(ec); });
    }

protected:
    // False (with status::argument) for a host text the C layer would cut.
    bool checked(std::error_code &ec) const noexcept {
        if (detail::has_nul(host_)) {
            ec = make_error_code(status::argument);
            return false;
        }
        return true;
    }
    // Runs a C call that returns a status or a non-negative value.
    template <class Call>
    int32_t run(std::error_code &ec, Call call) const noexcept {
        if (!checked(ec)) return 0;
        int32_t result = call(host_.c_str());
        ec = detail::result_code(result);
        return result < 0 ? 0 : result;
    }
    void raise(const std::error_code &ec, const char *operation) const {
        detail::throw_if(ec, operation, host_);
    }
    // Words of channels 1 to count (1 to N) from a C call that fills an
    // array; empty on failure.
    template <int N, class Call>
    std::vector<uint16_t> read_words(int32_t count, std::error_code &ec, Call call) const {
        std::array<uint16_t, N> words{};
        if (count < 1 || count > N) {
            ec = make_error_code(status::argument);
            return {};
        }
        run(ec, [&](const char *h) { return call(h, words.data()); });
        if (ec) return {};
        return std::vector<uint16_t>(words.begin(), words.begin() + count);
    }
    // The throwing form of an operation, from its error_code form.
    template <class Op>
    auto or_throw(const char *operation, Op op) const -> decltype(op(std::declval<std::error_code &>())) {
        std::error_code ec;
        if constexpr (std::is_void_v<decltype(op(ec))>) {
            op(ec);
            raise(ec, operation);
        } else {
            auto value = op(ec);
            raise(ec, operation);
            return value;
        }
    }

    std::string host_;
};

// The single-point digital I/O unit.
class DigitalIo : public Unit {
public:
    using Unit::Unit;

    void set_output(bool on, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_IO_Set_Do(h, on ? 1 : 0); });
    }
    void set_output(bool on) const {
        or_throw("DigitalIo::set_output", [&](std::error_code &ec) { set_output(on, ec); });
    }
    // The output byte (0 to 255).
    int output(std::error_code &ec) const noexcept {
        return run(ec, [](const char *h) { return Qm_IO_Get_Do(h); });
    }
    int output() const {
        return or_throw("DigitalIo::output", [&](std::error_code &ec) { return output(ec); });
    }
    // The input byte (0 to 255).
    int input(std::error_code &ec) const noexcept {
        return run(ec, [](const char *h) { return Qm_IO_Get_Di(h); });
    }
    int input() const {
        return or_throw("DigitalIo::input", [&](std::error_code &ec) { return input(ec); });
    }
};

// A 16-bit word read from an analog unit in two's-complement coding, as a
// signed value.
inline int16_t to_signed(uint16_t word) noexcept {
    return static_cast<int16_t>(word >= 0x8000u ? static_cast<int32_t>(word) - 0x10000 : static_cast<int32_t>(word));
}

// The analog input unit 5308 (channels 1 to 8).
class AnalogInput : public Unit {
public:
    using Unit::Unit;
    static constexpr int kChannels = 8;

    // Coding of the results: false two's complement, true offset binary.
    void set_offset_binary(bool on, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5308_AD_Set_OffsetBinary(h, on ? 1 : 0); });
    }
    void set_offset_binary(bool on) const {
        or_throw("AnalogInput::set_offset_binary", [&](std::error_code &ec) { set_offset_binary(on, ec); });
    }
    // Input range code 0 to 3.
    void set_range(int32_t range, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5308_AD_Set_Range(h, range); });
    }
    void set_range(int32_t range) const {
        or_throw("AnalogInput::set_range", [&](std::error_code &ec) { set_range(range, ec); });
    }
    // Scan speed 0 to 255.
    void set_scan_speed(int32_t speed, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5308_AD_Set_ScanSpeed(h, speed); });
    }
    void set_scan_speed(int32_t speed) const {
        or_throw("AnalogInput::set_scan_speed", [&](std::error_code &ec) { set_scan_speed(speed, ec); });
    }
    // Channel interval 1 to 255.
    void set_channel_interval(int32_t interval, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5308_AD_Set_ChannelInterval(h, interval); });
    }
    void set_channel_interval(int32_t interval) const {
        or_throw("AnalogInput::set_channel_interval", [&](std::error_code &ec) { set_channel_interval(interval, ec); });
    }
    // Number of samples summed per conversion, 1 to 255.
    void set_sample_count(int32_t count, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5308_AD_Set_NumOfSampling(h, count); });
    }
    void set_sample_count(int32_t count) const {
        or_throw("AnalogInput::set_sample_count", [&](std::error_code &ec) { set_sample_count(count, ec); });
    }
    // Cyclic setting: the low four bits of each value.
    void set_cyclic(int32_t first, int32_t second, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5308_AD_Set_Cyclic(h, first, second); });
    }
    void set_cyclic(int32_t first, int32_t second) const {
        or_throw("AnalogInput::set_cyclic", [&](std::error_code &ec) { set_cyclic(first, second, ec); });
    }

    // Channel 1 to 8 as a 16-bit word (two's complement or offset binary, as
    // the unit is set; see to_signed).  0 on failure.
    uint16_t read(int32_t channel, std::error_code &ec) const noexcept {
        uint16_t word = 0;
        run(ec, [&](const char *h) { return Qm_5308_AD_Get(h, channel, &word); });
        return ec ? uint16_t(0) : word;
    }
    uint16_t read(int32_t channel) const {
        return or_throw("AnalogInput::read", [&](std::error_code &ec) { return read(channel, ec); });
    }
    // Channels 1 to count (1 to 8), in channel order; empty on failure.
    std::vector<uint16_t> read_channels(int32_t count, std::error_code &ec) const {
        return read_words<kChannels>(count, ec, [&](const char *h, uint16_t *words) {
            return Qm_5308_AD_Get_MultiChannel(h, count, words);
        });
    }
    std::vector<uint16_t> read_channels(int32_t count = kChannels) const {
        return or_throw("AnalogInput::read_channels", [&](std::error_code &ec) { return read_channels(count, ec); });
    }
};

// The analog output unit 5204 (channels 1 to 4, values -2048 to 4095).
class AnalogOutput : public Unit {
public:
    using Unit::Unit;
    static constexpr int kChannels = 4;

    void set_offset_binary(bool on, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5204_DA_Set_OffsetBinary(h, on ? 1 : 0); });
    }
    void set_offset_binary(bool on) const {
        or_throw("AnalogOutput::set_offset_binary", [&](std::error_code &ec) { set_offset_binary(on, ec); });
    }

    // Sets channel 1 to 4 to a value from -2048 to 4095.
    void write(int32_t channel, int32_t value, std::error_code &ec) const noexcept {
        if (!fits(value)) {
            ec = make_error_code(status::argument);
            return;
        }
        run(ec, [&](const char *h) { return Qm_5204_DA_Set(h, channel, static_cast<int16_t>(value)); });
    }
    void write(int32_t channel, int32_t value) const {
        or_throw("AnalogOutput::write", [&](std::error_code &ec) { write(channel, value, ec); });
    }
    // Sets channels 1 to values.size() (1 to 4) in one command.
    void write_channels(const std::vector<int32_t> &values, std::error_code &ec) const noexcept {
        std::array<int16_t, kChannels> codes{};
        if (values.empty() || values.size() > codes.size()) {
            ec = make_error_code(status::argument);
            return;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!fits(values[i])) {
                ec = make_error_code(status::argument);
                return;
            }
            codes[i] = static_cast<int16_t>(values[i]);
        }
        const int32_t count = static_cast<int32_t>(values.size());
        run(ec, [&](const char *h) { return Qm_5204_DA_Set_MultiChannel(h, count, codes.data()); });
    }
    void write_channels(const std::vector<int32_t> &values) const {
        or_throw("AnalogOutput::write_channels", [&](std::error_code &ec) { write_channels(values, ec); });
    }
    // The read-back word of channel 1 to 4 (16 bits as the unit reports them).
    uint16_t read(int32_t channel, std::error_code &ec) const noexcept {
        uint16_t word = 0;
        run(ec, [&](const char *h) { return Qm_5204_DA_Get(h, channel, &word); });
        return ec ? uint16_t(0) : word;
    }
    uint16_t read(int32_t channel) const {
        return or_throw("AnalogOutput::read", [&](std::error_code &ec) { return read(channel, ec); });
    }
    // The read-back words of channels 1 to count (1 to 4); empty on failure.
    std::vector<uint16_t> read_channels(int32_t count, std::error_code &ec) const {
        return read_words<kChannels>(count, ec, [&](const char *h, uint16_t *words) {
            return Qm_5204_DA_Get_MultiChannel(h, count, words);
        });
    }
    std::vector<uint16_t> read_channels(int32_t count = kChannels) const {
        return or_throw("AnalogOutput::read_channels", [&](std::error_code &ec) { return read_channels(count, ec); });
    }

private:
    // The C function takes a 16-bit value: a wider one would wrap into range.
    static bool fits(int32_t value) noexcept { return value >= -32768 && value <= 32767; }
};

// The two-input/one-output unit of the 5x60 series (module pins 0 to 2).
class TwoInOneOut : public Unit {
public:
    using Unit::Unit;

    // Both inputs: input 2 in bit 1, input 1 in bit 0 (0 to 3).
    int inputs(std::error_code &ec) const noexcept {
        return run(ec, [](const char *h) { return Qm_5x60_Get_Di(h, 0); });
    }
    int inputs() const {
        return or_throw("TwoInOneOut::inputs", [&](std::error_code &ec) { return inputs(ec); });
    }
    // Input 1 or 2.
    bool input(int32_t which, std::error_code &ec) const noexcept {
        if (which != 1 && which != 2) {
            ec = make_error_code(status::argument);
            return false;
        }
        return run(ec, [&](const char *h) { return Qm_5x60_Get_Di(h, which); }) != 0;
    }
    bool input(int32_t which) const {
        return or_throw("TwoInOneOut::input", [&](std::error_code &ec) { return input(which, ec); });
    }
    bool output(std::error_code &ec) const noexcept {
        return run(ec, [](const char *h) { return Qm_5x60_Get_Do(h); }) != 0;
    }
    bool output() const {
        return or_throw("TwoInOneOut::output", [&](std::error_code &ec) { return output(ec); });
    }
    void set_output(bool on, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_5x60_Set_Do(h, on ? 1 : 0); });
    }
    void set_output(bool on) const {
        or_throw("TwoInOneOut::set_output", [&](std::error_code &ec) { set_output(on, ec); });
    }
};

// What a clocked link input sequence reads: the 7-bit input pattern and the
// attached unit's type code.
struct LinkInput {
    int32_t value = 0;
    int32_t type_code = 0;
};

// The clocked link unit on module pins 0 (data out), 1 (clock), 2 (data in).
class ClockedLink : public Unit {
public:
    using Unit::Unit;
    // Room for the raw replies of an output sequence (85 bytes).
    static constexpr std::size_t kRawReplyBytes = 85;

    // Clocks bits 0 to 6 of value out.
    void output(int32_t value, std::error_code &ec) const noexcept {
        run(ec, [&](const char *h) { return Qm_Output(h, value); });
    }
    void output(int32_t value) const {
        or_throw("ClockedLink::output", [&](std::error_code &ec) { output(value, ec); });
    }
    // Clocks a pattern in and reads the type code.
    LinkInput input(std::error_code &ec) const noexcept {
        LinkInput in;
        run(ec, [&](const char *h) { return Qm_Input(h, &in.value, &in.type_code); });
        return ec ? LinkInput{} : in;
    }
    LinkInput input() const {
        return or_throw("ClockedLink::input", [&](std::error_code &ec) { return input(ec); });
    }
    // Clocks bits 0 to 6 of value out and a pattern in, in one sequence.
    LinkInput exchange(int32_t value, std::error_code &ec) const noexcept {
        LinkInput in;
        run(ec, [&](const char *h) { return Qm_InOut(h, value, &in.value, &in.type_code); });
        return ec ? LinkInput{} : in;
    }
    LinkInput exchange(int32_t value) const {
        return or_throw("ClockedLink::exchange", [&](std::error_code &ec) { return exchange(value, ec); });
    }
    // Clocks bits 0 to 6 of value's low byte out and returns the raw reply
    // bytes.  With ec the bytes the library handed back come also on failure.
    std::vector<uint8_t> output_raw(int32_t value, std::error_code &ec) const {
        // More room than the library ever fills, so that a count it reports
        // can be trusted only up to what the buffer holds.
        std::array<uint8_t, 128> buffer{};
        int16_t count = 0;
        run(ec, [&](const char *h) { return Gpio_InOuts(h, value, buffer.data(), &count); });
        std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
        if (n > buffer.size()) n = buffer.size();
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<uint8_t> output_raw(int32_t value) const {
        return or_throw("ClockedLink::output_raw", [&](std::error_code &ec) { return output_raw(value, ec); });
    }
};

// ------------------------------------------------- network configuration

// The IPv4 address of the unit with that MAC text ("00-11-22-AA-BB-CC" or
// "00:11:22:AA:BB:CC", upper case), found by a discovery broadcast on each
// local network.  Empty on failure.
inline std::string find_address(const std::string &mac, std::error_code &ec) {
    if (detail::has_nul(mac)) {
        ec = make_error_code(status::argument);
        return std::string();
    }
    char buffer[32] = {};
    ec = detail::result_code(Qm_Get_IPAddress(mac.c_str(), buffer, static_cast<int32_t>(sizeof buffer - 1)));
    if (ec) return std::string();
    return detail::text_of(buffer, sizeof buffer);
}

inline std::string find_address(const std::string &mac) {
    std::error_code ec;
    std::string address = find_address(mac, ec);
    detail::throw_if(ec, "find_address", mac);
    return address;
}

// Gives the unit with that MAC text the new address and network bit count
// (0 to 32).  The new address must lie within the local network.
inline void set_address(const std::string &mac, const std::string &address, int32_t bits,
                        std::error_code &ec) noexcept {
    if (detail::has_nul(mac) || detail::has_nul(address)) {
        ec = make_error_code(status::argument);
        return;
    }
    ec = detail::result_code(Qm_Set_IPAddress(mac.c_str(), address.c_str(), bits));
}

inline void set_address(const std::string &mac, const std::string &address, int32_t bits) {
    std::error_code ec;
    set_address(mac, address, bits, ec);
    detail::throw_if(ec, "set_address", mac + " " + address);
}

// The firmware version text of the unit at host.
inline std::string firmware_version(const std::string &host, std::error_code &ec) {
    return Unit(host).firmware_version(ec);
}
inline std::string firmware_version(const std::string &host) { return Unit(host).firmware_version(); }

}  // namespace qm5xxx

#endif  // C++17
#endif  // QM5XXX_HPP
