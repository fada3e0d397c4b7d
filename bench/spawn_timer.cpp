// spawn_timer: starts programs afresh again and again, each time with the same
// standard input, checks each run's output and status, and prints the wall-clock
// time of each whole run, spawn to exit, in microseconds.
//
//   spawn_timer RUNS INPUT EXPECTED -- PROGRAM [ARG...] [-- PROGRAM [ARG...]]...
//
// The programs take turns run by run, so that a busy moment of the machine falls on
// all of them alike. Prints a line a round: each program's time in it, in the order
// given. Exit status 0 when every run exited with 0 and printed exactly EXPECTED; 1
// otherwise.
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
#include <numeric>
#include <random>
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

// Splits the arguments after the first "--" into the command lines between the
// "--" marks, each ended by a null pointer for exec (the marks are overwritten).
// Returns an empty list if any command line is empty.
std::vector<char **> split_commands(int argc, char **argv, int first) {
    std::vector<char **> commands;
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") != 0) continue;
        if (i + 1 >= argc || std::strcmp(argv[i + 1], "--") == 0) return {};
        argv[i] = nullptr;  // ends the command before it
        commands.push_back(argv + i + 1);
    }
    return commands;
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 0;
    std::vector<char **> commands;
    if (argc >= 6 && runs > 0 && std::strcmp(argv[4], "--") == 0) {
        commands = split_commands(argc, argv, 4);
    }
    if (commands.empty()) {
        std::fprintf(stderr,
                     "usage: spawn_timer RUNS INPUT EXPECTED -- PROGRAM [ARG...] "
                     "[-- PROGRAM [ARG...]]...\n");
        return 2;
    }
    const char *input = argv[2];
    const std::string expected = slurp(argv[3]);
    std::vector<double> times(commands.size());
    std::vector<size_t> order(commands.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffler(4);  // the same orders in every run of the benchmark
    for (int i = 0; i < runs; ++i) {
        // A fresh order each time, so that each program follows each other as often
        // (a heavy program leaves work behind it as it exits, charged to the next).
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const size_t c : order) {
            times[c] = run_once(commands[c], input);
            if (slurp(OUTPUT_PATH) != expected) {
                std::fprintf(stderr, "spawn_timer: run %d of %s printed the wrong output\n", i + 1,
                             commands[c][0]);
                return 1;
            }
        }
        for (size_t c = 0; c < times.size(); ++c)
            (void)std::printf("%.1f%c", times[c], c + 1 < times.size() ? ' ' : '\n');
    }
    return 0;
}
