// Helpers of the stress drivers that run the real programs: a whole exchange with
// the server, a server whose log is a file, its fixture, and what /proc tells.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/io.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace stress {

// How long an exchange may go without any byte moving before it gives up; far
// beyond any healthy pause, even under valgrind.
inline constexpr upcase_test::milliseconds STALL_LIMIT{30000};

// What came back in an exchange, and whether the server then closed the
// connection (end of stream) as it must once the client has finished sending.
struct Exchanged {
    std::string reply;
    bool closed_by_server = false;
};

// Sends payload to the connected socket fd, a send per piece, while reading the reply,
// then shuts down its sending side and reads to end of stream. A failure or a stall of
// STALL_LIMIT leaves the reply short and closed_by_server false.
Exchanged exchange(int fd, std::string_view payload, const std::vector<std::size_t> &pieces);

// Connects to the server in dir (bound to bind_name if given) and exchanges a random
// payload of 0 to max_len bytes in random pieces. Returns the bytes checked, or nothing
// if the reply was not the payload upcased or the server did not close after it.
std::optional<std::size_t> checked_exchange(const upcase_test::TempDir &dir, std::size_t max_len,
                                            const std::optional<std::string> &bind_name = {});

// A running server whose standard output goes to dir/server.out, so that no pipe
// fills however many clients it announces. It leads a process group of its own, so
// that stopping it cannot cost it the hang-up of an orphaned group.
class LoggedServer {
  public:
    explicit LoggedServer(const upcase_test::TempDir &dir);
    // Stops the server as stop() does, so that every run ends with a report.
    ~LoggedServer() { (void)stop(); }
    LoggedServer(const LoggedServer &) = delete;
    LoggedServer &operator=(const LoggedServer &) = delete;
    // True once the server printed "Accept ..." (it listens).
    bool listening() const { return listening_; }
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    // The "client bind filename ..." lines printed so far, without the prefix.
    std::vector<std::string> announced() const;
    // Ends the server with SIGTERM (so that a memory checker running it can report),
    // or SIGKILL if it does not go. Returns the wait status.
    std::optional<int> stop();

  private:
    std::string log_path_;
    upcase_test::Process process_;
    bool listening_ = false;
};

// A fresh directory and a LoggedServer listening in it, for each case.
class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.listening()) << upcase_test::read_file(dir.file("server.err"));
    }

    const upcase_test::TempDir dir;
    LoggedServer server{dir};
};

// The number of open descriptors of pid (/proc/PID/fd), -1 if unreadable.
int open_descriptors(pid_t pid);
// The resident memory of pid in KiB (VmRSS in /proc/PID/status), -1 if unreadable.
long resident_kib(pid_t pid);
// The state letter of pid in /proc/PID/stat ('T' when stopped), '?' if unreadable.
char process_state(pid_t pid);

}  // namespace stress
