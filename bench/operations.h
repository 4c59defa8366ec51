// The operations the benchmark measures: each an exported function of the
// library and the same exchanges made by a minimal raw-socket client.
#ifndef QM_BENCH_OPERATIONS_H
#define QM_BENCH_OPERATIONS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qmsim {
class Simulator;
}

namespace bench {

// A loopback address of its own for a unit: 127.16.0.1 to 127.245.255.254.
std::string NewAddress();
// Adds a unit of the kind with the options at a new address; the address,
// or empty (with the simulator's answer on stderr).
std::string AddUnit(qmsim::Simulator &sim, const std::string &kind, const std::string &options);

// One exchange of the raw client: what to send, and when the reply is done.
struct RawExchange {
    int port;
    std::string command;
    size_t reply_length;
    bool ends_at_cr;  // a chunk holding a carriage return ends the reply early
};

// The minimal client, for each exchange: a blocking socket, connect, send,
// receive until the reply is complete, shut down, close.  False when an
// exchange failed.
bool RawRun(const std::string &host, const std::vector<RawExchange> &exchanges);

// The most the library's median may take over the raw client's, for the
// same exchanges.
constexpr double kRatioTarget = 1.05;

struct Operation {
    const char *name;
    const char *kind;     // the simulator's unit kind
    const char *options;  // the unit's options
    std::function<bool(const char *host)> call;  // the export; true on success
    std::vector<RawExchange> raw;                // the exchanges the export makes
    // For an operation of several exchanges: the most its median may take
    // over one raw exchange alone (its first), 0 for one-exchange operations.
    double one_exchange_target = 0;
};

std::vector<Operation> Operations();

}  // namespace bench

#endif
