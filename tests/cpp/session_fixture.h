// The usual library fixture, except that the library is opened by a
// qm5xxx::Library session, as an application of the C++ interface does.
#ifndef QM_TESTS_CPP_SESSION_FIXTURE_H
#define QM_TESTS_CPP_SESSION_FIXTURE_H

#include <optional>

#include "qm5xxx.hpp"
#include "support/fixture.h"

namespace qmtest {

class SessionTest : public LibraryTest {
protected:
    SessionTest() { open_library_ = false; }
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        if (open_session_) session_.emplace();
    }
    void TearDown() override {
        if (session_ && session_->is_open()) {
            EXPECT_EQ(qm::ConnState, qm::ConnStates::Ready);
        }
        session_.reset();
        LibraryTest::TearDown();
    }

    bool open_session_ = true;
    std::optional<qm5xxx::Library> session_;
};

}  // namespace qmtest

#endif
