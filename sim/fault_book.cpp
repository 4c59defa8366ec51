// The fault book (see fault_book.h).
#include "fault_book.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockets.h"
#include "text.h"

namespace qmsim {

// Keeps two bounded stores: faults queued per address and port, and blackholes that each own two
// open sockets. Add appends to a port's queue and Take hands out a copy of its front entry, so
// faults apply in the order they were queued. count_ is the number of queued entries over all
// ports, not of their uses, and has to change with every insertion and removal.
bool FaultBook::Add(const std::string &address, int port, const Fault &fault, std::string *why) {
    if (count_ >= kMaxFaults) {
        *why = std::to_string(kMaxFaults) + " faults queued already";
        return false;
    }
    queued_[{address, port}].push_back(fault);
    ++count_;
    return true;
}

Fault FaultBook::Take(const std::string &address, int port) {
    auto it = queued_.find({address, port});
    if (it == queued_.end() || it->second.empty()) return Fault{};
    Fault &front = it->second.front();
    Fault f = front;
    // An entry with count=2 serves two calls (2 to 1, then 1 to 0 and erased). One queued with
    // count 0 is not decremented, so it stays in front until Clear.
    if (front.count > 0 && --front.count == 0) {
        it->second.erase(it->second.begin());
        --count_;
    }
    if (it->second.empty()) queued_.erase(it);
    return f;
}

bool FaultBook::AddBlackhole(const std::string &address, int port, std::string *why) {
    for (const auto &b : blackholes_)
        if (b.address == address && b.port == port) return true;
    if (blackholes_.size() >= kMaxBlackholes) {
        close(blackholes_.front().filler);
        close(blackholes_.front().listener);
        blackholes_.erase(blackholes_.begin());
    }
    int listener = OpenListener(Transport::Tcp, address, port, 0, why);
    if (listener < 0) return false;
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = AddressOf(address);
    // The kernel completes the handshake without an accept call, so this connect succeeds and
    // occupies the listener's queue.
    if (filler < 0 || connect(filler, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (filler >= 0) close(filler);
        close(listener);
        *why = "cannot fill the queue";
        return false;
    }
    blackholes_.push_back({address, port, listener, filler});
    return true;
}

void FaultBook::ClearBlackholes() {
    for (auto &b : blackholes_) {
        close(b.filler);
        close(b.listener);
    }
    blackholes_.clear();
}

void FaultBook::Clear() {
    queued_.clear();
    count_ = 0;
    ClearBlackholes();
}

}  // namespace qmsim
