#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

// The flags with which stream, a file, is opened as descriptor target: its own, else
// by direction (standard input read, the others created or truncated).
int file_flags(int target, const Stdio &stream) {
    if (stream.flags >= 0) return stream.flags;
    return target == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
}

// A pipe for stream target of a child: parent_end gets the parent's end, child_end the
// child's, to be closed once the child has its copy. False if pipe2 failed.
bool make_stream_pipe(int target, UniqueFd &parent_end, UniqueFd &child_end) {
    int ends[2];  // reader, writer
    // O_CLOEXEC: the ends do not leak into programs started later.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const bool to_child = target == STDIN_FILENO;
    parent_end.reset(ends[to_child ? 1 : 0]);
    child_end.reset(ends[to_child ? 0 : 1]);
    return true;
}

// Plans stream target of a spawned child as stream says, a pipe's ends as
// make_stream_pipe gives them. False if an action could not be planned.
bool plan_stream(posix_spawn_file_actions_t &actions, int target, const Stdio &stream,
                 UniqueFd &parent_end, UniqueFd &child_end) {
    switch (stream.kind) {
        case Stdio::Kind::Inherit:
            return true;
        case Stdio::Kind::Closed:
            return posix_spawn_file_actions_addclose(&actions, target) == 0;
        case Stdio::Kind::File:
            return posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(),
                                                    file_flags(target, stream), 0644) == 0;
        case Stdio::Kind::Pipe:
            return make_stream_pipe(target, parent_end, child_end) &&
                   posix_spawn_file_actions_adddup2(&actions, child_end.get(), target) == 0;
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

// Here because a terminal's Ctrl-C misses ProcessGroup::Own: an interrupt kills these pids.
std::array<std::atomic<pid_t>, 64> own_group_pids{};  // 0: a free entry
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

// The command line that runs program: the launcher's words (UPCASE_PROGRAM_LAUNCHER)
// if launched, then program. The launcher is named by its absolute path, since the exec
// of a forked child looks up nothing. Empty, with the reason in why, otherwise.
std::vector<std::string> command_line(const std::string &program, bool launched, std::string &why) {
    const char *launcher = launched ? std::getenv("UPCASE_PROGRAM_LAUNCHER") : nullptr;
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

// A copy of program in a fresh directory of copy_dir that every user may enter and
// run; its path, or "" with the reason in why.
std::string reachable_copy(const std::string &program, TempDir &copy_dir, std::string &why) {
    const std::string copy = copy_dir.file(std::filesystem::path(program).filename().string());
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    if (!error) {
        using std::filesystem::perms;
        std::filesystem::permissions(copy_dir.path(),
                                     perms::owner_all | perms::group_read | perms::group_exec |
                                         perms::others_read | perms::others_exec,
                                     error);
    }
    if (!error) return copy;
    why = "could not copy " + program + " where the user may run it: " + error.message();
    return "";
}

}  // namespace

Process Process::start(const std::string &program, const std::string &dir,
                       const StartOptions &how) {
    Process p;
    if (how.group == ProcessGroup::Own) handle_interrupts();
    if (how.gate >= 0 && how.gate <= STDERR_FILENO) {
        p.start_error_ = "the gate is a standard stream's descriptor";
    } else if (!how.user && !how.umask && !how.descriptor_limit && how.gate < 0) {
        p.spawn(program, dir, how);
    } else {
        p.fork_and_exec(program, dir, how);
    }
    if (p.pid_ > 0 && how.group == ProcessGroup::Own && !remember_own_group(p.pid_)) {
        p.kill_and_reap();
        p.pid_ = -1;
        p.start_error_ = "too many programs in groups of their own at once";
    }
    return p;
}

void Process::spawn(const std::string &program, const std::string &dir, const StartOptions &how) {
    std::vector<std::string> command = command_line(program, true, start_error_);
    if (command.empty()) return;
    std::vector<std::string> environment = environment_with(how.env);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0 || posix_spawnattr_init(&attr) != 0) {
        start_error_ = "spawn set-up failed";
        return;
    }
    UniqueFd child_in, child_out, child_err;
    const bool planned = plan_stream(actions, STDIN_FILENO, how.in, stdin_, child_in) &&
                         plan_stream(actions, STDOUT_FILENO, how.out, stdout_, child_out) &&
                         plan_stream(actions, STDERR_FILENO, how.err, stderr_, child_err) &&
                         // After the streams are in place: no other descriptor of the
                         // test's (a runner's pipe, say) reaches the program.
                         posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                         posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0 &&
                         plan_attributes(attr, how.group);
    if (!planned) {
        start_error_ = "could not plan the child's streams: " + std::string(strerror(errno));
    } else {
        const std::vector<char *> argv = exec_array(command);
        const std::vector<char *> envp = exec_array(environment);
        const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
        if (rc != 0) {
            pid_ = -1;
            start_error_ = "posix_spawn " + command.front() + ": " + strerror(rc);
        }
    }
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attr);
}

void Process::fork_and_exec(const std::string &program, const std::string &dir,
                            const StartOptions &how) {
    // Everything is made before the fork: the child of a threaded process may only
    // make async-signal-safe calls.
    std::string path = program;
    if (how.user) {
        program_copy_ = std::make_unique<TempDir>();
        path = reachable_copy(program, *program_copy_, start_error_);
        if (path.empty()) return;
    }
    const bool launched = how.gate < 0 && !how.descriptor_limit;
    std::vector<std::string> command = command_line(path, launched, start_error_);
    if (command.empty()) return;
    std::vector<std::string> environment = environment_with(how.env);
    const std::vector<char *> argv = exec_array(command);
    const std::vector<char *> envp = exec_array(environment);
    ForkedChild child{.argv = argv.data(),
                      .envp = envp.data(),
                      .dir = dir.c_str(),
                      .streams = {},
                      .own_group = how.group == ProcessGroup::Own,
                      .user = how.user,
                      .umask = how.umask,
                      .descriptor_limit = how.descriptor_limit,
                      .gate = how.gate,
                      .parent = getpid()};
    const Stdio *streams[] = {&how.in, &how.out, &how.err};
    UniqueFd *parent_ends[] = {&stdin_, &stdout_, &stderr_};
    UniqueFd child_ends[3];
    for (int target = 0; target < 3; ++target) {
        const Stdio &stream = *streams[target];
        if (stream.kind == Stdio::Kind::Pipe &&
            !make_stream_pipe(target, *parent_ends[target], child_ends[target])) {
            start_error_ = "pipe2: " + std::string(strerror(errno));
            return;
        }
        child.streams[target] = {stream.kind, stream.path.c_str(), file_flags(target, stream),
                                 child_ends[target].get()};
    }
    pid_ = fork();
    if (pid_ == 0) run_forked_child(child);
    if (pid_ < 0) start_error_ = "fork: " + std::string(strerror(errno));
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

std::string sanitizer_options_with(const std::string &options) {
    const char *given = std::getenv("ASAN_OPTIONS");
    const std::string before = given != nullptr && *given != '\0' ? std::string(given) + ":" : "";
    return "ASAN_OPTIONS=" + before + options;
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
