#include "gate_io.h"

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
namespace gate {

namespace {

std::string Trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string Lower(std::string text) {
    for (auto &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Answer(int status, const char *reason, const std::string &message) {
    const std::string body = nlohmann::json{{"ok", false}, {"error", message}}.dump();
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body;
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

}  // namespace gate
}  // namespace panel
