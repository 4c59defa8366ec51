// The unit models of the simulator, and helpers they share.
#ifndef QM_SIM_UNITS_H
#define QM_SIM_UNITS_H

#include <string>

#include "sim.h"

namespace qmsim {

// Value of `digits` upper-case hexadecimal digits at pos, -1 if not digits.
int HexValue(const std::string &text, size_t pos, size_t digits);
// value as `digits` upper-case hexadecimal digits.
std::string HexText(unsigned value, int digits);

// Single-point digital I/O unit: one latched output, one settable input.
class DigitalIoUnit : public UnitModel {
public:
    std::string Kind() const override { return "dio"; }
    std::string Command(const std::string &line) override;
    bool SetOption(const std::string &key, const std::string &value, std::string *error) override;
    bool GetOption(const std::string &key, std::string *value) const override;

    int output = 0;
    int input = 0;
};

}  // namespace qmsim

#endif
