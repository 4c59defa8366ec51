// Faults: how a service answers a connection or a discovery query instead
// of plainly.  Parsing and shaping are pure functions, so that they can be
// tried without sockets; the simulator queues the faults per unit port.
#ifndef QM_SIM_FAULTS_H
#define QM_SIM_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qmsim {

// A fault applies to the next `count` connections of one unit's port (0:
// every connection until cleared).  Faults given for the same port queue
// up: the next one applies once the one before has been used up.
enum class FaultKind {
    None,
    Silent,          // read the command, never answer
    Close,           // close as soon as the command is read
    CloseMid,        // send the first half of the reply, then close
    Bytewise,        // the reply one byte at a time, `delay_ms` apart (default 2)
    Chunks,          // the reply in chunks of `sizes`, `delay_ms` apart
    Extra,           // the reply followed at once by `bytes` (default "XYZ")
    Refuse,          // "N" and a carriage return instead of the reply
    Random,          // `length` pseudo-random bytes (seeded by `seed`) instead
    EarlyCr,         // the first half of the reply, then a carriage return
    Delay,           // the reply after `delay_ms`
    Custom,          // `bytes` instead of the reply (chunked by `sizes` if given)
    Hangup,          // accept the connection and close it at once: nothing is
                     // read or sent, the close follows the connect
};
// On the discovery port (UDP 30718) a fault shapes the answer to the next
// `count` queries: each chunk of a reply is a datagram of its own (so
// `chunks sizes=29` answers with 29 bytes, `custom hex=... sizes=30,30` with
// two datagrams), close and silent send nothing.

struct Fault {
    FaultKind kind = FaultKind::None;
    int count = 1;
    int delay_ms = 0;
    std::vector<size_t> sizes;
    std::string bytes;
    size_t length = 16;
    uint32_t seed = 1;
    int skip = 0;  // the first `skip` replies of a connection go out unshaped
};

// Parses "KIND key=value ..." (the tail of a `fault` command, from `first`).
bool ParseFault(const std::vector<std::string> &words, size_t first, Fault *fault, std::string *error);

// What answers one command under a fault: pieces of bytes, each after its
// delay from the moment of the reply, the last one possibly a close.  A TCP
// service queues them on its connection; a datagram service sends each
// piece with bytes as one datagram and has nothing to close.
struct Piece {
    int64_t delay_ms;
    std::string bytes;
    bool close;
};
std::vector<Piece> Shape(const Fault &fault, const std::string &reply);

// The fault kinds, each with one line of what it does, in the order they
// are listed (the table that ParseFault reads), and the options they take.
std::vector<std::pair<std::string, std::string>> FaultKinds();
const char *FaultOptions();

// Whether the fault puts bytes of its own in place of the reply (a refusal,
// exact bytes, noise): the unit then did not carry the command out.
bool ReplacesReply(const Fault &fault);

}  // namespace qmsim

#endif
