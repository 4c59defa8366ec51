// The MAC text parser and the argument checks of the discovery export.
#include <gtest/gtest.h>

#include <cstring>

#include "netconfig/discovery.h"
#include "netns.h"

namespace qmtest {
namespace {

struct MacCase {
    const char *text;
    bool accepted;
    uint8_t bytes[6];
};

TEST(MacText, AcceptsUpperCaseWithOneKindOfSeparator) {
    const MacCase cases[] = {
        {"00-11-22-AA-BB-CC", true, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
        {"00:11:22:AA:BB:CC", true, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
        {"FF-EE-09-90-0F-F0", true, {0xFF, 0xEE, 0x09, 0x90, 0x0F, 0xF0}},
        {"00-11-22-aa-bb-cc", false, {}},   // lower case
        {"00-11-22-Aa-BB-CC", false, {}},   // one lower-case digit
        {"00-11:22-AA-BB-CC", false, {}},   // mixed separators
        {"00:11:22:AA:BB-CC", false, {}},   // mixed, last one differs
        {"00.11.22.AA.BB.CC", false, {}},   // other separator
        {"00-11-22-AA-BB-C", false, {}},    // 16 characters
        {"00-11-22-AA-BB-CCD", false, {}},  // 18 characters
        {"00-11-22-AA-BB-CC-", false, {}},  // 18 characters
        {"0011-22-AA-BB-CCDD", false, {}},  // separators in the wrong places
        {"00-11-22-AG-BB-CC", false, {}},   // not hexadecimal
        {"00-11-22-AA-BB-C;", false, {}},   // shell character
        {"", false, {}},
    };
    for (const auto &c : cases) {
        uint8_t mac[6];
        std::memset(mac, 0x5A, sizeof mac);
        int32_t r = qm::ParseMacText(c.text, mac);
        EXPECT_EQ(r, c.accepted ? 0 : -1) << c.text;
        const uint8_t zero[6] = {};
        EXPECT_EQ(std::memcmp(mac, c.accepted ? c.bytes : zero, 6), 0) << c.text << ": output bytes";
    }
}

TEST(MacText, NullLeavesTheOutputUntouched) {
    uint8_t mac[6];
    std::memset(mac, 0x5A, sizeof mac);
    EXPECT_EQ(qm::ParseMacText(nullptr, mac), -1);
    for (uint8_t b : mac) EXPECT_EQ(b, 0x5A);
}

// Argument checks come before any network activity and leave the buffer alone.
class DiscoveryArguments : public NetconfigTest {};

TEST_F(DiscoveryArguments, RejectedBeforeAnythingIsSent) {
    Open({Ethernet("10.77.0.5")});
    struct {
        const char *mac;
        bool null_buffer;
        int32_t size;
    } cases[] = {
        {"00-20-4a-00-00-01", false, 16},  // lower case
        {nullptr, false, 16},
        {"00-20-4A-00-00-01", false, 15},  // buffer too small
        {"00-20-4A-00-00-01", false, -1},
        {"00-20-4A-00-00-01", true, 16},   // null buffer
    };
    for (const auto &c : cases) {
        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(Qm_Get_IPAddress(c.mac, c.null_buffer ? nullptr : buffer, c.size), QM_E_ARGUMENT)
            << (c.mac ? c.mac : "(null)") << " size " << c.size;
        EXPECT_EQ(buffer[0], 'x') << "buffer touched";
    }
    EXPECT_EQ(counter_->sockets_created(), 1) << "only the probe socket of Qm_Open";
}

TEST_F(DiscoveryArguments, EmptyTableGivesNotReadyAndEmptyText) {
    Open({Ethernet("10.77.0.5")});
    Qm_Close();
    open_library_ = false;
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(Qm_Get_IPAddress("00-20-4A-00-00-01", buffer, 16), QM_E_NOT_READY);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(counter_->sockets_created(), 1);
}

}  // namespace
}  // namespace qmtest
