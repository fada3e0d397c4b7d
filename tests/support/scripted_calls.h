// Scripted stand-ins for accept, read, write and send in the test's own process. A suite
// linked with upcase_scripted_calls has each of those calls, the module's included, routed
// here by -Wl,--wrap; a call on a scripted descriptor follows its script and is recorded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <vector>

#include "support/call_faults.h"

namespace upcase_test {

enum class Syscall { accept, read, write, send };

// One call on the scripted descriptor: the count it asked for (0 for accept) and what
// it returned.
struct SeenCall {
    std::size_t asked;
    ssize_t got;
    bool operator==(const SeenCall &) const = default;
};

inline void PrintTo(const SeenCall &call, std::ostream *os) {
    *os << call.asked << "->" << call.got;
}

// From now on, call on fd takes the next of steps (each step one call's fault), then
// reaches the platform once they are used up; every such call is recorded. Calls on
// other descriptors pass through. Accept moves no bytes, so only fails_with steps are
// accepted for it (else it throws).
void script_call(Syscall call, int fd, const std::vector<CallFault> &steps = {});
// The calls recorded since call was scripted, in order.
const std::vector<SeenCall> &seen_calls(Syscall call);
// How many of call's steps were never reached.
std::size_t steps_left(Syscall call);
// Ends every script: each call reaches the platform again, unrecorded. A fixture calls
// it at the end of each test, since a later test may get the same descriptor number.
void end_scripts();

}  // namespace upcase_test
