// The operations of a unit's card, one table: the name the page posts
// (/api/units/ID/NAME), the kinds of unit it applies to, its argument check
// (which also says what the job does, "output set to 1"), and the library
// calls it makes.  The HTTP side checks a request against it and queues the
// job; a thread of the worker makes the calls and keeps what they changed.
#ifndef QM_CLI_PANEL_OPERATIONS_H
#define QM_CLI_PANEL_OPERATIONS_H

#include <string>
#include <vector>

#include "checks.h"
#include "unit_state.h"

namespace panel {

// What a job's calls changed on the unit; kUnset where they did not.
struct Changes {
    int output = kUnset;                             // dio, 5x60: the output read back
    int set[4] = {kUnset, kUnset, kUnset, kUnset};   // ao: the channels set; link: set[0] the pattern out
    bool words = false;                              // ao: the words read back into the reading
    int settings[kSettingCount] = {kUnset, kUnset, kUnset, kUnset, kUnset};
    int cyclic[2] = {kUnset, kUnset};
};

struct Operation {
    const char *name;
    std::vector<Kind> kinds;  // empty: every kind
    // The panel's own setting, made by the HTTP side with no call to the
    // unit (the analog input unit's acquisition).
    bool panel_setting;
    // The unit's poll, made at once: what it read is kept as a poll's.
    bool polls;
    // The arguments' check; when they are good, what the job does.
    Refusal (*check)(const json &args, std::string *what);
    // The calls, with the driver's lock released: the first failure in `r`.
    void (*calls)(const std::string &host, Kind kind, const json &args, Reading *r, Changes *c);
};

// The operation of that name, or null.
const Operation *FindOperation(const std::string &name);
// Whether the operation applies to a unit of that kind.
bool AppliesTo(const Operation &op, Kind kind);
// "do, ao, ai-settings, acquisition, link-output, firmware, retry"
std::string OperationList();

// What the calls changed, into the unit's state.
void KeepChanges(UnitState &u, const Reading &r, const Changes &c);

}  // namespace panel

#endif
