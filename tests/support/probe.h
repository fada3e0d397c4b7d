// What /proc shows of a process: whether a thread sleeps in a given system call (and a
// way to interrupt it there with a signal at a known point), its open descriptors, its
// memory and its state.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/signals.h"

namespace upcase_test {

// A system call as /proc shows a thread sleeping in it: its number, its first argument
// (the descriptor) and, when it tells calls apart, its third (the count of read or write).
struct BlockedCall {
    long nr;
    int fd;
    std::optional<std::size_t> count = std::nullopt;
};

// A thread as another thread sees it: whether it sleeps in a given call, and a way to
// signal it there.
class ThreadProbe {
  public:
    // Probes the calling thread.
    ThreadProbe();

    // Waits until the thread sleeps in call. Returns false after IO_TIMEOUT.
    bool wait_until_blocked_in(const BlockedCall &call) const;
    // Returns false if the signal could not be sent.
    bool send(int signo) const;

  private:
    // True if /proc shows the thread sleeping in call right now.
    bool blocked_in(const BlockedCall &call) const;

    pid_t tid_;
    pthread_t thread_;
};

// True if /proc shows the main thread of process pid (a child of the test, or any
// process for root) sleeping in system call nr right now.
bool process_sleeps_in(pid_t pid, long nr);

// The number of open descriptors of process pid (/proc/PID/fd); nothing if unreadable.
std::optional<std::size_t> open_descriptors(pid_t pid);
// What process pid's descriptors are, as /proc shows them, sorted: the standard three
// and every socket or file inside dir, each by its kind ("socket", "pipe") or by its
// path (relative to dir). Others, such as a memory checker's own pipes, are left out.
std::vector<std::string> descriptor_kinds(pid_t pid, const std::string &dir);
// Process pid's lowest descriptor whose /proc link begins with target ("socket:", or a
// file's full path); nothing if it has none.
std::optional<int> descriptor_to(pid_t pid, const std::string &target);
// The open flags of process pid's descriptor fd, as its /proc fdinfo shows them
// (O_ACCMODE, O_NONBLOCK, ...); nothing if unreadable.
std::optional<int> descriptor_flags(pid_t pid, int fd);
// A copy of process pid's descriptor fd in the test's own process (pidfd_getfd, which
// needs the rights of ptrace over pid: a child of the test, or any process for root);
// invalid, with errno set, if it could not be had.
UniqueFd copy_of_descriptor(pid_t pid, int fd);
// The resident memory of pid in KiB (VmRSS in /proc/PID/status), -1 if unreadable.
long resident_kib(pid_t pid);
// The state letter of pid in /proc/PID/stat ('T' when stopped), '?' if unreadable.
char process_state(pid_t pid);

// Interrupts target while it sleeps in call with the signal that counter counts, then
// waits until it sleeps in the same call with the same arguments again: the call was
// repeated. Returns false if a step failed or timed out.
bool interrupt_blocked_call(const ThreadProbe &target, const BlockedCall &call,
                            const SignalCounter &counter);

}  // namespace upcase_test
