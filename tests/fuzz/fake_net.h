// A platform table with no sockets behind it: every peer is a script of
// bytes (the fuzzer's input).  Each wait of the library takes the next step
// of the script: a chunk of reply bytes, the peer closing, a time-out, or a
// failing platform call.  Connects and UDP sends take one control byte
// each.  When the script runs out every wait times out, so every exchange
// ends.  Sends are recorded; pauses take no time; nothing is started.
//
// Script steps (one byte b, then data for data steps):
//   b < 0x80             a chunk of (b & 0x3F) + 1 bytes follows (fewer when the input ends)
//   0x80 | k, k % 8 ==   0 peer closed   1 time-out       2 wait failed   3 reading events fails
//                        4 recv fails    5 recv gives 0   6 no event bit  7 a datagram of 0 bytes
//   0xC0 and above       a chunk of (b & 0x3F) + 65 bytes follows
// Control byte of a connect (TCP) or a send (UDP): 0xF0 | k fails step k
//   TCP: 0 socket  1 event  2 event selection  3 connect at once  4 connect wait times out
//        5 reading events  6 no connect event  7 the send  8 the wait fails (events still read)
//   UDP: 0 socket  1 event  3 the send  4 a short send
// Any other control byte lets the step succeed.
#ifndef QM_TESTS_FUZZ_FAKE_NET_H
#define QM_TESTS_FUZZ_FAKE_NET_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/platform.h"

namespace qmfuzz {

struct FakeStats {
    int sockets_open = 0;
    int events_open = 0;
    int double_releases = 0;
    int sockets_created = 0;
    size_t bytes_sent = 0;
    int spawns = 0;
    // The bytes the library received on the last TCP connection (the first
    // sizeof reply of them) and their count.
    uint8_t reply[256] = {};
    size_t reply_size = 0;
};

// Installs the fake table, reading the script from data (kept by pointer:
// it must outlive the exchange).  lookups_succeed: names resolve to
// 10.77.0.9 instead of failing.
void InstallFakeNet(const uint8_t *data, size_t size, bool lookups_succeed);
void RemoveFakeNet();
const FakeStats &Stats();
// The script bytes not yet consumed; the next one (-1 at the end).
size_t ScriptLeft();
int NextByte();

}  // namespace qmfuzz

#endif
