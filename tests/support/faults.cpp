/*
 * Turns each fault into a "VARIABLE=value" string, which the fault library reads back inside the
 * started program. Both overloads of entry take the variable from fault_list, so writer and reader
 * cannot drift apart; the value is either a call fault with its count or a file's path. Nothing
 * takes effect until with_faults joins the strings with the preload and the report's path.
 */
#include "support/faults.h"

#include <cstring>
#include <stdexcept>

#include "support/call_faults.h"
#include "support/fault_list.h"

namespace upcase_test {

namespace {

// The environment entry that gives what to the calls of listed.
std::string entry(const fault_list::Entry &listed, const CallFault &what, int calls = EVERY_CALL) {
    return std::string(listed.variable) + "=" + fault_text({what, calls});
}

// The environment entry that names path for listed, a fault that takes a file's name.
std::string entry(const fault_list::Entry &listed, const std::string &path) {
    return std::string(listed.variable) + "=" + path;
}

}  // namespace

std::string binds_fail(int error, int times) {
    return entry(fault_list::BIND, fails_with(error), times);
}

std::string accepts_fail(int error, int times) {
    return entry(fault_list::ACCEPT, fails_with(error), times);
}

std::string stdout_writes_at_most(std::size_t bytes) {
    return entry(fault_list::STDOUT_WRITE, moves_at_most(bytes));
}

std::string stdout_writes_nothing() { return entry(fault_list::STDOUT_WRITE, MOVES_NOTHING); }

std::string socket_writes_at_most(std::size_t bytes) {
    // SOCKET_SEND has the same variable as SOCKET_WRITE, so this single entry limits both write
    // and send on sockets.
    return entry(fault_list::SOCKET_WRITE, moves_at_most(bytes));
}

std::string setsockopts_fail(int error, int times) {
    return entry(fault_list::SETSOCKOPT, fails_with(error), times);
}

std::string flocks_fail(int error, int times) {
    return entry(fault_list::FLOCK, fails_with(error), times);
}

std::string connects_fail(int error, int times) {
    return entry(fault_list::CONNECT, fails_with(error), times);
}

std::string lock_opens_fail(int error, int times) {
    return entry(fault_list::LOCK_OPEN, fails_with(error), times);
}

std::string lstats_fail(const char *file, int error, int times) {
    // Names are compared by content, so "clie.socket" from any array selects CLIENT_SOCKET_LSTAT
    // and its variable.
    for (const fault_list::LookedAtFile &looked : fault_list::LSTATS) {
        if (std::strcmp(looked.name, file) == 0)
            return entry(looked.fault, fails_with(error), times);
    }
    // An unknown name throws here, because a fault that could never happen would let a test pass
    // without testing anything.
    throw std::invalid_argument(std::string("no lstat fault for ") + file);
}

std::string lock_replaced_after_its_lstat(const std::string &replacement_path) {
    // The path is used by rename inside the started program: a relative one is taken from that
    // program's working directory, and it must be on the lock's file system.
    return entry(fault_list::LOCK_REPLACED, replacement_path);
}

std::string listen_waits_for(const std::string &cue_path) {
    // The file must not exist yet when the program reaches its listen, or the wait ends at once.
    return entry(fault_list::LISTEN_CUE, cue_path);
}

std::string unlink_waits_for(const std::string &cue_path) {
    return entry(fault_list::UNLINK_CUE, cue_path);
}

Environment with_faults(const std::vector<std::string> &faults, const std::string &report_path) {
    // Without faults no library is loaded and report_path goes unused, so no report file comes
    // from here.
    if (faults.empty()) return {};
    Environment env = faults;
    env.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
    env.push_back(std::string(fault_list::REPORT_VARIABLE) + "=" + report_path);
    // AddressSanitizer insists on coming first among the loaded libraries; the fault
    // library, loaded before it, only passes calls on to it.
    env.push_back(sanitizer_options_with("verify_asan_link_order=0"));
    return env;
}

}  // namespace upcase_test
