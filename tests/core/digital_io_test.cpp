// The single-point digital I/O unit, end to end against the simulator.
#include <gtest/gtest.h>

#include "qm_5xxx.h"
#include "support/fixture.h"

using qmtest::LibraryTest;

namespace {
class DigitalIo : public LibraryTest {};
}  // namespace

TEST_F(DigitalIo, SetAndReadBack) {
    std::string unit = Unit("dio", "di=1");
    EXPECT_EQ(Qm_IO_Get_Do(unit.c_str()), 0);
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), 1), QM_OK);
    EXPECT_EQ(Qm_IO_Get_Do(unit.c_str()), 1);
    EXPECT_EQ(Qm_IO_Get_Di(unit.c_str()), 1);
    sim_->Set(unit, "di=0xA5");
    EXPECT_EQ(Qm_IO_Get_Di(unit.c_str()), 0xA5);
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), 0), QM_OK);
    EXPECT_EQ(sim_->Get(unit, "do"), "0");

    auto sent = Received(unit, 14001);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], "o\r");
    EXPECT_EQ(sent[1], std::string("o01\r"));
    EXPECT_EQ(sent[2], "o\r");
    EXPECT_EQ(sent[3], "i\r");
    EXPECT_EQ(sent[5], std::string("o00\r"));
}

TEST_F(DigitalIo, RejectedArgumentsSendNothing) {
    std::string unit = Unit("dio");
    const int before = counter_->sockets_created();
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), 2), QM_E_ARGUMENT);
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), -1), QM_E_ARGUMENT);
    for (const char *host : {"", "127.0.0.a", "12345678901234567"}) {
        EXPECT_EQ(Qm_IO_Set_Do(host, 1), QM_E_ARGUMENT) << host;
        EXPECT_EQ(Qm_IO_Get_Do(host), QM_E_ARGUMENT) << host;
        EXPECT_EQ(Qm_IO_Get_Di(host), QM_E_ARGUMENT) << host;
    }
    EXPECT_EQ(Qm_IO_Get_Di(nullptr), QM_E_ARGUMENT);
    EXPECT_TRUE(Received(unit, 14001).empty());
    EXPECT_EQ(counter_->sockets_created(), before);
}

TEST_F(DigitalIo, ReadDecodesCharactersFourAndFive) {
    std::string unit = Unit("dio");
    struct Case {
        const char *reply;
        const char *sizes;  // chunks the reply arrives in (empty: one)
        int32_t value;
    } cases[] = {
        {"Yi  01\r", "", 1}, {"Yi   1\r", "", 1}, {"Yi  1 \r", "", 0}, {"Yi  FF\r", "", 255},
        {"Yi  01\r", "5,2", 1},  // the line is whole once its last chunk arrives
        {"N   01\r", "", QM_E_REFUSED},
        // The line ended before characters 4 and 5: they never arrived, and
        // neither the line end nor the zero fill behind it is read as data.
        {"Yi \r", "", QM_E_REFUSED},
        {"Y\r", "", QM_E_REFUSED},
        {"\r", "", QM_E_REFUSED},
        // What counts is the bytes that arrived, not where the first line
        // end is: a line that ended early at a carriage return but holds
        // characters 4 and 5 is read as it is, the carriage return that
        // ended it decoded like any other byte ('0', CR gives 0xDD).
        {"Ai\r3C4", "", 0xC4},
        {"Yi  0\r", "", 0xDD},
        // All seven bytes arrived: the reply is whole whatever it holds.
        {"Ai\r3C4Z", "", 0xC4},
        {"Y\r  01\r", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qmtest::Printable(c.reply));
        const std::string fault = "custom hex=" + qmtest::Hex(c.reply) + (*c.sizes ? std::string(" sizes=") + c.sizes : "");
        sim_->Fault(unit, 14001, fault);
        EXPECT_EQ(Qm_IO_Get_Di(unit.c_str()), c.value);
        sim_->Fault(unit, 14001, fault);
        EXPECT_EQ(Qm_IO_Get_Do(unit.c_str()), c.value);
    }
    // The set command reads no character of its reply: a short one is fine.
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex("Y\r"));
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), 1), QM_OK);
}

TEST_F(DigitalIo, RefusalIsReportedAfterTheClose) {
    std::string unit = Unit("dio");
    sim_->Fault(unit, 14001, "refuse");
    EXPECT_EQ(Qm_IO_Get_Do(unit.c_str()), QM_E_REFUSED);
    sim_->Fault(unit, 14001, "refuse");
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), 1), QM_E_REFUSED);
    EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
}

TEST_F(DigitalIo, ConnectionFailuresPassThrough) {
    std::string unit = Unit("dio");
    qm::SetWaitTimeout(300);
    struct Case {
        const char *fault;
        int32_t code;
    } cases[] = {
        {"silent", QM_E_RECV_TIMEOUT},
        {"close", QM_E_RECV_CLOSED},
        {"extra", QM_E_RECV_CLOSED},
        {"early-cr", QM_E_REFUSED},  // "Yo \r": ended before characters 4 and 5
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        sim_->Fault(unit, 14001, c.fault);
        EXPECT_EQ(Qm_IO_Get_Do(unit.c_str()), c.code);
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
    }
    std::string nobody = qmtest::SimHarness::NewAddress();
    EXPECT_EQ(Qm_IO_Get_Di(nobody.c_str()), QM_E_SEND_FAILED);
}

TEST(DigitalIoClosed, BeforeOpenIsNotReady) {
    qm::ResetConnectionLayerForTests();
    EXPECT_EQ(Qm_IO_Set_Do("127.0.0.1", 1), QM_E_NOT_READY);
    EXPECT_EQ(Qm_IO_Get_Do("127.0.0.1"), QM_E_NOT_READY);
    EXPECT_EQ(Qm_IO_Get_Di("127.0.0.1"), QM_E_NOT_READY);
}

TEST_F(DigitalIo, FaultsQueueUpPerPort) {
    std::string unit = Unit("dio", "di=3");
    sim_->Fault(unit, 14001, "refuse");
    sim_->Fault(unit, 14001, "custom hex=" + qmtest::Hex("Yi  07\r") + " count=2");
    EXPECT_EQ(Qm_IO_Get_Di(unit.c_str()), QM_E_REFUSED);
    EXPECT_EQ(Qm_IO_Get_Di(unit.c_str()), 7);
    EXPECT_EQ(Qm_IO_Get_Di(unit.c_str()), 7);
    EXPECT_EQ(Qm_IO_Get_Di(unit.c_str()), 3);  // the model again
}

TEST_F(DigitalIo, RefusedCommandIsNotCarriedOut) {
    std::string unit = Unit("dio");
    sim_->Fault(unit, 14001, "refuse");
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), 1), QM_E_REFUSED);
    EXPECT_EQ(sim_->Get(unit, "do"), "0");
    EXPECT_EQ(Qm_IO_Set_Do(unit.c_str(), 1), QM_OK);
    EXPECT_EQ(sim_->Get(unit, "do"), "1");
}
