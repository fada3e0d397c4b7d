// The main of every GoogleTest suite: what the whole test process needs, set once.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
    // A death test's child runs the test binary afresh instead of continuing a fork of
    // a process that may have started threads. Set before the command line is read,
    // so that --gtest_death_test_style still chooses.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    // A write to a peer that has gone fails with EPIPE instead of ending the test
    // process; the programs that a test starts get the default action back.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        std::perror("ignore SIGPIPE");
        return 1;
    }
    return RUN_ALL_TESTS();
}
