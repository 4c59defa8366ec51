// Version queries through the C++ interface.
#include <gtest/gtest.h>

#include "cpp/session_fixture.h"
#include "qm5xxx.hpp"

using qmtest::SessionTest;

namespace {

// Checks the library's own version text, which needs no open session, and the firmware text read
// from a unit, through both the unit object and the free function.
class CppVersions : public SessionTest {};

TEST_F(CppVersions, LibraryVersionNeedsNoSession) {
    session_.reset();
    EXPECT_EQ(qm5xxx::library_version(), "QM-5xxx.dll Rev.2001");
    EXPECT_EQ(qm5xxx::Library::version(), "QM-5xxx.dll Rev.2001");
}

TEST_F(CppVersions, FirmwareVersionOfAnyUnit) {
    std::string address = Unit("dio", "firmware=FW-TEST-5XXX-V2.31AB");
    EXPECT_EQ(qm5xxx::DigitalIo(address).firmware_version(), "FW-TEST-5XXX-V2.31AB");
    EXPECT_EQ(qm5xxx::firmware_version(address), "FW-TEST-5XXX-V2.31AB");
    sim_->Fault(address, 14001, "refuse");
    std::error_code ec;
    EXPECT_EQ(qm5xxx::firmware_version(address, ec), "");
    EXPECT_EQ(ec, qm5xxx::status::refused);
    // The query that failed was recorded too, so three are expected: two answered and one refused.
    EXPECT_EQ(Received(address, 14001), (std::vector<std::string>{"v\r", "v\r", "v\r"}));
}

}  // namespace
