// Helpers of the stress drivers that run the real programs: a whole exchange with
// the server, a server whose log is a file, and what /proc tells of a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace stress {

using std::chrono::milliseconds;

// How long an exchange may go without any byte moving before it gives up; far
// beyond any healthy pause, even under valgrind.
inline constexpr milliseconds STALL_LIMIT{30000};

// What came back in an exchange, and whether the server then closed the
// connection (end of stream) as it must once the client has finished sending.
struct Exchanged {
    std::string reply;
    bool closed_by_server = false;
};

// Sends payload to the connected socket fd, one write per piece (pieces add up to
// its size), while reading the reply; then shuts down the sending side and reads to
// end of stream. The reply is short if the exchange failed, and closed_by_server
// false if it failed or stalled for STALL_LIMIT.
Exchanged exchange(int fd, std::string_view payload, const std::vector<std::size_t> &pieces);

// Connects to the server in dir (unbound, or bound to bind_name), sends a random
// payload of 0 to max_len bytes in random pieces and checks the reply byte for
// byte. Returns the bytes checked, or nothing if the reply was wrong or short or
// the server did not close the connection after it.
std::optional<std::size_t> checked_exchange(const upcase_test::TempDir &dir, std::size_t max_len,
                                            const std::optional<std::string> &bind_name = {});

// A running server whose standard output goes to dir/server.out, so that no pipe
// fills however many clients it announces.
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

// The number of open descriptors of pid (/proc/PID/fd), -1 if unreadable.
int open_descriptors(pid_t pid);
// The resident memory of pid in KiB (VmRSS in /proc/PID/status), -1 if unreadable.
long resident_kib(pid_t pid);

}  // namespace stress
