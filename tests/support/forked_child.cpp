#include "support/forked_child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace upcase_test {

namespace {

// Opens path with flags (a new file: mode 0644 less the umask, as posix_spawn's opens)
// as descriptor target, whether or not target was open. False on failure.
bool open_onto(const char *path, int flags, int target) {
    const int fd = open(path, flags, 0644);
    if (fd < 0) return false;
    if (fd == target) return true;  // target was closed in the test
    const bool moved = dup2(fd, target) == target;
    (void)close(fd);  // the copy at target stays open
    return moved;
}

// Every signal at its default action and none blocked, so that the test's own settings
// do not hide the program's behaviour. False if the mask could not be set.
bool default_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);  // cannot fail for a valid set
    for (int sig = 1; sig < NSIG; ++sig)
        (void)sigaction(sig, &default_action, nullptr);  // refused for SIGKILL, SIGSTOP: fine
    sigset_t none;
    return sigemptyset(&none) == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// Connects descriptor target as stream says; false on failure.
bool set_up_stream(int target, const ChildStream &stream) {
    switch (stream.kind) {
        case Stdio::Kind::Inherit:
            return true;
        case Stdio::Kind::Closed:
            (void)close(target);  // EBADF if the test had closed it: closed either way
            return true;
        case Stdio::Kind::File:
            return open_onto(stream.path, stream.flags, target);
        case Stdio::Kind::Pipe:
            // dup2 clears O_CLOEXEC, except on an end that already is target.
            return stream.pipe_end == target ? fcntl(target, F_SETFD, 0) == 0
                                             : dup2(stream.pipe_end, target) == target;
    }
    return false;
}

// Closes every descriptor from 3 up but keep (none kept if keep < 3); false on failure.
bool close_all_but(int keep) {
    if (keep < 3) return close_range(3, ~0U, 0) == 0;
    return (keep == 3 || close_range(3, keep - 1, 0) == 0) && close_range(keep + 1, ~0U, 0) == 0;
}

// Becomes user id, with the group of the same number and no other; false on failure.
bool become(uid_t id) {
    return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

// Lowers the soft limit of open descriptors to most, leaving the hard limit; false on
// failure.
bool limit_descriptors(rlim_t most) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = most;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Sets up everything that child says but the program; the step that failed, or nullptr.
const char *set_up(const ForkedChild &child) {
    // A test that dies takes a held child along instead of releasing it; the parent
    // check closes the race with a death before the prctl.
    if (child.gate >= 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != child.parent))
        return "prctl";
    for (int target = 0; target < 3; ++target) {
        if (!set_up_stream(target, child.streams[target])) return "its standard streams";
    }
    // After the streams are in place: no other descriptor of the test's (a runner's
    // pipe, say, or the gate's writer) reaches the program.
    if (!close_all_but(child.gate)) return "close_range";
    if (!default_signals()) return "sigprocmask";
    if (child.own_group && setpgid(0, 0) != 0) return "setpgid";
    if (child.user && !become(*child.user)) return "setresuid";
    if (chdir(child.dir) != 0) return "chdir";   // as the user: it must reach the directory
    if (child.umask) (void)umask(*child.umask);  // umask cannot fail
    if (child.descriptor_limit && !limit_descriptors(*child.descriptor_limit)) return "setrlimit";
    return nullptr;
}

// Waits at the gate until every writer of it is closed; false if the read failed.
bool wait_at(int gate) {
    char byte;
    ssize_t n;
    do {
        n = read(gate, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

// Writes text to standard error; a failure is not reported, as there is nowhere to.
void say(const char *text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

}  // namespace

void run_forked_child(const ForkedChild &child) {
    const char *failed = set_up(child);
    if (failed == nullptr && child.gate >= 0 && !wait_at(child.gate)) failed = "the gate";
    if (failed == nullptr) {  // the gate, if any, closes at the exec (O_CLOEXEC)
        (void)execve(child.argv[0], child.argv, child.envp);
        failed = "execve";
    }
    say("could not start the program: ");
    say(failed);
    say("\n");
    _exit(127);
}

}  // namespace upcase_test
