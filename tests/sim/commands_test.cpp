// The text commands come from one table: `help`, the usage of a wrong call,
// the list named for an unknown command and ControlCommands agree; the
// fault kinds that `help` lists are the ones `fault` takes.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"

namespace {

TEST(Commands, HelpUsageAndTheUnknownListComeFromOneTable) {
    qmsim::Simulator sim;
    const auto commands = qmsim::ControlCommands();
    ASSERT_FALSE(commands.empty());

    // A block: "lines N" and exactly N lines.
    const std::string reply = sim.Execute("help");
    std::istringstream help(reply);
    std::string line;
    std::getline(help, line);
    const auto kinds = qmsim::FaultKinds();
    const size_t listed = commands.size() + 1 + kinds.size() + 1;
    EXPECT_EQ(line, "lines " + std::to_string(listed));
    EXPECT_EQ(size_t(std::count(reply.begin(), reply.end(), '\n')), listed + 1) << reply;
    std::string names;
    for (const auto &[usage, what] : commands) {
        std::getline(help, line);
        EXPECT_EQ(line, usage + "  -  " + what);
        names += (names.empty() ? "" : ", ") + qmsim::SplitWords(usage)[0];
    }
    std::getline(help, line);
    EXPECT_EQ(line, "fault kinds, for fault ADDRESS PORT KIND [key=value ...]:");
    for (const auto &[kind, what] : kinds) {
        std::getline(help, line);
        EXPECT_EQ(line, "  " + kind + "  -  " + what);
        EXPECT_FALSE(what.empty()) << kind;
        EXPECT_EQ(sim.Execute("fault 127.0.0.2 14001 " + kind), "ok") << kind;
    }
    std::getline(help, line);
    EXPECT_EQ(line.rfind("fault options: count=N", 0), 0u) << line;
    EXPECT_FALSE(std::getline(help, line)) << "more help lines than it says: " << line;
    EXPECT_EQ(sim.Execute("clear-faults"), "ok");
    // A value has one line, a block says how many: never the same shape.
    EXPECT_EQ(sim.Execute("records"), "lines 0\n");
    EXPECT_EQ(sim.Execute("frobnicate"), "error unknown command 'frobnicate' (commands: " + names + ")");
    EXPECT_EQ(sim.Execute("   "), "error empty command");

    // A wrong call is answered with the command's usage as help gives it.
    const struct {
        const char *call;
        const char *usage;
    } wrong[] = {
        {"unit dio", "unit KIND ADDRESS [key=value ...]"},
        {"remove", "remove ADDRESS"},
        {"set 127.0.0.2", "set ADDRESS key=value [key=value ...]"},
        {"get 127.0.0.2", "get ADDRESS key"},
        {"fault 127.0.0.2 0 close", "fault ADDRESS PORT KIND [key=value ...]"},
        {"fault 127.0.0.2 14001", "fault ADDRESS PORT KIND [key=value ...]"},
        {"blackhole 127.0.0.2 65536", "blackhole ADDRESS PORT"},
        {"claim 127.0.0.2", "claim ADDRESS MAC"},
        {"claim nowhere 00-20-4A-00-00-01", "claim ADDRESS MAC"},
        {"records 0", "records [PORT]"},
        {"records 1 2", "records [PORT]"},
        {"idle", "idle MS"},
        {"idle 600001", "idle MS"},
        {"idle-timeout -1", "idle-timeout MS"},
    };
    for (const auto &w : wrong) {
        EXPECT_EQ(sim.Execute(w.call), std::string("error usage: ") + w.usage) << w.call;
        bool listed = false;
        for (const auto &command : commands) listed = listed || command.first == w.usage;
        EXPECT_TRUE(listed) << w.usage << " is not in the table";
    }
    EXPECT_EQ(sim.Execute("get 127.0.0.2 mac"), "error no unit at 127.0.0.2");
    EXPECT_EQ(sim.Execute("stats"), "ok connections=0 queued=0 records=0 datagrams=0 faults=0 blackholes=0 wakeups=0");
}

}  // namespace

#endif
