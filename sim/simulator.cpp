// The simulator's life cycle and loop thread, and its typed methods: each
// takes the simulator's lock and asks the part it concerns.
#include <unistd.h>

#include "sim.h"

namespace qmsim {
namespace {

// Gives the services' ports in the order of the services. A port that two services shared would
// appear twice, as nothing here removes duplicates.
std::vector<int> PortsOf(const std::vector<std::unique_ptr<Service>> &services) {
    std::vector<int> ports;
    for (const auto &service : services) ports.push_back(service->Port());
    return ports;
}

}  // namespace

// PortsOf reads services_ while network_ is being built, so services_ must be declared ahead of
// network_ in the class: members are initialised in the order of their declaration, not in the
// order of this list.
Simulator::Simulator()
    : services_(BuiltinServices()), network_(reactor_, faults_, records_, hook_, PortsOf(services_)) {}

// Destroying a std::thread that is still joinable ends the program, so the loop thread is joined
// here through Stop, which returns at once if the simulator was never started.
Simulator::~Simulator() { Stop(); }

// Opens the reactor and then starts the thread that runs Loop. A call while running changes
// nothing and succeeds. If the reactor does not open, running_ stays false, so Start can be tried
// again and Stop has nothing to undo.
bool Simulator::Start(std::string *error) {
    if (running_) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reactor_.Open(error)) return false;
    // An earlier Stop leaves stop_ set, so it is cleared before the new thread exists; cleared
    // later, the thread could see the old value and end at once.
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

// Ends the loop thread first and takes the simulator's state down afterwards, when no other thread
// of its own is using it. Units, faults and records are not cleared here.
void Simulator::Stop() {
    if (!running_) return;
    {
        // This lock covers just the flag and is released before the join: a loop thread waiting
        // for the mutex could otherwise never finish.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Wakes the loop after stop_ is set, so that a loop roused from its wait finds the flag
    // already true.
    reactor_.Wake();
    thread_.join();
    running_ = false;
    // The loop below ends only because CloseConn takes the connection out of conns_; a CloseConn
    // that left it there would make it run forever.
    std::lock_guard<std::mutex> lock(mutex_);
    while (!conns_.empty()) CloseConn(*conns_.back());
    faults_.ClearBlackholes();
    // The reactor goes last, once connections and blackholes are gone. Start opens it again.
    reactor_.Close();
}

void Simulator::SetReceiveHook(ReceiveHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void Simulator::OpenNoPorts() {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.OpenNoPorts();
}

// ------------------------------------------------------------- units ------

Unit *Simulator::UnitAt(const std::string &address, std::string *error) const {
    // Takes no lock: callers already hold mutex_, and a std::mutex locked twice by one thread
    // deadlocks. A null error is allowed, for callers that only want to know whether the unit
    // exists.
    Unit *unit = network_.Find(address);
    if (!unit && error) *error = "no unit at " + address;
    return unit;
}

// Takes no lock itself, because the overload it forwards to does.
bool Simulator::AddUnit(const std::string &kind, const std::string &address,
                        const std::map<std::string, std::string> &options, std::string *error) {
    return AddUnit(kind, address, options, error, nullptr);
}

bool Simulator::AddUnit(const std::string &kind, const std::string &address,
                        const std::map<std::string, std::string> &options, std::string *error, std::string *mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Unit *unit = network_.Add(kind, address, options, error);
    // The unit's MAC address is copied out while the lock is held, and only on success; on failure
    // *mac keeps what it had.
    if (unit && mac) *mac = unit->mac;
    return unit != nullptr;
}

bool Simulator::RemoveUnit(const std::string &address, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    Unit *unit = UnitAt(address, error);
    if (!unit) return false;
    // Named by an address it only claimed, the unit stays: a claim is not
    // taken back, and the unit goes by its own address.
    if (unit->address != address) return true;
    // Connections are closed before the unit is removed, because a connection refers to its unit:
    // ClearRecords, for one, reads conn->unit().address for each open connection.
    CloseConnsOf(*unit);
    network_.Remove(*unit);
    return true;
}

bool Simulator::HasUnit(const std::string &address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return UnitAt(address, nullptr) != nullptr;
}

// Copies the facts out under the lock. The address in them is the unit's own, which differs from
// the one asked for when that is a claimed address.
bool Simulator::Facts(const std::string &address, UnitFacts *facts, std::string *error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Unit *unit = UnitAt(address, error);
    if (!unit) return false;
    *facts = UnitFacts{unit->address, unit->mac, unit->model->Kind(), unit->setup};
    return true;
}

// An unknown address gives an empty text rather than an error.
std::string Simulator::MacOf(const std::string &address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Unit *unit = UnitAt(address, nullptr);
    return unit ? unit->mac : std::string();
}

// Applies the options one by one in the map's key order and stops at the first refusal; the
// options before it stay applied. With "firmware" accepted and "mac" refused, the new firmware
// text remains.
bool Simulator::SetOptions(const std::string &address, const std::map<std::string, std::string> &options,
                           std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    Unit *unit = UnitAt(address, error);
    if (!unit) return false;
    for (const auto &[key, value] : options) {
        if (key == "mac") {
            // NormalizeMac changes its text in place even when it then refuses it, so it works on
            // a copy and the unit keeps its old MAC address on failure.
            std::string mac = value;
            if (!NormalizeMac(&mac, error)) {
                *error = "mac: " + *error;
                return false;
            }
            unit->mac = mac;
        } else if (!unit->model->SetOption(key, value, error)) {
            return false;
        }
    }
    return true;
}

bool Simulator::GetOption(const std::string &address, const std::string &key, std::string *value,
                          std::string *error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Unit *unit = UnitAt(address, error);
    if (!unit) return false;
    if (unit->model->GetOption(key, value)) return true;
    *error = "unknown key " + key;
    return false;
}

bool Simulator::Claim(const std::string &address, const std::string &mac, std::string *unit_address,
                      std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The unit is looked up by its MAC address, since the address passed in is the one it is to
    // claim.
    Unit *unit = network_.FindByMac(mac);
    if (!unit) {
        *error = "no unit has the MAC address " + mac;
        return false;
    }
    if (!network_.Claim(*unit, address, error)) return false;
    *unit_address = unit->address;
    return true;
}

// ------------------------------------------------------------ faults ------

bool Simulator::AddFault(const std::string &address, int port, const Fault &fault, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.Add(address, port, fault, error);
}

bool Simulator::AddBlackhole(const std::string &address, int port, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.AddBlackhole(address, port, error);
}

void Simulator::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.Clear();
}

// ----------------------------------------------------------- records ------

std::vector<ConnectionRecord> Simulator::Records() const {
    // Returns a copy, so the caller can go through the records without the lock while the loop
    // thread carries on.
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.All();
}

std::vector<size_t> Simulator::RecordNumbers(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.Numbers(port);
}

bool Simulator::RecordAt(size_t number, ConnectionRecord *record) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const ConnectionRecord *r = records_.Find(number);
    // Copied under the lock, so that no pointer into records_ leaves the simulator. *record is
    // untouched when there is no such number.
    if (r) *record = *r;
    return r != nullptr;
}

void Simulator::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing takes away the records that open connections write to, so each connection is given
    // a fresh one at once. With three connections open, three new records with empty contents are
    // added.
    records_.Clear();
    for (auto &conn : conns_)
        conn->Rerecord(records_.Add(ConnectionRecord{conn->unit().address, conn->port(), {}, {}}));
}

// -------------------------------------------------------- the loop's ------

void Simulator::SetIdleTimeout(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_timeout_ms_ = ms;
    // Wakes a loop that is already waiting, so that it need not sit out a wait begun under the old
    // timeout.
    reactor_.Wake();
}

int Simulator::IdleTimeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_timeout_ms_;
}

bool Simulator::WaitIdle(int64_t ms, size_t *open) {
    // The deadline is set before the lock is taken, so time spent waiting for the lock counts.
    // With ms 0 the connections are checked once, without sleeping. *open is written only on a
    // timeout.
    const int64_t deadline = MonotonicMs() + ms;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!conns_.empty()) {
        if (MonotonicMs() >= deadline) {
            *open = conns_.size();
            return false;
        }
        // The lock is dropped during the 2 ms sleep; held throughout, it would keep out whoever
        // has to close the connections being waited for.
        lock.unlock();
        usleep(2000);
        lock.lock();
    }
    return true;
}

SimStats Simulator::Stats() const {
    // One lock spans all the readings, so the figures belong to the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    SimStats s;
    s.connections = conns_.size();
    for (const auto &conn : conns_) s.queued += conn->queued_bytes();
    s.records = records_.size();
    s.datagrams = network_.datagrams();
    s.faults = faults_.faults();
    s.blackholes = faults_.blackholes();
    s.wakeups = wakeups_;
    s.empty = empty_passes_;
    s.accept_failures = accept_failures_;
    return s;
}

}  // namespace qmsim
