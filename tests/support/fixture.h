// The usual fixture: a fresh connection layer with the handle counter in
// front of the platform, one faked Ethernet interface so that Qm_Open
// succeeds on any machine (a loopback network, so that nothing a test sends
// to its broadcast address can leave the machine), a simulator, and the
// library opened.  After each test it checks that no socket or event object
// was left open or released twice and that the layer is Ready again.
#ifndef QM_TESTS_FIXTURE_H
#define QM_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "net/connection.h"
#include "qm_5xxx.h"
#include "support/net_counter.h"
#include "support/sim_harness.h"

namespace qmtest {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        qm::ResetConnectionLayerForTests();
        counter_ = base_ ? std::make_unique<NetCounter>(*base_) : std::make_unique<NetCounter>();
        counter_->faults.fake_interfaces = true;
        counter_->faults.interfaces = {Interface(qm::kIfUp | qm::kIfBroadcast, "127.77.0.5", "255.255.255.0")};
        sim_ = SimHarness::Create();
        ASSERT_NE(sim_, nullptr) << "no simulator";
        if (open_library_) {
            ASSERT_EQ(Qm_Open(), QM_OK);
        }
    }
    void TearDown() override {
        if (counter_) {
            EXPECT_EQ(counter_->sockets_open(), 0) << "a socket was left open";
            EXPECT_EQ(counter_->events_open(), 0) << "an event object was left open";
            EXPECT_EQ(counter_->double_releases(), 0) << "a handle was released twice";
        }
        if (check_ready_ && open_library_) {
            EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        }
        Qm_Close();
        counter_.reset();
        sim_.reset();
        qm::ResetConnectionLayerForTests();
    }

    // A unit of the kind, at a fresh address.
    std::string Unit(const std::string &kind, const std::string &options = "") {
        std::string address = sim_->AddUnit(kind, options);
        EXPECT_FALSE(address.empty()) << sim_->last_error();
        return address;
    }
    // What the unit received on each connection to port, oldest first.
    std::vector<std::string> Received(const std::string &address, int port) {
        sim_->Idle();
        std::vector<std::string> out;
        for (const auto &r : sim_->Records(address, port)) out.push_back(r.received);
        return out;
    }

    bool open_library_ = true;
    bool check_ready_ = true;
    const qm::NetOps *base_ = nullptr;  // the table under the counter (the usual one when null)
    std::unique_ptr<NetCounter> counter_;
    std::unique_ptr<SimHarness> sim_;
};

// The same, with the library left closed.
class ClosedLibraryTest : public LibraryTest {
protected:
    ClosedLibraryTest() { open_library_ = false; }
};

}  // namespace qmtest

#endif
