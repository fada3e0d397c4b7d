#include "support/forked_child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace upcase_test {

bool open_onto(const char *path, int flags, int target) {
    const int fd = open(path, flags, 0666);
    if (fd < 0) return false;
    if (fd == target) return true;  // target was closed in the test
    const bool moved = dup2(fd, target) == target;
    (void)close(fd);  // the copy at target stays open
    return moved;
}

bool default_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)sigemptyset(&default_action.sa_mask);  // cannot fail for a valid set
    for (int sig = 1; sig < NSIG; ++sig)
        (void)sigaction(sig, &default_action, nullptr);  // refused for SIGKILL, SIGSTOP: fine
    sigset_t none;
    return sigemptyset(&none) == 0 && sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

}  // namespace upcase_test
