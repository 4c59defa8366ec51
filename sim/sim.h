// The unit simulator: simulated 5xxx units, each on an IPv4 address of its
// own, with the network module's services (controller bridge on TCP 14001,
// pin control on TCP 30704, configuration on TCP 9999, discovery on UDP
// 30718) and a model of the unit behind them.
//
// It runs its own thread with one poll loop.  Everything is driven through
// text commands (Simulator::Execute), the same in-process and over the
// control port of the qm5xxx-sim program, so that a test can drive a
// simulator in its own process or one in another process alike.  The
// commands, how each is written and what it does, are the table in
// sim/commands.cpp (the `help` command and the manual page list them).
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

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_book.h"
#include "faults.h"
#include "records.h"
#include "text.h"

namespace qmsim {

constexpr int kControllerPort = 14001;
constexpr int kPinPort = 30704;
constexpr int kConfigPort = 9999;
constexpr int kDiscoveryPort = 30718;

// The bounds (see the top of this file).
constexpr size_t kMaxQueuedBytes = 256 * 1024;  // replies a peer has not read, per connection
constexpr size_t kMaxInputBytes = 64 * 1024;    // received bytes a service has not consumed
constexpr size_t kMaxDatagrams = 1024;          // discovery replies waiting to go out
constexpr size_t kMaxConnections = 1000;        // open at once; more wait in the listen queue
constexpr int kAcceptPauseMs = 100;             // after an accept failed for want of resources
constexpr int kLongestWaitMs = 1000;            // the loop's wait when nothing is due sooner
constexpr int kDefaultIdleTimeoutMs = 30000;
constexpr size_t kReplyPiece = 64 * 1024;       // a long command reply is made and sent in pieces this large

class Simulator;
struct Unit;

// One accepted TCP connection, as a service sees it.
class Conn {
public:
    std::string in;  // received and not yet consumed by the service
    // How much of `in` the service has already looked through (for a
    // delimiter, say), so that it looks at each byte once.
    size_t scanned = 0;

    // Sends the reply to a command, shaped by the connection's fault, after
    // the unit's own delay_ms.
    void Reply(const std::string &bytes, int delay_ms = 0);
    // Sends bytes as they are (greetings and the like), after delay_ms.
    void Send(const std::string &bytes, int delay_ms = 0);
    // Closes the connection after delay_ms.
    void Close(int delay_ms = 0);
    // A note about what the peer sent wrong; kept in the connection record.
    void Report(const std::string &text);
    bool replied() const { return replied_; }
    // Whether the connection's fault puts bytes of its own in place of the
    // reply (a refusal, exact bytes, noise): the unit then did not carry the
    // command out.
    bool ReplyReplaced() const { return ReplacesReply(fault_); }
    // The service's own progress on this connection (0 when it opens).
    int stage = 0;

private:
    friend class Simulator;
    friend struct Commands;
    struct Pending {
        int64_t due_ms;
        std::string bytes;
        bool close;
    };
    Simulator *sim_ = nullptr;
    Unit *unit_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    size_t record_ = 0;  // the number of its record (see Simulator::Record)
    Fault fault_;
    bool replied_ = false;
    int replies_ = 0;
    bool closing_ = false;
    bool overflow_ = false;       // queued more than kMaxQueuedBytes: to be dropped
    size_t queued_bytes_ = 0;     // the bytes in pending_
    int64_t last_activity_ms_ = 0;  // last byte received or sent, or the accept
    std::vector<Pending> pending_;
    void Queue(int64_t due_ms, std::string bytes, bool close);
};

// The model of a unit: what its controller answers, what its pins do.
class UnitModel {
public:
    virtual ~UnitModel() = default;
    virtual std::string Kind() const = 0;

    // The controller service: one command line without its carriage return;
    // returns the reply line with its carriage return.  The base answers the
    // firmware version command and refuses everything else.
    virtual std::string Command(const std::string &line);

    // The pin-control service: one 9-byte record, the 5-byte reply.  The
    // base keeps the module's pin states.
    virtual std::string PinRecord(const std::string &record);

    // Options from the command line or `set`; false with a message for an
    // unknown key or a bad value.  The base knows firmware=TEXT and
    // greeting-delay=MS (0 to 60000).
    virtual bool SetOption(const std::string &key, const std::string &value, std::string *error);
    // Values for `get`; false for an unknown key.  The base knows firmware,
    // greeting-delay and pins.
    virtual bool GetOption(const std::string &key, std::string *value) const;

    // Called at each connection the unit accepts on the controller port, and
    // by the loop for time-dependent models; now_ms is monotonic.
    virtual void Tick(int64_t now_ms) { (void)now_ms; }

    // How long the controller takes before it answers a command (a long
    // conversion, for instance); 0 by default.
    virtual int ReplyDelayMs(const std::string &line) const {
        (void)line;
        return 0;
    }

    std::string firmware = "QMSIM 5xxx unit  1.0";  // 20 characters
    uint32_t pins = 0;                              // module pin states
    // How long the configuration port waits after it has accepted a
    // connection before it greets (option greeting-delay=MS); 0: at once, as
    // a module may, so that the greeting can come with the connect.
    int greeting_delay_ms = 0;

protected:
    // A reply frame: four leading bytes, the data characters, a carriage return.
    static std::string Frame(char letter, const std::string &data);
};

// Makes a model of the named kind; null with a message for an unknown kind.
std::unique_ptr<UnitModel> MakeUnitModel(const std::string &kind, std::string *error);
// The kinds MakeUnitModel knows, with a line of description each.
std::vector<std::pair<std::string, std::string>> UnitKinds();

// A socket a unit listens on.
struct Listener {
    int fd;
    int port;
    std::string address;
};

struct Unit {
    std::string address;
    std::string mac;  // "00-11-22-33-44-55"
    std::unique_ptr<UnitModel> model;
    // The sockets it listens on: the TCP services and the UDP discovery
    // socket, on its own address and on each address it claimed.
    std::vector<Listener> listeners;
    // Whether one of the listeners is on address.
    bool Holds(const std::string &address) const;
    std::string move_to;  // set by a service: the address the unit takes once the service returns
    std::string setup;    // the last setup the configuration port accepted, "ADDRESS/BITS"
};

// A TCP service of the module (registered per port).
class Service {
public:
    virtual ~Service() = default;
    virtual int Port() const = 0;
    virtual void OnOpen(Unit &unit, Conn &conn) {
        (void)unit;
        (void)conn;
    }
    // New bytes are in conn.in; consume what is handled.
    virtual void OnData(Unit &unit, Conn &conn) = 0;
    // How many received bytes may wait in conn.in; a peer that sends more
    // without the service being able to use them is dropped.
    virtual size_t MaxInput() const { return kMaxInputBytes; }
};

// The services every unit offers (defined with the services).
std::vector<std::unique_ptr<Service>> BuiltinServices();
// The configuration port, TCP 9999 (sim/service_config.cpp).
std::unique_ptr<Service> MakeConfigService();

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
    void SetReceiveHook(std::function<void(const std::string &address, int port, const std::string &data)> hook);

    // Typed forms of the commands, for programs that embed the simulator.
    bool AddUnit(const std::string &kind, const std::string &address,
                 const std::map<std::string, std::string> &options, std::string *error);
    std::vector<ConnectionRecord> Records() const;
    // Closes connections quiet for ms (0: never); kDefaultIdleTimeoutMs at first.
    void SetIdleTimeout(int ms);
    // The idle time-out as it stands (0: never).
    int IdleTimeout() const;
    // Units added from here on are modelled and checked but open no port:
    // what qm5xxx-sim --check does, so that it can check a lab that runs.
    void OpenNoPorts() { open_ports_ = false; }

private:
    friend class Conn;
    friend struct Commands;  // the text commands (sim/commands.cpp)
    bool AddUnitLocked(const std::string &kind, const std::string &address,
                       const std::map<std::string, std::string> &options, std::string *error);
    void RemoveUnitLocked(const std::string &address);
    Unit *FindUnitLocked(const std::string &address);
    void Loop();
    void Wake();
    void AcceptOn(Unit &unit, const Listener &listener);
    void ReadFrom(size_t index);
    void Flush(int64_t now_ms);
    void CloseIdle(int64_t now_ms);
    void CloseConn(size_t index);
    // Closes a descriptor the loop may be polling: at once from the loop's
    // own thread (or with no loop running), else by the loop when its poll
    // has returned (ReleaseWait waits for that).
    void Release(int fd);
    bool ReleaseWait(std::unique_lock<std::mutex> &lock);
    void CloseReleased();
    // The loop's epoll set (sim/loop.cpp), following the poll records of
    // each pass.
    struct Watched {
        bool registered = false;
        uint32_t events = 0;
        uint64_t pass = 0;  // the last pass that listed it
    };
    void Watch(const std::vector<pollfd> &fds);
    void Unwatch(int fd);
    int WaitReady(std::vector<pollfd> &fds, int timeout_ms);
    int epoll_fd_ = -1;
    std::vector<Watched> watched_;  // by descriptor number
    std::vector<size_t> ready_index_;  // by descriptor number: its record in this pass
    uint64_t watch_pass_ = 0;
    // Addresses and discovery.
    struct Datagram {
        int64_t due_ms;
        std::string from;  // the unit address it leaves from
        uint32_t to_address;
        uint16_t to_port;
        std::string bytes;
    };
    bool BindAddressLocked(Unit &unit, const std::string &address, std::string *error);
    bool MoveUnitLocked(Unit &unit, const std::string &address, std::string *error);
    void ReadDatagram(Unit *unit, int fd);
    void AnswerQuery(Unit &unit, const std::string &query, uint32_t to_address, uint16_t to_port);
    void FlushDatagrams(int64_t now_ms);
    void ApplyMoves();
    int broadcast_fd_ = -1;  // hears discovery broadcasts on every local network
    std::vector<Datagram> datagrams_;

    mutable std::mutex mutex_;
    std::condition_variable released_;  // the loop has closed what Release handed it
    std::vector<int> to_release_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::vector<std::unique_ptr<Service>> services_;
    std::vector<std::unique_ptr<Conn>> conns_;
    FaultBook faults_;
    RecordBook records_;
    int idle_timeout_ms_ = kDefaultIdleTimeoutMs;
    bool open_ports_ = true;
    int64_t accept_paused_until_ = 0;
    uint64_t wakeups_ = 0;  // poll returns of the loop
    uint64_t handled_ = 0;  // what the loop has done: reads, accepts, sends, closes
    uint64_t empty_passes_ = 0;  // passes of the loop that did none of that (sim/loop.cpp)
    uint64_t accept_failures_ = 0;  // accepts that failed for want of descriptors or memory
    std::function<void(const std::string &, int, const std::string &)> hook_;
    std::thread thread_;
    std::thread::id loop_id_;  // the loop's thread, once it runs (under mutex_)
    int wake_[2] = {-1, -1};
    bool running_ = false;
    bool stop_ = false;
};

// The text commands: how each is written and what it does (the `help`
// command lists them), from the table in sim/commands.cpp.
std::vector<std::pair<std::string, std::string>> ControlCommands();

}  // namespace qmsim

#endif
