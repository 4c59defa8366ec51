// Network configuration through the C++ interface.  What broadcasts runs
// only inside the private network namespace of the network configuration
// suites (skipped elsewhere, failing under CI=true); the rest stays within
// argument checks and sends nothing.
#include <gtest/gtest.h>

#include <optional>

#include "cpp/session_fixture.h"
#if defined(__linux__)
#include "netconfig/netns.h"
#endif
#include "qm5xxx.hpp"

namespace {

// Checks finding a unit's address by its MAC and assigning an address to a MAC. The argument tests
// run in the ordinary session fixture and compare the socket count before and after. The discovery
// test runs on Linux only, with simulated units in a private network, and its fixture holds a
// session of its own because it has a different base class.
class CppNetworkArguments : public qmtest::SessionTest {};

TEST_F(CppNetworkArguments, RejectedWithoutAnyNetworkActivity) {
    const int before = counter_->sockets_created();
    std::error_code ec;
    // Lower-case digits, mixed separators, one digit short, and a trailing NUL. The length 18
    // keeps that NUL after the 17 characters of the MAC.
    for (const std::string &mac : {std::string("00-11-22-aa-bb-cc"), std::string("00-11-22:AA-BB-CC"),
                                   std::string("00-11-22-AA-BB-C"), std::string("00-11-22-AA-BB-CC\0", 18)}) {
        SCOPED_TRACE(qmtest::Printable(mac));
        EXPECT_EQ(qm5xxx::find_address(mac, ec), "");
        EXPECT_EQ(ec, qm5xxx::status::argument);
        qm5xxx::set_address(mac, "10.77.0.20", 24, ec);
        EXPECT_EQ(ec, qm5xxx::status::argument);
    }
    // The nearest values outside the 0 to 32 of an IPv4 prefix length.
    for (int bits : {-1, 33}) {
        qm5xxx::set_address("00-11-22-AA-BB-CC", "10.77.0.20", bits, ec);
        EXPECT_EQ(ec, qm5xxx::status::argument);
    }
    qm5xxx::set_address("00-11-22-AA-BB-CC", std::string("10.77.0.20\0", 11), 24, ec);
    EXPECT_EQ(ec, qm5xxx::status::argument);
    // The local network here is the fixture's interface, 127.77.0.0/24.
    try {
        // Well formed, so it passes the argument checks and fails on the network instead. The
        // calls above also name an address outside the local network yet report argument, so those
        // checks come first.
        qm5xxx::set_address("00-11-22-AA-BB-CC", "10.78.0.20", 24);
        ADD_FAILURE() << "accepted";
    } catch (const qm5xxx::Error &error) {
        EXPECT_EQ(error.code(), qm5xxx::status::subnet);
    }
    EXPECT_EQ(counter_->sockets_created(), before);
}

TEST_F(CppNetworkArguments, WithoutASessionThereIsNoNetworkToSearch) {
    session_.reset();
    std::error_code ec;
    EXPECT_EQ(qm5xxx::find_address("00-11-22-AA-BB-CC", ec), "");
    EXPECT_EQ(ec, qm5xxx::status::not_ready);
    qm5xxx::set_address("00-11-22-AA-BB-CC", "10.77.0.20", 24, ec);
    EXPECT_EQ(ec, qm5xxx::status::not_ready);
}

#if defined(__linux__)  // network namespaces
class CppDiscovery : public qmtest::PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns here, so it must be tested before
        // a session is opened.
        if (IsSkipped() || HasFatalFailure()) return;
        // Opening the library reads the interface list, so this must be set before emplace().
        counter_->faults.fake_interfaces = false;  // the namespace's own devices
        session_.emplace();
        qm::SetWaitTimeout(300);
    }
    void TearDown() override {
        // The session is closed while the private network fixture is still up.
        session_.reset();
        PrivateNetworkTest::TearDown();
    }
    std::optional<qm5xxx::Library> session_;
};

TEST_F(CppDiscovery, FindsUnitsByMac) {
    std::string first = UnitAt(UnitAddress(1), "mac=00-20-4A-AA-00-01");
    std::string second = UnitAt(UnitAddress(2), "mac=00-20-4A-BB-00-02");
    EXPECT_EQ(qm5xxx::find_address("00-20-4A-AA-00-01"), first);
    // Colons work as well as dashes, as long as one text does not mix them.
    EXPECT_EQ(qm5xxx::find_address("00:20:4A:BB:00:02"), second);
    EXPECT_EQ(qm5xxx::DigitalIo(second).input(), 0);
    std::error_code ec;
    EXPECT_EQ(qm5xxx::find_address("00-20-4A-CC-00-03", ec), "");
    EXPECT_EQ(ec, qm5xxx::status::not_found);
    EXPECT_THROW(qm5xxx::find_address("00-20-4A-CC-00-03"), qm5xxx::Error);
}
#endif

}  // namespace
