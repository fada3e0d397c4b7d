// Interposed between a started server or client and the C library (LD_PRELOAD), it
// gives the program, on cue, the faults of fault_list.h: faults that the platform gives
// rarely, and windows of a start held open until the test has acted in them. The
// environment says which (faults.h writes it, in call_faults.h's text form for the
// faults that make a call's result); each fault given is reported as its entry's line,
// appended to the file that fault_list::REPORT_VARIABLE names, so that a test knows that it
// happened. Other calls pass straight through.
// The open below is the C library's own name: a fortified header would define it inline.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "support/call_faults.h"
#include "support/fault_list.h"
#include "support/file_names.h"

namespace {

using upcase_test::apply_fault;
using upcase_test::CallFault;
using upcase_test::changes;
using upcase_test::EVERY_CALL;
using upcase_test::MOVES_NOTHING;
using upcase_test::parse_fault;
using upcase_test::RepeatedFault;
using upcase_test::SERVER_LOCK_NAME;
namespace fault_list = upcase_test::fault_list;

using BindCall = int (*)(int, const sockaddr *, socklen_t);
using AcceptCall = int (*)(int, sockaddr *, socklen_t *);
using WriteCall = ssize_t (*)(int, const void *, size_t);
using SendCall = ssize_t (*)(int, const void *, size_t, int);
using SetsockoptCall = int (*)(int, int, int, const void *, socklen_t);
using FlockCall = int (*)(int, int);
using ListenCall = int (*)(int, int);
using UnlinkCall = int (*)(const char *);
using ConnectCall = int (*)(int, const sockaddr *, socklen_t);
using OpenCall = int (*)(const char *, int, ...);
using LstatCall = int (*)(const char *, struct stat *);

// The next definition of name after this library: the C library's, or a sanitizer's.
template <typename Call>
Call next_definition(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        (void)std::fprintf(stderr, "fault library: no %s to pass calls on to\n", name);
        std::abort();
    }
    return reinterpret_cast<Call>(found);
}

WriteCall real_write() {
    static const WriteCall call = next_definition<WriteCall>("write");
    return call;
}

OpenCall real_open() {
    static const OpenCall call = next_definition<OpenCall>("open");
    return call;
}

// Appends what to the report file, leaving errno as it was.
void report(const char *what) {
    const char *path = std::getenv(fault_list::REPORT_VARIABLE);
    if (path == nullptr) return;
    const int saved = errno;
    const int fd = real_open()(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // A report that cannot be written shows as a missing line in the test.
        (void)real_write()(fd, what, std::strlen(what));
        (void)close(fd);
    }
    errno = saved;
}

// The fault that variable gives its calls (faults.h writes it in fault_text's form);
// none, for no call, when the variable is unset or unreadable.
RepeatedFault fault_from(const char *variable) {
    const char *value = std::getenv(variable);
    const std::optional<RepeatedFault> parsed =
        value == nullptr ? std::nullopt : parse_fault(value);
    return parsed.value_or(RepeatedFault{MOVES_NOTHING, 0});
}

bool given(const RepeatedFault &fault) { return fault.calls != 0; }

// The report's line for a call that fault changed, by what it did. A call that moves
// no bytes only fails.
const char *report_line(const fault_list::Entry &fault, CallFault::Kind kind) {
    return kind == CallFault::fail           ? fault.given
           : kind == CallFault::move_nothing ? fault.moved_nothing
                                             : fault.shortened;
}

// Makes one call for count bytes (0 for a call that moves none) as fault says,
// reporting it as entry's if the fault changed it, and counts it off the fault's calls;
// call(n) is the real call for n bytes.
template <typename Call>
ssize_t with_fault(RepeatedFault &fault, std::size_t count, const fault_list::Entry &entry,
                   Call call) {
    if (!given(fault) || !changes(fault.fault, count)) return call(count);
    if (fault.calls != EVERY_CALL) --fault.calls;
    const ssize_t result = apply_fault(fault.fault, count, call);
    report(report_line(entry, fault.fault.kind));
    return result;
}

// errno is kept: a descriptor that fstat cannot judge counts as no socket, and the
// write then fails with its own reason.
bool is_socket(int fd) {
    struct stat st;
    const int saved = errno;
    const bool socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    errno = saved;
    return socket;
}

// Holds the first call that cue's variable names a file for: reports it, then waits
// until the file exists (at most a minute, so that a lost test frees the program).
void wait_for_cue_once(const fault_list::Entry &cue) {
    static constexpr int POLLS = 6000;
    static constexpr timespec POLL_PERIOD{0, 10 * 1000 * 1000};
    const char *path = std::getenv(cue.variable);
    if (path == nullptr) return;
    const int saved = errno;
    (void)unsetenv(cue.variable);  // once: later calls, and the program's children, go ahead
    report(cue.given);
    struct stat st;
    for (int i = 0; i < POLLS && stat(path, &st) != 0; ++i)
        (void)nanosleep(&POLL_PERIOD, nullptr);  // an interrupted wait is only shorter
    errno = saved;
}

// An open of path, faulted if it is the lock file's. The C library's four names for
// open share one count of faults.
int open_with_fault(const char *path, int flags, mode_t mode) {
    static RepeatedFault fault = fault_from(fault_list::LOCK_OPEN.variable);
    const auto call = [&](std::size_t) { return real_open()(path, flags, mode); };
    if (std::strcmp(path, SERVER_LOCK_NAME) != 0) return call(0);
    return static_cast<int>(with_fault(fault, 0, fault_list::LOCK_OPEN, call));
}

// The mode argument that an open passes only when it may create a file.
mode_t creation_mode(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// Once, right after the first look at the lock file: renames the file that the fault
// names onto the lock's name, and reports it. errno is kept: the look's result stands.
void replace_lock_once() {
    const char *replacement = std::getenv(fault_list::LOCK_REPLACED.variable);
    if (replacement == nullptr) return;
    const int saved = errno;
    (void)unsetenv(fault_list::LOCK_REPLACED.variable);  // once, and not in the program's children
    // A rename that fails shows as a missing line in the test.
    if (std::rename(replacement, SERVER_LOCK_NAME) == 0) report(fault_list::LOCK_REPLACED.given);
    errno = saved;
}

// A look at path through the C library's real (an lstat or lstat64), faulted if it is
// the file of one of the lstat faults (the lock's look may be followed by its
// replacement). The two share each file's count of faults.
int lstat_with_fault(LstatCall real, const char *path, struct stat *st) {
    static std::array<RepeatedFault, std::size(fault_list::LSTATS)> faults = [] {
        std::array<RepeatedFault, std::size(fault_list::LSTATS)> read{};
        for (std::size_t i = 0; i < read.size(); ++i)
            read[i] = fault_from(fault_list::LSTATS[i].fault.variable);
        return read;
    }();
    const auto call = [&](std::size_t) { return real(path, st); };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        if (std::strcmp(path, fault_list::LSTATS[i].name) != 0) continue;
        const int result =
            static_cast<int>(with_fault(faults[i], 0, fault_list::LSTATS[i].fault, call));
        if (std::strcmp(path, SERVER_LOCK_NAME) == 0) replace_lock_once();
        return result;
    }
    return call(0);
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    return open_with_fault(path, flags, mode);
}

// The same function: on this platform the two take the same arguments.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

// What a fortified build calls for an open whose flags it cannot see at compile time.
int __open_2(const char *path, int flags) { return open_with_fault(path, flags, 0); }
int __open64_2(const char *path, int flags) { return open_with_fault(path, flags, 0); }

int lstat(const char *path, struct stat *st) noexcept {
    static const LstatCall call = next_definition<LstatCall>("lstat");
    return lstat_with_fault(call, path, st);
}

int lstat64(const char *path, struct stat64 *st) noexcept {
    static_assert(sizeof(struct stat64) == sizeof(struct stat), "one layout on this platform");
    static const LstatCall call = next_definition<LstatCall>("lstat64");
    return lstat_with_fault(call, path, reinterpret_cast<struct stat *>(st));
}

int connect(int fd, const sockaddr *addr, socklen_t len) {
    static RepeatedFault fault = fault_from(fault_list::CONNECT.variable);
    static const ConnectCall call = next_definition<ConnectCall>("connect");
    return static_cast<int>(with_fault(fault, 0, fault_list::CONNECT,
                                       [&](std::size_t) { return call(fd, addr, len); }));
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) noexcept {
    static RepeatedFault fault = fault_from(fault_list::SETSOCKOPT.variable);
    static const SetsockoptCall call = next_definition<SetsockoptCall>("setsockopt");
    return static_cast<int>(with_fault(fault, 0, fault_list::SETSOCKOPT, [&](std::size_t) {
        return call(fd, level, name, value, len);
    }));
}

int flock(int fd, int operation) noexcept {
    static RepeatedFault fault = fault_from(fault_list::FLOCK.variable);
    static const FlockCall call = next_definition<FlockCall>("flock");
    return static_cast<int>(
        with_fault(fault, 0, fault_list::FLOCK, [&](std::size_t) { return call(fd, operation); }));
}

int listen(int fd, int backlog) noexcept {
    static const ListenCall call = next_definition<ListenCall>("listen");
    wait_for_cue_once(fault_list::LISTEN_CUE);
    return call(fd, backlog);
}

int unlink(const char *path) noexcept {
    static const UnlinkCall call = next_definition<UnlinkCall>("unlink");
    wait_for_cue_once(fault_list::UNLINK_CUE);
    return call(path);
}

int bind(int fd, const sockaddr *addr, socklen_t len) noexcept {
    static RepeatedFault fault = fault_from(fault_list::BIND.variable);
    static const BindCall call = next_definition<BindCall>("bind");
    return static_cast<int>(
        with_fault(fault, 0, fault_list::BIND, [&](std::size_t) { return call(fd, addr, len); }));
}

int accept(int fd, sockaddr *addr, socklen_t *len) {
    static RepeatedFault fault = fault_from(fault_list::ACCEPT.variable);
    static const AcceptCall call = next_definition<AcceptCall>("accept");
    return static_cast<int>(
        with_fault(fault, 0, fault_list::ACCEPT, [&](std::size_t) { return call(fd, addr, len); }));
}

ssize_t write(int fd, const void *buf, size_t count) {
    static RepeatedFault stdout_fault = fault_from(fault_list::STDOUT_WRITE.variable);
    static RepeatedFault socket_fault = fault_from(fault_list::SOCKET_WRITE.variable);
    const auto put = [fd, buf](size_t n) { return real_write()(fd, buf, n); };
    if (fd == STDOUT_FILENO) return with_fault(stdout_fault, count, fault_list::STDOUT_WRITE, put);
    if (given(socket_fault) && is_socket(fd))
        return with_fault(socket_fault, count, fault_list::SOCKET_WRITE, put);
    return put(count);
}

ssize_t send(int fd, const void *buf, size_t count, int flags) {
    static RepeatedFault fault = fault_from(fault_list::SOCKET_SEND.variable);
    static const SendCall call = next_definition<SendCall>("send");
    return with_fault(fault, count, fault_list::SOCKET_SEND,
                      [fd, buf, flags](size_t n) { return call(fd, buf, n, flags); });
}

}  // extern "C"
