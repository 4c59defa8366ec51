/*
 * Turns test requests into the simulator's one-line text commands and parses the replies; the
 * subclass's Exec carries them. Most helpers go through Ok, which demands a reply starting with
 * "ok" and otherwise prints it, keeps it in last_error_ and returns an empty string, so the void
 * helpers show a failure only there. AddUnit, Records and Idle call Exec directly because they
 * judge the reply themselves.
 */
#include "support/sim_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#if defined(__linux__)
#include <dirent.h>
#include <unistd.h>
#endif

namespace qmtest {

std::unique_ptr<SimHarness> SimHarness::Create() {
    // An empty variable counts as unset.
    if (const char *where = std::getenv("QM_SIM_CONTROL"); where && *where) return CreateRemoteSim(where);
#if defined(QM_TESTS_REMOTE_SIM_ONLY)
    std::fprintf(stderr, "simulator: none in this process here; set QM_SIM_CONTROL=ADDRESS:PORT of a qm5xxx-sim\n");
    return nullptr;
#else
    return CreateLocalSim();
#endif
}

std::string SimHarness::NewAddress() {
    static std::mt19937 rng(unsigned(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            unsigned(std::random_device{}()));
    std::uniform_int_distribution<int> a(16, 250), b(0, 255), c(1, 254);
    return "127." + std::to_string(a(rng)) + "." + std::to_string(b(rng)) + "." + std::to_string(c(rng));
}

std::string SimHarness::AddUnit(const std::string &kind, const std::string &options) {
    // Addresses are drawn at random, so one may be taken: an "in use" reply draws another, up to
    // ten times. Other errors end the loop at once, since a new address would not cure them.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string address = NewAddress();
        std::string reply = Exec("unit " + kind + " " + address + (options.empty() ? "" : " " + options));
        if (reply.rfind("ok", 0) == 0) return address;
        last_error_ = reply;
        if (reply.find("in use") == std::string::npos) break;
    }
    return std::string();
}

std::string SimHarness::Ok(const std::string &line) {
    std::string reply = Exec(line);
    if (reply.rfind("ok", 0) != 0) {
        last_error_ = reply;
        std::fprintf(stderr, "simulator: '%s' -> '%s'\n", line.c_str(), reply.c_str());
        return std::string();
    }
    // "ok 7" gives "7". A bare "ok" gives an empty string, just as a failure does, and last_error_
    // is not cleared by success.
    return reply.size() > 3 ? reply.substr(3) : std::string();
}

void SimHarness::Fault(const std::string &address, int port, const std::string &fault) {
    Ok("fault " + address + " " + std::to_string(port) + " " + fault);
}

std::string SimHarness::Get(const std::string &address, const std::string &key) {
    return Ok("get " + address + " " + key);
}

void SimHarness::Set(const std::string &address, const std::string &assignments) {
    Ok("set " + address + " " + assignments);
}

void SimHarness::Blackhole(const std::string &address, int port) {
    Ok("blackhole " + address + " " + std::to_string(port));
}

std::vector<Record> SimHarness::Records(const std::string &address, int port) {
    std::string reply = Exec(port ? "records " + std::to_string(port) : "records");
    std::vector<Record> out;
    std::istringstream in(reply);
    std::string line;
    // The count is not used: records are read to the end of the reply, so a one-line error reply
    // gives an empty list.
    std::getline(in, line);  // "lines N"
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        Record r;
        std::string hex;
        fields >> r.address >> r.port >> hex;
        std::getline(fields, r.notes);
        if (!r.notes.empty() && r.notes[0] == ' ') r.notes.erase(0, 1);
        r.received = hex == "-" ? std::string() : FromHexText(hex);
        // The command can filter by port only, so the address is matched here.
        if (address.empty() || r.address == address) out.push_back(r);
    }
    return out;
}

void SimHarness::ClearRecords() { Ok("clear-records"); }

bool SimHarness::Idle(int timeout_ms) { return Exec("idle " + std::to_string(timeout_ms)) == "ok"; }

std::string Printable(const std::string &bytes) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up fail the printable test and format as two digits: 0xFF
    // becomes \xFF.
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c >= 0x20 && c < 0x7F) out += char(c);
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string Hex(const std::string &bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

std::string FromHexText(const std::string &hex) {
    std::string out;
    // "410D" gives the bytes 0x41 and 0x0D. An odd last digit is dropped, and std::stoi throws on
    // a pair that does not start with a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

int OpenFdCount() {
#if defined(__linux__)
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int n = 0;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n - 3;  // ".", ".." and the directory's own descriptor
#else
    return -1;
#endif
}

}  // namespace qmtest
