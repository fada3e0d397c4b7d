#include "support/starting_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "support/forked_child.h"
#include "support/io.h"

namespace upcase_test {

namespace {

// What one held child needs, every byte of it made before the fork.
struct ChildPlan {
    const char *dir;
    const char *in_path;
    const char *out_path;
    const char *err_path;
    char *const *argv;
    pid_t test;  // the process that forks the children
};

// In a forked child (only async-signal-safe calls: it is a copy of a test process that
// may have threads): sets up what plan says, waits at the line until every writer of the
// gate is closed, then runs the program. Never returns.
[[noreturn]] void run_when_released(const ChildPlan &plan, int gate_reader, int gate_writer) {
    (void)close(gate_writer);  // the parent's is then the line's only writer
    // A test that dies takes its children along, held or running, instead of releasing them.
    const bool ready = prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == plan.test &&
                       open_onto(plan.in_path, O_RDONLY, STDIN_FILENO) &&
                       open_onto(plan.out_path, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO) &&
                       open_onto(plan.err_path, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO) &&
                       chdir(plan.dir) == 0 && default_signals();
    char byte;
    ssize_t n;
    do {
        n = read(gate_reader, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (ready && n == 0) (void)execve(plan.argv[0], plan.argv, environ);  // the gate: O_CLOEXEC
    constexpr char msg[] = "the held program could not be started\n";
    (void)!write(STDERR_FILENO, msg, sizeof(msg) - 1);  // the status says it anyway
    _exit(127);
}

// The number at the start of text, or -1 if there is none.
long leading_number(const std::string &text) {
    try {
        return std::stol(text);
    } catch (const std::exception &) {
        return -1;
    }
}

// The tasks (threads) that exist now: the total of /proc/loadavg's "running/total".
long tasks_now() {
    const std::string loadavg = read_file("/proc/loadavg");
    const std::size_t slash = loadavg.find('/');
    return slash == std::string::npos ? -1 : leading_number(loadavg.substr(slash + 1));
}

}  // namespace

StartingLine::StartingLine(const std::string &dir, const std::vector<HeldProgram> &programs) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        start_error_ = "pipe2: " + std::string(strerror(errno));
        return;
    }
    gate_ = gate[1];
    std::vector<std::string> paths;  // copies that argv may point into
    std::vector<std::array<char *, 2>> argvs;
    paths.reserve(programs.size());
    argvs.reserve(programs.size());
    for (const HeldProgram &program : programs) {
        paths.push_back(program.path);
        argvs.push_back({paths.back().data(), nullptr});
    }
    pids_.reserve(programs.size());
    statuses_.reserve(programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const ChildPlan plan{dir.c_str(),
                             programs[i].in_path.c_str(),
                             programs[i].out_path.c_str(),
                             programs[i].err_path.c_str(),
                             argvs[i].data(),
                             getpid()};
        const pid_t pid = fork();
        if (pid == 0) run_when_released(plan, gate[0], gate[1]);
        if (pid < 0) {
            start_error_ = "fork of program " + std::to_string(i + 1) + " of " +
                           std::to_string(programs.size()) + ": " + strerror(errno);
            break;
        }
        pids_.push_back(pid);
        statuses_.emplace_back();
    }
    (void)close(gate[0]);  // the children hold their own copies
}

void StartingLine::release() {
    if (gate_ < 0) return;
    (void)close(gate_);  // a pipe's end: nothing is lost if close reports an error
    gate_ = -1;
}

std::size_t StartingLine::reap_exited() {
    std::size_t running = 0;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        if (statuses_[i]) continue;
        int status;
        if (waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
            statuses_[i] = status;
        } else {
            ++running;
        }
    }
    return running;
}

std::size_t StartingLine::wait_all(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t running = reap_exited();
        if (running == 0 || std::chrono::steady_clock::now() >= deadline) return running;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

void StartingLine::kill_all() {
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        if (!statuses_[i]) (void)kill(pids_[i], SIGKILL);  // only our own child's pid
    }
    release();  // after the kills: a child still held never runs its program
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        if (statuses_[i]) continue;
        int status;
        pid_t rc;
        do {
            rc = waitpid(pids_[i], &status, 0);
        } while (rc < 0 && errno == EINTR);
        if (rc == pids_[i]) statuses_[i] = status;
    }
}

std::optional<std::string> no_room_for_processes(std::size_t count) {
    const long now = tasks_now();
    if (now < 0) return "the tasks running now could not be read from /proc/loadavg";
    const long needed = now + static_cast<long>(count);
    for (const char *limit : {"pid_max", "threads-max"}) {
        const long allowed = leading_number(read_file(std::string("/proc/sys/kernel/") + limit));
        if (allowed < needed) {
            return "kernel." + std::string(limit) + " is " + std::to_string(allowed) +
                   ", below the " + std::to_string(now) + " tasks running and " +
                   std::to_string(count) + " more";
        }
    }
    rlimit processes;
    if (getrlimit(RLIMIT_NPROC, &processes) != 0) return "getrlimit RLIMIT_NPROC failed";
    // The kernel does not hold root to RLIMIT_NPROC.
    if (getuid() != 0 && processes.rlim_cur != RLIM_INFINITY &&
        processes.rlim_cur < static_cast<rlim_t>(needed)) {
        return "RLIMIT_NPROC (ulimit -u) is " + std::to_string(processes.rlim_cur) +
               ", below the " + std::to_string(now) + " tasks running and " +
               std::to_string(count) + " more";
    }
    return std::nullopt;
}

}  // namespace upcase_test
