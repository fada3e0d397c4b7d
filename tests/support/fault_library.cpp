// Interposed between a started server or client and the C library (LD_PRELOAD), it
// gives the program, on cue, faults that the platform gives rarely: a bind that finds
// its name taken, an accept or a setsockopt that fails, standard output or a socket
// that takes short writes or none, a listen or an unlink held back until the test has
// acted in the window before it. The environment says which (faults.h writes it);
// every fault given is reported as one line appended to the file UPCASE_FAULT_REPORT
// names, so a test knows that it happened. Other calls pass straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using BindCall = int (*)(int, const sockaddr *, socklen_t);
using AcceptCall = int (*)(int, sockaddr *, socklen_t *);
using WriteCall = ssize_t (*)(int, const void *, size_t);
using SendCall = ssize_t (*)(int, const void *, size_t, int);
using SetsockoptCall = int (*)(int, int, int, const void *, socklen_t);
using ListenCall = int (*)(int, int);
using UnlinkCall = int (*)(const char *);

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

// Appends what to the report file, leaving errno as it was.
void report(const char *what) {
    const char *path = std::getenv("UPCASE_FAULT_REPORT");
    if (path == nullptr) return;
    const int saved = errno;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // A report that cannot be written shows as a missing line in the test.
        (void)real_write()(fd, what, std::strlen(what));
        (void)close(fd);
    }
    errno = saved;
}

// The first `times` calls fail with `error`.
struct Failures {
    int error = 0;
    int times = 0;
};

// Failures from a variable holding "ERROR TIMES" (errno value, count); none when it
// is unset or unreadable.
Failures failures_from(const char *variable) {
    Failures f;
    const char *value = std::getenv(variable);
    if (value == nullptr || std::sscanf(value, "%d %d", &f.error, &f.times) != 2) return {};
    return f;
}

// True, with errno set and the fault reported, while failures are left.
bool fail_next(Failures &f, const char *what) {
    if (f.times <= 0) return false;
    --f.times;
    report(what);
    errno = f.error;
    return true;
}

// What a write-like call does (UPCASE_FAULT_STDOUT for writes to standard output,
// UPCASE_FAULT_SOCKET for writes and sends on a socket): "at-most N" moves at most N
// bytes; "nothing" moves none and returns 0.
struct WriteFault {
    bool moves_nothing = false;
    size_t at_most = 0;  // 0: no limit

    bool given() const { return moves_nothing || at_most > 0; }
};

WriteFault write_fault_from(const char *variable) {
    const char *value = std::getenv(variable);
    WriteFault fault;
    if (value == nullptr) return fault;
    if (std::strcmp(value, "nothing") == 0) {
        fault.moves_nothing = true;
    } else if (std::sscanf(value, "at-most %zu", &fault.at_most) != 1) {
        fault.at_most = 0;
    }
    return fault;
}

// The report lines of one kind of call.
struct CallReports {
    const char *shortened;
    const char *moved_nothing;
};

constexpr CallReports STDOUT_WRITE{"short write\n", "write moved nothing\n"};
constexpr CallReports SOCKET_WRITE{"short socket write\n", "socket write moved nothing\n"};
constexpr CallReports SOCKET_SEND{"short send\n", "send moved nothing\n"};

// Makes one call of count bytes as fault says; put(n) is the real call for n bytes.
template <typename Put>
ssize_t with_fault(const WriteFault &fault, size_t count, const CallReports &reports, Put put) {
    if (fault.moves_nothing && count > 0) {
        report(reports.moved_nothing);
        return 0;
    }
    if (fault.at_most == 0 || count <= fault.at_most) return put(count);
    const ssize_t n = put(fault.at_most);
    report(reports.shortened);
    return n;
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

// Holds the first call that the variable names a cue for: reports what, then waits
// until the cue file exists (at most a minute, so that a lost test frees the program).
void wait_for_cue_once(const char *variable, const char *what) {
    static constexpr int POLLS = 6000;
    static constexpr timespec POLL_PERIOD{0, 10 * 1000 * 1000};
    const char *cue = std::getenv(variable);
    if (cue == nullptr) return;
    const int saved = errno;
    (void)unsetenv(variable);  // once: later calls, and the program's children, go ahead
    report(what);
    struct stat st;
    for (int i = 0; i < POLLS && stat(cue, &st) != 0; ++i)
        (void)nanosleep(&POLL_PERIOD, nullptr);  // an interrupted wait is only shorter
    errno = saved;
}

}  // namespace

extern "C" {

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) noexcept {
    static Failures failures = failures_from("UPCASE_FAULT_SETSOCKOPT");
    static const SetsockoptCall call = next_definition<SetsockoptCall>("setsockopt");
    if (fail_next(failures, "setsockopt\n")) return -1;
    return call(fd, level, name, value, len);
}

int listen(int fd, int backlog) noexcept {
    static const ListenCall call = next_definition<ListenCall>("listen");
    wait_for_cue_once("UPCASE_FAULT_LISTEN_CUE", "listen waits\n");
    return call(fd, backlog);
}

int unlink(const char *path) noexcept {
    static const UnlinkCall call = next_definition<UnlinkCall>("unlink");
    wait_for_cue_once("UPCASE_FAULT_UNLINK_CUE", "unlink waits\n");
    return call(path);
}

int bind(int fd, const sockaddr *addr, socklen_t len) noexcept {
    static Failures failures = failures_from("UPCASE_FAULT_BIND");
    static const BindCall call = next_definition<BindCall>("bind");
    if (fail_next(failures, "bind\n")) return -1;
    return call(fd, addr, len);
}

int accept(int fd, sockaddr *addr, socklen_t *len) {
    static Failures failures = failures_from("UPCASE_FAULT_ACCEPT");
    static const AcceptCall call = next_definition<AcceptCall>("accept");
    if (fail_next(failures, "accept\n")) return -1;
    return call(fd, addr, len);
}

ssize_t write(int fd, const void *buf, size_t count) {
    static const WriteFault stdout_fault = write_fault_from("UPCASE_FAULT_STDOUT");
    static const WriteFault socket_fault = write_fault_from("UPCASE_FAULT_SOCKET");
    const auto put = [fd, buf](size_t n) { return real_write()(fd, buf, n); };
    if (fd == STDOUT_FILENO) return with_fault(stdout_fault, count, STDOUT_WRITE, put);
    if (socket_fault.given() && is_socket(fd))
        return with_fault(socket_fault, count, SOCKET_WRITE, put);
    return put(count);
}

ssize_t send(int fd, const void *buf, size_t count, int flags) {
    static const WriteFault fault = write_fault_from("UPCASE_FAULT_SOCKET");
    static const SendCall call = next_definition<SendCall>("send");
    return with_fault(fault, count, SOCKET_SEND,
                      [fd, buf, flags](size_t n) { return call(fd, buf, n, flags); });
}

}  // extern "C"
