/*
 * Builds the environment entries through which a test asks for faults in a program it starts. Each
 * builder returns one NAME=value string, holding a fault in text form or, for the two waits, the
 * path of a cue file. The last function joins the chosen entries with the preload and report
 * settings that put them into effect. The test's own environment is read but not changed.
 */
#include "support/faults.h"

#include <cstdlib>

#include "support/call_faults.h"

namespace upcase_test {

namespace {

// The environment entry that gives fault to the calls that variable is read for.
std::string entry(const char *variable, const CallFault &fault, int calls = EVERY_CALL) {
    // accepts_fail(24, 2) gives "UPCASE_FAULT_ACCEPT=fail 24 x2"; without a count the " x" part is
    // left out and the fault holds for every call it changes.
    return std::string(variable) + "=" + fault_text({fault, calls});
}

}  // namespace

std::string binds_fail(int error, int times) {
    return entry("UPCASE_FAULT_BIND", fails_with(error), times);
}

std::string accepts_fail(int error, int times) {
    return entry("UPCASE_FAULT_ACCEPT", fails_with(error), times);
}

std::string stdout_writes_at_most(std::size_t bytes) {
    return entry("UPCASE_FAULT_STDOUT", moves_at_most(bytes));
}

std::string stdout_writes_nothing() { return entry("UPCASE_FAULT_STDOUT", MOVES_NOTHING); }

// The library reads this one variable for both write and send, so the limit holds whichever of
// them the program uses on a socket.
std::string socket_writes_at_most(std::size_t bytes) {
    return entry("UPCASE_FAULT_SOCKET", moves_at_most(bytes));
}

std::string setsockopts_fail(int error, int times) {
    return entry("UPCASE_FAULT_SETSOCKOPT", fails_with(error), times);
}

std::string flocks_fail(int error, int times) {
    return entry("UPCASE_FAULT_FLOCK", fails_with(error), times);
}

std::string connects_fail(int error, int times) {
    return entry("UPCASE_FAULT_CONNECT", fails_with(error), times);
}

std::string lock_opens_fail(int error, int times) {
    return entry("UPCASE_FAULT_LOCK_OPEN", fails_with(error), times);
}

std::string lock_lstats_fail(int error, int times) {
    return entry("UPCASE_FAULT_LOCK_LSTAT", fails_with(error), times);
}

std::string listen_waits_for(const std::string &cue_path) {
    return "UPCASE_FAULT_LISTEN_CUE=" + cue_path;
}

std::string unlink_waits_for(const std::string &cue_path) {
    return "UPCASE_FAULT_UNLINK_CUE=" + cue_path;
}

Environment with_faults(const std::vector<std::string> &faults, const std::string &report_path) {
    // With no faults the library is not loaded, and report_path goes unused.
    if (faults.empty()) return {};
    Environment env = faults;
    env.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
    env.push_back("UPCASE_FAULT_REPORT=" + report_path);
    // AddressSanitizer insists on coming first among the loaded libraries; the fault
    // library, loaded before it, only passes calls on to it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0", while
    // an unset or empty value adds no colon.
    const std::string given = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    env.push_back("ASAN_OPTIONS=" + given + "verify_asan_link_order=0");
    return env;
}

}  // namespace upcase_test
