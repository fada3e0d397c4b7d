/*
 * Answers each question by reading /proc afresh, so a result is a snapshot that may be out of date
 * once returned. Thread and process checks share one parser of the syscall file, and the waits
 * repeat such snapshots until one matches. Interrupting a blocked call builds on those waits and a
 * signal counter, in a strict order.
 */
#include "support/probe.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/io.h"
#include "support/timeouts.h"

namespace upcase_test {

namespace {

// /proc/.../syscall reads "NR ARG1 ARG2 ARG3 ..." (arguments in hex) while the thread
// sleeps in a system call, and "running" or "-1 ..." otherwise.
std::optional<BlockedCall> sleeping_call(const std::string &syscall_file) {
    std::ifstream in(syscall_file);
    long nr = 0;
    std::string fd, buffer, count;
    // "running" fails to parse as a number, and a negative number means the thread sleeps outside
    // any system call.
    if (!(in >> nr >> fd >> buffer >> count) || nr < 0) return std::nullopt;
    // Base 16 accepts the 0x prefix: "0 0x3 0x7ffc10 0x1000" gives call 0, descriptor 3, count
    // 4096. The buffer address is read only to reach the count.
    return BlockedCall{nr, static_cast<int>(std::stoul(fd, nullptr, 16)),
                       std::stoul(count, nullptr, 16)};
}

}  // namespace

// Must be constructed on the thread to be watched, since both ids are the caller's.
ThreadProbe::ThreadProbe() : tid_(gettid()), thread_(pthread_self()) {}

bool ThreadProbe::wait_until_blocked_in(const BlockedCall &call) const {
    return eventually([&] { return blocked_in(call); });
}

bool ThreadProbe::send(int signo) const { return pthread_kill(thread_, signo) == 0; }

bool ThreadProbe::blocked_in(const BlockedCall &call) const {
    const auto now = sleeping_call("/proc/self/task/" + std::to_string(tid_) + "/syscall");
    if (!now || now->nr != call.nr || now->fd != call.fd) return false;
    // A call given without a count matches whatever count the thread sleeps with.
    return !call.count || now->count == call.count;
}

bool process_sleeps_in(pid_t pid, long nr) {
    const auto now = sleeping_call("/proc/" + std::to_string(pid) + "/syscall");
    return now && now->nr == nr;
}

std::optional<std::size_t> open_descriptors(pid_t pid) {
    using std::filesystem::directory_iterator;
    std::error_code error;
    std::size_t count = 0;
    // increment(error) reports a failure where ++ would throw; the check after the loop then
    // discards the partial count.
    for (directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
         !error && entry != directory_iterator(); entry.increment(error))
        ++count;
    if (error) return std::nullopt;
    return count;
}

std::vector<std::string> descriptor_kinds(pid_t pid, const std::string &dir) {
    std::vector<std::string> kinds;
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        const bool standard = std::stoi(entry.path().filename().string()) <= STDERR_FILENO;
        if (target.starts_with("socket:")) {
            // Drops the inode number, which differs from run to run, so that callers can compare
            // with fixed text.
            target = "socket";
        } else if (target.starts_with(dir + "/")) {
            target.erase(0, dir.size() + 1);
        } else if (!standard) {
            continue;  // a memory checker's own pipes and files, say
        } else if (target.starts_with("pipe:")) {
            target = "pipe";
        }
        kinds.push_back(target);
    }
    // Directory order follows descriptor numbers at best; sorting makes the result independent of
    // the order of opening.
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

std::optional<int> descriptor_to(pid_t pid, const std::string &target) {
    std::optional<int> lowest;
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (!std::filesystem::read_symlink(entry.path(), error).string().starts_with(target))
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        if (!lowest || fd < *lowest) lowest = fd;
    }
    return lowest;
}

std::optional<int> descriptor_flags(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        // The kernel prints the flags in octal: "04002" becomes 2050, which is 2048 + 2.
        if (line.starts_with("flags:")) return std::stoi(line.substr(6), nullptr, 8);
    }
    return std::nullopt;
}

UniqueFd copy_of_descriptor(pid_t pid, int fd) {
    const UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!process.valid()) return UniqueFd();
    // The copy shares the open file description, so file offset and status flags are common to
    // both processes. The pidfd itself closes on return.
    return UniqueFd(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // stol skips the blanks before the number and stops at " kB". A zombie has no such line
        // and gives -1.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name, in parentheses, may hold blanks and parentheses itself.
    const std::size_t name_end = stat.rfind(')');
    // For "42 (a) b) T 1" the last parenthesis is at 8, so the state is at 10, past one blank.
    return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

bool interrupt_blocked_call(const ThreadProbe &target, const BlockedCall &call,
                            const SignalCounter &counter) {
    // Taken before the signal is sent, or a quick handler could be counted already and the wait
    // for a higher count would time out. The handler must also be seen to run before the second
    // wait, which could otherwise match the sleep not yet interrupted.
    const long before = counter.count();
    return target.wait_until_blocked_in(call) && target.send(counter.signo()) &&
           eventually([&] { return counter.count() > before; }) &&
           target.wait_until_blocked_in(call);
}

}  // namespace upcase_test
