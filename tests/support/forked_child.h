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
};

// Opens path with flags (a new file: mode 0644 less the umask, as posix_spawn's opens)
// as descriptor target, whether or not target was open. False on failure.
bool open_onto(const char *path, int flags, int target);

// Every signal at its default action and none blocked, so that the test's own settings
// do not hide the program's behaviour. False if the mask could not be set.
bool default_signals();

// In the forked child: sets up its streams (then closes every other descriptor), every
// signal at its default action, its group, user, directory and umask, then runs the
// program. Never returns: a step that fails is named on standard error, status 127.
[[noreturn]] void run_forked_child(const ForkedChild &child);

}  // namespace upcase_test
