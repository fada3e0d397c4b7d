// A whole exchange with the real server, and a server whose log is a file, as the
// stress drivers run them (their fixture is in server_fixture.h).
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

}  // namespace stress
