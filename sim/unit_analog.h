// Unit models of the analog units on the controller service (TCP 14001):
// the 5308 analog input unit (kind "ai") and the 5204 analog output unit
// (kind "ao").
#ifndef QM_SIM_UNIT_ANALOG_H
#define QM_SIM_UNIT_ANALOG_H

#include <cstdint>
#include <string>

#include "sim.h"

namespace qmsim {

// What one input channel sees: a value in converter counts (-32768..32767)
// for each sample, as a function of the channel's sample number n (0 for the
// first sample after the signal was set, counting every sample of every
// conversion).  Written as
//   const:V                  V for every sample (a bare number V too)
//   ramp:START:STEP          START + n*STEP, wrapping within -32768..32767
//   sine:AMP:PERIOD[:OFFSET] OFFSET + AMP*sin(2*pi*n/PERIOD), rounded and
//                            clamped to -32768..32767; PERIOD in samples
struct AnalogSignal {
    enum class Shape { Const, Ramp, Sine } shape = Shape::Const;
    int64_t a = 0;  // const: V; ramp: START; sine: AMP
    int64_t b = 0;  // ramp: STEP; sine: PERIOD
    int64_t c = 0;  // sine: OFFSET
    uint64_t n = 0;  // the next sample's number
    std::string text = "const:0";

    static bool Parse(const std::string &text, AnalogSignal *out, std::string *error);
    int32_t Sample(uint64_t n) const;
};

// The 5308 analog input unit.  It keeps the six settings it is sent and
// refuses values out of range with "N".  The status reply "r" carries
//   byte 0  the coding flag (f: 0 two's complement, 1 offset binary)
//   byte 1  the input range code (g: 0..3)
//   byte 2  the time factor: the channel interval (h: 1..255)
//   byte 3  the sample count (n: 1..255)
// The conversion "c" takes `samples` samples of every channel's signal and
// answers each channel's total as six hexadecimal digits, 24-bit two's
// complement.  A conversion takes time factor x sample count x 0.4 ms (so a
// long one outlasts the 5000 ms default wait but stays within the raised
// wait of half the product), multiplied by `timescale`.  The coding flag
// only changes what the status reports: totals are always signed.  Scan
// speed and the cyclic byte are kept and reported through `get`.
class AnalogInputUnit : public UnitModel {
public:
    std::string Kind() const override { return "ai"; }
    std::string Command(const std::string &line) override;
    bool SetOption(const std::string &key, const std::string &value, std::string *error) override;
    bool GetOption(const std::string &key, std::string *value) const override;
    int ReplyDelayMs(const std::string &line) const override;

    static constexpr int kChannels = 8;
    int coding = 0;
    int range = 0;
    int scan_speed = 0;
    int interval = 10;
    int samples = 1;
    int cyclic = 0;
    double timescale = 1.0;
    AnalogSignal signals[kChannels];
    int conversions = 0;  // conversion commands answered
};

// The 5204 analog output unit: four output codes 0000..0FFF, set one at a
// time ("t" channel 00..03 and a code) or all at once ("d" and four codes),
// read back with "d".  Every one of the three commands is answered with the
// four codes as they stand afterwards.  Codes above 0FFF and channels above
// 03 are refused with "N".  It keeps the coding flag "f" it is sent.
class AnalogOutputUnit : public UnitModel {
public:
    std::string Kind() const override { return "ao"; }
    std::string Command(const std::string &line) override;
    bool SetOption(const std::string &key, const std::string &value, std::string *error) override;
    bool GetOption(const std::string &key, std::string *value) const override;

    static constexpr int kChannels = 4;
    int codes[kChannels] = {0, 0, 0, 0};
    int coding = 0;

private:
    std::string Words() const;
};

}  // namespace qmsim

#endif
