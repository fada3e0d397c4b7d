// Clients released at one instant in one directory, all against one server: every one
// contends for the client's one name, and each must still be served, byte for byte.
// (The release build's alone: the sanitized client needs megabytes a run.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/conversion.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/programs.h"
#include "support/server_fixture.h"
#include "support/starting_line.h"
#include "support/stress_common.h"

namespace {

using std::chrono::milliseconds;
using upcase_test::Stdio;

// Logged: a pipe would fill with the announcements of so many clients.
class StressStampede : public upcase_test::ServerFixture {
    upcase_test::ServerOptions server_options() override { return {.logged = true}; }
};

// Generous: the server takes the clients one at a time.
constexpr milliseconds STAMPEDE_TIMEOUT{240000};

// The files of client number i's standard input, output and error, in dir.
struct ClientFiles {
    std::string in, out, err;
};

ClientFiles client_files(const upcase_test::TempDir &dir, std::size_t i) {
    const std::string tag = std::to_string(i);
    return {dir.file("in." + tag), dir.file("out." + tag), dir.file("err." + tag)};
}

// The clients that did not exit 0 with their input upcased, by what each printed on
// standard error.
struct Failures {
    int count = 0;
    std::map<std::string, int> errors;
};

// "  N x line" for each distinct standard error of failures.
std::string tally(const Failures &failures) {
    std::string lines;
    for (const auto &[error, times] : failures.errors)
        lines += "  " + std::to_string(times) + " x " + (error.empty() ? "(nothing)\n" : error);
    return lines;
}

// What the clients of line, each held with files[i] on inputs[i], did wrong.
Failures failures_of(upcase_test::StartingLine &line, const std::vector<ClientFiles> &files,
                     const std::vector<std::string> &inputs) {
    Failures failures;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::optional<int> status = line[i].wait_exit(milliseconds(0));
        const bool served = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                            upcase_test::read_file(files[i].out) == upcase_test::upcased(inputs[i]);
        if (served) continue;
        ++failures.count;
        ++failures.errors[upcase_test::read_file(files[i].err)];
    }
    return failures;
}

TEST_F(StressStampede, ClientsReleasedTogetherAreAllServed) {
    const std::size_t clients = static_cast<std::size_t>(upcase_test::run_size().stampede);
    if (const auto why = upcase_test::no_room_for_processes(clients)) UPCASE_UNAVAILABLE(*why);

    std::vector<std::string> inputs;
    std::vector<ClientFiles> files;
    inputs.reserve(clients);
    files.reserve(clients);
    upcase_test::StartingLine line;
    for (std::size_t i = 0; i < clients; ++i) {
        files.push_back(client_files(dir, i));
        inputs.push_back(upcase_test::random_payload(upcase_test::uniform(0, 4000)));
        ASSERT_TRUE(upcase_test::write_file(files.back().in, inputs.back()));
        const upcase_test::Process &client = line.hold(upcase_test::CLIENT_PROGRAM, dir.path(),
                                                       {.in = Stdio::file(files.back().in),
                                                        .out = Stdio::file(files.back().out),
                                                        .err = Stdio::file(files.back().err)});
        ASSERT_GT(client.pid(), 0)
            << "client " << i << " of " << clients << ": " << client.start_error();
    }
    const auto released = std::chrono::steady_clock::now();
    line.release();
    const std::size_t still_running = line.wait_all(STAMPEDE_TIMEOUT);
    const auto wall =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - released);

    const Failures failed = failures_of(line, files, inputs);
    const std::size_t announced = upcase_test::announced_in_log(dir).size();

    EXPECT_EQ(still_running, 0U);
    EXPECT_EQ(failed.count, 0) << "the failed clients' standard error:\n" << tally(failed);
    EXPECT_EQ(announced, clients);
    EXPECT_TRUE(server->running());
    upcase_test::report("stampede", "clients=" + std::to_string(clients) +
                                        " failed=" + std::to_string(failed.count) +
                                        " still running=" + std::to_string(still_running) +
                                        " announced=" + std::to_string(announced) +
                                        " wall ms=" + std::to_string(wall.count()));
}

}  // namespace
