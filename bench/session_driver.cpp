// session_driver: short sessions, one after another, through each of the servers
// listening in the given directories. A session connects from the bound name
// clie.socket, sends one line, reads its whole reply and closes.
//
//   session_driver TURNS SEGMENT DIR...
//
// In each turn every server in turn takes one segment, in an order reversed every
// other turn, so that a busy moment of the machine falls on all of them alike.
// Prints a line a turn: each server's sessions per second over its segment, in the
// order given. Exit status 0 when every reply was the line converted; 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "floor.h"

namespace {

constexpr char LINE[] = "one line of a short session\n";
constexpr char REPLY[] = "ONE LINE OF A SHORT SESSION\n";
constexpr size_t LINE_SIZE = sizeof(LINE) - 1;

// One session with the server of the working directory. Returns normally only when
// the reply was exactly REPLY; exits otherwise, with the reason.
void run_session() {
    const int fd = floor_bound_socket(CLIENT_SOCKET_PATH);  // the floor client's set-up
    sockaddr_un server;
    const socklen_t len = fill_local_address(&server, SERVER_SOCKET_PATH);
    if (connect(fd, reinterpret_cast<sockaddr *>(&server), len) < 0) floor_die("connect");
    if (Sendn(fd, LINE, LINE_SIZE, MSG_NOSIGNAL) < 0) floor_die("send");
    char reply[LINE_SIZE];
    const ssize_t n = Readn(fd, reply, LINE_SIZE);
    if (n < 0) floor_die("read");
    if (static_cast<size_t>(n) != LINE_SIZE || std::memcmp(reply, REPLY, LINE_SIZE) != 0) {
        std::fprintf(stderr, "session_driver: wrong reply (%zd bytes)\n", n);
        std::exit(1);
    }
    (void)close(fd);  // the reply is in; the server sees the end of the session
}

// Runs sessions sessions with the server listening in dir; returns the seconds taken.
double run_segment(const char *dir, long sessions) {
    if (chdir(dir) != 0) floor_die(dir);  // the names are relative, as every client's
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < sessions; ++i)
        run_session();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

}  // namespace

int main(int argc, char **argv) {
    const long turns = argc >= 4 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long segment = argc >= 4 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (turns <= 0 || segment <= 0) {
        std::fprintf(stderr, "usage: session_driver TURNS SEGMENT DIR...\n");
        return 2;
    }
    const std::vector<const char *> dirs(argv + 3, argv + argc);  // absolute: chdir each time
    std::vector<double> seconds(dirs.size());
    for (long turn = 0; turn < turns; ++turn) {
        for (size_t i = 0; i < dirs.size(); ++i) {
            const size_t s = turn % 2 == 0 ? i : dirs.size() - 1 - i;
            seconds[s] = run_segment(dirs[s], segment);
        }
        for (size_t s = 0; s < dirs.size(); ++s)
            (void)std::printf("%.1f%c", static_cast<double>(segment) / seconds[s],
                              s + 1 < dirs.size() ? ' ' : '\n');
    }
    return 0;
}
