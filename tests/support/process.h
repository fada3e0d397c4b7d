// A program started by a test: each standard stream a pipe, a file, inherited or
// closed; its exit waited for with a timeout. It starts with every signal at its
// default action and no other descriptor of the test's, and is killed by its pid and
// reaped if still running when it goes.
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
// A second such user, for the cases where two users share a directory. Any unused
// number will do: setresuid needs no passwd entry.
inline constexpr uid_t OTHER_UNPRIVILEGED_ID = 65533;

// How an unprivileged start runs the program: as which user (and group of the same
// number), its standard input and output, and its umask (nothing: the test's).
struct Unprivileged {
    uid_t id = UNPRIVILEGED_ID;
    std::string in_path = "/dev/null";
    std::string out_path = "/dev/null";
    std::optional<mode_t> umask = std::nullopt;
};

// The process group that a started program joins.
enum class ProcessGroup {
    Shared,  // the test's: a terminal's Ctrl-C reaches both
    // One that it leads, out of reach of the hang-up that an orphaned group with a
    // stopped member gets. The test then kills it by its pid, even on SIGINT or SIGHUP.
    Own,
};

// A program started by a test; it may be moved, not copied. Every start puts the words
// of UPCASE_PROGRAM_LAUNCHER (the first an absolute path) in front of the program:
// "/usr/bin/valgrind --tool=memcheck" checks each one.
class Process {
  public:
    // Starts program in directory dir, its environment the test's with env, in group.
    // Returns a Process whose pid() is -1 if the start failed (reason: start_error()).
    static Process start(const std::string &program, const std::string &dir, const Stdio &in,
                         const Stdio &out, const Stdio &err, const Environment &env = {},
                         ProcessGroup group = ProcessGroup::Shared);
    // Starts program in dir as the user, with the streams and umask, that `as` says;
    // stderr to err_path. Every file is opened before the user changes. It runs from a
    // copy that user may reach, and forks, as posix_spawn cannot change user; status 127
    // means it could not start as that user (see its stderr).
    static Process start_unprivileged(const std::string &program, const std::string &dir,
                                      const std::string &err_path, const Unprivileged &as = {});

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
    // Keeps the wait status of the program, which has been reaped.
    void reaped(int wait_status);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string start_error_;
    UniqueFd stdin_, stdout_, stderr_;
    std::string stdout_pending_;
    std::unique_ptr<TempDir> program_copy_;  // outlives the program: destroyed after the kill
};

// Lowers the test's file-size limit (RLIMIT_FSIZE) to bytes while it lives, for the
// programs started meanwhile to inherit; the test must write no file in that time.
// Aborts if the limit cannot be set.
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
