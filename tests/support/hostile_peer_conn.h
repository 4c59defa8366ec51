// The hostile peer's behaviour, written once over a small socket policy
// (hostile_peer_posix.cpp, hostile_peer_winsock.cpp): one thread that
// accepts on every listener and plays each connection's part, polling at
// short intervals.  Every connection is dropped after kConnectionLimitMs
// and the thread ends with the peer.
#ifndef QM_TESTS_HOSTILE_PEER_CONN_H
#define QM_TESTS_HOSTILE_PEER_CONN_H

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_peer.h"

namespace qmtest {

constexpr int kConnectionLimitMs = 30000;
constexpr int kStepMs = 2;

// S supplies the socket calls as static functions. Its handles must not block, because one thread
// serves all listeners and connections in turn. Drain gives a positive count, 0 once the
// connection is over and -1 when nothing has arrived yet; Send gives -1 when the connection is
// gone and 0 when there is no room just now.
template <class S>
class PeerLoop : public HostilePeer::Impl {
public:
    PeerLoop(const std::string &address, const std::vector<int> &ports, const HostilePlan &plan) : spec_(plan) {
        started_ = S::Start();
        ok_ = started_;
        for (int port : ports) {
            typename S::Handle h = started_ ? S::Listen(address, port) : S::kNone;
            // One port that can't be had makes the whole peer not ok and no thread starts, but the
            // listeners already opened stay in the list for the destructor to close.
            if (h == S::kNone) ok_ = false;
            else listeners_.push_back(h);
        }
        if (ok_) thread_ = std::thread([this] { Run(); });
    }
    ~PeerLoop() override {
        // The thread must be joined before anything is closed: conns_ has no lock, and Run would
        // otherwise go on using handles that are being closed. S::Stop comes last, after the final
        // socket call.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto &c : conns_) End(c);
        for (auto h : listeners_) S::Close(h);
        if (started_) S::Stop();
    }
    bool ok() const override { return ok_; }
    int accepted() const override { return accepted_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Conn {
        typename S::Handle h;
        Clock::time_point since;
        bool commanded = false;  // the client's first bytes have come
        bool acted = false;      // the one-off act is done (NUL burst, reset, half-close)
        size_t sent = 0;
        Clock::time_point next_send;
        bool gone = false;
    };

    // Closes the handle at most once: gone guards it, so the destructor can call this for
    // connections that ended long before.
    void End(Conn &c) {
        if (!c.gone) S::Close(c.h);
        c.gone = true;
    }

    void Step(Conn &c, Clock::time_point now) {
        if (now - c.since > std::chrono::milliseconds(kConnectionLimitMs)) return End(c);
        // Returning before the drain leaves the client's data in the receive buffer. The client's
        // own close goes unnoticed too, so such a connection lasts until the time limit or the
        // destructor.
        if (spec_.kind == Hostile::NeverRead) return;
        if (spec_.greets && !c.commanded) {
            c.commanded = true;
            c.next_send = now;
        }
        // Whatever the client sends is read and dropped; its close ends the connection.
        for (int i = 0; i < 8; ++i) {
            // At most eight reads a round, so a client that sends without pause can't keep the
            // thread from the other connections.
            int n = S::Drain(c.h);
            if (n == 0) return End(c);
            if (n < 0) break;
            // Set on the first bytes only; later data from the client must not bring the next send
            // forward.
            if (!c.commanded) c.next_send = now;
            c.commanded = true;
        }
        if (!c.commanded) return;
        switch (spec_.kind) {
        case Hostile::Trickle:
            // With the default plan the first byte goes in the same step as the command and the
            // other 63 follow at least 100 ms apart, so the whole reply takes 6.3 s or more.
            if (c.sent < spec_.bytes.size() && now >= c.next_send) {
                if (S::Send(c.h, spec_.bytes.data() + c.sent, 1) < 0) return End(c);
                ++c.sent;
                c.next_send = now + std::chrono::milliseconds(spec_.gap_ms);
            }
            break;
        case Hostile::Endless:
            if (now >= c.next_send) {
                static const std::string piece(256, 'A');
                // A result of 0 or a partial send is fine here: the stream is all the same letter,
                // so nothing has to be resumed.
                if (S::Send(c.h, piece.data(), int(piece.size())) < 0) return End(c);
                c.next_send = now + std::chrono::milliseconds(5);
            }
            break;
        case Hostile::Nul:
            if (!c.acted) {
                static const std::string nuls(64, '\0');
                c.acted = true;
                if (S::Send(c.h, nuls.data(), int(nuls.size())) < 0) return End(c);
            }
            break;
        case Hostile::Reset:
            if (!c.acted) {
                c.acted = true;
                S::Send(c.h, spec_.bytes.data(), int(spec_.bytes.size() < 3 ? spec_.bytes.size() : 3));
                S::Pause(20);  // the bytes leave before the reset
                S::Reset(c.h);
                // S::Reset has already closed the handle, so gone is set directly; going through
                // End would close it a second time.
                c.gone = true;
            }
            break;
        case Hostile::HalfClose:
            if (!c.acted) {
                c.acted = true;
                // The connection stays in the list, and later steps keep draining it until the
                // client closes or the limit passes.
                S::ShutdownSend(c.h);
            }
            break;
        case Hostile::NeverRead: break;
        }
    }

    void Run() {
        while (!stop_) {
            const auto now = Clock::now();
            for (auto l : listeners_) {
                for (int i = 0; i < 4; ++i) {
                    typename S::Handle h = S::Accept(l);
                    if (h == S::kNone) break;
                    ++accepted_;
                    conns_.push_back(Conn{h, now, false, false, 0, now, false});
                }
            }
            // Ended connections stay in the vector and are skipped here, so it grows with the
            // number accepted until the peer is destroyed.
            for (auto &c : conns_)
                if (!c.gone) Step(c, now);
            S::Pause(kStepMs);
        }
    }

    HostilePlan spec_;
    bool started_ = false;
    bool ok_ = false;
    std::vector<typename S::Handle> listeners_;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace qmtest

#endif
