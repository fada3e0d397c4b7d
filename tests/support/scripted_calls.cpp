/*
 * Stands between the program and accept, read, write and send, so that a test can dictate their
 * results on one chosen descriptor per call. The linker's --wrap option sends each call to its
 * __wrap_ function, which follows the script and reaches the platform through __real_. Each
 * scripted call uses up one step and is recorded; script_call sets the steps and end_scripts drops
 * them with the record.
 */
#include "support/scripted_calls.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>

namespace upcase_test {

namespace {

struct Script {
    int fd = -1;  // the scripted descriptor; -1 while the call is not scripted
    std::deque<CallFault> steps;
    std::vector<SeenCall> seen;
};

Script &script_of(Syscall call) {
    // The size relies on send being the last Syscall: a value after it would index past the end.
    // Being local, the array is built at first use, even by a call made before main.
    static Script scripts[static_cast<int>(Syscall::send) + 1];
    return scripts[static_cast<int>(call)];
}

// The result of call on fd by its script, recorded; real(n) makes the platform call for
// n bytes.
template <typename Real>
ssize_t follow_script(Syscall call, int fd, std::size_t count, Real real) {
    Script &s = script_of(call);
    // The test for a negative s.fd comes first because a call on descriptor -1 would otherwise
    // match an unscripted entry.
    if (s.fd < 0 || fd != s.fd) return real(count);
    ssize_t got = 0;
    // Once the steps run out, calls go to the platform unchanged but are still recorded.
    if (s.steps.empty()) {
        got = real(count);
    } else {
        // Copied, since pop_front destroys the element.
        const CallFault step = s.steps.front();
        s.steps.pop_front();
        got = apply_fault(step, count, real);
    }
    const int error = errno;  // recording may allocate, which must not change the reason
    s.seen.push_back({count, got});
    errno = error;
    return got;
}

}  // namespace

void script_call(Syscall call, int fd, const std::vector<CallFault> &steps) {
    const auto moves_bytes = [](const CallFault &step) { return step.kind != CallFault::fail; };
    // Accept has no byte count for a step to shorten. Throwing before the assignment leaves the
    // earlier script in place.
    if (call == Syscall::accept && std::any_of(steps.begin(), steps.end(), moves_bytes))
        throw std::invalid_argument("only failures are scripted for accept");
    // Replaces the whole entry, so leftover steps and earlier records go too.
    script_of(call) = Script{fd, {steps.begin(), steps.end()}, {}};
}

// Refers to the live record: a later script_call or end_scripts empties it.
const std::vector<SeenCall> &seen_calls(Syscall call) { return script_of(call).seen; }

std::size_t steps_left(Syscall call) { return script_of(call).steps.size(); }

void end_scripts() {
    for (const Syscall call : {Syscall::accept, Syscall::read, Syscall::write, Syscall::send})
        script_of(call) = Script{};
}

}  // namespace upcase_test

extern "C" {
int __real_accept(int fd, sockaddr *addr, socklen_t *addrlen);
ssize_t __real_read(int fd, void *buf, size_t count);
ssize_t __real_write(int fd, const void *buf, size_t count);
ssize_t __real_send(int fd, const void *buf, size_t count, int flags);

int __wrap_accept(int fd, sockaddr *addr, socklen_t *addrlen) {
    // The count is 0 as accept moves no bytes; the result is a descriptor or -1, which fits an
    // int.
    const ssize_t got =
        upcase_test::follow_script(upcase_test::Syscall::accept, fd, 0,
                                   [&](size_t) { return __real_accept(fd, addr, addrlen); });
    return static_cast<int>(got);
}

ssize_t __wrap_read(int fd, void *buf, size_t count) {
    return upcase_test::follow_script(upcase_test::Syscall::read, fd, count,
                                      [&](size_t n) { return __real_read(fd, buf, n); });
}

ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    // The lambda passes on n, not count, so that a step can make the platform write fewer bytes
    // than the caller asked for.
    return upcase_test::follow_script(upcase_test::Syscall::write, fd, count,
                                      [&](size_t n) { return __real_write(fd, buf, n); });
}

ssize_t __wrap_send(int fd, const void *buf, size_t count, int flags) {
    return upcase_test::follow_script(upcase_test::Syscall::send, fd, count,
                                      [&](size_t n) { return __real_send(fd, buf, n, flags); });
}
}
