// For a child that a test forks to run a program: a copy of a process that may have
// threads, so every step here makes only async-signal-safe calls.
#pragma once

namespace upcase_test {

// Opens path with flags (a new file: mode 0666 less the umask) as descriptor target,
// whether or not target was open. False on failure.
bool open_onto(const char *path, int flags, int target);

// Every signal at its default action and none blocked, so that the test's own settings
// do not hide the program's behaviour. False if the mask could not be set.
bool default_signals();

}  // namespace upcase_test
