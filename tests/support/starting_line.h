// Programs held at one starting line and released together: for starts at the same
// instant, which one Process::start after another cannot give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/process.h"
#include "support/timeouts.h"

namespace upcase_test {

// Programs held at one gate, a pipe that each blocks in a read of until release()
// closes its writer. A held program runs without UPCASE_PROGRAM_LAUNCHER (see
// StartOptions::gate), so that the programs start together. Programs still running when
// the line goes are killed by their pids and reaped, a held one before it can run.
class StartingLine {
  public:
    // A line with no program at it yet. Throws if its gate cannot be made.
    StartingLine();
    StartingLine(const StartingLine &) = delete;
    StartingLine &operator=(const StartingLine &) = delete;
    ~StartingLine() { kill_all(); }

    // Starts program in dir as Process::start does with how, held at the line (after
    // release(), not held). Returns it, pid() -1 if it could not start; the reference
    // holds until the next hold().
    Process &hold(const std::string &program, const std::string &dir, StartOptions how = {});
    // Program i, in the order of the holds.
    Process &operator[](std::size_t i) { return programs_[i]; }

    // Lets every held program run at once.
    void release();
    // Waits up to timeout for every program's exit; returns how many still run.
    std::size_t wait_all(milliseconds timeout);
    // Kills every program still running by its pid (SIGKILL) and reaps it, then
    // releases the line: a program still held never runs.
    void kill_all();

  private:
    UniqueFd gate_reader_, gate_writer_;  // both open until release()
    std::vector<Process> programs_;
};

// Why count more processes cannot run here at once, or nothing if they can: the tasks
// running now and count must stay within the kernel's pid_max and threads-max, and,
// for a user other than root, within RLIMIT_NPROC.
std::optional<std::string> no_room_for_processes(std::size_t count);

}  // namespace upcase_test
