/*
 * Supplies the benchmark's workload: units registered with the simulator on random loopback
 * addresses, a table pairing each library call with the bytes of its equivalent exchanges, and a
 * plain socket client that replays those bytes. An address from AddUnit serves as the host for
 * both the library call and RawRun, so the two sides talk to the same unit. An operation's kind
 * and options are what AddUnit needs to create a suitable unit first.
 */
#include "operations.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "qm_5xxx.h"
#include "sim.h"

namespace bench {

std::string NewAddress() {
    // Seeded once, on the first call; later calls continue the same sequence, so addresses can
    // repeat only by chance.
    static std::mt19937 rng(unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The second octet runs from 16 to 245, and the last from 1 to 254, which leaves out 0 and
    // 255.
    return "127." + std::to_string(16 + rng() % 230) + "." + std::to_string(rng() % 256) + "." +
           std::to_string(1 + rng() % 254);
}

std::string AddUnit(qmsim::Simulator &sim, const std::string &kind, const std::string &options) {
    std::string reply;
    for (int attempt = 0; attempt < 8; ++attempt) {  // another address when one is taken
        std::string address = NewAddress();
        reply = sim.Execute("unit " + kind + " " + address + " " + options);
        if (reply.rfind("ok", 0) == 0) return address;
    }
    // Reached only after eight refusals; reply holds the answer to the last one.
    std::fprintf(stderr, "simulator: %s\n", reply.c_str());
    return std::string();
}

bool RawRun(const std::string &host, const std::vector<RawExchange> &exchanges) {
    for (const auto &x : exchanges) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(x.port));
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        // The receive is bounded as the library's is.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A failed connect or a short send leaves ok false, which skips the receive loop but still
        // reaches the close below.
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                  send(fd, x.command.data(), x.command.size(), MSG_NOSIGNAL) == ssize_t(x.command.size());
        char buffer[128];
        size_t total = 0;
        while (ok) {
            ssize_t n = recv(fd, buffer + total, sizeof buffer - total, 0);
            // An orderly close by the peer (0) counts as failure just like an error or a time-out,
            // because the reply was still incomplete.
            if (n <= 0) {
                ok = false;
                break;
            }
            // Searches only the chunk just received, so this must come before total advances.
            bool cr = x.ends_at_cr && std::memchr(buffer + total, '\r', size_t(n));
            total += size_t(n);
            // The full-buffer test keeps the next recv from being asked for zero bytes.
            if (total >= x.reply_length || cr || total == sizeof buffer) break;
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (!ok) return false;
    }
    return true;
}

namespace {

std::string Record(uint8_t code, uint8_t mask, uint8_t states) {
    // Built by length because most of the nine bytes are zero; a C string would end at the first
    // of them.
    std::string r(9, '\0');
    r[0] = char(code);
    r[1] = char(mask);
    r[5] = char(states);
    return r;
}

std::string InputSequence() {
    // Three opening steps, then seven clock pulses carrying 0, the eighth bit 0, and the closing steps.
    std::string s = Record(0x1B, 3, 2) + Record(0x1B, 3, 1) + Record(0x1B, 3, 0);
    // Two records a pulse: 3 opening + 14 here + 3 closing = 20 records, 180 bytes sent.
    for (int i = 0; i < 7; ++i) s += Record(0x1B, 3, 2) + Record(0x1B, 3, 0);
    return s + Record(0x1B, 3, 2) + Record(0x1B, 3, 1) + Record(0x1B, 3, 0);
}

}  // namespace

std::vector<Operation> Operations() {
    std::vector<Operation> ops;
    // The reading comes back as the return value, so any non-negative result is a success.
    ops.push_back({"dio get-di", "dio", "di=1", [](const char *h) { return Qm_IO_Get_Di(h) >= 0; },
                   {{14001, "i\r", 7, true}}});
    ops.push_back({"dio set-do", "dio", "", [](const char *h) { return Qm_IO_Set_Do(h, 1) == 0; },
                   {{14001, "o01\r", 7, true}}});
    ops.push_back({"firmware version", "dio", "",
                   [](const char *h) {
                       char b[32];
                       return Qm_Get_Firm_Version(h, b, sizeof b) == 0;
                   },
                   {{14001, "v\r", 25, true}}});
    // The analog read is two exchanges, the status read and the conversion
    // read: at most 2.1 times one raw exchange.
    ops.push_back({"ai get (2 exchanges)", "ai", "samples=4 interval=1 timescale=0",
                   [](const char *h) {
                       uint16_t v = 0;
                       return Qm_5308_AD_Get(h, 1, &v) == 0;
                   },
                   {{14001, "r\r", 13, true}, {14001, "c\r", 53, true}}, 2.1});
    ops.push_back({"ao get", "ao", "",
                   [](const char *h) {
                       uint16_t w = 0;
                       return Qm_5204_DA_Get(h, 1, &w) == 0;
                   },
                   {{14001, "d\r", 21, true}}});
    // The value 100 is 64 in hexadecimal, matching the end of the raw command, so both sides write
    // the same value.
    ops.push_back({"ao set", "ao", "", [](const char *h) { return Qm_5204_DA_Set(h, 1, 100) == 0; },
                   {{14001, "t000064\r", 21, true}}});
    ops.push_back({"5x60 get-di", "5x60", "di1=1", [](const char *h) { return Qm_5x60_Get_Di(h, 0) >= 0; },
                   {{30704, Record(0x13, 0, 0), 5, true}}});
    // The 100 bytes awaited are five for each of the 20 records, and no carriage return may end
    // the wait early.
    ops.push_back({"link input (20 records)", "link", "input=42",
                   [](const char *h) {
                       int32_t in = 0, type = 0;
                       return Qm_Input(h, &in, &type) == 0;
                   },
                   {{30704, InputSequence(), 100, false}}});
    return ops;
}

}  // namespace bench
