// The gate's loop, which holds the connections until their requests are
// whole, and the threads that answer them (see gate.h).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "gate_internal.h"

namespace panel {

using namespace gate;

namespace {

// RunStream sets this and nothing else here does, so OnStreamThread answers true on the threads
// Dispatch starts for streams and false on the loop's and the workers' threads.
thread_local bool t_stream_thread = false;

}  // namespace

// Runs on the loop's thread, as Read and Dispatch do, which is why held_ is used without mutex_. A
// connection over a limit takes the place of a held one where that is possible; otherwise it is
// answered with 503 and released.
void GatedServer::Gate::Take(int fd) {
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    // One thread reads from all the held connections, so a recv has to return at once instead of
    // waiting for a slow client.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    conn->peer = text;
    conn->peer_port = ntohs(sa.sin_port);
    // Set once for the whole request: Read does not extend it when bytes arrive, so sending in
    // small pieces gains a client no time.
    conn->deadline_ms = NowMs() + limits_.request_ms;
    bool peer_full = false, all_full = false;
    {
        // The limits are compared with the counts as they were before this connection: with
        // connections_per_peer at 4 and 4 counted, the fifth is over. It is counted either way,
        // and a refused one goes through Release like the others.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = per_peer_.find(conn->peer);
        peer_full = it != per_peer_.end() && it->second >= limits_.connections_per_peer;
        all_full = total_ >= limits_.connections;
        ++total_;
        ++per_peer_[conn->peer];
    }
    if (peer_full || all_full) {
        // A peer over its own share can only displace its own connections, never another client's.
        // A draining one goes first, as it is past its answer; failing that, the first one still
        // reading, which has been held longest because Take appends. Those being written to are
        // passed over, so no answer is cut short.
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

// Keep is also returned after a Refuse; the loop then judges by the state and deadline left in the
// connection. After HandedOn the list node is gone and another thread may already have freed the
// Conn, so the caller must touch neither.
GatedServer::Gate::After GatedServer::Gate::Read(std::list<std::unique_ptr<Conn>>::iterator it) {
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
        // Erased so that the sizes below count from the request line. A lone "\r" at the end of
        // the data stays until a later read shows what follows it.
        if (start > 0) conn.in.erase(0, start);
        const size_t end = conn.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (conn.in.size() > limits_.head_bytes)
                Refuse(conn, 431, "Request Header Fields Too Large", "the request's head is too long");
            return After::Keep;
        }
        // A head can arrive whole and still be too long, since one recv may bring more than the
        // limit; the check above sees only unfinished heads.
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
        // With the blank line found at 96 and a body of 20, head_size is 100 and request_size 120.
        // A head_size other than 0 also keeps later reads from parsing the head again.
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

GatedServer::Gate::After GatedServer::Gate::Dispatch(std::list<std::unique_ptr<Conn>>::iterator it) {
    Conn &conn = **it;
    // Only ever shortens, as Read calls this once request_size bytes are there. Bytes after the
    // body are dropped: a connection carries one request.
    conn.in.resize(conn.request_size);
    if (is_stream_(conn.head)) {
        bool room = false;
        {
            // The check and the taking of a place share one lock because RunStream gives places
            // back on other threads.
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
        // The thread keeps a reference to this element and sets done as its last use of it. Loop
        // erases the element only after seeing done and joining, so it outlives that use.
        StreamThread &t = streams_.back();
        t.thread = std::thread([this, &t, c = owned.release()] {
            RunStream(std::unique_ptr<Conn>(c));
            t.done = true;
        });
        return After::HandedOn;
    }
    conn.state = Conn::State::Working;
    {
        // From the push on, a worker may own and free the Conn, so its state is set before. What
        // is erased below is a list node with an empty pointer.
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(*it));
    }
    held_.erase(it);
    work_ready_.notify_one();
    return After::HandedOn;
}

void GatedServer::Gate::RunStream(std::unique_ptr<Conn> conn) {
    t_stream_thread = true;
    {
        // The inner scope ends the Stream, which refers to *conn, before the connection is
        // released. The counts are given back in between, while conn->peer can still be read.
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

void GatedServer::Gate::Work() {
    for (;;) {
        std::unique_ptr<Conn> conn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            // Looked at before the queue is, so requests still waiting are not begun once the gate
            // stops.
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
            // Loop leaves without collecting returned_ once stopping_ is set, so the test and the
            // push must share one lock. When the gate is stopping, conn stays with this thread and
            // is released below.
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

// Each pass takes over what other threads left under mutex_, by swaps so that the lock is short,
// then joins finished streams, polls, and serves or times out the held connections.
void GatedServer::Gate::Loop() {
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
            // Sending is tried at once, without waiting for a poll. If that leaves the connection
            // draining with deadline 0, the next poll does not wait and the connection is closed
            // in this pass or a later one.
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
        // Bounds the sleep to a second, so that ended streams are joined even if nothing wakes the
        // loop. A deadline 300 ms away shortens it to 300, and one already past makes it 0.
        int64_t next = now + 1000;
        // The wake pipe has index 0, so the connection which[i] belongs to polled[i + 1].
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
        // Closing waits until the walk is over. Dispatch may erase its own node during the walk,
        // because a std::list keeps the other iterators in which valid.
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
                    // Draining with a deadline of 0 means close now, without a drain; the same
                    // test follows Flush and the 408 below.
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
                    // What arrives is thrown away. The drain ends when the client closes, on an
                    // error, or at the deadline.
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

bool OnStreamThread() { return t_stream_thread; }

}  // namespace panel
