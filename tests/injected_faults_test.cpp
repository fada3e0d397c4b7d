// The real programs given, on cue, faults that the platform gives rarely: the
// client's bind losing its name to a client starting alongside, the server's accept
// failing with an aborted connection or a signal, and standard output or a socket
// taking short writes or none. The interposed fault library (support/faults.h) gives
// them and reports each one given, so a case cannot pass without its fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/conversion.h"
#include "support/faults.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/process.h"
#include "support/program_checks.h"
#include "support/programs.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace upcase_test {
namespace {

using upcase_test::PrintTo;  // rows by their names

// Short lines and one longer than the client's buffer, so that replies come in
// several pieces.
const std::string INPUT = "hello\nWorld 42!\n" + std::string(5000, 'q') + "\nlast\n";

struct InjectedFault {
    const char *name;
    std::vector<std::string> server_faults;
    std::vector<std::string> client_faults;
    const char *reported;                // the library's line for each fault it gave
    std::optional<std::size_t> times;    // how many it gave; nothing: at least one
    const char *client_error = nullptr;  // the client's line, for a fault it must report
    std::string input = INPUT;           // the client's standard input
};

// Lines of up to 100 bytes. A 4095-byte piece sent 3 bytes a call draws more small
// replies than the client's unread queue holds before the piece is out: both then block.
const std::string SHORT_LINES = "hello\nWorld 42!\n" + std::string(100, 'q') + "\nlast\n";

// How many lines of the report are line.
std::size_t count_lines(const std::string &report, const std::string &line) {
    std::istringstream in(report);
    std::size_t n = 0;
    for (std::string got; std::getline(in, got);)
        n += got + "\n" == line ? 1 : 0;
    return n;
}

// A server started with the row's faults, and a client run on the row's input with its own.
class InjectedFaultTest : public ServerTableFixture<InjectedFault> {
  protected:
    ServerOptions server_options() override {
        return {.env = with_faults(GetParam().server_faults, report)};
    }

    ClientRun run_faulted_client() const {
        return run_client(dir, GetParam().input, with_faults(GetParam().client_faults, report));
    }

    // Whatever the client met, the server serves on, silent, and the fault was given.
    void expect_server_unharmed_and_fault_given() {
        EXPECT_TRUE(server->running()) << describe_status(server->wait_exit(milliseconds(0)));
        EXPECT_EQ(read_file(dir.file("server.err")), "");
        const InjectedFault &c = GetParam();
        const std::size_t given = count_lines(read_file(report), c.reported);
        if (c.times) {
            EXPECT_EQ(given, *c.times) << "faults given";
        } else {
            EXPECT_GT(given, 0U) << "no fault was given";
        }
    }

    const std::string report = dir.file("faults.report");
};

// Faults that the programs work through: the client is served as if none came.
class SurvivedFaultTest : public InjectedFaultTest {};

TEST_P(SurvivedFaultTest, ClientGetsEveryReplyWhole) {
    const ClientRun run = run_faulted_client();
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string &input = GetParam().input;
    EXPECT_EQ(run.out.size(), input.size());
    EXPECT_TRUE(run.out == upcased(input)) << "the output differs from the converted input";
    EXPECT_EQ(server->read_stdout_line(), announcement(CLIENT_SOCKET_NAME));
    expect_server_unharmed_and_fault_given();
}

// How often the client tries its bind before it reports the name taken.
constexpr int CLIENT_BIND_ATTEMPTS = 1000;

// All but the last lost bind are survived. Socket writes of 3 bytes cut every reply
// and request into many pieces, which the server's and the client's writers must complete.
INSTANTIATE_TEST_SUITE_P(
    Faults, SurvivedFaultTest,
    testing::Values(
        InjectedFault{"ClientBindLosesItsNameOnce", {}, {binds_fail(EADDRINUSE, 1)}, "bind\n", 1},
        InjectedFault{"ClientBindLosesItsNameOnAllButTheLastAttempt",
                      {},
                      {binds_fail(EADDRINUSE, CLIENT_BIND_ATTEMPTS - 1)},
                      "bind\n",
                      CLIENT_BIND_ATTEMPTS - 1},
        InjectedFault{"ServerAcceptAborted", {accepts_fail(ECONNABORTED, 3)}, {}, "accept\n", 3},
        InjectedFault{"ServerAcceptInterrupted", {accepts_fail(EINTR, 3)}, {}, "accept\n", 3},
        // A kernel before 6.16 lacks the option that refuses descriptors.
        InjectedFault{"ServerOnAKernelWithoutDescriptorRefusal",
                      {setsockopts_fail(ENOPROTOOPT, 1)},
                      {},
                      "setsockopt\n",
                      1},
        // A file system that cannot lock: the server goes on without its lock.
        InjectedFault{
            "ServerOnAFileSystemWithoutLocks", {flocks_fail(ENOLCK, 1)}, {}, "flock\n", 1},
        InjectedFault{
            "ServerOnAFileSystemWithoutFlock", {flocks_fail(EOPNOTSUPP, 1)}, {}, "flock\n", 1},
        InjectedFault{"ClientStdoutShortWrites",
                      {},
                      {stdout_writes_at_most(3)},
                      "short write\n",
                      std::nullopt},
        InjectedFault{"ServerSocketShortWrites",
                      {socket_writes_at_most(3)},
                      {},
                      "short socket write\n",
                      std::nullopt},
        InjectedFault{"ClientSocketShortSends",
                      {},
                      {socket_writes_at_most(3)},
                      "short send\n",
                      std::nullopt,
                      nullptr,
                      SHORT_LINES}),
    case_name);

// Faults that end the client: its one error line, status 255, nothing printed.
class ReportedFaultTest : public InjectedFaultTest {};

TEST_P(ReportedFaultTest, ClientEndsWithItsErrorLine) {
    EXPECT_TRUE(FailedWith(run_faulted_client(), GetParam().client_error));
    expect_server_unharmed_and_fault_given();
}

// A name that someone re-creates without end costs the client its bound of attempts,
// never a spin.
INSTANTIATE_TEST_SUITE_P(Faults, ReportedFaultTest,
                         testing::Values(InjectedFault{"ClientBindLosesItsNameOnEveryAttempt",
                                                       {},
                                                       {binds_fail(EADDRINUSE,
                                                                   CLIENT_BIND_ATTEMPTS)},
                                                       "bind\n",
                                                       CLIENT_BIND_ATTEMPTS,
                                                       "bind error: Address already in use\n"},
                                         InjectedFault{"ClientNameReCreatedWithoutEnd",
                                                       {},
                                                       {binds_fail(EADDRINUSE, 1000000)},
                                                       "bind\n",
                                                       CLIENT_BIND_ATTEMPTS,
                                                       "bind error: Address already in use\n"},
                                         InjectedFault{"ClientStdoutMovesNothing",
                                                       {},
                                                       {stdout_writes_nothing()},
                                                       "write moved nothing\n",
                                                       1,
                                                       "output error: Input/output error\n"}),
                         case_name);

// Faults that end the server's start: its one error line, status 255.
struct StartFault {
    const char *name;
    std::string fault;
    const char *reported;
    const char *server_error;
};

class ServerStartFaultTest : public testing::TestWithParam<StartFault> {};

TEST_P(ServerStartFaultTest, ServerEndsWithItsErrorLine) {
    const StartFault &c = GetParam();
    TempDir dir;
    const std::string report = dir.file("faults.report");
    EXPECT_TRUE(FailedWith(run_second_server(dir, with_faults({c.fault}, report)), c.server_error));
    EXPECT_EQ(count_lines(read_file(report), c.reported), 1U) << "faults given";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerStartFaultTest,
    testing::Values(StartFault{"SetsockoptInvalid", setsockopts_fail(EINVAL, 1), "setsockopt\n",
                               "setsockopt error: Invalid argument\n"},
                    StartFault{"SetsockoptOutOfMemory", setsockopts_fail(ENOMEM, 1), "setsockopt\n",
                               "setsockopt error: Cannot allocate memory\n"}),
    case_name);

// A server's start has two windows in which a second server could take its socket:
// bound but not yet listening, the socket refuses connections as a stale one does;
// and between a probe that found a stale socket and its removal, a second server
// could bind and listen, only to have its socket removed. The first server is held
// in each window until the second has ended.
struct StartWindow {
    const char *name;
    std::string (*holds)(const std::string &cue_path);
    const char *reported;
    bool stale_socket;  // the window of the removal opens only over a stale socket
};

class StartWindowTest : public testing::TestWithParam<StartWindow> {};

TEST_P(StartWindowTest, SecondServerInsideItFailsAndTheFirstServes) {
    const StartWindow &c = GetParam();
    TempDir dir;
    if (c.stale_socket) {
        ASSERT_TRUE(make_stale_socket(dir.file(SERVER_SOCKET_NAME)));
    }
    const std::string report = dir.file("faults.report");
    const std::string cue = dir.file("cue");
    Process first = Process::start(SERVER_PROGRAM, dir.path(),
                                   {.out = Stdio::pipe(),
                                    .err = Stdio::file(dir.file("server.err")),
                                    .env = with_faults({c.holds(cue)}, report)});
    ASSERT_GT(first.pid(), 0) << first.start_error();
    ASSERT_EQ(wait_for_content(report, c.reported), c.reported) << "the window never opened";

    EXPECT_TRUE(FailedWith(run_second_server(dir), "bind error: Address already in use\n"));
    ASSERT_TRUE(write_file(cue, ""));
    EXPECT_EQ(first.read_stdout_line(), "Accept ...\n") << read_file(dir.file("server.err"));
    const ClientRun run = run_client(dir, "hello\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "HELLO\n");
    EXPECT_EQ(first.read_stdout_line(), announcement(CLIENT_SOCKET_NAME));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, StartWindowTest,
    testing::Values(StartWindow{"BoundNotListening", listen_waits_for, "listen waits\n", false},
                    StartWindow{"ProbedNotRemoved", unlink_waits_for, "unlink waits\n", true}),
    case_name);

}  // namespace
}  // namespace upcase_test
