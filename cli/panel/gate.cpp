#include "gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace panel {

namespace {

// After an answer the client's further bytes are read and dropped for this
// long at most before the close, so that closing does not reset the
// connection under the answer.
constexpr int kDrainMs = 2000;
// Descriptors kept for everything else the tool has open.
constexpr size_t kOtherDescriptors = 128;

thread_local bool t_stream_thread = false;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One connection, from its accept to its close.
struct Conn {
    enum class State { Reading, Working, Writing, Draining };
    int fd = -1;
    std::string peer;  // the client's address
    int peer_port = 0;
    State state = State::Reading;
    int64_t deadline_ms = 0;  // of the state it is in
    std::string in;           // what arrived of the request
    size_t head_size = 0;     // once the head is whole: its length, blank line included
    size_t request_size = 0;  // once the head is whole: head and body
    bool continue_sent = false;
    RequestHead head;
    std::string out;  // the answer, from out_pos on not yet taken
    size_t out_pos = 0;
    size_t held = 0;  // bytes of out counted as held
};

std::string Answer(int status, const char *reason, const std::string &message) {
    const std::string body = nlohmann::json{{"ok", false}, {"error", message}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
}

std::string Lower(std::string text) {
    for (auto &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The head (request line and fields, without the blank line) into *head;
// the body's length into *body.  0 when it can be handled, else the status
// of the answer, with *why.
int ParseHead(const std::string &text, const GateLimits &limits, RequestHead *head, size_t *body, std::string *why) {
    size_t pos = 0;
    std::vector<std::string> lines;
    while (pos <= text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    const std::string &line = lines.front();
    const size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || a == b || line.compare(b + 1, 7, "HTTP/1.") != 0) {
        *why = "not an HTTP/1 request";
        return 400;
    }
    head->method = line.substr(0, a);
    head->target = line.substr(a + 1, b - a - 1);
    std::string length;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &field = lines[i];
        const size_t colon = field.find(':');
        if (colon == 0 || colon == std::string::npos || field[0] == ' ' || field[0] == '\t') {
            *why = "a header line that is no field";
            return 400;
        }
        const std::string name = Lower(field.substr(0, colon)), value = Trimmed(field.substr(colon + 1));
        if (name == "content-length") {
            if (!length.empty() && length != value) {
                *why = "two different Content-Length fields";
                return 400;
            }
            length = value;
        }
        auto [it, fresh] = head->fields.emplace(name, value);
        if (!fresh) it->second += ", " + value;
    }
    if (head->fields.count("transfer-encoding")) {
        *why = "a body must come with Content-Length";
        return 411;
    }
    *body = 0;
    if (head->fields.count("content-length")) {
        if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
            *why = "Content-Length is not a number";
            return 400;
        }
        // Leading zeros say nothing; more digits than a bound of the body
        // can have is past it, however many.
        const std::string digits = length.find_first_not_of('0') == std::string::npos
                                       ? std::string("0")
                                       : length.substr(length.find_first_not_of('0'));
        if (digits.size() > 12 || std::stoull(digits) > limits.body_bytes) {
            *why = "the request is too large";
            return 413;
        }
        *body = size_t(std::stoull(digits));
    }
    return 0;
}

// Waits until fd takes more or the deadline passes; false at the deadline
// or when the peer is gone.
bool WaitWritable(int fd, int64_t deadline_ms) {
    for (;;) {
        const int64_t left = deadline_ms - NowMs();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, int(std::min<int64_t>(left, 1000)));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) return !(p.revents & (POLLERR | POLLNVAL)) || (p.revents & POLLOUT);
    }
}

// Writes all of data before the deadline; false when it could not.
bool WriteAll(int fd, const char *data, size_t size, int64_t deadline_ms) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitWritable(fd, deadline_ms)) return false;
    }
    return true;
}

// A socket of the process lowered so that connections beyond the tool's
// descriptors are never accepted: the soft limit raised towards what the
// connections need, the connections held lowered to what it gives.
void FitDescriptors(GateLimits *limits) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    const rlim_t wanted = rlim_t(limits->connections + kOtherDescriptors);
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < wanted) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, r.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < wanted) {
        const size_t room = r.rlim_cur > 2 * kOtherDescriptors ? size_t(r.rlim_cur) - kOtherDescriptors : kOtherDescriptors;
        limits->connections = std::min(limits->connections, room);
    }
    limits->connections_per_peer = std::min(limits->connections_per_peer, limits->connections);
}

}  // namespace

// ------------------------------------------------------------ the gate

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
    void Admit(int fd) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                close(fd);
                return;
            }
            admitted_.push_back(fd);
        }
        Wake();
    }

    // Ends the loop and the workers, closes every connection held and waits
    // for the streams (each ends with the panel's hub, or its write deadline).
    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return;
            stopping_ = stopped_ = true;
        }
        Wake();
        work_ready_.notify_all();
        if (loop_.joinable()) loop_.join();
        for (auto &w : workers_) w.join();
        workers_.clear();
        for (auto &s : streams_) s.thread.join();
        streams_.clear();
        std::deque<std::unique_ptr<Conn>> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left.swap(work_);
            for (auto &c : returned_) left.push_back(std::move(c));
            returned_.clear();
            for (int fd : admitted_) close(fd);
            admitted_.clear();
        }
        for (auto &c : left) Release(std::move(c));
    }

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
            return WaitWritable(conn_.fd, NowMs() + gate_.limits_.write_ms);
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
            const int64_t deadline = NowMs() + gate_.limits_.write_ms;
            if (conn_.out_pos < conn_.out.size()) {
                if (!WriteAll(conn_.fd, conn_.out.data() + conn_.out_pos, conn_.out.size() - conn_.out_pos, deadline)) {
                    failed_ = true;
                    return -1;
                }
                conn_.out.clear();
                conn_.out_pos = 0;
            }
            if (!WriteAll(conn_.fd, ptr, size, deadline)) {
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

    void Wake() {
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    }

    // Counts an answer's bytes as held, if they fit the bounds.
    bool Hold(Conn *conn, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn->held + size > limits_.held_reply_bytes || held_bytes_ + size > limits_.held_bytes) return false;
        conn->held += size;
        held_bytes_ += size;
        return true;
    }
    void Unhold(Conn *conn) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_bytes_ -= conn->held;
        conn->held = 0;
    }

    // Closes a connection and gives its places back.
    void Release(std::unique_ptr<Conn> conn) {
        if (!conn) return;
        close(conn->fd);
        std::lock_guard<std::mutex> lock(mutex_);
        held_bytes_ -= conn->held;
        --total_;
        if (--per_peer_[conn->peer] == 0) per_peer_.erase(conn->peer);
    }

    // The gate answers itself: the connection goes to writing.
    void Refuse(Conn &conn, int status, const char *reason, const std::string &message) {
        conn.out = Answer(status, reason, message);
        conn.out_pos = 0;
        conn.state = Conn::State::Writing;
        conn.deadline_ms = NowMs() + limits_.write_ms;
        Flush(conn);
    }

    // Writes what the socket takes; once all is taken, the sending side is
    // shut and the client's further bytes are drained until it closes.
    void Flush(Conn &conn) {
        while (conn.out_pos < conn.out.size()) {
            const ssize_t n =
                send(conn.fd, conn.out.data() + conn.out_pos, conn.out.size() - conn.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                conn.out_pos += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            conn.state = Conn::State::Draining;  // the client is gone
            conn.deadline_ms = 0;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_bytes_ -= conn.held;
            conn.held = 0;
        }
        conn.out.clear();
        conn.out_pos = 0;
        shutdown(conn.fd, SHUT_WR);
        conn.state = Conn::State::Draining;
        conn.deadline_ms = NowMs() + kDrainMs;
    }

    // Takes in a connection the library accepted.  Past the caps a
    // connection of the peer (or of anyone) makes room: one that has had its
    // answer and is only drained, else the oldest whose request has not
    // arrived yet; without one the new connection is refused.
    void Take(int fd) {
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        char text[INET_ADDRSTRLEN] = "";
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        conn->peer = text;
        conn->peer_port = ntohs(sa.sin_port);
        conn->deadline_ms = NowMs() + limits_.request_ms;
        bool peer_full = false, all_full = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = per_peer_.find(conn->peer);
            peer_full = it != per_peer_.end() && it->second >= limits_.connections_per_peer;
            all_full = total_ >= limits_.connections;
            ++total_;
            ++per_peer_[conn->peer];
        }
        if (peer_full || all_full) {
            auto drained = held_.end(), oldest = held_.end();
            for (auto c = held_.begin(); c != held_.end() && drained == held_.end(); ++c) {
                if (peer_full && (*c)->peer != conn->peer) continue;
                if ((*c)->state == Conn::State::Draining) drained = c;
                if ((*c)->state == Conn::State::Reading && oldest == held_.end()) oldest = c;
            }
            const std::string answer = Answer(503, "Service Unavailable", "too many connections are open to the panel");
            if (drained != held_.end()) {
                Release(std::move(*drained));
                held_.erase(drained);
            } else if (oldest != held_.end()) {
                // Told so at once and closed: its place is free for the new
                // one now, not after a drain.
                (void)!send((*oldest)->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                Release(std::move(*oldest));
                held_.erase(oldest);
            } else {
                // Nothing to make room: this one is answered and closed.
                (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                Release(std::move(conn));
                return;
            }
        }
        held_.push_back(std::move(conn));
    }

    enum class After { Keep, Close, HandedOn };

    // Reads what a connection has sent and hands a whole request on (then
    // the connection is no longer the loop's).  What arrives is bounded: a
    // head past its bound is refused, and reading stops at the request's
    // end.
    After Read(std::list<std::unique_ptr<Conn>>::iterator it) {
        Conn &conn = **it;
        char buf[16384];
        const ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return After::Keep;
        if (n <= 0) return After::Close;  // closed, or failed, before the request was whole
        conn.in.append(buf, size_t(n));
        if (conn.head_size == 0) {
            // Blank lines before a request are passed over.
            size_t start = 0;
            while (conn.in.compare(start, 2, "\r\n") == 0) start += 2;
            if (start > 0) conn.in.erase(0, start);
            const size_t end = conn.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (conn.in.size() > limits_.head_bytes)
                    Refuse(conn, 431, "Request Header Fields Too Large", "the request's head is too long");
                return After::Keep;
            }
            if (end + 4 > limits_.head_bytes) {
                Refuse(conn, 431, "Request Header Fields Too Large", "the request's head is too long");
                return After::Keep;
            }
            size_t body = 0;
            std::string why;
            const int status = ParseHead(conn.in.substr(0, end), limits_, &conn.head, &body, &why);
            if (status != 0) {
                const char *reason = status == 413   ? "Payload Too Large"
                                     : status == 411 ? "Length Required"
                                                     : "Bad Request";
                Refuse(conn, status, reason, why);
                return After::Keep;
            }
            conn.head_size = end + 4;
            conn.request_size = conn.head_size + body;
        }
        if (conn.in.size() < conn.request_size) {
            auto expect = conn.head.fields.find("expect");
            if (!conn.continue_sent && expect != conn.head.fields.end() && Lower(expect->second) == "100-continue") {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)!send(conn.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                conn.continue_sent = true;
            }
            return After::Keep;
        }
        return Dispatch(it);
    }

    // A whole request: to a stream's thread or to the workers.
    After Dispatch(std::list<std::unique_ptr<Conn>>::iterator it) {
        Conn &conn = **it;
        conn.in.resize(conn.request_size);
        if (is_stream_(conn.head)) {
            bool room = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto peer = stream_peers_.find(conn.peer);
                room = stream_count_ < limits_.streams &&
                       (peer == stream_peers_.end() || peer->second < limits_.streams_per_peer);
                if (room) {
                    ++stream_count_;
                    ++stream_peers_[conn.peer];
                }
            }
            if (!room) {
                Refuse(conn, 503, "Service Unavailable", "too many pages are open on this panel");
                return After::Keep;
            }
            conn.state = Conn::State::Working;
            std::unique_ptr<Conn> owned = std::move(*it);
            held_.erase(it);
            streams_.emplace_back();
            StreamThread &t = streams_.back();
            t.thread = std::thread([this, &t, c = owned.release()] {
                RunStream(std::unique_ptr<Conn>(c));
                t.done = true;
            });
            return After::HandedOn;
        }
        conn.state = Conn::State::Working;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            work_.push_back(std::move(*it));
        }
        held_.erase(it);
        work_ready_.notify_one();
        return After::HandedOn;
    }

    void RunStream(std::unique_ptr<Conn> conn) {
        t_stream_thread = true;
        {
            Stream stream(*this, *conn, true);
            bool closed = false;
            server_.Process(stream, &closed);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --stream_count_;
            if (--stream_peers_[conn->peer] == 0) stream_peers_.erase(conn->peer);
        }
        shutdown(conn->fd, SHUT_RDWR);
        Release(std::move(conn));
    }

    void Work() {
        for (;;) {
            std::unique_ptr<Conn> conn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
                if (stopping_) return;
                conn = std::move(work_.front());
                work_.pop_front();
            }
            bool failed = false;
            {
                Stream stream(*this, *conn, false);
                bool closed = false;
                server_.Process(stream, &closed);
                failed = stream.failed();
            }
            if (failed) {
                Release(std::move(conn));
                continue;
            }
            // What is left of the answer goes out from the gate's thread.
            conn->state = Conn::State::Writing;
            conn->deadline_ms = NowMs() + limits_.write_ms;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!stopping_) {
                    returned_.push_back(std::move(conn));
                    conn = nullptr;
                }
            }
            if (conn) Release(std::move(conn));
            Wake();
        }
    }

    void Loop() {
        std::vector<pollfd> polled;
        std::vector<std::list<std::unique_ptr<Conn>>::iterator> which;
        for (;;) {
            std::vector<int> admitted;
            std::vector<std::unique_ptr<Conn>> returned;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
                admitted.swap(admitted_);
                returned.swap(returned_);
            }
            for (int fd : admitted) Take(fd);
            for (auto &c : returned) {
                held_.push_back(std::move(c));
                Flush(*held_.back());
            }
            // Finished streams are joined.
            for (auto s = streams_.begin(); s != streams_.end();) {
                if (!s->done) {
                    ++s;
                    continue;
                }
                s->thread.join();
                s = streams_.erase(s);
            }

            const int64_t now = NowMs();
            int64_t next = now + 1000;
            polled.assign(1, pollfd{wake_[0], POLLIN, 0});
            which.clear();
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                Conn &c = **it;
                next = std::min(next, c.deadline_ms);
                polled.push_back(pollfd{c.fd, short(c.state == Conn::State::Writing ? POLLOUT : POLLIN), 0});
                which.push_back(it);
            }
            const int n = poll(polled.data(), nfds_t(polled.size()), int(std::max<int64_t>(0, next - now)));
            if (n < 0 && errno != EINTR) usleep(10 * 1000);  // not to spin on a failure it cannot mend
            if (polled[0].revents) {
                char drain[256];
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
            }
            const int64_t after = NowMs();
            std::vector<std::list<std::unique_ptr<Conn>>::iterator> finished;
            for (size_t i = 0; i < which.size(); ++i) {
                auto it = which[i];
                Conn &c = **it;
                const short events = n > 0 ? polled[i + 1].revents : 0;
                bool keep = true;
                if (events) {
                    switch (c.state) {
                    case Conn::State::Reading: {
                        const After after_read = Read(it);
                        if (after_read == After::HandedOn) continue;  // no longer the loop's
                        keep = after_read == After::Keep && (c.state != Conn::State::Draining || c.deadline_ms != 0);
                        break;
                    }
                    case Conn::State::Writing:
                        Flush(c);
                        keep = c.state != Conn::State::Draining || c.deadline_ms != 0;
                        break;
                    case Conn::State::Draining: {
                        char buf[4096];
                        const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
                        keep = got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
                        break;
                    }
                    case Conn::State::Working: break;
                    }
                } else if (after >= c.deadline_ms) {
                    if (c.state == Conn::State::Reading) {
                        Refuse(c, 408, "Request Timeout",
                               "the request did not arrive whole within " + std::to_string(limits_.request_ms / 1000) +
                                   " s");
                        keep = c.state != Conn::State::Draining || c.deadline_ms != 0;
                    } else {
                        keep = false;  // an answer not taken, or a drain that lasted
                    }
                }
                if (!keep) finished.push_back(it);
            }
            for (auto it : finished) {
                Release(std::move(*it));
                held_.erase(it);
            }
        }
        for (auto &c : held_) Release(std::move(c));
        held_.clear();
    }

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

namespace {

// The library's queue of accepted connections: each goes to the gate at
// once, on the accepting thread.
class ToTheGate : public httplib::TaskQueue {
public:
    explicit ToTheGate(GatedServer::Gate &gate) : gate_(gate) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { gate_.Shutdown(); }

private:
    GatedServer::Gate &gate_;
};

}  // namespace

GatedServer::GatedServer(GateLimits limits, std::function<bool(const RequestHead &)> is_stream) {
    FitDescriptors(&limits);
    gate_ = std::make_unique<Gate>(*this, limits, std::move(is_stream));
    new_task_queue = [this] { return new ToTheGate(*gate_); };
}

GatedServer::~GatedServer() { gate_->Shutdown(); }

const GateLimits &GatedServer::limits() const { return gate_->limits(); }

void GatedServer::WidenListenQueue() {
    const socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, 1024);
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    gate_->Admit(sock);
    return true;
}

bool GatedServer::Process(httplib::Stream &stream, bool *connection_closed) {
    return process_request(stream, true, *connection_closed, nullptr);
}

bool OnStreamThread() { return t_stream_thread; }

}  // namespace panel
