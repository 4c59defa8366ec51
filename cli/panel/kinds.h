// What differs by the kind of unit: the calls of its poll, how a poll's
// reading is kept, and the "values" of its card.
#ifndef QM_CLI_PANEL_KINDS_H
#define QM_CLI_PANEL_KINDS_H

#include <string>

#include "unit_state.h"

namespace panel {

struct PollPlan {
    std::string host;
    Kind kind;
    bool read_firmware;
};

// One poll of a unit: its firmware text first when that is not known, then
// what its card shows.  It stops at the first call that fails, so that a
// unit that does not answer costs one wait.
Reading Poll(const PollPlan &p);

// A successful poll's reading into the unit's state (the samples aside).
void KeepReading(UnitState &u, const Reading &r);

// The "values" of the unit's card.
json KindValues(const UnitState &u);

}  // namespace panel

#endif
