// The programs in a hostile environment: a directory they may not write, standard
// streams closed or unusable, and a client that holds the server while saying
// nothing. Each must end with a clear error, or serve everyone in the end.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "stress_common.h"

namespace {

using std::chrono::milliseconds;
using stress::LoggedServer;
using upcase_test::Process;
using upcase_test::Stdio;
using upcase_test::TempDir;

// The unprivileged user and group a root test drops to (nobody, nogroup).
constexpr uid_t NOBODY = 65534;

// What a program did when started in a prepared child.
struct Outcome {
    std::optional<int> status;  // nothing if it had to be killed at the timeout
    std::string err;
};

// Forks, lets prepare set the child up (only async-signal-safe calls: it runs in a
// copy of a threaded process), and runs program in dir with standard error to
// err_path. The child is killed by its pid at the timeout.
Outcome run_prepared(const std::string &program, const TempDir &dir,
                     const std::function<bool()> &prepare) {
    const std::string err_path = dir.file("prepared.err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(125);
        if (err != STDERR_FILENO) (void)close(err);
        (void)signal(SIGPIPE, SIG_DFL);  // the test process ignores it; the program must not
        if (chdir(dir.path().c_str()) != 0 || !prepare()) _exit(126);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    Outcome outcome;
    if (pid < 0) return outcome;
    const auto deadline = std::chrono::steady_clock::now() + upcase_test::EXIT_TIMEOUT;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)kill(pid, SIGKILL);  // our own child
            (void)waitpid(pid, &status, 0);
            outcome.err = upcase_test::read_file(err_path);
            return outcome;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    outcome.status = status;
    outcome.err = upcase_test::read_file(err_path);
    return outcome;
}

// "exited with 255" and the like, or "did not exit (killed at the timeout)".
std::string describe(const Outcome &outcome) {
    return outcome.status ? upcase_test::describe_status(*outcome.status)
                          : "did not exit (killed at the timeout)";
}

bool exited_with(const Outcome &outcome, int code) {
    return outcome.status && WIFEXITED(*outcome.status) && WEXITSTATUS(*outcome.status) == code;
}

// A working directory the program may read but not write.
struct UnwritableCase {
    const char *name;
    const char *program;
};

void PrintTo(const UnwritableCase &tc, std::ostream *os) { *os << tc.name; }

class StressUnwritableDirectory : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(StressUnwritableDirectory, BindFailsWithPermissionDenied) {
    const TempDir dir;
    const bool root = geteuid() == 0;
    // Root writes anywhere, so a root test runs the program as nobody in a directory
    // only root may write; anyone else gets a directory nobody may write.
    ASSERT_EQ(chmod(dir.path().c_str(), root ? 0755 : 0555), 0);
    const std::string program = GetParam().program;
    if (root && access(program.c_str(), X_OK) == 0) {
        struct stat st;
        ASSERT_EQ(stat(program.c_str(), &st), 0);
        if ((st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << "nobody may not run " << program;
    }
    const Outcome outcome = run_prepared(program, dir, [root] {
        if (!root) return true;
        return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
    });
    (void)chmod(dir.path().c_str(), 0700);  // so that the directory can be removed
    if (root && outcome.status && WIFEXITED(*outcome.status) &&
        WEXITSTATUS(*outcome.status) == 127) {
        GTEST_SKIP() << "nobody cannot reach " << program << " (a directory on its path is closed)";
    }
    EXPECT_TRUE(exited_with(outcome, 255)) << describe(outcome);
    EXPECT_EQ(outcome.err, "bind error: Permission denied\n");
}

INSTANTIATE_TEST_SUITE_P(Stress, StressUnwritableDirectory,
                         ::testing::Values(UnwritableCase{"Server", SERVER_BIN},
                                           UnwritableCase{"Client", CLIENT_BIN}),
                         [](const auto &info) { return std::string(info.param.name); });

// The client started with one standard stream closed or unusable, while a server
// runs: it must report that stream's failure, not read or write its own socket.
struct StreamCase {
    const char *name;
    int stream;       // the descriptor taken away
    bool write_only;  // reopened for writing only, instead of closed
    const char *error;
};

void PrintTo(const StreamCase &tc, std::ostream *os) { *os << tc.name; }

class StressClientStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StressClientStreams, ReportsTheStreamAndExits255) {
    const StreamCase &tc = GetParam();
    const TempDir dir;
    LoggedServer server(dir);
    ASSERT_TRUE(server.listening());
    const std::string in_path = dir.file("input");
    ASSERT_TRUE(upcase_test::write_file(in_path, "hello\nworld\n"));

    const Outcome outcome = run_prepared(CLIENT_BIN, dir, [&in_path, &tc] {
        const int in = open(in_path.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0) return false;
        if (in != STDIN_FILENO) (void)close(in);
        if (close(tc.stream) != 0) return false;
        return !tc.write_only || open("/dev/null", O_WRONLY) == tc.stream;
    });

    EXPECT_TRUE(exited_with(outcome, 255)) << describe(outcome);
    EXPECT_EQ(outcome.err, tc.error);
    // The server must not have been sent anything but input: it serves on.
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(stress::checked_exchange(dir, 100000).has_value());
}

INSTANTIATE_TEST_SUITE_P(Stress, StressClientStreams,
                         ::testing::Values(StreamCase{"StdinClosed", STDIN_FILENO, false,
                                                      "input error: Bad file descriptor\n"},
                                           StreamCase{"StdinWriteOnly", STDIN_FILENO, true,
                                                      "input error: Bad file descriptor\n"},
                                           StreamCase{"StdoutClosed", STDOUT_FILENO, false,
                                                      "output error: Bad file descriptor\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Kills and reaps a child of the test's own however the test ends.
struct KilledAtExit {
    explicit KilledAtExit(pid_t child) : pid(child) {}
    KilledAtExit(const KilledAtExit &) = delete;
    KilledAtExit &operator=(const KilledAtExit &) = delete;
    ~KilledAtExit() {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
    }
    pid_t pid;
};

// The server started with standard input and output closed: its listening socket
// and connections must not take their numbers, or the status lines it prints would
// go to a client instead of the reply. The client must get its reply and nothing else.
TEST(StressServerStreams, StatusLinesNeverReachAClient) {
    const TempDir dir;
    const std::string err_path = dir.file("server.err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
        (void)close(err);
        (void)close(STDIN_FILENO);
        (void)close(STDOUT_FILENO);
        execl(SERVER_BIN, SERVER_BIN, static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const KilledAtExit reaper{pid};

    // The server binds before it listens: a connect may be refused for a moment.
    upcase_test::UniqueFd conn;
    const auto deadline = std::chrono::steady_clock::now() + upcase_test::IO_TIMEOUT;
    while (!conn.valid() && std::chrono::steady_clock::now() < deadline) {
        conn = upcase_test::connect_test_client(dir.file("serv.socket"), std::nullopt);
        if (!conn.valid()) std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(conn.valid()) << upcase_test::read_file(err_path);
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
        queued.push_back(Process::start(CLIENT_BIN, dir.path(), Stdio::file(dir.file("in." + tag)),
                                        Stdio::file(dir.file("out." + tag)),
                                        Stdio::file(dir.file("err." + tag))));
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
                               stress::upcased(inputs[i]);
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
