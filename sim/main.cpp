// qm5xxx-sim: simulated 5xxx units for trying the library without hardware.
//
//   qm5xxx-sim --unit dio@127.0.0.2 --unit dio@127.0.0.3,di=1
//   qm5xxx-sim --unit dio@127.0.0.2 --control 127.0.0.1:14999
//
// Each --unit is KIND@ADDRESS followed by ,key=value options of the kind.
// With --control the simulator also takes its text commands (see sim.h) on
// that TCP address, one per line.  It runs until interrupted.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool ParseUnitSpec(const std::string &description, std::string *kind, std::string *address,
                   std::map<std::string, std::string> *options, std::string *error) {
    auto at = description.find('@');
    if (at == std::string::npos || at == 0) {
        *error = "expected KIND@ADDRESS[,key=value...], got '" + description + "'";
        return false;
    }
    *kind = description.substr(0, at);
    std::string rest = description.substr(at + 1);
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        auto comma = rest.find(',', pos);
        parts.push_back(rest.substr(pos, comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    *address = parts[0];
    return qmsim::ParseOptions(parts, 1, options, error);
}

int ListenControl(const std::string &where, std::string *error) {
    auto colon = where.rfind(':');
    if (colon == std::string::npos) {
        *error = "expected ADDRESS:PORT for --control";
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::atoi(where.c_str() + colon + 1)));
    if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
        *error = "bad control address " + where;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        *error = "cannot listen on " + where + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Serves one control connection until the peer closes or we are stopped.
void ServeControl(qmsim::Simulator &sim, int fd) {
    std::string in;
    char buf[1024];
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, size_t(n));
        size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string reply = sim.Execute(line);
            if (reply.empty() || reply.back() != '\n') reply += "\n";
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Simulated 5xxx units: each unit listens on its own address on the module's ports "
                 "(14001 controller, 30704 pin control, 9999 configuration, 30718 discovery)."};
    std::vector<std::string> units;
    std::string control;
    bool list_kinds = false;
    app.add_option("-u,--unit", units, "a unit: KIND@ADDRESS[,key=value...], e.g. dio@127.0.0.2,di=1");
    app.add_option("--control", control, "also take text commands on this TCP ADDRESS:PORT");
    app.add_flag("--kinds", list_kinds, "list the unit kinds and their options, then exit");
    app.footer("Example: qm5xxx-sim --unit dio@127.0.0.2,di=1\n"
               "then:    qm5xxx dio get-di 127.0.0.2");
    CLI11_PARSE(app, argc, argv);

    if (list_kinds) {
        for (const auto &k : qmsim::UnitKinds()) std::printf("%-8s %s\n", k.first.c_str(), k.second.c_str());
        return 0;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    qmsim::Simulator sim;
    std::string error;
    for (const auto &description : units) {
        std::string kind, address;
        std::map<std::string, std::string> options;
        if (!ParseUnitSpec(description, &kind, &address, &options, &error) ||
            !sim.AddUnit(kind, address, options, &error)) {
            std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
            return 2;
        }
        std::printf("unit %s at %s (MAC %s)\n", kind.c_str(), address.c_str(),
                    sim.Execute("get " + address + " mac").substr(3).c_str());
    }
    int control_fd = -1;
    if (!control.empty() && (control_fd = ListenControl(control, &error)) < 0) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 2;
    }
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "qm5xxx-sim: %s\n", error.c_str());
        return 2;
    }
    std::printf("qm5xxx-sim: ready\n");
    std::fflush(stdout);

    while (!g_stop) {
        if (control_fd < 0) {
            pause();
            continue;
        }
        pollfd p{control_fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ServeControl(sim, fd);
        close(fd);
    }
    sim.Stop();
    if (control_fd >= 0) close(control_fd);
    std::printf("qm5xxx-sim: stopped\n");
    return 0;
}
