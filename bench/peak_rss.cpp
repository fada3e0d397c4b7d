// peak_rss: runs a program as its child, tells its process id, and records the
// child's peak resident memory when it ends, however it ends.
//
//   peak_rss PIDFILE RSSFILE -- PROGRAM [ARG...]
//
// Writes the child's pid to PIDFILE once it runs (so that the caller can stop it by
// its id) and its peak resident set size in KiB to RSSFILE after it ended. Exits with
// the child's status, or 128 plus the signal that ended it.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

// Writes text to path whole, through a temporary name, so that a reader never
// sees half of it. Exits on failure.
void publish(const char *path, const std::string &text) {
    const std::string tmp = std::string(path) + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) fail(tmp.c_str());
    const bool written = std::fputs(text.c_str(), f) >= 0;
    if (std::fclose(f) != 0 || !written) fail(tmp.c_str());
    if (std::rename(tmp.c_str(), path) != 0) fail(path);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: peak_rss PIDFILE RSSFILE -- PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[4], nullptr, nullptr, argv + 4, environ);
    if (rc != 0) {
        errno = rc;
        fail(argv[4]);
    }
    publish(argv[1], std::to_string(pid) + "\n");
    int status;
    rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) fail("wait4");
    }
    publish(argv[2], std::to_string(usage.ru_maxrss) + "\n");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
