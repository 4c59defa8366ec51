// The in-process simulator for the tests.
#include <cstdio>

#include "sim.h"
#include "support/sim_harness.h"

namespace qmtest {
namespace {

// Owns the simulator and passes commands to it by direct call, so no control connection is
// involved and the simulator ends with the harness.
class LocalSim : public SimHarness {
public:
    bool Start() {
        std::string error;
        if (!sim_.Start(&error)) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return false;
        }
        return true;
    }
    std::string Exec(const std::string &line) override {
        // Final newlines are stripped because callers such as Idle compare the whole reply with
        // "ok".
        std::string reply = sim_.Execute(line);
        while (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }

private:
    qmsim::Simulator sim_;
};

}  // namespace

std::unique_ptr<SimHarness> CreateLocalSim() {
    auto sim = std::make_unique<LocalSim>();
    if (!sim->Start()) return nullptr;
    return sim;
}

}  // namespace qmtest
