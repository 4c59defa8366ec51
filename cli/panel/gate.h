// The panel's front door.  The HTTP library hands every connection it
// accepts to the gate, which holds it in one thread with one poll set until
// its request has arrived whole, head and body, within a short deadline.
// Only a whole request reaches a thread: the page's and the API's requests
// a small pool of workers, each event stream a thread of its own.  So a
// client that sends its request slowly, or never, or holds event streams
// open, holds no thread that the page's own requests need.
//
// Bounded, per peer address and in all: the connections held (past the cap
// the oldest one whose request has not arrived yet gets a 503 and is closed,
// so that idle connections never keep a new request out) and the event
// streams open (past the cap a new stream gets a 503).  A request whose head
// is too long, whose body is too large (Content-Length past the bound, or
// past any number) or comes without a length gets its 4xx at once; one that
// has not arrived whole by the deadline gets a 408.  Every answer is written
// by the gate, without a thread waiting on a client that does not read: a
// client that has not taken it by the write deadline is closed.  Every
// request is answered with "Connection: close".
#ifndef QM_CLI_PANEL_GATE_H
#define QM_CLI_PANEL_GATE_H

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace panel {

struct GateLimits {
    size_t connections = 2048;          // held at once, all peers (lowered to what descriptors allow)
    size_t connections_per_peer = 1536;
    size_t streams = 16;                // event streams open at once, all peers
    size_t streams_per_peer = 8;
    int request_ms = 10000;             // for a request's head and body to arrive
    int write_ms = 10000;               // for a client to take an answer
    size_t head_bytes = 16384;          // request line and headers
    size_t body_bytes = 16384;
    size_t workers = 8;                 // threads for the page's and the API's requests
    size_t held_reply_bytes = 1 << 20;  // an answer larger is written by its worker itself
    size_t held_bytes = 64 << 20;       // answers held for clients that have not taken them, in all
};

// What the gate has read of a request: enough to tell an event stream.
struct RequestHead {
    std::string method;
    std::string target;                         // as sent: path and query
    std::map<std::string, std::string> fields;  // header fields, names in lower case
    std::string Path() const { return target.substr(0, target.find('?')); }
};

class GatedServer : public httplib::Server {
public:
    // is_stream tells a request that holds its thread for as long as the
    // client stays (the event stream); it is asked from the gate's thread.
    GatedServer(GateLimits limits, std::function<bool(const RequestHead &)> is_stream);
    ~GatedServer() override;
    GatedServer(const GatedServer &) = delete;
    GatedServer &operator=(const GatedServer &) = delete;

    // The listen queue made long enough for a burst of connections (the
    // library's own is 5); after the bind.
    void WidenListenQueue();
    const GateLimits &limits() const;

    class Gate;

private:
    bool process_and_close_socket(socket_t sock) override;
    friend class Gate;
    // process_request is the library's, for the threads of the gate.
    bool Process(httplib::Stream &stream, bool *connection_closed);

    std::unique_ptr<Gate> gate_;
};

// Whether the calling thread is an event stream's own.
bool OnStreamThread();

}  // namespace panel

#endif
