// The child that Process::start forks for a start that posix_spawn cannot make: a copy
// of a process that may have threads, so every step here makes only async-signal-safe
// calls, on what the parent made before the fork.
#pragma once

#include <sys/types.h>

#include <optional>

#include "support/process.h"

namespace upcase_test {

// One standard stream of the child, as Stdio says it.
struct ChildStream {
    Stdio::Kind kind;
    const char *path;  // for File
    int flags;         // for File: the open flags
    int pipe_end;      // for Pipe: the child's end
};

// Everything that the forked child does before it runs the program.
struct ForkedChild {
    char *const *argv;  // argv[0] an absolute path
    char *const *envp;
    const char *dir;
    ChildStream streams[3];  // standard input, output and error
    bool own_group;
    std::optional<uid_t> user;
    std::optional<mode_t> umask;
    std::optional<rlim_t> descriptor_limit;
    int gate;      // a pipe's reader to wait at (StartOptions::gate), or -1
    pid_t parent;  // the test process that forks the child
};

// In the forked child: sets up its streams (then closes every other descriptor but the
// gate), every signal at its default action, its group, user, directory, umask and
// descriptor limit, waits
// at the gate if it has one, then runs the program. Never returns: a step that fails is named on
// standard error, status 127.
[[noreturn]] void run_forked_child(const ForkedChild &child);

}  // namespace upcase_test
