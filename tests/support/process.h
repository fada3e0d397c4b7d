// A program started by a test, bounded in time: each standard stream a pipe, a file,
// inherited or closed; its exit waited for with a timeout; its output read by lines.
// A Process still running when it goes out of scope is killed by its pid (SIGKILL)
// and reaped. Every program starts with each signal at its default action and none
// blocked, whatever the test process set for itself.
//
// When UPCASE_PROGRAM_LAUNCHER is set, its blank-separated words are put in front of
// every program started here, the unprivileged starts included: "/usr/bin/valgrind
// --tool=memcheck" runs each under the memory checker. Its first word must be an
// absolute path; a start with any other fails with the reason.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace upcase_test {

// How one standard stream of a started program is connected.
struct Stdio {
    enum class Kind { Inherit, Pipe, File, Closed };
    Kind kind = Kind::Inherit;
    std::string path;  // for File
    int flags = -1;    // for File: open flags; -1 reads stdin, creates or truncates the others

    static Stdio inherit() { return {}; }
    static Stdio pipe() { return {Kind::Pipe, {}, -1}; }
    static Stdio file(std::string path) { return {Kind::File, std::move(path), -1}; }
    // path opened with flags whatever the stream, e.g. standard input open for writing.
    static Stdio opened(std::string path, int flags) {
        return {Kind::File, std::move(path), flags};
    }
    // The stream is closed in the program.
    static Stdio closed() { return {Kind::Closed, {}, -1}; }
};

// Entries ("NAME=value") that a program's environment has beyond the test's own,
// each in place of the test's entry of that name.
using Environment = std::vector<std::string>;

// The user and group that a root test runs a program as (nobody, nogroup).
inline constexpr uid_t UNPRIVILEGED_ID = 65534;

// A program started by a test. Moving is allowed; copying is not.
class Process {
  public:
    // Starts program in directory dir, its environment the test's with env. Returns a
    // Process whose pid() is -1 if the start failed (the reason is in start_error()).
    static Process start(const std::string &program, const std::string &dir, const Stdio &in,
                         const Stdio &out, const Stdio &err, const Environment &env = {});
    // Starts program in dir as UNPRIVILEGED_ID, with stdin and stdout /dev/null and
    // stderr to err_path (opened before the user changes). The program runs from a
    // copy in a directory that user may enter, since the original may lie where only
    // root may go; the copy goes with the Process. Only root may do this, and
    // posix_spawn cannot change user, so it forks; exit status 127 means the program
    // could not be started as that user (the reason is on its stderr).
    static Process start_unprivileged(const std::string &program, const std::string &dir,
                                      const std::string &err_path);

    Process(Process &&) noexcept;
    // Kills and reaps the program this one held, then takes over other's.
    Process &operator=(Process &&) noexcept;
    Process(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    const std::string &start_error() const { return start_error_; }
    // The parent's ends of the pipes asked for (-1 for other kinds).
    int stdin_fd() const { return stdin_.get(); }
    int stdout_fd() const { return stdout_.get(); }
    int stderr_fd() const { return stderr_.get(); }
    // Closes the parent's end of the stdin pipe: the program sees end of input.
    void close_stdin() { stdin_.reset(); }

    // Waits up to timeout for the exit; returns the wait status, or nothing if the
    // program still runs. After an exit, further calls return the same status.
    std::optional<int> wait_exit(milliseconds timeout = EXIT_TIMEOUT);
    // True while the program has not exited (reaps it if it just did).
    bool running();
    // Kills the program by its pid (SIGKILL) and reaps it; no-op once exited.
    void kill_and_reap();

    // The next line of the stdout pipe, newline included, within timeout; nothing on
    // timeout or end of stream (a partial last line is then kept for the next call).
    std::optional<std::string> read_stdout_line(milliseconds timeout = IO_TIMEOUT);

  private:
    Process() = default;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string start_error_;
    UniqueFd stdin_, stdout_, stderr_;
    std::string stdout_pending_;
    std::unique_ptr<TempDir> program_copy_;  // outlives the program: destroyed after the kill
};

// Lowers the file-size limit (RLIMIT_FSIZE) of the test process to bytes while it
// lives, so that the programs started meanwhile inherit it; restores it after. The
// test itself must write no file in that time. Aborts if the limit cannot be set.
class ScopedFileSizeLimit {
  public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ScopedFileSizeLimit(const ScopedFileSizeLimit &) = delete;
    ScopedFileSizeLimit &operator=(const ScopedFileSizeLimit &) = delete;
    ~ScopedFileSizeLimit();

  private:
    unsigned long saved_soft_;
};

// "exited with 255", "killed by signal 13 (Broken pipe)", ... for failure messages.
std::string describe_status(int wait_status);
// describe_status, or "did not exit in time" for a program still running.
std::string describe_status(const std::optional<int> &wait_status);

}  // namespace upcase_test
