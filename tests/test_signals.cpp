/*
 * Raises real signals against the early signal handling, in children, since most cases end the
 * process. The exit status carries the result: the handling ends with 0, while an abort() reached
 * after raise() dies by a signal and fails the check.
 */
#include "toolkit/Signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

// The early handling ends the process; each case runs in a child of its own.
TEST(EarlySignalsDeathTest, TerminationBeforeTheWindowEndsWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(
            {
                tk::installEarlySignalHandling();
                ::raise(sig);
                std::abort();
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The service's SIGHUP before its loop runs is kept for a reload, never an exit.
TEST(EarlySignalsDeathTest, AHangUpBeforeTheServiceLoopIsKeptForAReload) {
    // Status 3 comes from the child's own exit, so it proves that raise() returned; the handling's
    // exit would give 0.
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling(tk::HangUp::Reloads);
            ::raise(SIGHUP);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling(tk::HangUp::Reloads);
            ::raise(SIGTERM);
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EarlySignalsDeathTest, ASaveUnderWayFinishesBeforeTheExit) {
    // The guards nest: the end of the inner one must not exit, as the text on stderr shows. The
    // exit comes when outer goes, before abort().
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling();
            {
                const tk::DeferTermination outer;
                {
                    const tk::DeferTermination inner;
                    ::raise(SIGTERM);
                }
                const char done[] = "save done\n";
                [[maybe_unused]] const auto n = ::write(STDERR_FILENO, done, sizeof done - 1);
            }
            std::abort();
        },
        ::testing::ExitedWithCode(0), "save done");
}

TEST(EarlySignalsDeathTest, AWriteToAClosedPipeFailsInsteadOfEndingTheProgram) {
    // With the read end closed, write() raises SIGPIPE, whose default action would kill the child
    // before errno could be checked.
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling();
            int fds[2];
            if (::pipe(fds) != 0)
                std::abort();
            ::close(fds[0]);
            const bool failed = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
            std::exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
