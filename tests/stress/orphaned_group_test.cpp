// The shell that started a run may end while the run goes on. The run's process group
// is then orphaned, and the kernel hangs up on it if a member is stopped; a server that
// a case stops must not be in that group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/conversion.h"
#include "support/exchange.h"
#include "support/fd.h"
#include "support/file_names.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/probe.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace {

using upcase_test::Ends;
using upcase_test::milliseconds;
using upcase_test::UniqueFd;

// A bound on each wait of the launch's processes for the test, which ends them sooner.
constexpr milliseconds LAUNCH_TIMEOUT = upcase_test::EXIT_TIMEOUT * 3;

// What the starter tells the test first: its pid and the server's (-1 if not listening).
struct Pids {
    pid_t starter;
    pid_t server;
};

// The threads of the test process (/proc/self/task), -1 if unreadable.
int thread_count() {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? -1 : count;
}

// Waits up to timeout for the child pid to exit and reaps it; its status, or nothing.
std::optional<int> reap_within(pid_t pid, milliseconds timeout) {
    int status = 0;
    if (upcase_test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout))
        return status;
    return std::nullopt;
}

// In the starter: starts the server as the stress cases do and reports its pid; once
// the test closes hold, reports whether the server still ran, then stops it.
[[noreturn]] void run_starter(const upcase_test::TempDir &dir, int report_fd, int hold_fd) {
    // As the run's own processes were when the hang-up came: only the server may die of it.
    (void)signal(SIGHUP, SIG_IGN);  // cannot fail for SIGHUP
    std::optional<upcase_test::Process> server = upcase_test::start_server(dir, {.logged = true});
    const Pids pids{getpid(), server ? server->pid() : -1};
    bool ok = upcase_test::write_all(
        report_fd, std::string_view(reinterpret_cast<const char *>(&pids), sizeof(pids)));
    ok = upcase_test::sees_eof(hold_fd, LAUNCH_TIMEOUT) && ok;
    std::string fate = "never listened";
    if (server) {
        fate = server->running() ? "running"
                                 : upcase_test::describe_status(upcase_test::stop_server(*server));
        (void)upcase_test::stop_server(*server);  // the status is in fate already
    }
    ok = upcase_test::write_all(report_fd, fate) && ok;
    _exit(ok ? 0 : 1);
}

// In the launcher: a session of its own, like the shell of a run, with the starter in a
// job group of its own, like the run. It ends when the test closes go.
[[noreturn]] void run_launcher(const upcase_test::TempDir &dir, Ends &go, Ends &report,
                               Ends &hold) {
    go.writer.reset();
    report.reader.reset();
    hold.writer.reset();
    if (setsid() < 0) _exit(1);
    const pid_t starter = fork();
    if (starter == 0) {
        go.reader.reset();
        if (setpgid(0, 0) != 0) _exit(1);
        run_starter(dir, report.writer.get(), hold.reader.get());
    }
    report.writer.reset();
    hold.reader.reset();
    const bool told = upcase_test::sees_eof(go.reader.get(), LAUNCH_TIMEOUT);
    _exit(starter > 0 && told ? 0 : 1);
}

// A launcher, its starter and the starter's server, started on construction (throws if
// a platform call fails). The test is their subreaper, so that it reaps the starter once
// the launcher has ended; whatever still runs at the end is killed by its pid.
class Launch {
  public:
    explicit Launch(const upcase_test::TempDir &dir) {
        Ends go = upcase_test::make_pipe(O_CLOEXEC);
        Ends report = upcase_test::make_pipe(O_CLOEXEC);
        Ends hold = upcase_test::make_pipe(O_CLOEXEC);
        launcher_ = fork();
        if (launcher_ == 0) run_launcher(dir, go, report, hold);
        upcase_test::check_platform(launcher_ > 0, "fork");
        go.reader.reset();  // the launch's ends: each pipe then ends when its writers go
        report.writer.reset();
        hold.reader.reset();
        // Before the launcher can end. On a throw the pipes close, and the launch ends.
        upcase_test::check_platform(prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_) == 0 &&
                                        prctl(PR_SET_CHILD_SUBREAPER, 1) == 0,
                                    "prctl subreaper");
        go_ = std::move(go.writer);
        report_ = std::move(report.reader);
        hold_ = std::move(hold.writer);
        const std::string told =
            upcase_test::read_some(report_.get(), sizeof(Pids), LAUNCH_TIMEOUT);
        if (told.size() != sizeof(Pids)) return;
        Pids pids;
        std::memcpy(&pids, told.data(), sizeof(pids));
        starter_ = pids.starter;
        server_ = pids.server;
    }
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;

    ~Launch() {
        for (const pid_t pid : {server_, starter_, launcher_}) {
            if (pid > 0) (void)kill(pid, SIGKILL);  // ours: started by this test
        }
        // The launcher first: its end makes the starter, then the server, our children.
        for (const pid_t pid : {launcher_, starter_, server_}) {
            if (pid > 0) (void)reap_within(pid, LAUNCH_TIMEOUT);
        }
        (void)prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);  // cannot fail once set
    }

    // The server's pid, -1 if it did not start listening.
    pid_t server() const { return server_; }

    // Ends the launcher and reaps it; false if it did not end well.
    bool end_launcher() {
        go_.reset();
        const auto status = reap_within(launcher_, LAUNCH_TIMEOUT);
        if (!status) return false;
        launcher_ = -1;
        return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    // "running" if the server still ran when asked, else how it ended; the starter then
    // stops it, and is reaped. Call after end_launcher.
    std::string server_fate() {
        hold_.reset();
        std::string fate = upcase_test::read_until_eof(report_.get(), LAUNCH_TIMEOUT);
        const auto status = reap_within(starter_, LAUNCH_TIMEOUT);
        if (!status) return "no report from the starter: " + fate;
        starter_ = -1;
        server_ = -1;  // stopped and reaped by the starter
        return fate;
    }

  private:
    int was_subreaper_ = 0;
    pid_t launcher_ = -1;
    pid_t starter_ = -1;
    pid_t server_ = -1;
    UniqueFd go_, report_, hold_;
};

TEST(StressOrphanedGroup, StoppedServerSurvivesTheEndOfTheLaunchingShell) {
    ASSERT_EQ(thread_count(), 1) << "the launch runs test code after fork: one thread only";
    const upcase_test::TempDir dir;
    Launch launch(dir);
    const pid_t server = launch.server();
    ASSERT_GT(server, 0) << upcase_test::read_file(dir.file("server.err"));

    ASSERT_EQ(kill(server, SIGSTOP), 0);
    ASSERT_TRUE(upcase_test::eventually([&] { return upcase_test::process_state(server) == 'T'; }));
    ASSERT_TRUE(launch.end_launcher());
    (void)kill(server, SIGCONT);  // a no-op if the hang-up came: its SIGCONT came with it

    const std::string payload = "still served after the shell ended\n";
    UniqueFd conn =
        upcase_test::connect_test_client(dir.file(upcase_test::SERVER_SOCKET_NAME), std::nullopt);
    const upcase_test::Exchanged done =
        conn.valid() ? upcase_test::exchange(conn.get(), payload, {payload.size()})
                     : upcase_test::Exchanged{};
    const std::string fate = launch.server_fate();

    EXPECT_EQ(fate, "running");
    EXPECT_TRUE(done.closed_by_server);
    EXPECT_EQ(done.reply, upcase_test::upcased(payload));
}

}  // namespace
