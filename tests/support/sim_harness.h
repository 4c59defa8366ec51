// Test access to a unit simulator: in this process where the platform
// allows it, or a qm5xxx-sim program reached over its control port (set
// QM_SIM_CONTROL=ADDRESS:PORT), through the same text commands.
#ifndef QM_TESTS_SIM_HARNESS_H
#define QM_TESTS_SIM_HARNESS_H

#include <memory>
#include <string>
#include <vector>

namespace qmtest {

struct Record {
    std::string address;
    int port = 0;
    std::string received;  // the bytes the unit received on that connection
    std::string notes;
};

class SimHarness {
public:
    virtual ~SimHarness() = default;
    // A simulator for this test: remote when QM_SIM_CONTROL is set, else in
    // this process.  Null (with a message on stderr) when none can be had.
    static std::unique_ptr<SimHarness> Create();

    // One text command; the reply without its final newline.
    virtual std::string Exec(const std::string &line) = 0;

    // A fresh loopback address that no unit of any test uses.
    static std::string NewAddress();

    // Adds a unit of the kind at a fresh address and returns the address;
    // empty on failure (the reason in last_error()).
    std::string AddUnit(const std::string &kind, const std::string &options = "");
    // Runs a command that must answer "ok ..."; returns the text after "ok".
    std::string Ok(const std::string &line);
    void Fault(const std::string &address, int port, const std::string &fault);
    std::string Get(const std::string &address, const std::string &key);
    void Set(const std::string &address, const std::string &assignments);
    void Blackhole(const std::string &address, int port);
    // The connections seen by the unit at address (every unit when empty),
    // on port (every port when 0), oldest first.
    std::vector<Record> Records(const std::string &address = std::string(), int port = 0);
    void ClearRecords();
    // Waits until the simulator has no connection open.
    bool Idle(int timeout_ms = 3000);
    const std::string &last_error() const { return last_error_; }

protected:
    std::string last_error_;
};

// In-process simulator (not on every platform).
std::unique_ptr<SimHarness> CreateLocalSim();
// Remote simulator at "ADDRESS:PORT".
std::unique_ptr<SimHarness> CreateRemoteSim(const std::string &where);

// Bytes as text with control characters escaped, for messages.
std::string Printable(const std::string &bytes);
std::string Hex(const std::string &bytes);
std::string FromHexText(const std::string &hex);

// The number of descriptors this process has open, or -1 where unknown.
int OpenFdCount();

}  // namespace qmtest

#endif
