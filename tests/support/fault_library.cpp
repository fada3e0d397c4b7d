// Interposed between a started server or client and the C library (LD_PRELOAD), it
// gives the program, on cue, faults that the platform gives rarely: a bind that finds
// its name taken, an accept that fails, standard output that takes short writes or
// none. The environment says which (faults.h writes it); every fault given is
// reported as one line appended to the file UPCASE_FAULT_REPORT names, so a test
// knows that it happened. Calls that no fault is asked for pass straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using BindCall = int (*)(int, const sockaddr *, socklen_t);
using AcceptCall = int (*)(int, sockaddr *, socklen_t *);
using WriteCall = ssize_t (*)(int, const void *, size_t);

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

// What a write to standard output does (UPCASE_FAULT_STDOUT): "at-most N" moves at
// most N bytes; "nothing" moves none and returns 0.
struct StdoutFault {
    bool moves_nothing = false;
    size_t at_most = 0;  // 0: no limit
};

StdoutFault stdout_fault_from_environment() {
    const char *value = std::getenv("UPCASE_FAULT_STDOUT");
    StdoutFault fault;
    if (value == nullptr) return fault;
    if (std::strcmp(value, "nothing") == 0) {
        fault.moves_nothing = true;
    } else if (std::sscanf(value, "at-most %zu", &fault.at_most) != 1) {
        fault.at_most = 0;
    }
    return fault;
}

}  // namespace

extern "C" {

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
    static const StdoutFault fault = stdout_fault_from_environment();
    if (fd != STDOUT_FILENO) return real_write()(fd, buf, count);
    if (fault.moves_nothing && count > 0) {
        report("write moved nothing\n");
        return 0;
    }
    if (fault.at_most == 0 || count <= fault.at_most) return real_write()(fd, buf, count);
    const ssize_t n = real_write()(fd, buf, fault.at_most);
    report("short write\n");
    return n;
}

}  // extern "C"
