// The kinds of unit by their one set of names (dio, 5x60, ai, ao, link): the
// simulator starts units of these kinds, and the tool, its panel and the lab
// file name them so.
#ifndef QM_SHARED_UNIT_KINDS_H
#define QM_SHARED_UNIT_KINDS_H

#include <string_view>

namespace qmshared {

enum class UnitKind { Dio, FiveSixty, AnalogIn, AnalogOut, Link };

struct UnitKindName {
    UnitKind kind;
    const char *name;
};

// In the order the tool lists them.
inline constexpr UnitKindName kUnitKinds[] = {
    {UnitKind::Dio, "dio"},      {UnitKind::FiveSixty, "5x60"}, {UnitKind::AnalogIn, "ai"},
    {UnitKind::AnalogOut, "ao"}, {UnitKind::Link, "link"},
};

inline const char *UnitKindText(UnitKind kind) {
    for (const auto &k : kUnitKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

// False when the text names no kind.
inline bool FindUnitKind(std::string_view text, UnitKind *kind) {
    for (const auto &k : kUnitKinds)
        if (text == k.name) {
            *kind = k.kind;
            return true;
        }
    return false;
}

}  // namespace qmshared

#endif
