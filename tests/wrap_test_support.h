// Helpers shared by the tests of the wrap module: descriptors that close themselves, the
// transfer calls under one signature, and a way to interrupt a blocked call with a signal
// at a known point.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "wrap.h"

namespace wrap_test {

// Every wait in the tests gives up after this long, so a fault shows as a failure, not a hang.
inline constexpr std::chrono::seconds PATIENCE{5};

// Polls `done` until it holds. Returns false if it still does not after PATIENCE.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A platform call that a test makes for itself failed: GoogleTest reports the exception
// as the test's error, with the call's name and the system's text.
inline void check_platform(bool ok, const char *what) {
    if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// A descriptor owned by a test: closed when it goes out of scope or on reset().
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // The test owns the descriptor; a failed close would not change what it checks.
    void reset(int fd = -1) {
        if (fd_ >= 0) (void)close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Counts deliveries of one signal to a handler installed without SA_RESTART, so that a
// blocking call the signal lands in fails with EINTR instead of resuming. The count is
// shared by the handler, so only one counter may exist at a time.
class SignalCounter {
  public:
    explicit SignalCounter(int signo) : signo_(signo) {
        count_ = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { count_.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // deliberately no SA_RESTART
        check_platform(sigaction(signo_, &action, &previous_) == 0, "sigaction");
    }
    SignalCounter(const SignalCounter &) = delete;
    SignalCounter &operator=(const SignalCounter &) = delete;
    // Restoring the action the test found cannot fail for a signal it could install.
    ~SignalCounter() { (void)sigaction(signo_, &previous_, nullptr); }

    int signo() const { return signo_; }
    int count() const { return count_.load(); }

  private:
    static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");
    static inline std::atomic<int> count_{0};
    int signo_;
    struct sigaction previous_ {};
};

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
    ThreadProbe() : tid_(gettid()), thread_(pthread_self()) {}

    // Waits until the thread sleeps in `call`. Returns false after PATIENCE.
    bool wait_until_blocked_in(const BlockedCall &call) const {
        return eventually([&] { return blocked_in(call); });
    }

    // Returns false if the signal could not be sent.
    bool send(int signo) const { return pthread_kill(thread_, signo) == 0; }

  private:
    // /proc/self/task/TID/syscall reads "NR ARG1 ARG2 ARG3 ..." while the thread sleeps in
    // a system call, and "running" or "-1 ..." otherwise.
    bool blocked_in(const BlockedCall &call) const {
        std::ifstream in("/proc/self/task/" + std::to_string(tid_) + "/syscall");
        long nr = 0;
        std::string fd, buffer, count;
        if (!(in >> nr >> fd >> buffer >> count) || nr != call.nr) return false;
        if (std::stoul(fd, nullptr, 16) != static_cast<unsigned long>(call.fd)) return false;
        return !call.count || std::stoul(count, nullptr, 16) == *call.count;
    }

    pid_t tid_;
    pthread_t thread_;
};

// Interrupts `target` while it sleeps in `call`: sends the signal that `counter` counts,
// waits for the handler to have run, then waits until the target sleeps in the same call
// with the same arguments again, which shows that the interrupted call was repeated.
// Returns false if a step failed or timed out.
inline bool interrupt_blocked_call(const ThreadProbe &target, const BlockedCall &call,
                                   const SignalCounter &counter) {
    const int before = counter.count();
    return target.wait_until_blocked_in(call) && target.send(counter.signo()) &&
           eventually([&] { return counter.count() > before; }) &&
           target.wait_until_blocked_in(call);
}

// The two ends of a pipe or a socket pair: what goes into `writer` comes out of `reader`.
struct Ends {
    UniqueFd reader;
    UniqueFd writer;
};

inline Ends make_pipe() {
    int fds[2];
    check_platform(pipe(fds) == 0, "pipe");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline Ends make_socket_pair(int type) {
    int fds[2];
    check_platform(socketpair(AF_UNIX, type, 0, fds) == 0, "socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline Ends make_stream_pair() { return make_socket_pair(SOCK_STREAM); }

// Everything that arrives at fd until end of stream (or an error).
inline std::string read_to_end(int fd) {
    std::string received;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) return received;
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

// A transfer call under test, with one signature for readers and writers.
using Transfer = ssize_t (*)(int fd, char *buf, std::size_t count);

constexpr Transfer READ = [](int fd, char *buf, std::size_t n) { return Read(fd, buf, n); };
constexpr Transfer READN = [](int fd, char *buf, std::size_t n) { return Readn(fd, buf, n); };
constexpr Transfer WRITE = [](int fd, char *buf, std::size_t n) { return Write(fd, buf, n); };
constexpr Transfer WRITEN = [](int fd, char *buf, std::size_t n) { return Writen(fd, buf, n); };
// The client's way of sending: a closed peer is an EPIPE result, not a signal.
constexpr Transfer SENDN = [](int fd, char *buf, std::size_t n) {
    return Sendn(fd, buf, n, MSG_NOSIGNAL);
};

// Names a parameterized case after its row.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// Standard error of a death-test child must be exactly `text`.
inline testing::Matcher<const std::string &> stderr_is(const char *text) {
    return testing::Matcher<const std::string &>(std::string(text));
}

// For checks inside a death-test child, whose verdict is its exit status and standard
// error: reports what failed and ends the child with status 1.
inline void check_in_child(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "check failed in child: %s\n", what);
    std::_Exit(1);
}

}  // namespace wrap_test
