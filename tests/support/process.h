// A program started by a test: each standard stream a pipe, a file, inherited or
// closed; its exit waited for with a timeout. It starts with every signal at its
// default action and no other descriptor of the test's, and is killed by its pid and
// reaped if still running when it goes.
#pragma once

#include <sys/resource.h>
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

// The environment entry that gives a sanitizer build's program the test's
// ASAN_OPTIONS and then options ("name=value:..."); a program built without
// sanitizers ignores it.
std::string sanitizer_options_with(const std::string &options);

// The user and group that a root test runs a program as (nobody, nogroup).
inline constexpr uid_t UNPRIVILEGED_ID = 65534;
// A second such user, for the cases where two users share a directory. Any unused
// number will do: setresuid needs no passwd entry.
inline constexpr uid_t OTHER_UNPRIVILEGED_ID = 65533;

// The process group that a started program joins.
enum class ProcessGroup {
    Shared,  // the test's: a terminal's Ctrl-C reaches both
    // One that it leads, out of reach of the hang-up that an orphaned group with a
    // stopped member gets. The test then kills it by its pid, even on SIGINT or SIGHUP.
    Own,
};

// How a test starts a program. Every field has a default, so that a call names only
// what it changes: Process::start(path, dir, {.out = Stdio::pipe(), .env = faults}).
struct StartOptions {
    Stdio in = Stdio::file("/dev/null");
    Stdio out = Stdio::file("/dev/null");
    Stdio err = Stdio::file("/dev/null");
    Environment env = {};
    ProcessGroup group = ProcessGroup::Shared;
    // Runs the program as this user and the group of the same number (a root test's
    // choice), from a copy that the user may reach wherever the program lies; every
    // file is opened before the user changes. Nothing: the test's own user.
    std::optional<uid_t> user = std::nullopt;
    std::optional<mode_t> umask = std::nullopt;  // nothing: the test's
    // The most descriptors that the program may have open (RLIMIT_NOFILE's soft limit;
    // the hard one stays). The program then runs without UPCASE_PROGRAM_LAUNCHER, whose
    // own descriptors (a log's) would count against it. Nothing: the test's.
    std::optional<rlim_t> descriptor_limit = std::nullopt;
    // The reading end of a pipe (not a standard stream's number) at which the program
    // is held: it runs once every writer of the pipe is closed (StartingLine's release),
    // and it runs without UPCASE_PROGRAM_LAUNCHER, whose start-up would come between
    // the release and the program. If the thread that started it ends first, the
    // kernel kills it (PR_SET_PDEATHSIG), held or running. -1: not held.
    int gate = -1;
};

// A program started by a test; it may be moved, not copied. Every start but a held or
// a descriptor-limited one puts the words of UPCASE_PROGRAM_LAUNCHER (the first an
// absolute path) in front of the program: "/usr/bin/valgrind --tool=memcheck" checks
// each one.
class Process {
  public:
    // Starts program in directory dir as how says. Returns a Process whose pid() is -1
    // if the start failed (reason: start_error()); status 127 means that the forked
    // child could not set itself up (its standard error says which step failed).
    static Process start(const std::string &program, const std::string &dir,
                         const StartOptions &how = {});

    Process(Process &&) noexcept;
    // Kills and reaps the program this one held, then takes over other's.
    Process &operator=(Process &&) noexcept;
    Process(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    const std::string &start_error() const { return start_error_; }
    // The parent's ends of the stdin and stdout pipes asked for (-1 for other kinds).
    int stdin_fd() const { return stdin_.get(); }
    int stdout_fd() const { return stdout_.get(); }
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
    // The starts that posix_spawn can make: no user, no umask, no gate.
    void spawn(const std::string &program, const std::string &dir, const StartOptions &how);
    // The other starts: a fork, and a child that sets itself up and runs the program.
    void fork_and_exec(const std::string &program, const std::string &dir, const StartOptions &how);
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
