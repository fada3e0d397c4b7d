// Faults given on cue to a started server or client by the interposed library
// (fault_library.cpp, loaded with LD_PRELOAD): each fault an environment entry for
// Process::start, read by the library when the program first makes that call. What
// each fault does, and the report's line for it, is its entry in fault_list.h; a
// call's result is said in call_faults.h's text form, as the scripted calls say it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/fault_list.h"
#include "support/process.h"

namespace upcase_test {

// The first `times` calls fail with error: of the opens, the lock file's alone; of the
// looks, those at file alone (a name of file_names.h). A probe of a socket's name is a
// program's first connect.
std::string binds_fail(int error, int times);
std::string accepts_fail(int error, int times);
std::string setsockopts_fail(int error, int times);
std::string flocks_fail(int error, int times);
std::string connects_fail(int error, int times);
std::string lock_opens_fail(int error, int times);
std::string lstats_fail(const char *file, int error, int times);
// Every write to standard output moves at most `bytes` bytes, or nothing.
std::string stdout_writes_at_most(std::size_t bytes);
std::string stdout_writes_nothing();
// Every write and send on a socket moves at most `bytes` bytes.
std::string socket_writes_at_most(std::size_t bytes);
// Right after the server's first look at its lock file, replacement_path is renamed
// onto the lock's name.
std::string lock_replaced_after_its_lstat(const std::string &replacement_path);
// The first listen, or the first unlink, waits until the file cue_path exists.
std::string listen_waits_for(const std::string &cue_path);
std::string unlink_waits_for(const std::string &cue_path);

// The environment that gives a program the faults (none: the program runs as it is).
// The library appends a line to report_path for each fault it gives. A sanitizer
// build's program is told that its runtime need not be loaded first.
Environment with_faults(const std::vector<std::string> &faults, const std::string &report_path);

}  // namespace upcase_test
