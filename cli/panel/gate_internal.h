// The gate itself (see gate.h): its loop, its workers and the threads of
// the event streams, and what they share under its lock.
#ifndef QM_CLI_PANEL_GATE_INTERNAL_H
#define QM_CLI_PANEL_GATE_INTERNAL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "gate_io.h"

namespace panel {

using gate::Conn;

class GatedServer::Gate {
public:
    Gate(GatedServer &server, GateLimits limits, std::function<bool(const RequestHead &)> is_stream)
        : limits_(limits), server_(server), is_stream_(std::move(is_stream)) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        loop_ = std::thread([this] { Loop(); });
        for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });
    }
    ~Gate() {
        Shutdown();
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);
    }

    // From the accepting thread.
    void Admit(int fd);

    // Ends the loop and the workers, closes every connection held and waits
    // for the streams (each ends with the panel's hub, or its write deadline).
    void Shutdown();

    const GateLimits &limits() const { return limits_; }

    // What a request's thread reads and writes.
    class Stream : public httplib::Stream {
    public:
        Stream(Gate &gate, Conn &conn, bool streaming) : gate_(gate), conn_(conn), streaming_(streaming) {}
        using httplib::Stream::write;
        bool is_readable() const override { return read_ < conn_.request_size; }
        bool is_writable() const override {
            if (failed_) return false;
            if (!streaming_ && !direct_) return true;
            return gate::WaitWritable(conn_.fd, gate::NowMs() + gate_.limits_.write_ms);
        }
        // The request as the gate received it, then the end.
        ssize_t read(char *ptr, size_t size) override {
            const size_t n = std::min(size, conn_.request_size - read_);
            std::memcpy(ptr, conn_.in.data() + read_, n);
            read_ += n;
            return ssize_t(n);
        }
        ssize_t write(const char *ptr, size_t size) override {
            if (failed_) return -1;
            if (!streaming_ && !direct_ && gate_.Hold(&conn_, size)) {
                conn_.out.append(ptr, size);
                return ssize_t(size);
            }
            // An event stream, or an answer too large to be held: written
            // here, each write within the write deadline.
            if (!direct_) {
                direct_ = true;
                gate_.Unhold(&conn_);
            }
            const int64_t deadline = gate::NowMs() + gate_.limits_.write_ms;
            if (conn_.out_pos < conn_.out.size()) {
                if (!gate::WriteAll(conn_.fd, conn_.out.data() + conn_.out_pos, conn_.out.size() - conn_.out_pos, deadline)) {
                    failed_ = true;
                    return -1;
                }
                conn_.out.clear();
                conn_.out_pos = 0;
            }
            if (!gate::WriteAll(conn_.fd, ptr, size, deadline)) {
                failed_ = true;
                return -1;
            }
            return ssize_t(size);
        }
        void get_remote_ip_and_port(std::string &ip, int &port) const override {
            ip = conn_.peer;
            port = conn_.peer_port;
        }
        void get_local_ip_and_port(std::string &ip, int &port) const override {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            char text[INET_ADDRSTRLEN] = "";
            if (getsockname(conn_.fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
                inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            ip = text;
            port = ntohs(sa.sin_port);
        }
        socket_t socket() const override { return conn_.fd; }
        bool failed() const { return failed_; }

    private:
        Gate &gate_;
        Conn &conn_;
        const bool streaming_;
        size_t read_ = 0;
        bool direct_ = false;
        bool failed_ = false;
    };

private:
    struct StreamThread {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void Wake();

    // Counts an answer's bytes as held, if they fit the bounds.
    bool Hold(Conn *conn, size_t size);
    void Unhold(Conn *conn);

    // Closes a connection and gives its places back.
    void Release(std::unique_ptr<Conn> conn);

    // The gate answers itself: the connection goes to writing.
    void Refuse(Conn &conn, int status, const char *reason, const std::string &message);

    // Writes what the socket takes; once all is taken, the sending side is
    // shut and the client's further bytes are drained until it closes.
    void Flush(Conn &conn);

    // Takes in a connection the library accepted.  Past the caps a
    // connection of the peer (or of anyone) makes room: one that has had its
    // answer and is only drained, else the oldest whose request has not
    // arrived yet; without one the new connection is refused.
    void Take(int fd);

    enum class After { Keep, Close, HandedOn };

    // Reads what a connection has sent and hands a whole request on (then
    // the connection is no longer the loop's).  What arrives is bounded: a
    // head past its bound is refused, and reading stops at the request's
    // end.
    After Read(std::list<std::unique_ptr<Conn>>::iterator it);

    // A whole request: to a stream's thread or to the workers.
    After Dispatch(std::list<std::unique_ptr<Conn>>::iterator it);

    void RunStream(std::unique_ptr<Conn> conn);

    void Work();

    void Loop();

    GateLimits limits_;
    GatedServer &server_;
    std::function<bool(const RequestHead &)> is_stream_;
    int wake_[2] = {-1, -1};

    std::mutex mutex_;
    std::condition_variable work_ready_;
    bool stopping_ = false, stopped_ = false;
    std::vector<int> admitted_;                    // accepted, not yet taken in by the loop
    std::vector<std::unique_ptr<Conn>> returned_;  // answers from the workers, to be written
    std::deque<std::unique_ptr<Conn>> work_;       // whole requests for the workers
    size_t total_ = 0;                             // connections alive
    std::map<std::string, size_t> per_peer_;
    size_t stream_count_ = 0;
    std::map<std::string, size_t> stream_peers_;
    size_t held_bytes_ = 0;

    // The loop's own.
    std::list<std::unique_ptr<Conn>> held_;
    std::list<StreamThread> streams_;

    std::thread loop_;
    std::vector<std::thread> workers_;
};

}  // namespace panel

#endif
