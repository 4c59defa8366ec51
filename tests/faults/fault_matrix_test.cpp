// Every export that talks to a unit, against every way the simulator can
// spoil an exchange.  One row per (export, exchange, fault); the expected
// code and outputs follow from the exchange path by rule:
//
//   refused        nothing listens: the connect completes refused, the send fails   -201
//   silent         the command is read, never answered                               -301
//   close          closed before the reply                                           -304
//   hangup         accepted and closed at once, the close coming with the connect    -304
//   close-mid      half the reply, then closed                                       -304
//   bytewise       the reply one byte at a time                                      as without fault
//   chunks         the reply in chunks of 1, 2, 3 and the rest                       as without fault
//   extra          three bytes more than expected, in the same chunk                 -304
//   refuse         "N" and a carriage return                                         -1009 (text); see Rule()
//   random-long    random bytes, more than expected, in one chunk                    -304
//   random-exact   random bytes, exactly the expected length                         accepted, no fault code
//   early-cr       half the reply, then a carriage return                            -1009 for a read of what
//                                                                                    is missing (text); see Rule()
//   delay-under    the reply after 100 ms, the wait being 400 ms                     as without fault
//   delay-over     the reply after 900 ms                                            -301
//
// After every row: the layer is Ready, no socket or event object is held,
// nothing was released twice; after each export's rows, no descriptor of
// the process is left open.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "faults/export_table.h"
#include "net/connection.h"
#include "support/fixture.h"

using namespace qmtest;

namespace {

constexpr int kWaitMs = 400;

enum class F {
    Refused, Silent, Close, Hangup, CloseMid, Bytewise, Chunks, Extra, Refuse,
    RandomLong, RandomExact, EarlyCr, DelayUnder, DelayOver,
};

const struct {
    F fault;
    const char *name;
} kFaults[] = {
    {F::Refused, "refused"},         {F::Silent, "silent"},          {F::Close, "close"},
    {F::Hangup, "hangup"},
    {F::CloseMid, "close-mid"},      {F::Bytewise, "bytewise"},      {F::Chunks, "chunks"},
    {F::Extra, "extra"},             {F::Refuse, "refuse"},          {F::RandomLong, "random-long"},
    {F::RandomExact, "random-exact"}, {F::EarlyCr, "early-cr"},      {F::DelayUnder, "delay-under"},
    {F::DelayOver, "delay-over"},
};

// The simulator's fault for an exchange whose reply is `length` bytes.
std::string FaultText(F f, int length) {
    switch (f) {
    case F::Refused: return "";
    case F::Silent: return "silent";
    case F::Close: return "close";
    case F::Hangup: return "hangup";
    case F::CloseMid: return "close-mid";
    case F::Bytewise: return "bytewise delay=1";
    case F::Chunks: return "chunks sizes=1,2,3 delay=5";
    case F::Extra: return "extra";
    case F::Refuse: return "refuse";
    case F::RandomLong: return "random length=" + std::to_string(length + 9) + " seed=7";
    case F::RandomExact: return "random length=" + std::to_string(length) + " seed=11";
    case F::EarlyCr: return "early-cr";
    case F::DelayUnder: return "delay delay=100";
    case F::DelayOver: return "delay delay=900";
    }
    return "";
}

struct Expect {
    enum Kind { Baseline, Code, Accepted } kind;
    int32_t code = 0;
    int count = -1;  // Link exports with raw replies: the count written back
};

Expect Same() { return {Expect::Baseline}; }
Expect Code(int32_t code, int count) { return {Expect::Code, code, count}; }
Expect Accepted(int count) { return {Expect::Accepted, 0, count}; }

// What the exchange of `row` makes of fault f on a reply of `length` bytes.
// Discovery: every fault but a delay within the wait spoils the one
// datagram; datagrams of the wrong length are passed over like foreign
// replies, so the search ends with -1008 when its wait runs out.
Expect DiscoveryRule(F f) {
    switch (f) {
    case F::DelayUnder: return Same();
    default: return Code(QM_E_NOT_FOUND, -1);  // nothing, datagrams of other lengths, or another MAC address
    }
}

// Configuration dialogue: only its two waits for data can fail; what the
// module sends is never examined.
Expect ConfigRule(F f) {
    switch (f) {
    case F::Silent:
    case F::DelayOver: return Code(QM_E_RECV_TIMEOUT, -1);
    case F::Refused:
        // The refused connect counts as open and the dialogue starts with a
        // receive: nothing more is signalled and the wait runs out.
        return Code(QM_E_RECV_TIMEOUT, -1);
    case F::Close:
    case F::Hangup:
    case F::CloseMid: return Code(QM_E_RECV_CLOSED, -1);
    default: return Same();
    }
}

Expect Rule(const ExportRow &row, size_t exchange, F f, int length) {
    if (row.path == Path::Discovery) return DiscoveryRule(f);
    if (row.path == Path::Config) return ConfigRule(f);
    switch (f) {
    case F::Refused: return Code(QM_E_SEND_FAILED, 0);  // nothing received
    case F::Silent:
    case F::DelayOver: return Code(QM_E_RECV_TIMEOUT, 0);
    case F::Close:
    case F::Hangup: return Code(QM_E_RECV_CLOSED, 0);
    case F::CloseMid: return Code(QM_E_RECV_CLOSED, length / 2);
    case F::Bytewise:
    case F::Chunks:
    case F::DelayUnder: return Same();
    case F::Extra:
    case F::RandomLong: return Code(QM_E_RECV_CLOSED, length);  // after too many bytes: the expected count
    case F::RandomExact: return Accepted(length);
    case F::Refuse:
        // A text reply starting with N is a refusal.  On the pin path "N\r"
        // is a short reply ended by its carriage return: the set path does
        // not look at it, the get path finds the wrong echo.  The link path
        // counts bytes only and waits for the rest.
        if (row.path == Path::Text) return Code(QM_E_REFUSED, 0);
        if (row.path == Path::Pin) return row.checks_echo ? Code(QM_E_REFUSED, 0) : Same();
        return Code(QM_E_RECV_TIMEOUT, 2);
    case F::EarlyCr:
        // Text: the line holds the first half of the reply and the carriage
        // return.  A read that decodes beyond those bytes did not get its
        // answer; one that decodes no more reads what the unit sent; the
        // rest take the short line as it is.
        // Pin: the first two bytes (echo and states) arrive, so nothing changes.
        // Link: carriage returns mean nothing there; the rest never comes.
        if (row.path == Path::Text) {
            const int decoded = exchange < row.decoded.size() ? row.decoded[exchange] : 0;
            if (decoded > length / 2 + 1) return Code(QM_E_REFUSED, -1);
            return decoded > 0 ? Same() : Accepted(-1);
        }
        if (row.path == Path::Pin) return Same();
        return Code(QM_E_RECV_TIMEOUT, length / 2 + 1);
    }
    return Same();
}

class MatrixBase : public LibraryTest {
protected:

    void ExpectClean(const std::string &where) {
        EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready) << where;
        EXPECT_EQ(counter_->sockets_open(), 0) << where << ": socket left open";
        EXPECT_EQ(counter_->events_open(), 0) << where << ": event object left open";
        EXPECT_EQ(counter_->double_releases(), 0) << where << ": handle released twice";
    }

    Outcome Call(const ExportRow &row, const std::string &host) {
        qm::SetWaitTimeout(kWaitMs);
        return row.call(host.c_str());
    }

    void CheckFailureOutputs(const ExportRow &row, const Outcome &got, int count) {
        switch (row.on_failure) {
        case OnFailure::NoOutputs: break;
        case OnFailure::Untouched: EXPECT_EQ(got.out, row.untouched) << "outputs written on failure"; break;
        case OnFailure::Zeroed: EXPECT_EQ(got.out, row.zeroed) << "outputs not cleared on failure"; break;
        case OnFailure::Count:
            if (count >= 0) {
                EXPECT_EQ(got.count, count) << "reply count";
            }
            CheckBeyondCount(got);
            break;
        }
    }

    // Raw replies: nothing beyond the reported count is written.
    void CheckBeyondCount(const Outcome &got) {
        if (got.count < 0 || size_t(got.count) * 2 > got.out.size()) {
            ADD_FAILURE() << "count " << got.count << " out of range";
            return;
        }
        EXPECT_TRUE(OnlyFill(got.out.substr(size_t(got.count) * 2))) << "buffer written beyond the count";
    }
};

std::vector<ExportRow> AllRows() {
    std::vector<ExportRow> rows = ExportTable();
    for (auto &r : NetconfigTable()) rows.push_back(r);
    return rows;
}

class FaultMatrix : public MatrixBase, public ::testing::WithParamInterface<int> {
protected:
    const ExportRow &Row() {
        static const std::vector<ExportRow> table = AllRows();
        return table[size_t(GetParam())];
    }

    void TearDown() override {
        if (saved_) qm::SetNetOps(saved_);
        MatrixBase::TearDown();
    }

    // Network configuration rows: no program is started (the ARP tool is
    // recorded instead), and the library is reopened before each row with
    // one local network, the unit's own loopback address, so that its
    // "broadcast" goes to that address alone.
    void Confine() {
        saved_ = &qm::Net();
        ops_ = *saved_;
        ops_.run_program = [](const char *, const char *const *, int32_t) {
            ++spawned_;
            return 0;
        };
        qm::SetNetOps(&ops_);
    }
    void OnlyNetwork(const std::string &host) {
        Qm_Close();
        counter_->faults.interfaces = {Interface(qm::kIfUp | qm::kIfBroadcast, host.c_str(), "255.255.255.255")};
        ASSERT_EQ(Qm_Open(), QM_OK);
        ASSERT_STREQ(qm::BroadcastTable[0], host.c_str());
    }
    bool Netconfig(const ExportRow &row) { return row.path == Path::Discovery || row.path == Path::Config; }

    const qm::NetOps *saved_ = nullptr;
    qm::NetOps ops_{};
    static int spawned_;
};

int FaultMatrix::spawned_ = 0;

TEST_P(FaultMatrix, UnderEveryFault) {
    const ExportRow &row = Row();
    {
        std::string probe = sim_->AddUnit(row.kind, row.unit_options);
        if (probe.empty()) GTEST_SKIP() << "the simulator has no unit kind '" << row.kind << "'";
        sim_->Exec("remove " + probe);
    }

    if (Netconfig(row)) Confine();

    // Without a fault: the reference outcome.
    std::string unit = Unit(row.kind, row.unit_options);
    if (Netconfig(row)) OnlyNetwork(unit);
    const Outcome baseline = Call(row, unit);
    if (row.success_out) {
        EXPECT_EQ(baseline.out, row.success_out(unit));
    }
    ASSERT_GE(baseline.code, 0) << "no fault, yet " << baseline.code;
    ExpectClean("baseline");
    ASSERT_TRUE(sim_->Idle());
    sim_->Exec("remove " + unit);

    const int fds_before = OpenFdCount();
    for (const auto &fault : kFaults) {
        for (size_t exchange = 0; exchange < row.reply_lengths.size(); ++exchange) {
            if (fault.fault == F::Refused && exchange > 0) continue;  // no unit, no second exchange
            const int length = row.reply_lengths[exchange];
            const std::string where = row.name + " / " + fault.name + " / exchange " + std::to_string(exchange + 1);
            SCOPED_TRACE(where);

            std::string host;
            if (fault.fault == F::Refused) {
                host = SimHarness::NewAddress();
            } else {
                host = Unit(row.kind, row.unit_options);
                if (exchange > 0) sim_->Fault(host, row.port, "none count=" + std::to_string(exchange));
                sim_->Fault(host, row.port, FaultText(fault.fault, length));
            }
            if (Netconfig(row)) OnlyNetwork(host);

            const Outcome got = Call(row, host);
            const Expect want = Rule(row, exchange, fault.fault, length);
            switch (want.kind) {
            case Expect::Baseline:
                EXPECT_EQ(got.code, baseline.code);
                EXPECT_EQ(got.out, row.success_out ? row.success_out(host) : baseline.out);
                EXPECT_EQ(got.count, baseline.count);
                break;
            case Expect::Code:
                EXPECT_EQ(got.code, want.code);
                CheckFailureOutputs(row, got, want.count);
                break;
            case Expect::Accepted:
                // The bytes are nonsense but the exchange itself went right:
                // no connection-layer code may come back.
                EXPECT_TRUE(got.code >= 0 || got.code == QM_E_REFUSED) << "code " << got.code;
                if (got.code < 0) CheckFailureOutputs(row, got, want.count);
                if (row.on_failure == OnFailure::Count && want.count >= 0) {
                    EXPECT_EQ(got.count, want.count);
                    CheckBeyondCount(got);
                }
                break;
            }
            ExpectClean(where);
            if (row.name.rfind("Qm_5308_AD_Get", 0) == 0) {
                // The conversion exchange always restores the default wait.
                EXPECT_TRUE(qm::WaitTimeoutMs == kWaitMs || qm::WaitTimeoutMs == qm::kDefaultWaitMs)
                    << qm::WaitTimeoutMs;
            }
            if (fault.fault != F::Refused) {
                EXPECT_TRUE(sim_->Idle()) << "the library left a connection open";
                sim_->Exec("remove " + host);
            }
        }
    }
    if (row.path == Path::Config) {
        EXPECT_GT(spawned_, 0) << "the ARP tool was never asked for";
    }
    if (fds_before >= 0) {
        ASSERT_TRUE(sim_->Idle());
        EXPECT_EQ(OpenFdCount(), fds_before) << "descriptors left open";
    }
}

std::string RowName(const ::testing::TestParamInfo<int> &info) {
    static const std::vector<ExportRow> table = AllRows();
    std::string name = table[size_t(info.param)].name;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Exports, FaultMatrix, ::testing::Range(0, int(AllRows().size())), RowName);

// Connecting can fail too: a port whose connects never complete, and a
// name that does not resolve.  One export of each path is enough: the
// connect step is shared.
class ConnectFaults : public MatrixBase {
protected:
    // Name lookups fail without asking any name service.
    void NoNameService() {
        saved_ = &qm::Net();
        ops_ = *saved_;
        ops_.lookup_host = [](const char *, uint32_t *) { return -1; };
        qm::SetNetOps(&ops_);
    }
    void TearDown() override {
        if (saved_) qm::SetNetOps(saved_);
        MatrixBase::TearDown();
    }
    const qm::NetOps *saved_ = nullptr;
    qm::NetOps ops_{};
};

TEST_F(ConnectFaults, BlackholeAndUnresolvedNameOnEveryPath) {
    const std::string dead = SimHarness::NewAddress();
    sim_->Blackhole(dead, 14001);
    sim_->Blackhole(dead, 30704);
    NoNameService();
    for (const auto &row : ExportTable()) {
        SCOPED_TRACE(row.name);
        Outcome got = Call(row, dead);
        EXPECT_EQ(got.code, QM_E_CONNECT_TIMEOUT);
        CheckFailureOutputs(row, got, 0);  // raw replies: nothing received, nothing written
        // A text of the allowed characters that is no address and names no host.
        got = Call(row, "ABC.DEF.ABC");
        if (row.path == Path::Link) {
            EXPECT_EQ(got.code, QM_E_HOST_LOOKUP);  // only checked for its characters, resolved at the connect
        } else {
            EXPECT_EQ(got.code, QM_E_ARGUMENT);  // the host check resolves it
        }
        ExpectClean(row.name);
    }
}

}  // namespace
