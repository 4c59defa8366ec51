// The simulator's loop: listeners, connections, fault shaping, records and
// the text commands; the discovery service on UDP 30718 and the addresses a
// unit holds (a unit can gain an address and move to it).
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>

#include "sim.h"

namespace qmsim {

int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<std::string> SplitWords(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

bool ParseOptions(const std::vector<std::string> &words, size_t first,
                  std::map<std::string, std::string> *options, std::string *error) {
    for (size_t i = first; i < words.size(); ++i) {
        auto eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "expected key=value, got '" + words[i] + "'";
            return false;
        }
        (*options)[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
}

std::string ToHex(const std::string &bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool FromHex(const std::string &hex, std::string *bytes) {
    if (hex.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(char(hi * 16 + lo));
    }
    return true;
}

namespace {

bool ParseInt(const std::string &text, long long lo, long long hi, long long *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

const std::map<std::string, FaultKind> kFaultNames = {
    {"none", FaultKind::None},         {"silent", FaultKind::Silent},
    {"close", FaultKind::Close},       {"close-mid", FaultKind::CloseMid},
    {"bytewise", FaultKind::Bytewise}, {"chunks", FaultKind::Chunks},
    {"extra", FaultKind::Extra},       {"refuse", FaultKind::Refuse},
    {"random", FaultKind::Random},     {"early-cr", FaultKind::EarlyCr},
    {"delay", FaultKind::Delay},       {"custom", FaultKind::Custom},
    {"hangup", FaultKind::Hangup},
};

void SetNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int Listen(const std::string &address, int port, int backlog, std::string *error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int ListenUdp(const std::string &address, int port, std::string *error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The unit's own socket and the one that hears broadcasts share the port.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *error = "cannot bind UDP " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

uint32_t AddressOf(const std::string &text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
    return a.s_addr;
}

bool IsLoopback(const std::string &address) { return (ntohl(AddressOf(address)) >> 24) == 127; }

// Six bytes from a MAC text with any separators (zeros where it is unreadable).
std::string MacBytes(const std::string &mac) {
    std::string hex;
    for (char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    std::string bytes;
    if (hex.size() != 12 || !FromHex(hex, &bytes)) bytes.assign(6, '\0');
    return bytes;
}

std::string NormalMac(const std::string &mac) {
    std::string out;
    for (char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// What answers one command under a fault: pieces of bytes, each after its
// delay from the moment of the reply, the last one possibly a close.  A TCP
// service queues them on its connection; a datagram service sends each
// piece with bytes as one datagram and has nothing to close.
struct Piece {
    int64_t delay_ms;
    std::string bytes;
    bool close;
};

std::vector<Piece> Shape(const Fault &f, const std::string &reply) {
    std::vector<Piece> out;
    auto split = [&](const std::string &data, int gap) {
        size_t pos = 0;
        int64_t when = 0;
        for (size_t k = 0; pos < data.size(); ++k) {
            size_t n = k < f.sizes.size() ? f.sizes[k] : data.size() - pos;
            out.push_back({when, data.substr(pos, n), false});
            pos += n;
            when += gap;
        }
    };
    switch (f.kind) {
    case FaultKind::None: out.push_back({0, reply, false}); break;
    case FaultKind::Silent: break;
    case FaultKind::Close:
    case FaultKind::Hangup: out.push_back({0, std::string(), true}); break;
    case FaultKind::CloseMid:
        out.push_back({0, reply.substr(0, reply.size() / 2), false});
        out.push_back({0, std::string(), true});
        break;
    case FaultKind::Bytewise:
        for (size_t i = 0; i < reply.size(); ++i)
            out.push_back({int64_t(i) * (f.delay_ms ? f.delay_ms : 2), reply.substr(i, 1), false});
        break;
    case FaultKind::Chunks: split(reply, f.delay_ms ? f.delay_ms : 20); break;
    case FaultKind::Extra: out.push_back({0, reply + f.bytes, false}); break;
    case FaultKind::Refuse: out.push_back({0, "N\r", false}); break;
    case FaultKind::Random: {
        std::string junk;
        uint32_t x = f.seed ? f.seed : 1;
        for (size_t i = 0; i < f.length; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            junk.push_back(char(x & 0xFF));
        }
        out.push_back({0, junk, false});
        break;
    }
    case FaultKind::EarlyCr: out.push_back({0, reply.substr(0, reply.size() / 2) + "\r", false}); break;
    case FaultKind::Delay: out.push_back({f.delay_ms, reply, false}); break;
    case FaultKind::Custom: split(f.bytes, f.delay_ms ? f.delay_ms : 20); break;
    }
    return out;
}

std::string DefaultMac(const std::string &address) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    const auto *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
    char text[18];
    std::snprintf(text, sizeof text, "00-20-4A-%02X-%02X-%02X", b[1], b[2], b[3]);
    return text;
}

}  // namespace

bool ParseFault(const std::vector<std::string> &words, size_t first, Fault *fault, std::string *error) {
    if (first >= words.size()) {
        *error = "fault kind missing";
        return false;
    }
    auto it = kFaultNames.find(words[first]);
    if (it == kFaultNames.end()) {
        *error = "unknown fault '" + words[first] + "'";
        return false;
    }
    Fault f;
    f.kind = it->second;
    std::map<std::string, std::string> options;
    if (!ParseOptions(words, first + 1, &options, error)) return false;
    for (const auto &[key, value] : options) {
        long long v = 0;
        if (key == "count" && ParseInt(value, 0, 1 << 30, &v)) {
            f.count = int(v);
        } else if (key == "delay" && ParseInt(value, 0, 600000, &v)) {
            f.delay_ms = int(v);
        } else if (key == "length" && ParseInt(value, 0, 65536, &v)) {
            f.length = size_t(v);
        } else if (key == "seed" && ParseInt(value, 0, 0xFFFFFFFFLL, &v)) {
            f.seed = uint32_t(v);
        } else if (key == "skip" && ParseInt(value, 0, 1 << 20, &v)) {
            f.skip = int(v);
        } else if (key == "hex" && FromHex(value, &f.bytes)) {
        } else if (key == "text") {
            f.bytes = value;
        } else if (key == "sizes") {
            std::stringstream ss(value);
            std::string part;
            while (std::getline(ss, part, ',')) {
                if (!ParseInt(part, 1, 65536, &v)) {
                    *error = "bad size '" + part + "'";
                    return false;
                }
                f.sizes.push_back(size_t(v));
            }
        } else {
            *error = "bad fault option " + key + "=" + value;
            return false;
        }
    }
    if (f.kind == FaultKind::Extra && f.bytes.empty()) f.bytes = "XYZ";
    *fault = f;
    return true;
}

// ------------------------------------------------------------- Conn ------

void Conn::Queue(int64_t due_ms, std::string bytes, bool close) {
    if (closing_) return;
    if (close) closing_ = true;
    queued_bytes_ += bytes.size();
    if (queued_bytes_ > kMaxQueuedBytes) {
        // A peer that does not read its replies: nothing more is queued,
        // and the loop drops the connection.
        if (!overflow_) Report("dropped: more than " + std::to_string(kMaxQueuedBytes) + " bytes of replies unread");
        overflow_ = true;
        closing_ = true;
        sim_->Wake();
        return;
    }
    Pending p{due_ms, std::move(bytes), close};
    auto pos = std::upper_bound(pending_.begin(), pending_.end(), p,
                                [](const Pending &a, const Pending &b) { return a.due_ms < b.due_ms; });
    pending_.insert(pos, std::move(p));
    sim_->Wake();
}

void Conn::Send(const std::string &bytes, int delay_ms) { Queue(MonotonicMs() + delay_ms, bytes, false); }

void Conn::Close(int delay_ms) { Queue(MonotonicMs() + delay_ms, std::string(), true); }

void Conn::Report(const std::string &text) {
    ConnectionRecord *record = sim_->Record(record_);
    if (!record) return;
    if (!record->notes.empty()) record->notes += "; ";
    record->notes += text;
}

void Conn::Reply(const std::string &bytes, int delay_ms) {
    const int64_t t = MonotonicMs() + delay_ms;
    replied_ = true;
    static const Fault kUnshaped;
    const Fault &f = replies_++ < fault_.skip ? kUnshaped : fault_;
    for (auto &piece : Shape(f, bytes)) Queue(t + piece.delay_ms, std::move(piece.bytes), piece.close);
}

// -------------------------------------------------------- Simulator ------

Simulator::Simulator() : services_(BuiltinServices()) {}

Simulator::~Simulator() {
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    while (!units_.empty()) RemoveUnitLocked(units_.front()->address);
    if (broadcast_fd_ >= 0) close(broadcast_fd_);
}

bool Simulator::Start(std::string *error) {
    if (running_) return true;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void Simulator::Stop() {
    if (!running_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    Wake();
    thread_.join();
    running_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    CloseReleased();
    for (size_t i = conns_.size(); i-- > 0;) CloseConn(i);
    ClearBlackholes();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void Simulator::Wake() {
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
}

void Simulator::SetReceiveHook(std::function<void(const std::string &, int, const std::string &)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<ConnectionRecord> Simulator::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<ConnectionRecord>(records_.begin(), records_.end());
}

void Simulator::SetIdleTimeout(int ms) { Execute("idle-timeout " + std::to_string(ms)); }

ConnectionRecord *Simulator::Record(size_t id) {
    if (id < first_record_ || id - first_record_ >= records_.size()) return nullptr;
    return &records_[id - first_record_];
}

size_t Simulator::AddRecord(ConnectionRecord record) {
    if (record.received.size() > kMaxRecordBytes) record.received.resize(kMaxRecordBytes);
    records_.push_back(std::move(record));
    while (records_.size() > kMaxRecords) {
        records_.pop_front();
        ++first_record_;
    }
    return first_record_ + records_.size() - 1;
}

void Simulator::ClearBlackholes() {
    for (auto &b : blackholes_) {
        close(b.filler);
        close(b.listener);
    }
    blackholes_.clear();
}

void Simulator::Release(int fd) {
    if (!running_ || std::this_thread::get_id() == thread_.get_id()) {
        close(fd);
        return;
    }
    to_release_.push_back(fd);
}

// A descriptor closed while another thread polls it stays open (and its
// port taken) until that poll returns: the loop closes them instead.
bool Simulator::ReleaseWait(std::unique_lock<std::mutex> &lock) {
    if (to_release_.empty()) return true;
    Wake();
    return released_.wait_for(lock, std::chrono::seconds(10), [this] { return to_release_.empty(); });
}

void Simulator::CloseReleased() {
    if (to_release_.empty()) return;
    for (int fd : to_release_) close(fd);
    to_release_.clear();
    released_.notify_all();
}

bool Simulator::AddUnit(const std::string &kind, const std::string &address,
                        const std::map<std::string, std::string> &options, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok = AddUnitLocked(kind, address, options, error);
    Wake();
    return ok;
}

Unit *Simulator::FindUnitLocked(const std::string &address) {
    for (auto &u : units_)
        if (u->address == address) return u.get();
    for (auto &u : units_)
        if (std::find(u->bound.begin(), u->bound.end(), address) != u->bound.end()) return u.get();
    return nullptr;
}

bool UsableUnitAddress(const std::string &address, std::string *why) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        *why = "'" + address + "' is not a dotted-quad IPv4 address";
        return false;
    }
    const uint32_t first = ntohl(a.s_addr) >> 24;
    if (first == 0 || first >= 224) {
        *why = address + " cannot be a unit's address (" +
               (first == 0 ? std::string("0.x.x.x stands for this host; bound, 0.0.0.0 takes every address")
                           : std::string("224.0.0.0 and above are multicast, reserved and broadcast addresses")) +
               ")";
        return false;
    }
    return true;
}

bool NormalizeMac(std::string *mac, std::string *why) {
    bool good = mac->size() == 17;
    for (size_t i = 0; good && i < 17; ++i) {
        char &c = (*mac)[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (i % 3 == 2) {
            good = c == '-' || c == ':';
        } else {
            good = std::isxdigit(u) != 0;
            c = char(std::toupper(u));
        }
    }
    if (!good) *why = "expected six hexadecimal pairs separated by '-' or ':', got '" + *mac + "'";
    return good;
}

std::vector<std::pair<std::string, std::string>> ControlCommands() {
    return {
        {"unit KIND ADDRESS [key=value ...]", "add a unit (kinds: see kinds)"},
        {"remove ADDRESS", "remove a unit"},
        {"set ADDRESS key=value [key=value ...]", "change a unit's model"},
        {"get ADDRESS key", "read a unit's model"},
        {"fault ADDRESS PORT KIND [key=value ...]", "shape the reply of the next connection(s); faults queue up"},
        {"clear-faults", "drop every queued fault"},
        {"blackhole ADDRESS PORT", "a port whose connects never complete"},
        {"claim ADDRESS MAC", "the unit with that MAC also answers at ADDRESS"},
        {"records [PORT]", "the connections seen, one line each"},
        {"clear-records", "forget the connections seen"},
        {"idle MS", "wait until no connection is open"},
        {"idle-timeout MS", "close a connection quiet this long (0: never; 30000 at the start)"},
        {"stats", "what the simulator holds: connections, queued bytes, records, datagrams, faults, blackholes"},
        {"kinds", "the unit kinds known"},
        {"help", "these commands"},
    };
}

bool Simulator::AddUnitLocked(const std::string &kind, const std::string &address,
                              const std::map<std::string, std::string> &options, std::string *error) {
    if (!UsableUnitAddress(address, error)) return false;
    if (FindUnitLocked(address)) {
        *error = "a unit already has the address " + address;
        return false;
    }
    auto unit = std::make_unique<Unit>();
    unit->address = address;
    unit->mac = DefaultMac(address);
    unit->model = MakeUnitModel(kind, error);
    if (!unit->model) return false;
    for (const auto &[key, value] : options) {
        if (key == "mac") {
            unit->mac = value;
            if (!NormalizeMac(&unit->mac, error)) {
                *error = "mac: " + *error;
                return false;
            }
        } else if (!unit->model->SetOption(key, value, error)) {
            return false;
        }
    }
    if (!BindAddressLocked(*unit, address, error)) return false;
    units_.push_back(std::move(unit));
    return true;
}

bool Simulator::BindAddressLocked(Unit &unit, const std::string &address, std::string *error) {
    if (std::find(unit.bound.begin(), unit.bound.end(), address) != unit.bound.end()) return true;
    std::vector<std::pair<int, int>> opened;  // fd, port
    auto roll_back = [&] {
        for (auto &o : opened) close(o.first);
        return false;
    };
    for (const auto &service : services_) {
        int fd = Listen(address, service->Port(), 16, error);
        if (fd < 0) return roll_back();
        SetNonBlocking(fd);
        opened.push_back({fd, service->Port()});
    }
    int udp = ListenUdp(address, kDiscoveryPort, error);
    if (udp < 0) return roll_back();
    opened.push_back({udp, kDiscoveryPort});
    if (!IsLoopback(address) && broadcast_fd_ < 0) {
        broadcast_fd_ = ListenUdp("0.0.0.0", kDiscoveryPort, error);
        if (broadcast_fd_ < 0) return roll_back();
        int on = 1;
        setsockopt(broadcast_fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    for (auto &o : opened) {
        unit.listeners.push_back(o.first);
        unit.ports.push_back(o.second);
        unit.bound.push_back(address);
    }
    return true;
}

bool Simulator::MoveUnitLocked(Unit &unit, const std::string &address, std::string *error) {
    for (auto &u : units_) {
        if (u.get() != &unit && (u->address == address ||
                                 std::find(u->bound.begin(), u->bound.end(), address) != u->bound.end())) {
            *error = "another unit has the address " + address;
            return false;
        }
    }
    if (!BindAddressLocked(unit, address, error)) return false;
    // Every other address goes; open connections stay as they are.
    for (size_t k = unit.listeners.size(); k-- > 0;) {
        if (unit.bound[k] == address) continue;
        Release(unit.listeners[k]);
        unit.listeners.erase(unit.listeners.begin() + long(k));
        unit.ports.erase(unit.ports.begin() + long(k));
        unit.bound.erase(unit.bound.begin() + long(k));
    }
    unit.address = address;
    return true;
}

void Simulator::ApplyMoves() {
    for (auto &u : units_) {
        if (u->move_to.empty()) continue;
        std::string to = u->move_to, error;
        u->move_to.clear();
        MoveUnitLocked(*u, to, &error);
    }
}

void Simulator::RemoveUnitLocked(const std::string &address) {
    for (size_t i = conns_.size(); i-- > 0;)
        if (conns_[i]->unit_->address == address) CloseConn(i);
    for (auto it = units_.begin(); it != units_.end(); ++it) {
        if ((*it)->address == address) {
            for (int fd : (*it)->listeners) Release(fd);
            units_.erase(it);
            return;
        }
    }
}

Fault Simulator::TakeFault(const std::string &address, int port) {
    auto it = faults_.find({address, port});
    if (it == faults_.end() || it->second.empty()) return Fault{};
    Fault &front = it->second.front();
    Fault f = front;
    if (front.count > 0 && --front.count == 0) {
        it->second.erase(it->second.begin());
        --fault_count_;
    }
    if (it->second.empty()) faults_.erase(it);
    return f;
}

void Simulator::AcceptOn(Unit &unit, int listener, int port) {
    std::string address = unit.address;
    for (size_t i = 0; i < unit.listeners.size(); ++i)
        if (unit.listeners[i] == listener) address = unit.bound[i];
    for (int k = 0; k < 16 && conns_.size() < kMaxConnections; ++k) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory: the connection stays queued and
            // the listener readable, so the loop leaves the listeners alone
            // for a moment instead of failing again at once.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_paused_until_ = MonotonicMs() + kAcceptPauseMs;
            return;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto conn = std::make_unique<Conn>();
        conn->sim_ = this;
        conn->unit_ = &unit;
        conn->fd_ = fd;
        conn->port_ = port;
        conn->fault_ = TakeFault(address, port);
        conn->last_activity_ms_ = MonotonicMs();
        conn->record_ = AddRecord(ConnectionRecord{address, port, std::string(), std::string()});
        Conn &ref = *conn;
        conns_.push_back(std::move(conn));
        unit.model->Tick(MonotonicMs());
        if (ref.fault_.kind == FaultKind::Hangup) {
            ref.Close();
            continue;
        }
        for (auto &service : services_)
            if (service->Port() == port) service->OnOpen(unit, ref);
    }
}

void Simulator::CloseConn(size_t index) {
    Release(conns_[index]->fd_);
    conns_.erase(conns_.begin() + long(index));
}

void Simulator::CloseIdle(int64_t now_ms) {
    if (idle_timeout_ms_ <= 0) return;
    for (size_t i = conns_.size(); i-- > 0;) {
        Conn &conn = *conns_[i];
        // A reply held back on purpose (a delay) is not idleness.
        if (!conn.pending_.empty() && conn.pending_.front().due_ms > now_ms) continue;
        if (now_ms - conn.last_activity_ms_ < idle_timeout_ms_) continue;
        conn.Report("closed after " + std::to_string(idle_timeout_ms_) + " ms without traffic");
        CloseConn(i);
    }
}

void Simulator::ReadFrom(size_t index) {
    Conn &conn = *conns_[index];
    char buffer[4096];
    ssize_t n = recv(conn.fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        CloseConn(index);  // the peer closed (or the connection broke)
        return;
    }
    std::string data(buffer, size_t(n));
    conn.last_activity_ms_ = MonotonicMs();
    if (ConnectionRecord *record = Record(conn.record_)) {
        if (record->received.size() < kMaxRecordBytes)
            record->received.append(data, 0, kMaxRecordBytes - record->received.size());
    }
    if (hook_) hook_(conn.unit_->address, conn.port_, data);
    if (conn.closing_) return;
    conn.in += data;
    for (auto &service : services_) {
        if (service->Port() != conn.port_) continue;
        service->OnData(*conn.unit_, conn);
        if (conn.in.size() > service->MaxInput()) {
            conn.Report("dropped: more than " + std::to_string(service->MaxInput()) + " bytes received unused");
            CloseConn(index);
            return;
        }
    }
}

void Simulator::Flush(int64_t now_ms) {
    for (size_t i = conns_.size(); i-- > 0;) {
        Conn &conn = *conns_[i];
        bool closed = conn.overflow_;
        while (!closed && !conn.pending_.empty() && conn.pending_.front().due_ms <= now_ms) {
            Conn::Pending &p = conn.pending_.front();
            if (!p.bytes.empty()) {
                ssize_t n = send(conn.fd_, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EAGAIN) break;
                if (n < 0) {
                    closed = true;
                    break;
                }
                conn.queued_bytes_ -= size_t(n);
                conn.last_activity_ms_ = now_ms;
                if (size_t(n) < p.bytes.size()) {
                    p.bytes.erase(0, size_t(n));
                    break;
                }
            }
            if (p.close) {
                closed = true;
                break;
            }
            conn.pending_.erase(conn.pending_.begin());
        }
        if (closed) CloseConn(i);
    }
}

// ------------------------------------------------------- discovery ------

// A datagram on one of a unit's discovery sockets (unit set), or on the
// socket that hears broadcasts (unit null): then every unit whose own
// address lies in the network of the broadcast address hears it.  A unit
// answers a query once, from its own address, however many addresses it
// holds (a claimed address is only what an ARP entry elsewhere makes of it).
void Simulator::ReadDatagram(Unit *unit, int fd) {
    char buffer[2048];
    char control[256];
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) return;
    std::string data(buffer, size_t(n));
    if (unit) {
        AnswerQuery(*unit, data, from.sin_addr.s_addr, ntohs(from.sin_port));
        return;
    }
    uint32_t destination = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            destination = info.ipi_addr.s_addr;
        }
    }
    // Only a directed broadcast of a local network from a local sender is
    // answered: the replies never leave this host (or its namespace).
    ifaddrs *list = nullptr;
    if (destination == 0 || getifaddrs(&list) != 0) return;
    uint32_t mask = 0, network = 0;
    bool found = false, local_sender = false;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        if (a == from.sin_addr.s_addr) local_sender = true;
        // The broadcast address from address and mask (an address added
        // without one still has the network's broadcast route).
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_netmask) continue;
        const uint32_t m = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        if (((a & m) | ~m) != destination) continue;
        mask = m;
        network = a & mask;
        found = true;
    }
    freeifaddrs(list);
    if (!found || !local_sender) return;
    for (auto &u : units_) {
        if (IsLoopback(u->address) || (AddressOf(u->address) & mask) != network) continue;
        AnswerQuery(*u, data, from.sin_addr.s_addr, ntohs(from.sin_port));
    }
}

void Simulator::AnswerQuery(Unit &unit, const std::string &query, uint32_t to_address, uint16_t to_port) {
    const std::string &bound = unit.address;  // the socket it answers from
    ConnectionRecord record{bound, kDiscoveryPort, query, std::string()};
    if (hook_) hook_(bound, kDiscoveryPort, query);
    static const std::string kQuery("\x00\x00\x00\xF6", 4);
    if (query != kQuery) {
        record.notes = "not a discovery query";
        AddRecord(std::move(record));
        return;
    }
    AddRecord(std::move(record));
    // The reply: a reply code, the module's settings area (zeros here) and,
    // at bytes 24 to 29, the MAC address.
    std::string reply(30, '\0');
    reply[3] = char(0xF7);
    reply.replace(24, 6, MacBytes(unit.mac));
    const int64_t now = MonotonicMs();
    for (auto &piece : Shape(TakeFault(bound, kDiscoveryPort), reply)) {
        if (piece.close) continue;
        if (datagrams_.size() >= kMaxDatagrams) break;  // a flood of queries: the rest go unanswered
        Datagram d{now + piece.delay_ms, bound, to_address, to_port, piece.bytes};
        auto pos = std::upper_bound(datagrams_.begin(), datagrams_.end(), d,
                                    [](const Datagram &a, const Datagram &b) { return a.due_ms < b.due_ms; });
        datagrams_.insert(pos, std::move(d));
    }
}

void Simulator::FlushDatagrams(int64_t now_ms) {
    while (!datagrams_.empty() && datagrams_.front().due_ms <= now_ms) {
        Datagram d = datagrams_.front();
        datagrams_.erase(datagrams_.begin());
        int fd = -1;
        for (auto &u : units_)
            for (size_t k = 0; k < u->listeners.size(); ++k)
                if (u->ports[k] == kDiscoveryPort && u->bound[k] == d.from) fd = u->listeners[k];
        if (fd < 0) continue;  // the unit has gone or moved meanwhile
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(d.to_port);
        to.sin_addr.s_addr = d.to_address;
        (void)!sendto(fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
}

// ------------------------------------------------------------ loop ------

void Simulator::Loop() {
    std::vector<pollfd> fds;
    struct Slot {
        Unit *unit;
        int listener;
        Conn *conn;
    };
    std::vector<Slot> slots;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        fds.clear();
        slots.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        slots.push_back({nullptr, -1, nullptr});
        const int64_t now = MonotonicMs();
        int64_t next_due = datagrams_.empty() ? -1 : datagrams_.front().due_ms;
        auto due = [&next_due](int64_t when) {
            if (next_due < 0 || when < next_due) next_due = when;
        };
        if (broadcast_fd_ >= 0) {
            fds.push_back({broadcast_fd_, POLLIN, 0});
            slots.push_back({nullptr, broadcast_fd_, nullptr});
        }
        // The TCP listeners rest while the connections are at their bound
        // and for a moment after an accept failed for want of descriptors.
        const bool accepting = conns_.size() < kMaxConnections && now >= accept_paused_until_;
        if (!accepting && conns_.size() < kMaxConnections) due(accept_paused_until_);
        for (auto &u : units_) {
            for (size_t k = 0; k < u->listeners.size(); ++k) {
                if (!accepting && u->ports[k] != kDiscoveryPort) continue;
                fds.push_back({u->listeners[k], POLLIN, 0});
                slots.push_back({u.get(), u->listeners[k], nullptr});
            }
        }
        for (auto &c : conns_) {
            short events = POLLIN;
            if (!c->pending_.empty()) {
                // Bytes already due wait for room in the socket, not for a
                // time: a peer that does not read costs nothing.
                if (c->pending_.front().due_ms <= now)
                    events |= POLLOUT;
                else
                    due(c->pending_.front().due_ms);
            }
            if (c->overflow_) due(now);
            const bool waiting_on_purpose = !c->pending_.empty() && c->pending_.front().due_ms > now;
            if (idle_timeout_ms_ > 0 && !waiting_on_purpose) due(c->last_activity_ms_ + idle_timeout_ms_);
            fds.push_back({c->fd_, events, 0});
            slots.push_back({nullptr, -1, c.get()});
        }
        int timeout = 1000;
        if (next_due >= 0) timeout = int(std::max<int64_t>(0, std::min<int64_t>(1000, next_due - now)));
        lock.unlock();
        int r = poll(fds.data(), fds.size(), timeout);
        lock.lock();
        ++wakeups_;
        CloseReleased();
        if (stop_) break;
        if (r > 0) {
            if (fds[0].revents) {
                char drain[64];
                while (read(wake_[0], drain, sizeof drain) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & ~POLLOUT)) continue;  // room to send: Flush below
                const Slot &s = slots[i];
                if (s.conn) {
                    for (size_t k = 0; k < conns_.size(); ++k) {
                        if (conns_[k].get() == s.conn) {
                            ReadFrom(k);
                            break;
                        }
                    }
                    ApplyMoves();
                } else if (s.unit) {
                    // The unit may have gone, or moved, while the lock was
                    // released: look the socket up again.
                    for (auto &u : units_) {
                        if (u.get() != s.unit) continue;
                        for (size_t k = 0; k < u->listeners.size(); ++k) {
                            if (u->listeners[k] != s.listener) continue;
                            if (u->ports[k] == kDiscoveryPort)
                                ReadDatagram(u.get(), s.listener);
                            else
                                AcceptOn(*u, s.listener, u->ports[k]);
                            break;
                        }
                        break;
                    }
                    ApplyMoves();
                } else if (s.listener >= 0 && s.listener == broadcast_fd_) {
                    ReadDatagram(nullptr, broadcast_fd_);
                }
            }
        }
        const int64_t later = MonotonicMs();
        Flush(later);
        FlushDatagrams(later);
        CloseIdle(later);
    }
}

// --------------------------------------------------------- commands ------

std::string Simulator::Execute(const std::string &line) {
    auto words = SplitWords(line);
    if (words.empty()) return "error empty command";
    const std::string &cmd = words[0];
    std::string error;
    std::unique_lock<std::mutex> lock(mutex_);
    if (cmd == "unit") {
        if (words.size() < 3) return "error usage: unit KIND ADDRESS [key=value ...]";
        std::map<std::string, std::string> options;
        if (!ParseOptions(words, 3, &options, &error)) return "error " + error;
        if (!AddUnitLocked(words[1], words[2], options, &error)) return "error " + error;
        Wake();
        return "ok " + FindUnitLocked(words[2])->mac;
    }
    if (cmd == "remove") {
        if (words.size() != 2) return "error usage: remove ADDRESS";
        if (!FindUnitLocked(words[1])) return "error no unit at " + words[1];
        RemoveUnitLocked(words[1]);
        if (!ReleaseWait(lock)) return "error the ports of " + words[1] + " are not closed yet";
        return "ok";
    }
    if (cmd == "set") {
        if (words.size() < 3) return "error usage: set ADDRESS key=value ...";
        Unit *unit = FindUnitLocked(words[1]);
        if (!unit) return "error no unit at " + words[1];
        std::map<std::string, std::string> options;
        if (!ParseOptions(words, 2, &options, &error)) return "error " + error;
        for (const auto &[key, value] : options) {
            if (key == "mac") {
                std::string mac = value;
                if (!NormalizeMac(&mac, &error)) return "error mac: " + error;
                unit->mac = mac;
            } else if (!unit->model->SetOption(key, value, &error)) {
                return "error " + error;
            }
        }
        return "ok";
    }
    if (cmd == "get") {
        if (words.size() != 3) return "error usage: get ADDRESS key";
        Unit *unit = FindUnitLocked(words[1]);
        if (!unit) return "error no unit at " + words[1];
        std::string value;
        if (words[2] == "mac") return "ok " + unit->mac;
        if (words[2] == "address") return "ok " + unit->address;
        if (words[2] == "setup") return "ok " + (unit->setup.empty() ? std::string("-") : unit->setup);
        if (words[2] == "kind") return "ok " + unit->model->Kind();
        if (!unit->model->GetOption(words[2], &value)) return "error unknown key " + words[2];
        return "ok " + value;
    }
    if (cmd == "fault") {
        long long port = 0;
        if (words.size() < 4 || !ParseInt(words[2], 1, 65535, &port))
            return "error usage: fault ADDRESS PORT KIND [key=value ...]";
        Fault f;
        if (!ParseFault(words, 3, &f, &error)) return "error " + error;
        if (fault_count_ >= kMaxFaults) return "error " + std::to_string(kMaxFaults) + " faults queued already";
        faults_[{words[1], int(port)}].push_back(f);
        ++fault_count_;
        return "ok";
    }
    if (cmd == "clear-faults") {
        faults_.clear();
        fault_count_ = 0;
        ClearBlackholes();
        return "ok";
    }
    if (cmd == "blackhole") {
        long long port = 0;
        if (words.size() != 3 || !ParseInt(words[2], 1, 65535, &port)) return "error usage: blackhole ADDRESS PORT";
        for (const auto &b : blackholes_)
            if (b.address == words[1] && b.port == port) return "ok";
        if (blackholes_.size() >= kMaxBlackholes) {
            // At the bound the oldest makes room.
            close(blackholes_.front().filler);
            close(blackholes_.front().listener);
            blackholes_.erase(blackholes_.begin());
        }
        // A listener that never accepts, with its one-place queue taken by a
        // connection of our own: further connection attempts get no answer.
        int listener = Listen(words[1], int(port), 0, &error);
        if (listener < 0) return "error " + error;
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, words[1].c_str(), &sa.sin_addr);
        if (filler < 0 || connect(filler, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            if (filler >= 0) close(filler);
            close(listener);
            return "error cannot fill the queue";
        }
        blackholes_.push_back({words[1], int(port), listener, filler});
        return "ok";
    }
    if (cmd == "claim") {
        if (words.size() != 3 || AddressOf(words[1]) == 0) return "error usage: claim ADDRESS MAC";
        Unit *unit = nullptr;
        for (auto &u : units_)
            if (NormalMac(u->mac) == NormalMac(words[2])) unit = u.get();
        if (!unit) return "error no unit has the MAC address " + words[2];
        Unit *holder = FindUnitLocked(words[1]);
        if (holder && holder != unit) return "error another unit has the address " + words[1];
        if (!BindAddressLocked(*unit, words[1], &error)) return "error " + error;
        Wake();
        return "ok " + unit->address;
    }
    if (cmd == "records") {
        long long port = 0;
        if (words.size() > 2 || (words.size() == 2 && !ParseInt(words[1], 1, 65535, &port)))
            return "error usage: records [PORT]";
        std::string body;
        size_t n = 0;
        for (const auto &r : records_) {
            if (port && r.port != port) continue;
            ++n;
            body += r.address + " " + std::to_string(r.port) + " " + (r.received.empty() ? "-" : ToHex(r.received));
            if (!r.notes.empty()) body += " " + r.notes;
            body += "\n";
        }
        return "ok " + std::to_string(n) + "\n" + body;
    }
    if (cmd == "clear-records") {
        first_record_ += records_.size();
        records_.clear();
        for (auto &c : conns_) c->record_ = AddRecord(ConnectionRecord{c->unit_->address, c->port_, {}, {}});
        return "ok";
    }
    if (cmd == "idle-timeout") {
        long long ms = 0;
        if (words.size() != 2 || !ParseInt(words[1], 0, 24LL * 3600 * 1000, &ms)) return "error usage: idle-timeout MS";
        idle_timeout_ms_ = int(ms);
        Wake();
        return "ok";
    }
    if (cmd == "stats") {
        size_t queued = 0;
        for (const auto &c : conns_) queued += c->queued_bytes_;
        return "ok connections=" + std::to_string(conns_.size()) + " queued=" + std::to_string(queued) +
               " records=" + std::to_string(records_.size()) + " datagrams=" + std::to_string(datagrams_.size()) +
               " faults=" + std::to_string(fault_count_) + " blackholes=" + std::to_string(blackholes_.size()) +
               " wakeups=" + std::to_string(wakeups_);
    }
    if (cmd == "idle") {
        long long ms = 0;
        if (words.size() != 2 || !ParseInt(words[1], 0, 600000, &ms)) return "error usage: idle MS";
        const int64_t deadline = MonotonicMs() + ms;
        while (!conns_.empty()) {
            if (MonotonicMs() >= deadline) return "error " + std::to_string(conns_.size()) + " connection(s) open";
            lock.unlock();
            usleep(2000);
            lock.lock();
        }
        return "ok";
    }
    if (cmd == "kinds") {
        std::string out = "ok";
        for (const auto &k : UnitKinds()) out += " " + k.first;
        return out;
    }
    if (cmd == "help") {
        std::string out = "ok " + std::to_string(ControlCommands().size()) + "\n";
        for (const auto &[usage, what] : ControlCommands()) out += usage + "  -  " + what + "\n";
        return out;
    }
    std::string names;
    for (const auto &command : ControlCommands()) names += (names.empty() ? "" : ", ") + SplitWords(command.first)[0];
    return "error unknown command '" + cmd + "' (commands: " + names + ")";
}

}  // namespace qmsim
