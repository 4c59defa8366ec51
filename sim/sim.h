// The unit simulator: simulated 5xxx units, each on an IPv4 address of its
// own, with the network module's services (controller bridge on TCP 14001,
// pin control on TCP 30704, configuration on TCP 9999, discovery on UDP
// 30718) and a model of the unit behind them.
//
// It runs its own thread with one loop (sim/loop.cpp) over its parts: the
// network of units and addresses with discovery (network.h), the fault
// book (fault_book.h), the connection records (records.h), the
// connections (conn.h) and the reactor the loop waits in (reactor.h).  The
// typed methods below are what a program that embeds the simulator calls;
// the text commands (Simulator::Execute, sim/commands.cpp) are a thin layer
// over them, the same in-process and over the control port of the
// qm5xxx-sim program, so that a test can drive a simulator in its own
// process or one in another process alike.  The commands, how each is
// written and what it does, are the table in sim/commands.cpp (the `help`
// command and the manual page list them).
//
// Every reply is one line, "ok", "ok VALUE" or "error WHY", except the
// blocks of `records` and `help`: a line "lines N" followed by N lines
// ("ADDRESS PORT RECEIVED-HEX", or a command and what it does, then the
// fault kinds).  An unknown command is
// answered with the names of the commands.  `remove` answers once the
// unit's ports are closed, so that the address can be taken again at once.
//
// Everything the simulator holds for its peers is bounded, so that a
// careless or hostile client cannot make it grow or spin: a connection
// whose unread replies or unconsumed received bytes pass their bound is
// closed (and the record says so), a connection quiet for the idle time-out
// is closed, the records keep the newest connections and the first bytes
// of each, and when descriptors run out the simulator pauses accepting for
// a moment instead of retrying at once.
#ifndef QM_SIM_SIM_H
#define QM_SIM_SIM_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conn.h"
#include "fault_book.h"
#include "faults.h"
#include "network.h"
#include "reactor.h"
#include "records.h"
#include "text.h"
#include "unit.h"

namespace qmsim {

// The loop's bounds (see the top of this file).
constexpr size_t kMaxConnections = 1000;   // open at once; more wait in the listen queue
constexpr int kAcceptPauseMs = 100;        // after an accept failed for want of resources
constexpr int kLongestWaitMs = 1000;       // the loop's wait when nothing is due sooner
constexpr int kDefaultIdleTimeoutMs = 30000;
constexpr size_t kReplyPiece = 64 * 1024;  // a long command reply is made and sent in pieces this large

// What the simulator holds and what its loop did.
struct SimStats {
    size_t connections = 0;
    size_t queued = 0;  // reply bytes not yet sent, all connections together
    size_t records = 0;
    size_t datagrams = 0;
    size_t faults = 0;
    size_t blackholes = 0;
    uint64_t wakeups = 0;          // passes of the loop (returns from its wait)
    uint64_t empty = 0;            // passes that read, accepted, sent and closed nothing (see sim/loop.cpp)
    uint64_t accept_failures = 0;  // accepts that failed for want of descriptors or memory
};

// What `get` can tell of a unit besides its model's options.
struct UnitFacts {
    std::string address;
    std::string mac;
    std::string kind;
    std::string setup;  // "ADDRESS/BITS" of the last setup accepted, empty before one
};

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Starts the loop thread; false with a message if it cannot.
    bool Start(std::string *error);
    void Stop();

    // Runs one text command (see the top of this file).
    std::string Execute(const std::string &line);
    // The same for a client on the other end of a connection: a long reply
    // (`records`) goes to `send` in pieces of about kReplyPiece, each made
    // once the one before has gone (the simulator is not held meanwhile),
    // so that a reply nobody reads costs one piece, not the whole.  Returns
    // what is left of the reply; *gone when `send` failed (the rest was not
    // made).
    std::string Execute(const std::string &line, const std::function<bool(const std::string &)> &send, bool *gone);

    // Called from the loop thread with each chunk a unit receives (for
    // tests that look at the library from inside an exchange).
    void SetReceiveHook(ReceiveHook hook);

    // Units.  A unit is named by its address (or an address it claimed);
    // "no unit at ADDRESS" is the error when there is none.
    bool AddUnit(const std::string &kind, const std::string &address,
                 const std::map<std::string, std::string> &options, std::string *error);
    // The same, and *mac the MAC address the unit got.
    bool AddUnit(const std::string &kind, const std::string &address,
                 const std::map<std::string, std::string> &options, std::string *error, std::string *mac);
    // Removes a unit; its ports are closed when this returns.
    bool RemoveUnit(const std::string &address, std::string *error);
    bool HasUnit(const std::string &address) const;
    // The unit's address, MAC address, kind and setup.
    bool Facts(const std::string &address, UnitFacts *facts, std::string *error) const;
    // The MAC address of the unit at address; empty if there is none.
    std::string MacOf(const std::string &address) const;
    // Changes a unit's model ("mac" among the keys), option by option, up to
    // the first that is refused.
    bool SetOptions(const std::string &address, const std::map<std::string, std::string> &options,
                    std::string *error);
    // A value of the unit's model.
    bool GetOption(const std::string &address, const std::string &key, std::string *value, std::string *error) const;
    // The unit with that MAC address also answers at address; *unit_address
    // is its own address.
    bool Claim(const std::string &address, const std::string &mac, std::string *unit_address, std::string *error);

    // Faults: shapes the replies on address:port (see faults.h), queued up.
    bool AddFault(const std::string &address, int port, const Fault &fault, std::string *error);
    bool AddBlackhole(const std::string &address, int port, std::string *error);
    // Drops every queued fault and every blackhole.
    void ClearFaults();

    // The connection records.
    std::vector<ConnectionRecord> Records() const;
    // The numbers of the records kept (of one port unless 0), and a record
    // by number: false once the simulator has let it go (it keeps the newest).
    std::vector<size_t> RecordNumbers(int port) const;
    bool RecordAt(size_t number, ConnectionRecord *record) const;
    // Forgets the records; each open connection starts a record afresh.
    void ClearRecords();

    // Closes connections quiet for ms (0: never); kDefaultIdleTimeoutMs at first.
    void SetIdleTimeout(int ms);
    // The idle time-out as it stands (0: never).
    int IdleTimeout() const;
    // Waits until no connection is open, up to ms; false with *open the
    // number still open.
    bool WaitIdle(int64_t ms, size_t *open);
    SimStats Stats() const;

    // Units added from here on are modelled and checked but open no port:
    // what qm5xxx-sim --check does, so that it can check a lab that runs.
    void OpenNoPorts();

private:
    Unit *UnitAt(const std::string &address, std::string *error) const;
    void Loop();
    void Dispatch(const Reactor::Ready &ready);
    void AcceptOn(Unit &unit, const Listener &listener);
    void ReadFrom(Connection &conn);
    void Flush(int64_t now_ms);
    void CloseIdle(int64_t now_ms);
    void CloseConn(Connection &conn);
    void CloseConnsOf(const Unit &unit);
    // When the loop has something to do next (-1: nothing is due).
    int64_t NextDueMs(int64_t now_ms) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Service>> services_;
    ReceiveHook hook_;
    Reactor reactor_;
    FaultBook faults_;
    RecordBook records_;
    Network network_;
    std::vector<std::unique_ptr<Connection>> conns_;
    int idle_timeout_ms_ = kDefaultIdleTimeoutMs;
    int64_t accept_paused_until_ = 0;
    uint64_t wakeups_ = 0;          // returns of the loop's wait
    uint64_t handled_ = 0;          // what the loop has done: reads, accepts, sends, closes
    uint64_t empty_passes_ = 0;     // passes of the loop that did none of that (sim/loop.cpp)
    uint64_t accept_failures_ = 0;  // accepts that failed for want of descriptors or memory
    std::thread thread_;
    bool running_ = false;
    bool stop_ = false;
};

// The text commands: how each is written and what it does (the `help`
// command lists them), from the table in sim/commands.cpp.
std::vector<std::pair<std::string, std::string>> ControlCommands();

}  // namespace qmsim

#endif
