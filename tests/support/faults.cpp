#include "support/faults.h"

#include <cstdlib>

namespace upcase_test {

std::string binds_fail(int error, int times) {
    return "UPCASE_FAULT_BIND=" + std::to_string(error) + " " + std::to_string(times);
}

std::string accepts_fail(int error, int times) {
    return "UPCASE_FAULT_ACCEPT=" + std::to_string(error) + " " + std::to_string(times);
}

std::string stdout_writes_at_most(std::size_t bytes) {
    return "UPCASE_FAULT_STDOUT=at-most " + std::to_string(bytes);
}

std::string stdout_writes_nothing() { return "UPCASE_FAULT_STDOUT=nothing"; }

std::string socket_writes_at_most(std::size_t bytes) {
    return "UPCASE_FAULT_SOCKET=at-most " + std::to_string(bytes);
}

std::string setsockopts_fail(int error, int times) {
    return "UPCASE_FAULT_SETSOCKOPT=" + std::to_string(error) + " " + std::to_string(times);
}

std::string listen_waits_for(const std::string &cue_path) {
    return "UPCASE_FAULT_LISTEN_CUE=" + cue_path;
}

std::string unlink_waits_for(const std::string &cue_path) {
    return "UPCASE_FAULT_UNLINK_CUE=" + cue_path;
}

Environment with_faults(const std::vector<std::string> &faults, const std::string &report_path) {
    if (faults.empty()) return {};
    Environment env = faults;
    env.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
    env.push_back("UPCASE_FAULT_REPORT=" + report_path);
    // AddressSanitizer insists on coming first among the loaded libraries; the fault
    // library, loaded before it, only passes calls on to it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string given = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    env.push_back("ASAN_OPTIONS=" + given + "verify_asan_link_order=0");
    return env;
}

}  // namespace upcase_test
