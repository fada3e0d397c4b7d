// The programs in a hostile environment: a directory they may not write, standard
// streams closed or unusable, and a client that holds the server while saying
// nothing. Each must end with a clear error, or serve everyone in the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "stress_common.h"
#include "support/conversion.h"
#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using stress::LoggedServer;
using upcase_test::ExitedWith;
using upcase_test::Process;
using upcase_test::Stdio;
using upcase_test::TempDir;

// A working directory the program may read but not write.
class StressUnwritableDirectory : public ::testing::TestWithParam<upcase_test::Program> {};

TEST_P(StressUnwritableDirectory, BindFailsWithPermissionDenied) {
    const TempDir dir;
    const bool root = geteuid() == 0;
    // Root writes anywhere, so a root test runs the program as nobody in a directory
    // only root may write; anyone else gets a directory nobody may write.
    ASSERT_EQ(chmod(dir.path().c_str(), root ? 0755 : 0555), 0);
    const std::string program = GetParam().path;
    const std::string err_path = dir.file("prepared.err");  // opened before the user changes
    Process run = root ? Process::start_unprivileged(program, dir.path(), err_path)
                       : Process::start(program, dir.path(), Stdio::file("/dev/null"),
                                        Stdio::file("/dev/null"), Stdio::file(err_path));
    ASSERT_GT(run.pid(), 0) << run.start_error();
    const std::optional<int> status = run.wait_exit();
    (void)chmod(dir.path().c_str(), 0700);  // so that the directory can be removed
    EXPECT_TRUE(ExitedWith(status, 255));
    EXPECT_EQ(upcase_test::read_file(err_path), "bind error: Permission denied\n");
}

INSTANTIATE_TEST_SUITE_P(Stress, StressUnwritableDirectory,
                         ::testing::ValuesIn(upcase_test::PROGRAMS), upcase_test::case_name);

// The client started with one standard stream closed or unusable, while a server
// runs: it must report that stream's failure, not read or write its own socket.
struct StreamCase {
    const char *name;
    Stdio in;
    Stdio out;
    const char *error;
};

void PrintTo(const StreamCase &tc, std::ostream *os) { *os << tc.name; }

class StressClientStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StressClientStreams, ReportsTheStreamAndExits255) {
    const StreamCase &tc = GetParam();
    const TempDir dir;
    LoggedServer server(dir);
    ASSERT_TRUE(server.listening());
    // A stream that the row leaves to the test reads this input or takes the output.
    const std::string in_path = dir.file("input");
    ASSERT_TRUE(upcase_test::write_file(in_path, "hello\nworld\n"));
    const auto given = [](const Stdio &stream, const std::string &path) {
        return stream.kind == Stdio::Kind::Inherit ? Stdio::file(path) : stream;
    };

    Process client =
        Process::start(upcase_test::CLIENT_PROGRAM, dir.path(), given(tc.in, in_path),
                       given(tc.out, dir.file("output")), Stdio::file(dir.file("error")));
    ASSERT_GT(client.pid(), 0) << client.start_error();
    EXPECT_TRUE(ExitedWith(client.wait_exit(), 255));
    EXPECT_EQ(upcase_test::read_file(dir.file("error")), tc.error);
    EXPECT_EQ(upcase_test::read_file(dir.file("output")), "") << "no reply may be printed";
    // The server must not have been sent anything but input: it serves on.
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(stress::checked_exchange(dir, 100000).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Stress, StressClientStreams,
    ::testing::Values(StreamCase{"StdinClosed", Stdio::closed(), Stdio::inherit(),
                                 "input error: Bad file descriptor\n"},
                      // Open, but for writing only: every read fails.
                      StreamCase{"StdinWriteOnly", Stdio::opened("/dev/null", O_WRONLY),
                                 Stdio::inherit(), "input error: Bad file descriptor\n"},
                      StreamCase{"StdoutClosed", Stdio::inherit(), Stdio::closed(),
                                 "output error: Bad file descriptor\n"}),
    upcase_test::case_name);

// The server started with standard input and output closed: its listening socket
// and connections must not take their numbers, or the status lines it prints would
// go to a client instead of the reply. The client must get its reply and nothing else.
TEST(StressServerStreams, StatusLinesNeverReachAClient) {
    const TempDir dir;
    const std::string err_path = dir.file("server.err");
    Process server = Process::start(upcase_test::SERVER_PROGRAM, dir.path(), Stdio::closed(),
                                    Stdio::closed(), Stdio::file(err_path));
    ASSERT_GT(server.pid(), 0) << server.start_error();

    // The server binds before it listens: a connect may be refused for a moment.
    upcase_test::UniqueFd conn;
    ASSERT_TRUE(upcase_test::eventually([&] {
        conn = upcase_test::connect_test_client(dir.file("serv.socket"), std::nullopt);
        return conn.valid();
    })) << upcase_test::read_file(err_path);
    ASSERT_TRUE(upcase_test::write_all(conn.get(), "hello"));
    ASSERT_EQ(shutdown(conn.get(), SHUT_WR), 0);
    EXPECT_EQ(upcase_test::read_until_eof(conn.get()), "HELLO");
    EXPECT_EQ(upcase_test::read_file(err_path), "");
}

// How long the silent client holds the server.
milliseconds idle_period() {
    return milliseconds(std::string(stress::run_size().name) == "large" ? 10000 : 1000);
}

// A client that connects and says nothing holds the server; those behind it wait
// without a reply, and are all served, whole, once it leaves.
TEST(StressIdleClient, QueuedClientsServedOnceItLeaves) {
    const TempDir dir;
    LoggedServer server(dir);
    ASSERT_TRUE(server.listening());
    upcase_test::UniqueFd idle =
        upcase_test::connect_test_client(dir.file("serv.socket"), dir.file("idle.socket"));
    ASSERT_TRUE(idle.valid());

    constexpr int QUEUED = 30;
    std::vector<std::string> inputs;
    std::vector<Process> queued;
    for (int i = 0; i < QUEUED; ++i) {
        inputs.push_back(stress::random_payload(stress::uniform(1, 20000)));
        const std::string tag = std::to_string(i);
        ASSERT_TRUE(upcase_test::write_file(dir.file("in." + tag), inputs.back()));
        queued.push_back(Process::start(
            upcase_test::CLIENT_PROGRAM, dir.path(), Stdio::file(dir.file("in." + tag)),
            Stdio::file(dir.file("out." + tag)), Stdio::file(dir.file("err." + tag))));
    }
    std::this_thread::sleep_for(idle_period());
    int ended_early = 0;
    for (auto &client : queued)
        ended_early += client.running() ? 0 : 1;
    const std::size_t announced_while_idle = server.announced().size();
    idle.reset();

    int served = 0;
    for (int i = 0; i < QUEUED; ++i) {
        const auto status = queued[i].wait_exit(upcase_test::EXIT_TIMEOUT);
        const bool whole = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                           upcase_test::read_file(dir.file("out." + std::to_string(i))) ==
                               upcase_test::upcased(inputs[i]);
        served += whole ? 1 : 0;
    }

    EXPECT_EQ(ended_early, 0) << "a client was answered while the silent one held the server";
    EXPECT_EQ(announced_while_idle, 1U);
    EXPECT_EQ(served, QUEUED);
    EXPECT_EQ(server.announced().size(), static_cast<std::size_t>(QUEUED + 1));
    stress::report("idle-client", "held for ms=" + std::to_string(idle_period().count()) +
                                      " queued=" + std::to_string(QUEUED) +
                                      " served whole=" + std::to_string(served));
}

}  // namespace
