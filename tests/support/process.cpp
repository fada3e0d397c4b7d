#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/forked_child.h"
#include "support/io.h"

namespace upcase_test {

namespace {

// Sets up stream target_fd of the child as stream says. For a pipe, parent_end gets
// the parent's end and child_end keeps the child's until the spawn is done. Returns
// false if an action could not be planned; throws if a pipe could not be made.
bool plan_stream(posix_spawn_file_actions_t &actions, int target_fd, const Stdio &stream,
                 UniqueFd &parent_end, UniqueFd &child_end) {
    switch (stream.kind) {
        case Stdio::Kind::Inherit:
            return true;
        case Stdio::Kind::Closed:
            return posix_spawn_file_actions_addclose(&actions, target_fd) == 0;
        case Stdio::Kind::File: {
            const int by_direction =
                target_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
            const int flags = stream.flags >= 0 ? stream.flags : by_direction;
            return posix_spawn_file_actions_addopen(&actions, target_fd, stream.path.c_str(), flags,
                                                    0644) == 0;
        }
        case Stdio::Kind::Pipe: {
            // O_CLOEXEC: the ends do not leak into programs started later.
            Ends ends = make_pipe(O_CLOEXEC);
            const bool to_child = target_fd == STDIN_FILENO;
            parent_end = std::move(to_child ? ends.writer : ends.reader);
            child_end = std::move(to_child ? ends.reader : ends.writer);
            return posix_spawn_file_actions_adddup2(&actions, child_end.get(), target_fd) == 0;
        }
    }
    return false;
}

// The child starts with every signal at its default action and none blocked, so
// that the test's own SIGPIPE setting does not hide the programs' behaviour.
bool plan_attributes(posix_spawnattr_t &attr, ProcessGroup group) {
    sigset_t all, none;
    (void)sigfillset(&all);  // cannot fail for a valid set
    (void)sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (group == ProcessGroup::Own) flags |= POSIX_SPAWN_SETPGROUP;
    return posix_spawnattr_setflags(&attr, flags) == 0 &&
           posix_spawnattr_setpgroup(&attr, 0) == 0 &&  // 0: a group named by the child's pid
           posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
           posix_spawnattr_setsigmask(&attr, &none) == 0;
}

// The pids of the running programs of ProcessGroup::Own (0: a free entry), which an
// interrupt of the test kills, since the terminal's signal no longer reaches them.
std::array<std::atomic<pid_t>, 64> own_group_pids{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read by a signal handler");

// The signals by which a terminal, or its loss, ends the test.
constexpr int INTERRUPTS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Kills the programs of own_group_pids, then lets sig end the test as it would have
// (SA_RESETHAND restored its default action; it is delivered once this returns).
void kill_own_groups_then_reraise(int sig) {
    for (const std::atomic<pid_t> &pid : own_group_pids) {
        const pid_t running = pid.load();
        if (running > 0) (void)kill(running, SIGKILL);  // a program this test started
    }
    (void)raise(sig);
}

// Once: kill_own_groups_then_reraise for each interrupt at its default action; one
// that the test was told to ignore stays ignored.
void handle_interrupts() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        for (const int sig : INTERRUPTS) {
            struct sigaction current {};
            if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction handler {};
            handler.sa_handler = kill_own_groups_then_reraise;
            handler.sa_flags = SA_RESETHAND;
            (void)sigemptyset(&handler.sa_mask);
            (void)sigaction(sig, &handler, nullptr);  // cannot fail for these signals
        }
    });
}

// Enters pid in own_group_pids; false if every entry is taken.
bool remember_own_group(pid_t pid) {
    for (std::atomic<pid_t> &entry : own_group_pids) {
        pid_t free = 0;
        if (entry.compare_exchange_strong(free, pid)) return true;
    }
    return false;
}

// Takes pid, which has been reaped, out of own_group_pids, if it is there.
void forget_own_group(pid_t pid) {
    for (std::atomic<pid_t> &entry : own_group_pids) {
        pid_t expected = pid;
        if (entry.compare_exchange_strong(expected, 0)) return;
    }
}

// The words of text between blanks (spaces and tabs).
std::vector<std::string> blank_separated_words(std::string_view text) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// The command line that runs program: the launcher's words (UPCASE_PROGRAM_LAUNCHER),
// then program. The launcher is named by its absolute path, since the exec of an
// unprivileged start looks up nothing. Empty, with the reason in why, otherwise.
std::vector<std::string> command_line(const std::string &program, std::string &why) {
    const char *launcher = std::getenv("UPCASE_PROGRAM_LAUNCHER");
    std::vector<std::string> words = blank_separated_words(launcher != nullptr ? launcher : "");
    if (!words.empty() && words.front().front() != '/') {
        why = "UPCASE_PROGRAM_LAUNCHER: " + words.front() + " is not an absolute path";
        return {};
    }
    words.push_back(program);
    return words;
}

// The test's environment with env in place of the entries of the same names.
std::vector<std::string> environment_with(const Environment &env) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> merged;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name = name_of(*entry);
        bool replaced = false;
        for (const std::string &own : env)
            replaced = replaced || name_of(own) == name;
        if (!replaced) merged.emplace_back(*entry);
    }
    merged.insert(merged.end(), env.begin(), env.end());
    return merged;
}

// The NULL-terminated array of pointers that exec takes, into strings.
std::vector<char *> exec_array(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What the forked child of an unprivileged start needs, made before the fork: the
// child of a threaded process may only make async-signal-safe calls.
struct UnprivilegedChild {
    char *const *argv;  // argv[0] an absolute path
    const char *dir;
    const char *in_path;
    const char *out_path;
    const char *err_path;
    uid_t id;
    std::optional<mode_t> umask;
};

// In the forked child: gives it the streams, signals and user that start_unprivileged
// promises, then runs the program. Never returns.
[[noreturn]] void exec_unprivileged(const UnprivilegedChild &c) {
    const bool ready = open_onto(c.in_path, O_RDONLY, STDIN_FILENO) &&
                       open_onto(c.out_path, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO) &&
                       open_onto(c.err_path, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO) &&
                       close_range(3, ~0U, 0) == 0 && default_signals() &&
                       setgroups(0, nullptr) == 0 && setresgid(c.id, c.id, c.id) == 0 &&
                       setresuid(c.id, c.id, c.id) == 0 && chdir(c.dir) == 0;
    if (c.umask) (void)umask(*c.umask);  // umask cannot fail
    if (ready) (void)execv(c.argv[0], c.argv);
    constexpr char msg[] = "could not start the program as the unprivileged user\n";
    (void)!write(STDERR_FILENO, msg, sizeof(msg) - 1);  // the status says it anyway
    _exit(127);
}

}  // namespace

Process Process::start(const std::string &program, const std::string &dir, const Stdio &in,
                       const Stdio &out, const Stdio &err, const Environment &env,
                       ProcessGroup group) {
    Process p;
    std::vector<std::string> command = command_line(program, p.start_error_);
    if (command.empty()) return p;
    std::vector<std::string> environment = environment_with(env);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0 || posix_spawnattr_init(&attr) != 0) {
        p.start_error_ = "spawn set-up failed";
        return p;
    }
    if (group == ProcessGroup::Own) handle_interrupts();
    UniqueFd child_in, child_out, child_err;
    try {
        const bool planned = plan_stream(actions, STDIN_FILENO, in, p.stdin_, child_in) &&
                             plan_stream(actions, STDOUT_FILENO, out, p.stdout_, child_out) &&
                             plan_stream(actions, STDERR_FILENO, err, p.stderr_, child_err) &&
                             // After the streams are in place: no other descriptor of
                             // the test's (a runner's pipe, say) reaches the program.
                             posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                             posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0 &&
                             plan_attributes(attr, group);
        if (!planned) {
            p.start_error_ = "could not plan the child's streams: " + std::string(strerror(errno));
        } else {
            const std::vector<char *> argv = exec_array(command);
            const std::vector<char *> envp = exec_array(environment);
            const int rc = posix_spawn(&p.pid_, argv[0], &actions, &attr, argv.data(), envp.data());
            if (rc != 0) {
                p.pid_ = -1;
                p.start_error_ = "posix_spawn " + command.front() + ": " + strerror(rc);
            } else if (group == ProcessGroup::Own && !remember_own_group(p.pid_)) {
                p.kill_and_reap();
                p.pid_ = -1;
                p.start_error_ = "too many programs in groups of their own at once";
            }
        }
    } catch (const std::system_error &e) {
        p.start_error_ = e.what();
    }
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attr);
    return p;
}

Process Process::start_unprivileged(const std::string &program, const std::string &dir,
                                    const std::string &err_path, const Unprivileged &as) {
    Process p;
    // Made before the fork: the child of a threaded process may only exec.
    p.program_copy_ = std::make_unique<TempDir>();
    const std::string copy =
        p.program_copy_->file(std::filesystem::path(program).filename().string());
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    if (!error) {
        using std::filesystem::perms;
        std::filesystem::permissions(p.program_copy_->path(),
                                     perms::owner_all | perms::group_read | perms::group_exec |
                                         perms::others_read | perms::others_exec,
                                     error);
    }
    if (error) {
        p.start_error_ =
            "could not copy " + program + " where the user may run it: " + error.message();
        return p;
    }
    // Made before the fork too: the child may only exec.
    std::vector<std::string> command = command_line(copy, p.start_error_);
    if (command.empty()) return p;
    const std::vector<char *> argv = exec_array(command);
    const UnprivilegedChild child{
        argv.data(), dir.c_str(), as.in_path.c_str(), as.out_path.c_str(), err_path.c_str(),
        as.id,       as.umask};
    p.pid_ = fork();
    if (p.pid_ == 0) exec_unprivileged(child);
    if (p.pid_ < 0) p.start_error_ = "fork: " + std::string(strerror(errno));
    return p;
}

Process::Process(Process &&other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      start_error_(std::move(other.start_error_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdout_pending_(std::move(other.stdout_pending_)),
      program_copy_(std::move(other.program_copy_)) {
    other.pid_ = -1;
}

Process &Process::operator=(Process &&other) noexcept {
    if (this == &other) return *this;
    kill_and_reap();
    pid_ = other.pid_;
    status_ = other.status_;
    start_error_ = std::move(other.start_error_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    stdout_pending_ = std::move(other.stdout_pending_);
    program_copy_ = std::move(other.program_copy_);
    other.pid_ = -1;
    return *this;
}

Process::~Process() { kill_and_reap(); }

std::optional<int> Process::wait_exit(milliseconds timeout) {
    if (status_ || pid_ < 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status;
        const pid_t rc = waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            reaped(status);
            return status_;
        }
        if (rc < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

bool Process::running() { return pid_ >= 0 && !wait_exit(milliseconds(0)); }

void Process::kill_and_reap() {
    if (pid_ < 0 || status_) return;
    (void)kill(pid_, SIGKILL);  // only this pid: the test started it
    int status;
    pid_t rc;
    do {
        rc = waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_) reaped(status);
}

void Process::reaped(int wait_status) {
    status_ = wait_status;
    forget_own_group(pid_);
}

std::optional<std::string> Process::read_stdout_line(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto newline = stdout_pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = stdout_pending_.substr(0, newline + 1);
            stdout_pending_.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!stdout_.valid() || read_once(stdout_.get(), stdout_pending_, 4096, left) <= 0)
            return std::nullopt;
    }
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("getrlimit");
        std::abort();
    }
    saved_soft_ = limit.rlim_cur;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("setrlimit");
        std::abort();
    }
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    rlimit limit;
    // The hard limit is untouched, so raising the soft one back cannot fail.
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = saved_soft_;
        (void)setrlimit(RLIMIT_FSIZE, &limit);
    }
}

std::string describe_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited with " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        return "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    return "wait status " + std::to_string(wait_status);
}

std::string describe_status(const std::optional<int> &wait_status) {
    return wait_status ? describe_status(*wait_status) : "did not exit in time";
}

}  // namespace upcase_test
