// Servers of one user released at one instant in one directory, many times, half of
// the times over a stale socket: each time exactly one runs (it listens) and answers,
// and every other fails at once as a second server must.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/file_names.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/programs.h"
#include "support/starting_line.h"
#include "support/stress_common.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace {

using upcase_test::Stdio;
using upcase_test::TempDir;

// Servers released together in each trial.
constexpr std::size_t SERVERS = 16;

// The files of server number i's standard output and error, in dir.
std::string out_path(const TempDir &dir, std::size_t i) {
    return dir.file("server.out." + std::to_string(i));
}
std::string err_path(const TempDir &dir, std::size_t i) {
    return dir.file("server.err." + std::to_string(i));
}

// What one trial left: how many servers listened, how many had neither exited nor
// listened even after the further wait, how many of those that exited did not end as a
// second server must, and whether the one that listened answered a client.
struct Trial {
    std::size_t listening = 0;
    std::size_t unsettled = 0;
    std::size_t wrong_exits = 0;
    bool waited_again = false;  // a server had done neither by the first deadline
    bool answered = false;
};

// True if server i in dir has printed the line that follows its listen.
bool listens(const TempDir &dir, std::size_t i) {
    return upcase_test::read_file(out_path(dir, i)).rfind("Accept ...\n", 0) == 0;
}

// Releases SERVERS servers in a fresh directory (over a stale serv.socket if stale),
// waits until each has exited or listens, then kills every one by its pid. A server
// that is only slow to do either is given one further wait, and counts as running
// only once it listens.
Trial run_trial(bool stale) {
    const TempDir dir;
    if (stale)
        upcase_test::check_platform(
            upcase_test::make_stale_socket(dir.file(upcase_test::SERVER_SOCKET_NAME)),
            "a stale socket");
    upcase_test::StartingLine line;
    for (std::size_t i = 0; i < SERVERS; ++i) {
        const upcase_test::Process &server =
            line.hold(upcase_test::SERVER_PROGRAM, dir.path(),
                      {.out = Stdio::file(out_path(dir, i)), .err = Stdio::file(err_path(dir, i))});
        upcase_test::check_platform(server.pid() > 0, server.start_error().c_str());
    }
    line.release();

    const auto settled = [&] {
        for (std::size_t i = 0; i < SERVERS; ++i) {
            if (line[i].running() && !listens(dir, i)) return false;
        }
        return true;
    };
    Trial trial;
    trial.waited_again = !upcase_test::eventually(settled, upcase_test::EXIT_TIMEOUT);
    if (trial.waited_again) (void)upcase_test::eventually(settled, upcase_test::EXIT_TIMEOUT);
    for (std::size_t i = 0; i < SERVERS; ++i) {
        if (!line[i].running()) {
            const bool as_second =
                upcase_test::ExitedWith(line[i].wait_exit(upcase_test::milliseconds(0)), 255) &&
                upcase_test::read_file(err_path(dir, i)) == "bind error: Address already in use\n";
            trial.wrong_exits += as_second ? 0 : 1;
        } else if (listens(dir, i)) {
            ++trial.listening;
        } else {
            ++trial.unsettled;
        }
    }
    if (trial.listening == 1) {
        const upcase_test::ClientRun run = upcase_test::run_client(dir, "one line\n");
        trial.answered = upcase_test::ExitedWith(run.status, 0) && run.out == "ONE LINE\n";
    }
    line.kill_all();
    return trial;
}

TEST(StressServerStarts, ServersReleasedTogetherLeaveExactlyOneRunning) {
    const int trials = upcase_test::run_size().start_trials;
    if (const auto why = upcase_test::no_room_for_processes(SERVERS)) UPCASE_UNAVAILABLE(*why);

    int several = 0;  // trials with more than one server listening
    int several_over_stale = 0;
    int none = 0;  // trials with no server listening, and none still unsettled
    int wrong_exits = 0;
    int unsettled = 0;     // servers neither exited nor listening after the further wait
    int waited_again = 0;  // trials that needed the further wait
    int unanswered = 0;
    for (int t = 0; t < trials; ++t) {
        const bool stale = t % 2 == 1;
        const Trial trial = run_trial(stale);
        several += trial.listening > 1;
        several_over_stale += stale && trial.listening > 1;
        none += trial.listening == 0 && trial.unsettled == 0;
        wrong_exits += static_cast<int>(trial.wrong_exits);
        unsettled += static_cast<int>(trial.unsettled);
        waited_again += trial.waited_again;
        unanswered += trial.listening == 1 && !trial.answered;
    }

    EXPECT_EQ(several, 0) << "trials with more than one server listening";
    EXPECT_EQ(none, 0) << "trials with no server listening";
    EXPECT_EQ(wrong_exits, 0) << "servers that did not fail as a second server";
    EXPECT_EQ(unsettled, 0) << "servers neither exited nor listening after a further wait";
    EXPECT_EQ(unanswered, 0) << "trials whose one server did not answer the client";
    upcase_test::report(
        "server-starts",
        "trials=" + std::to_string(trials) + " servers each=" + std::to_string(SERVERS) +
            " over a stale socket=" + std::to_string(trials / 2) +
            " more than one running=" + std::to_string(several) + " (over a stale socket " +
            std::to_string(several_over_stale) + ")" + " none running=" + std::to_string(none) +
            " wrong exits=" + std::to_string(wrong_exits) + " waited again=" +
            std::to_string(waited_again) + " unsettled=" + std::to_string(unsettled) +
            " unanswered=" + std::to_string(unanswered));
}

}  // namespace
