// The loop's reactor: what a wait found for a descriptor that was closed
// and whose number was taken again is not handed on as the new one's; a
// descriptor at rest is not reported however ready it is; a wake is
// drained, so that the next wait waits.  Pipes, no network.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "reactor.h"

namespace {

using qmsim::Reactor;
using qmsim::Tag;

// A pipe whose read end is readable.
struct ReadablePipe {
    int fds[2] = {-1, -1};
    ReadablePipe() {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    }
    ~ReadablePipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int CloseReadEnd() {
        const int fd = fds[0];
        close(fd);
        fds[0] = -1;
        return fd;
    }
};

TEST(Reactor, ANumberTakenAgainIsNotMistakenForTheOldDescriptor) {
    Reactor reactor;
    std::string error;
    ASSERT_TRUE(reactor.Open(&error)) << error;
    qmsim::Unit *const old_owner = reinterpret_cast<qmsim::Unit *>(0x10);
    qmsim::Unit *const new_owner = reinterpret_cast<qmsim::Unit *>(0x20);

    // Found ready, then closed and the number taken by a socket that is not
    // ready: between the wait and the look (another thread meanwhile) ...
    {
        ReadablePipe old_pipe;
        reactor.Watch(old_pipe.fds[0], EPOLLIN, Tag{Tag::Role::Listener, old_owner});
        ASSERT_EQ(reactor.Wait(1000), 1);
        reactor.Forget(old_pipe.fds[0]);
        const int number = old_pipe.CloseReadEnd();
        int quiet[2];
        ASSERT_EQ(pipe2(quiet, O_CLOEXEC), 0);
        if (quiet[0] != number) {
            close(quiet[0]);
            close(quiet[1]);
            GTEST_SKIP() << "the descriptor number was not taken again";
        }
        reactor.Watch(quiet[0], EPOLLIN, Tag{Tag::Role::Listener, new_owner});
        EXPECT_TRUE(reactor.Found().empty()) << "the old descriptor's readiness was handed to the new one";
        reactor.Forget(quiet[0]);
        close(quiet[0]);
        close(quiet[1]);
    }
    // ... and after the look, earlier in the same pass.
    {
        ReadablePipe old_pipe;
        reactor.Watch(old_pipe.fds[0], EPOLLIN, Tag{Tag::Role::Listener, old_owner});
        ASSERT_EQ(reactor.Wait(1000), 1);
        const auto found = reactor.Found();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].tag.unit, old_owner);
        EXPECT_TRUE(reactor.Current(found[0]));
        reactor.Forget(old_pipe.fds[0]);
        EXPECT_FALSE(reactor.Current(found[0]));
        ReadablePipe new_pipe;  // may take the same number
        reactor.Watch(new_pipe.fds[0], EPOLLIN, Tag{Tag::Role::Listener, new_owner});
        EXPECT_FALSE(reactor.Current(found[0]));
        reactor.Forget(new_pipe.fds[0]);
    }
}

TEST(Reactor, RestingDescriptorsAndWakesDoNotKeepTheWaitShort) {
    ReadablePipe ready;
    Reactor reactor;
    // Watched before the set exists (a unit added before the loop starts):
    // it joins the set when the set is made.
    reactor.Watch(ready.fds[0], EPOLLIN, Tag{Tag::Role::Broadcast});
    std::string error;
    ASSERT_TRUE(reactor.Open(&error)) << error;
    ASSERT_EQ(reactor.Wait(1000), 1);
    EXPECT_EQ(reactor.Found().size(), 1u);

    // At rest (a listener while the connections are at their bound): not
    // reported, however ready; back to work, reported again.
    reactor.Change(ready.fds[0], 0);
    EXPECT_EQ(reactor.Events(ready.fds[0]), 0u);
    EXPECT_EQ(reactor.Wait(0), 0);
    reactor.Change(ready.fds[0], EPOLLIN);
    ASSERT_EQ(reactor.Wait(1000), 1);
    EXPECT_EQ(reactor.Found().size(), 1u);
    reactor.Change(ready.fds[0], 0);

    // A wake cuts one wait short and is used up by it.
    reactor.Wake();
    reactor.Wake();
    ASSERT_EQ(reactor.Wait(1000), 1);
    EXPECT_TRUE(reactor.Found().empty()) << "the wake pipe is not a descriptor of the loop's";
    EXPECT_EQ(reactor.Wait(0), 0) << "the wake was not drained: the loop would spin";

    // Closed and opened again (the loop stopped and started): the watched
    // descriptors are in the new set as they were.
    reactor.Change(ready.fds[0], EPOLLIN);
    reactor.Close();
    ASSERT_TRUE(reactor.Open(&error)) << error;
    ASSERT_EQ(reactor.Wait(1000), 1);
    EXPECT_EQ(reactor.Found().size(), 1u);
    reactor.Forget(ready.fds[0]);
}

}  // namespace

#endif  // __linux__
