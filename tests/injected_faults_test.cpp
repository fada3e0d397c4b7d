// The real programs given, on cue, faults that the platform gives rarely: the
// client's bind losing its name or refused, a probe of a stale name that fails, the
// server's accept failing with an aborted connection or a signal, its setsockopt or
// flock failing, its lock file found missing, unwritable or replaced after its look,
// the looks at the sockets' names failing, standard output or a socket taking short
// writes or none, and the two windows of the server's start held open. The interposed
// fault library (support/faults.h) gives them and reports each one given, so a case
// cannot pass without its fault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/conversion.h"
#include "support/faults.h"
#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/probe.h"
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

// What the test puts at the client's name before the client starts.
enum class AtClientName { Nothing, StaleSocket, UserFile };

constexpr char USER_DATA[] = "a user's data\n";

struct InjectedFault {
    const char *name;
    std::vector<std::string> server_faults = {};
    std::vector<std::string> client_faults = {};
    const char *reported;                             // the library's line for each fault it gave
    std::optional<std::size_t> times = std::nullopt;  // how many it gave; nothing: at least one
    const char *client_error = nullptr;               // the client's line, for a fault it reports
    std::string input = INPUT;                        // the client's standard input
    AtClientName at_client_name = AtClientName::Nothing;
    // What the server holds open once it listens; nothing: not checked.
    std::optional<std::vector<std::string>> server_descriptors = std::nullopt;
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

// The inode at path, or nothing if there is no file there.
std::optional<ino_t> inode_at(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// A server started with the row's faults, and a client run on the row's input with its own.
class InjectedFaultTest : public ServerTableFixture<InjectedFault> {
  protected:
    ServerOptions server_options() override {
        return {.env = with_faults(GetParam().server_faults, report)};
    }

    void SetUp() override {
        ServerTableFixture::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam().server_descriptors) {
            EXPECT_EQ(descriptor_kinds(server->pid(), dir.path()), *GetParam().server_descriptors);
        }
        ASSERT_TRUE(put_at_client_name(GetParam().at_client_name));
        at_client_name_before = inode_at(client_name);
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
    const std::string client_name = dir.file(CLIENT_SOCKET_NAME);
    std::optional<ino_t> at_client_name_before;

  private:
    bool put_at_client_name(AtClientName what) const {
        switch (what) {
            case AtClientName::Nothing:
                return true;
            case AtClientName::StaleSocket:
                return make_stale_socket(client_name);
            case AtClientName::UserFile:
                return write_file(client_name, USER_DATA);
        }
        return false;
    }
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

// What a server holds once it listens: its standard streams and its listener, and its
// lock where it could take one.
const std::vector<std::string> DESCRIPTORS_WITHOUT_LOCK = {"/dev/null", "pipe", "server.err",
                                                           "socket"};

// All but the last lost bind are survived. Socket writes of 3 bytes cut every reply
// and request into many pieces, which the server's and the client's writers must complete.
INSTANTIATE_TEST_SUITE_P(
    Faults, SurvivedFaultTest,
    testing::Values(InjectedFault{.name = "ClientBindLosesItsNameOnce",
                                  .client_faults = {binds_fail(EADDRINUSE, 1)},
                                  .reported = fault_list::BIND.given,
                                  .times = 1},
                    InjectedFault{
                        .name = "ClientBindLosesItsNameOnAllButTheLastAttempt",
                        .client_faults = {binds_fail(EADDRINUSE, CLIENT_BIND_ATTEMPTS - 1)},
                        .reported = fault_list::BIND.given,
                        .times = CLIENT_BIND_ATTEMPTS - 1},
                    // A security module's refusal of the probe: the client's own name is stale to
                    // it all the same, and removed.
                    InjectedFault{.name = "ClientProbeRefusedBySecurityModule",
                                  .client_faults = {connects_fail(EPERM, 1)},
                                  .reported = fault_list::CONNECT.given,
                                  .times = 1,
                                  .at_client_name = AtClientName::StaleSocket},
                    InjectedFault{.name = "ServerAcceptAborted",
                                  .server_faults = {accepts_fail(ECONNABORTED, 3)},
                                  .reported = fault_list::ACCEPT.given,
                                  .times = 3},
                    InjectedFault{.name = "ServerAcceptInterrupted",
                                  .server_faults = {accepts_fail(EINTR, 3)},
                                  .reported = fault_list::ACCEPT.given,
                                  .times = 3},
                    // A kernel before 6.16 lacks the option that refuses descriptors.
                    InjectedFault{.name = "ServerOnAKernelWithoutDescriptorRefusal",
                                  .server_faults = {setsockopts_fail(ENOPROTOOPT, 1)},
                                  .reported = fault_list::SETSOCKOPT.given,
                                  .times = 1},
                    // A file system that cannot lock: the server goes on without its lock, and
                    // without the lock file's descriptor.
                    InjectedFault{.name = "ServerOnAFileSystemWithoutLocks",
                                  .server_faults = {flocks_fail(ENOLCK, 1)},
                                  .reported = fault_list::FLOCK.given,
                                  .times = 1,
                                  .server_descriptors = DESCRIPTORS_WITHOUT_LOCK},
                    InjectedFault{.name = "ServerOnAFileSystemWithoutFlock",
                                  .server_faults = {flocks_fail(EOPNOTSUPP, 1)},
                                  .reported = fault_list::FLOCK.given,
                                  .times = 1,
                                  .server_descriptors = DESCRIPTORS_WITHOUT_LOCK},
                    InjectedFault{.name = "ClientStdoutShortWrites",
                                  .client_faults = {stdout_writes_at_most(3)},
                                  .reported = fault_list::STDOUT_WRITE.shortened},
                    InjectedFault{.name = "ServerSocketShortWrites",
                                  .server_faults = {socket_writes_at_most(3)},
                                  .reported = fault_list::SOCKET_WRITE.shortened},
                    InjectedFault{.name = "ClientSocketShortSends",
                                  .client_faults = {socket_writes_at_most(3)},
                                  .reported = fault_list::SOCKET_SEND.shortened,
                                  .input = SHORT_LINES}),
    case_name);

// Faults that end the client: its one error line, status 255, nothing printed, and
// whatever the test put at its name left there.
class ReportedFaultTest : public InjectedFaultTest {};

TEST_P(ReportedFaultTest, ClientEndsWithItsErrorLine) {
    EXPECT_TRUE(FailedWith(run_faulted_client(), GetParam().client_error));
    expect_server_unharmed_and_fault_given();
    if (GetParam().at_client_name != AtClientName::Nothing) {
        EXPECT_EQ(inode_at(client_name), at_client_name_before) << "the client's name was replaced";
    }
    if (GetParam().at_client_name == AtClientName::UserFile) {
        EXPECT_EQ(read_file(client_name), USER_DATA);
    }
}

// A name that someone re-creates without end costs the client its bound of attempts,
// never a spin; only a name that the client cleared itself is worth another bind.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReportedFaultTest,
    testing::Values(InjectedFault{.name = "ClientBindLosesItsNameOnEveryAttempt",
                                  .client_faults = {binds_fail(EADDRINUSE, CLIENT_BIND_ATTEMPTS)},
                                  .reported = fault_list::BIND.given,
                                  .times = CLIENT_BIND_ATTEMPTS,
                                  .client_error = "bind error: Address already in use\n"},
                    InjectedFault{.name = "ClientNameReCreatedWithoutEnd",
                                  .client_faults = {binds_fail(EADDRINUSE, 1000000)},
                                  .reported = fault_list::BIND.given,
                                  .times = CLIENT_BIND_ATTEMPTS,
                                  .client_error = "bind error: Address already in use\n"},
                    InjectedFault{.name = "ClientBindOnAUsersFileTriedOnce",
                                  .client_faults = {binds_fail(EADDRINUSE, 1000000)},
                                  .reported = fault_list::BIND.given,
                                  .times = 1,
                                  .client_error = "bind error: Address already in use\n",
                                  .at_client_name = AtClientName::UserFile},
                    InjectedFault{.name = "ClientBindDeniedTriedOnce",
                                  .client_faults = {binds_fail(EACCES, 1000000)},
                                  .reported = fault_list::BIND.given,
                                  .times = 1,
                                  .client_error = "bind error: Permission denied\n"},
                    InjectedFault{.name = "ClientProbeOutOfMemory",
                                  .client_faults = {connects_fail(ENOMEM, 1)},
                                  .reported = fault_list::CONNECT.given,
                                  .times = 1,
                                  .client_error = "bind error: Cannot allocate memory\n",
                                  .at_client_name = AtClientName::StaleSocket},
                    // A look that fails proves nothing about the stale socket there: the
                    // client reports it, once, and leaves the socket.
                    InjectedFault{.name = "ClientLookAtItsNameFailsWithIoError",
                                  .client_faults = {lstats_fail(CLIENT_SOCKET_NAME, EIO, 1000000)},
                                  .reported = fault_list::CLIENT_SOCKET_LSTAT.given,
                                  .times = 1,
                                  .client_error = "bind error: Input/output error\n",
                                  .at_client_name = AtClientName::StaleSocket},
                    InjectedFault{
                        .name = "ClientLookAtItsNameOutOfMemory",
                        .client_faults = {lstats_fail(CLIENT_SOCKET_NAME, ENOMEM, 1000000)},
                        .reported = fault_list::CLIENT_SOCKET_LSTAT.given,
                        .times = 1,
                        .client_error = "bind error: Cannot allocate memory\n",
                        .at_client_name = AtClientName::StaleSocket},
                    InjectedFault{.name = "ClientStdoutMovesNothing",
                                  .client_faults = {stdout_writes_nothing()},
                                  .reported = fault_list::STDOUT_WRITE.moved_nothing,
                                  .times = 1,
                                  .client_error = "output error: Input/output error\n"}),
    case_name);

// Faults that end the server's start: its one error line, status 255, and a stale
// socket that it found left where it was.
struct StartFault {
    const char *name;
    std::string fault;
    const char *reported;
    const char *server_error;
    bool over_stale_socket = false;
};

class ServerStartFaultTest : public testing::TestWithParam<StartFault> {};

TEST_P(ServerStartFaultTest, ServerEndsWithItsErrorLine) {
    const StartFault &c = GetParam();
    TempDir dir;
    const std::string socket_path = dir.file(SERVER_SOCKET_NAME);
    if (c.over_stale_socket) {
        ASSERT_TRUE(make_stale_socket(socket_path));
    }
    const std::optional<ino_t> before = inode_at(socket_path);
    const std::string report = dir.file("faults.report");
    EXPECT_TRUE(FailedWith(run_second_server(dir, with_faults({c.fault}, report)), c.server_error));
    EXPECT_EQ(count_lines(read_file(report), c.reported), 1U) << "faults given";
    if (c.over_stale_socket) {
        EXPECT_EQ(inode_at(socket_path), before) << "the stale socket was replaced";
    }
}

// A probe that fails proves nothing about the socket: not that it is stale, nor that
// it is in use.
INSTANTIATE_TEST_SUITE_P(
    Faults, ServerStartFaultTest,
    testing::Values(StartFault{.name = "SetsockoptInvalid",
                               .fault = setsockopts_fail(EINVAL, 1),
                               .reported = fault_list::SETSOCKOPT.given,
                               .server_error = "setsockopt error: Invalid argument\n"},
                    StartFault{.name = "SetsockoptOutOfMemory",
                               .fault = setsockopts_fail(ENOMEM, 1),
                               .reported = fault_list::SETSOCKOPT.given,
                               .server_error = "setsockopt error: Cannot allocate memory\n"},
                    StartFault{.name = "ProbeOutOfMemory",
                               .fault = connects_fail(ENOMEM, 1),
                               .reported = fault_list::CONNECT.given,
                               .server_error = "bind error: Cannot allocate memory\n",
                               .over_stale_socket = true},
                    StartFault{.name = "ProbeRefusedBySecurityModule",
                               .fault = connects_fail(EPERM, 1),
                               .reported = fault_list::CONNECT.given,
                               .server_error = "bind error: Operation not permitted\n",
                               .over_stale_socket = true},
                    // Nor does a look at the name that fails.
                    StartFault{.name = "LookAtTheNameFailsWithIoError",
                               .fault = lstats_fail(SERVER_SOCKET_NAME, EIO, 1),
                               .reported = fault_list::SERVER_SOCKET_LSTAT.given,
                               .server_error = "bind error: Input/output error\n",
                               .over_stale_socket = true},
                    StartFault{.name = "LookAtTheNameOutOfMemory",
                               .fault = lstats_fail(SERVER_SOCKET_NAME, ENOMEM, 1),
                               .reported = fault_list::SERVER_SOCKET_LSTAT.given,
                               .server_error = "bind error: Cannot allocate memory\n",
                               .over_stale_socket = true}),
    case_name);

// A FIFO of mode 0644 that takes the lock's name where the server's look cannot see it:
// the look finds no file there, or it finds this user's own lock, and a link to the
// FIFO is renamed onto the name right after. The server starts and serves without
// opening the FIFO, or changing it.
struct LockNameChange {
    const char *name;
    const char *fifo_name;  // where the FIFO is made, in the test's directory
    // Puts in dir, beside the FIFO, what the look finds at the lock's name and what
    // takes the name after it; returns the fault that hides the change from the look.
    std::string (*prepare)(const TempDir &dir);
    const char *reported;
};

constexpr mode_t OPEN_FIFO_MODE = 0644;  // a lock made the server's own would be 0600

class LockNameChangeTest : public testing::TestWithParam<LockNameChange> {};

TEST_P(LockNameChangeTest, ServerServesAndLeavesTheFifo) {
    const LockNameChange &c = GetParam();
    TempDir dir;
    const std::string fifo_path = dir.file(c.fifo_name);
    const UniqueFd reader = make_fifo_with_reader(fifo_path, OPEN_FIFO_MODE);
    const std::string fault = c.prepare(dir);
    const std::string report = dir.file("faults.report");

    auto server = start_server(dir, {.env = with_faults({fault}, report)});
    ASSERT_TRUE(server) << read_file(dir.file("server.err"));
    EXPECT_EQ(count_lines(read_file(report), c.reported), 1U) << "faults given";
    const ClientRun run = run_client(dir, "hello\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "HELLO\n");
    struct stat st;
    ASSERT_EQ(lstat(fifo_path.c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, OPEN_FIFO_MODE) << "the FIFO's mode was changed";
    // Once the server has ended, a FIFO that it opened and held is closed too.
    server->kill_and_reap();
    EXPECT_FALSE(writer_came_and_went(reader.get())) << "the server opened the FIFO for writing";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LockNameChangeTest,
    testing::Values(
        // The look says that nothing is there: only a create that insists on a new file
        // turns the FIFO down.
        LockNameChange{
            .name = "FifoUnseenByTheLook",
            .fifo_name = SERVER_LOCK_NAME,
            .prepare = [](const TempDir &) { return lstats_fail(SERVER_LOCK_NAME, ENOENT, 1); },
            .reported = fault_list::LOCK_LSTAT.given},
        // The look finds this user's own lock; the open must not follow what replaced it.
        LockNameChange{.name = "LinkToFifoAfterTheLook",
                       .fifo_name = "fifo",
                       .prepare =
                           [](const TempDir &dir) {
                               EXPECT_TRUE(write_file(dir.file(SERVER_LOCK_NAME), ""));
                               EXPECT_EQ(symlink("fifo", dir.file("link").c_str()), 0);
                               return lock_replaced_after_its_lstat(dir.file("link"));
                           },
                       .reported = fault_list::LOCK_REPLACED.given}),
    case_name);

// A server's start has two windows in which a second server could take its socket:
// bound but not yet listening, the socket refuses connections as a stale one does;
// and between a probe that found a stale socket and its removal, a second server
// could bind and listen, only to have its socket removed. The first server is held
// in each window until the second has ended; only the lock turns the second away,
// also when the lock file may not be written or seems to vanish under the second.
struct StartWindow {
    const char *name;
    std::string (*holds)(const std::string &cue_path);
    const char *reported;
    bool stale_socket = false;  // the window of the removal opens only over a stale socket
    // The lock file is this user's, of mode 0400. Root may write it all the same, so for
    // root the first server's first open of it fails as it would for another user.
    bool read_only_lock = false;
    std::vector<std::string> second_faults = {};  // each reported as second_reported, once
    const char *second_reported = nullptr;
};

class StartWindowTest : public testing::TestWithParam<StartWindow> {};

TEST_P(StartWindowTest, SecondServerInsideItFailsAndTheFirstServes) {
    const StartWindow &c = GetParam();
    TempDir dir;
    if (c.stale_socket) {
        ASSERT_TRUE(make_stale_socket(dir.file(SERVER_SOCKET_NAME)));
    }
    std::vector<std::string> first_faults = {c.holds(dir.file("cue"))};
    std::string first_reported = c.reported;  // the library's lines, in the order given
    if (c.read_only_lock) {
        ASSERT_TRUE(write_file(dir.file(SERVER_LOCK_NAME), ""));
        ASSERT_EQ(chmod(dir.file(SERVER_LOCK_NAME).c_str(), 0400), 0) << strerror(errno);
        if (geteuid() == 0) {
            first_faults.push_back(lock_opens_fail(EACCES, 1));
            first_reported = fault_list::LOCK_OPEN.given + first_reported;
        }
    }
    const std::string report = dir.file("faults.report");
    Process first = Process::start(SERVER_PROGRAM, dir.path(),
                                   {.out = Stdio::pipe(),
                                    .err = Stdio::file(dir.file("server.err")),
                                    .env = with_faults(first_faults, report)});
    ASSERT_GT(first.pid(), 0) << first.start_error();
    ASSERT_EQ(wait_for_content(report, first_reported), first_reported)
        << "the window never opened";

    const std::string second_report = dir.file("second.report");
    EXPECT_TRUE(FailedWith(run_second_server(dir, with_faults(c.second_faults, second_report)),
                           "bind error: Address already in use\n"));
    if (c.second_reported) {
        EXPECT_EQ(count_lines(read_file(second_report), c.second_reported), 1U) << "faults given";
    }
    ASSERT_TRUE(write_file(dir.file("cue"), ""));
    EXPECT_EQ(first.read_stdout_line(), "Accept ...\n") << read_file(dir.file("server.err"));
    const ClientRun run = run_client(dir, "hello\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "HELLO\n");
    EXPECT_EQ(first.read_stdout_line(), announcement(CLIENT_SOCKET_NAME));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, StartWindowTest,
    testing::Values(StartWindow{.name = "BoundNotListening",
                                .holds = listen_waits_for,
                                .reported = fault_list::LISTEN_CUE.given},
                    StartWindow{.name = "ProbedNotRemoved",
                                .holds = unlink_waits_for,
                                .reported = fault_list::UNLINK_CUE.given,
                                .stale_socket = true},
                    StartWindow{.name = "BoundNotListeningUnwritableLock",
                                .holds = listen_waits_for,
                                .reported = fault_list::LISTEN_CUE.given,
                                .read_only_lock = true},
                    // The lock file created by the first is looked at again, not taken for none.
                    StartWindow{.name = "SecondFindsNoLockAtItsOpen",
                                .holds = listen_waits_for,
                                .reported = fault_list::LISTEN_CUE.given,
                                .second_faults = {lock_opens_fail(ENOENT, 1)},
                                .second_reported = fault_list::LOCK_OPEN.given},
                    StartWindow{.name = "SecondFindsNoLockAtItsLook",
                                .holds = listen_waits_for,
                                .reported = fault_list::LISTEN_CUE.given,
                                .second_faults = {lstats_fail(SERVER_LOCK_NAME, ENOENT, 1)},
                                .second_reported = fault_list::LOCK_LSTAT.given}),
    case_name);

}  // namespace
}  // namespace upcase_test
