// Programs held at one starting line and released together: for starts at the same
// instant, which one Process::start after another cannot give.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/timeouts.h"

namespace upcase_test {

// One program to hold: its path (absolute) and its standard streams, read from the
// file in_path and written to the files out_path and err_path (created or truncated).
struct HeldProgram {
    std::string path;
    std::string in_path;
    std::string out_path;
    std::string err_path;
};

// Each program is a forked child with its streams open in dir, blocked in a read of one
// pipe until release() closes the pipe's last writer; then each runs its program with
// the test's environment and every signal at its default action. UPCASE_PROGRAM_LAUNCHER
// is not honoured: a launcher's start-up would come between the release and the program,
// and the programs would no longer start together. Children still running when it goes
// are killed by their pids and reaped; if the thread that made the line ends first, the
// kernel kills them (PR_SET_PDEATHSIG), held or running.
class StartingLine {
  public:
    // Holds every program of programs, or as many as could be forked (held() < the
    // count; start_error() says why).
    StartingLine(const std::string &dir, const std::vector<HeldProgram> &programs);
    StartingLine(const StartingLine &) = delete;
    StartingLine &operator=(const StartingLine &) = delete;
    ~StartingLine() { kill_all(); }

    std::size_t held() const { return pids_.size(); }
    const std::string &start_error() const { return start_error_; }
    pid_t pid(std::size_t i) const { return pids_[i]; }

    // Lets every held child run its program at once.
    void release();
    // Reaps every child that has exited by now; returns how many still run.
    std::size_t reap_exited();
    // Waits up to timeout for every child's exit; returns how many still run.
    std::size_t wait_all(milliseconds timeout);
    // The wait status of child i, or nothing while it runs.
    const std::optional<int> &status(std::size_t i) const { return statuses_[i]; }
    // Kills every child still running by its pid (SIGKILL) and reaps it.
    void kill_all();

  private:
    std::vector<pid_t> pids_;
    std::vector<std::optional<int>> statuses_;
    int gate_ = -1;  // the pipe's writer, open until release()
    std::string start_error_;
};

// Why count more processes cannot run here at once, or nothing if they can: the tasks
// running now and count must stay within the kernel's pid_max and threads-max, and,
// for a user other than root, within RLIMIT_NPROC.
std::optional<std::string> no_room_for_processes(std::size_t count);

}  // namespace upcase_test
