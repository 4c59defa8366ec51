// What the library's own programs (the qm5xxx tool, its panel and its
// gateway) use of the library beyond qm_5xxx.h, in one place.  The tool's
// targets see this folder and the public headers, nothing else of src/:
//   - the wait of the calling thread (qm5xxx --wait, the scan's wait);
//   - the trace hook: the platform's table of socket operations, and
//     putting a table of the tool's own in front of it (SetNetOps), which
//     --trace and the Ctrl-C of a live view use;
//   - the discovery walk over the local networks, every reply handed to a
//     callback (qm5xxx scan), and the MAC text forms;
//   - the analog input unit's coding, from its status read, and the code
//     an analog output value goes out as;
//   - the name lookup of host names given on the command line.
// The tool links the core library (the library's code with this face), not
// the shared library: the trace hook replaces the table of the one copy of
// the library's state that the tool's own calls use.
#ifndef QM_5XXX_INTERNAL_H
#define QM_5XXX_INTERNAL_H

#include <cstdint>

#include "../net/platform.h"
#include "../net/wait.h"
#include "../netconfig/discovery.h"

namespace qm {

// The analog input unit's coding, from its status read ("r"): false for
// two's complement, true for offset binary (the status's first byte).
// Returns the exchange's status; *offset_binary is written on success only.
int32_t ReadAnalogInputCoding(const char *host, bool *offset_binary);

// The 12-bit code an analog output value (-2048 to 4095) goes out as.
uint16_t DaOutputCode(int32_t value);

// The first IPv4 address of a host name, as dotted decimal into address (16
// bytes), by the platform's own lookup (not through a table put in front:
// the tool traces the outcome itself).  False when the name is not known or
// the socket layer does not start.
bool LookUpHostAddress(const char *name, char address[16]);

}  // namespace qm

#endif
