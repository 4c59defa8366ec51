// The program's lab: the units and the control port it starts with, from
// a lab file and from --unit options.
// A lab is a JSON object:
//
//   {
//     "control": "127.0.0.1:14999",             (optional)
//     "units": [
//       { "name": "bench DIO", "kind": "dio", "address": "10.77.1.10",
//         "mac": "00-20-4A-77-01-0A", "di": 1, "do": 0 },
//       ...
//     ]
//   }
//
// Of each unit, "kind" and "address" are required, "name" and "comment" are
// notes; every other field is an option of the kind, exactly as the `unit`
// command takes it (`qm5xxx-sim --kinds` lists them), "mac" included.
// Numbers are written out in decimal, true/false as 1/0, and an array as its
// elements joined by commas, so a kind that gains an option needs nothing
// new here.
#ifndef QM_SIM_LAB_H
#define QM_SIM_LAB_H

#include <map>
#include <string>
#include <vector>

namespace qmsim {

struct LabUnit {
    std::string name;  // "unit 2 (dio at 10.77.1.10)", for messages
    std::string kind;
    std::string address;
    std::map<std::string, std::string> options;
};

struct Lab {
    std::string control;
    std::vector<LabUnit> units;
};

// Reads and checks the lab file; on failure the message names the file, the
// unit and the field.
bool LoadLab(const std::string &path, Lab *lab, std::string *error);

// A --unit option: KIND@ADDRESS followed by ,key=value options of the kind.
bool ParseUnitArgument(const std::string &description, std::string *kind, std::string *address,
                   std::map<std::string, std::string> *options, std::string *error);

}  // namespace qmsim

#endif
