/*
 * Starts programs that all wait on the read end of one pipe, then lets them go together by closing
 * its write end. The pipe is opened at construction and each program added is given the same read
 * end; waiting and killing then walk the programs in the order they were added. A separate check
 * compares the tasks running now, plus the wanted number, with the kernel's and the user's limits.
 */
#include "support/starting_line.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "support/io.h"

namespace upcase_test {

namespace {

// The number at the start of text, or -1 if there is none.
long leading_number(const std::string &text) {
    try {
        // Parsing stops at the first character that is not part of the number, so "80 11206" gives
        // 80; empty or out-of-range text throws and becomes -1.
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

StartingLine::StartingLine() {
    int gate[2];  // O_CLOEXEC: gone from every program once it runs
    check_platform(pipe2(gate, O_CLOEXEC) == 0, "pipe2");
    gate_reader_.reset(gate[0]);
    gate_writer_.reset(gate[1]);
}

Process &StartingLine::hold(const std::string &program, const std::string &dir, StartOptions how) {
    how.gate = gate_reader_.get();
    programs_.push_back(Process::start(program, dir, how));
    return programs_.back();
}

void StartingLine::release() {
    // Closing the writer gives end of file to every blocked reader, where a byte written would
    // wake only one.
    gate_writer_.reset();
    gate_reader_.reset();
}

std::size_t StartingLine::wait_all(milliseconds timeout) {
    // One deadline covers all the programs: of 1000 ms, a first exit after 700 leaves 300 for the
    // rest. Once it has passed, each remaining program is still checked, with a wait of 0.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t running = 0;
    for (Process &program : programs_) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        (void)program.wait_exit(std::max(left, milliseconds(0)));  // running() says it
        running += program.running() ? 1 : 0;
    }
    return running;
}

void StartingLine::kill_all() {
    for (Process &program : programs_)
        program.kill_and_reap();
    release();  // after the kills: a program still held never runs
}

std::optional<std::string> no_room_for_processes(std::size_t count) {
    const long now = tasks_now();
    if (now < 0) return "the tasks running now could not be read from /proc/loadavg";
    const long needed = now + static_cast<long>(count);
    for (const char *limit : {"pid_max", "threads-max"}) {
        const long allowed = leading_number(read_file(std::string("/proc/sys/kernel/") + limit));
        // A limit that did not parse is -1, below any needed, so it too counts as no room; a limit
        // equal to needed passes.
        if (allowed < needed) {
            return "kernel." + std::string(limit) + " is " + std::to_string(allowed) +
                   ", below the " + std::to_string(now) + " tasks running and " +
                   std::to_string(count) + " more";
        }
    }
    // The soft limit, rlim_cur, is the one enforced. needed includes other users' tasks, so this
    // comparison is on the strict side.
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
