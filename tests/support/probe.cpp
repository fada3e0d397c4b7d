#include "support/probe.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/timeouts.h"

namespace upcase_test {

namespace {

// /proc/.../syscall reads "NR ARG1 ARG2 ARG3 ..." (arguments in hex) while the thread
// sleeps in a system call, and "running" or "-1 ..." otherwise.
std::optional<BlockedCall> sleeping_call(const std::string &syscall_file) {
    std::ifstream in(syscall_file);
    long nr = 0;
    std::string fd, buffer, count;
    if (!(in >> nr >> fd >> buffer >> count) || nr < 0) return std::nullopt;
    return BlockedCall{nr, static_cast<int>(std::stoul(fd, nullptr, 16)),
                       std::stoul(count, nullptr, 16)};
}

}  // namespace

ThreadProbe::ThreadProbe() : tid_(gettid()), thread_(pthread_self()) {}

bool ThreadProbe::wait_until_blocked_in(const BlockedCall &call) const {
    return eventually([&] { return blocked_in(call); });
}

bool ThreadProbe::send(int signo) const { return pthread_kill(thread_, signo) == 0; }

bool ThreadProbe::blocked_in(const BlockedCall &call) const {
    const auto now = sleeping_call("/proc/self/task/" + std::to_string(tid_) + "/syscall");
    if (!now || now->nr != call.nr || now->fd != call.fd) return false;
    return !call.count || now->count == call.count;
}

bool process_sleeps_in(pid_t pid, long nr) {
    const auto now = sleeping_call("/proc/" + std::to_string(pid) + "/syscall");
    return now && now->nr == nr;
}

bool interrupt_blocked_call(const ThreadProbe &target, const BlockedCall &call,
                            const SignalCounter &counter) {
    const long before = counter.count();
    return target.wait_until_blocked_in(call) && target.send(counter.signo()) &&
           eventually([&] { return counter.count() > before; }) &&
           target.wait_until_blocked_in(call);
}

}  // namespace upcase_test
