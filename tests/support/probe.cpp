#include "support/probe.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/timeouts.h"

namespace upcase_test {

ThreadProbe::ThreadProbe() : tid_(gettid()), thread_(pthread_self()) {}

bool ThreadProbe::wait_until_blocked_in(const BlockedCall &call) const {
    return eventually([&] { return blocked_in(call); });
}

bool ThreadProbe::send(int signo) const { return pthread_kill(thread_, signo) == 0; }

// /proc/self/task/TID/syscall reads "NR ARG1 ARG2 ARG3 ..." (arguments in hex) while the
// thread sleeps in a system call, and "running" or "-1 ..." otherwise.
bool ThreadProbe::blocked_in(const BlockedCall &call) const {
    std::ifstream in("/proc/self/task/" + std::to_string(tid_) + "/syscall");
    long nr = 0;
    std::string fd, buffer, count;
    if (!(in >> nr >> fd >> buffer >> count) || nr != call.nr) return false;
    if (std::stoul(fd, nullptr, 16) != static_cast<unsigned long>(call.fd)) return false;
    return !call.count || std::stoul(count, nullptr, 16) == *call.count;
}

bool interrupt_blocked_call(const ThreadProbe &target, const BlockedCall &call,
                            const SignalCounter &counter) {
    const long before = counter.count();
    return target.wait_until_blocked_in(call) && target.send(counter.signo()) &&
           eventually([&] { return counter.count() > before; }) &&
           target.wait_until_blocked_in(call);
}

}  // namespace upcase_test
