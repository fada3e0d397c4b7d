// spawn_timer: starts a program afresh again and again, each time with the same
// standard input, checks each run's output and status, and prints the median
// wall-clock time of one whole run, from spawn to exit, in microseconds.
//
//   spawn_timer RUNS INPUT EXPECTED -- PROGRAM [ARG...]
//
// Exit status 0 when every run exited with 0 and printed exactly EXPECTED; 1 otherwise.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Where each run's standard output goes, in the working directory.
constexpr char OUTPUT_PATH[] = "spawn_timer.out";

[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

// The whole content of path; exits when it cannot be opened.
std::string slurp(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs argv once with input on standard input and OUTPUT_PATH as standard output.
// Returns the run's wall-clock time in microseconds; exits if it failed to start
// or did not exit with status 0.
double run_once(char **argv, const char *input) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, OUTPUT_PATH,
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644) != 0) {
        fail("posix_spawn_file_actions");
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    if (rc != 0) {
        errno = rc;
        fail(argv[0]);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid) fail("waitpid");
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    (void)posix_spawn_file_actions_destroy(&actions);  // only frees memory
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "spawn_timer: %s did not exit with status 0\n", argv[0]);
        std::exit(1);
    }
    return elapsed.count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6 || std::strcmp(argv[4], "--") != 0 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: spawn_timer RUNS INPUT EXPECTED -- PROGRAM [ARG...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const char *input = argv[2];
    const std::string expected = slurp(argv[3]);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        times.push_back(run_once(argv + 5, input));
        if (slurp(OUTPUT_PATH) != expected) {
            std::fprintf(stderr, "spawn_timer: run %d of %s printed the wrong output\n", i + 1,
                         argv[5]);
            return 1;
        }
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    (void)std::printf("%.1f\n", times[static_cast<size_t>(runs / 2)]);
    return 0;
}
