// session_driver: short sessions through each of the servers listening in the given
// directories. A session connects from a bound name, sends one line, reads its whole
// reply and closes.
//
//   session_driver TURNS START SEGMENT CLIENTS PID:DIR...
//
// CLIENTS clients run sessions at once, each after its last: with a server that
// serves one at a time, one is served while the others wait. In each turn every
// server in turn takes one segment, in the order of turn START onwards (turns.h), so
// that a busy moment of the machine falls on all of them alike; after each segment
// the driver waits until no process of that server (PID and its descendants) is
// runnable. Prints a line a turn: each server's sessions per second over its segment,
// in the order given. Exit status 0 when every reply was the line converted; 1
// otherwise.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "floor.h"
#include "turns.h"

namespace {

constexpr char LINE[] = "one line of a short session\n";
constexpr char REPLY[] = "ONE LINE OF A SHORT SESSION\n";
constexpr size_t LINE_SIZE = sizeof(LINE) - 1;
constexpr long MOST_CLIENTS = 99;  // two digits in the bound names

using Clock = std::chrono::steady_clock;

// The name that client number index of several binds, so that each has its own.
struct ClientName {
    char path[sizeof("clie00.socket")] = "clie00.socket";
    explicit ClientName(long index) {
        path[4] = static_cast<char>('0' + index / 10);
        path[5] = static_cast<char>('0' + index % 10);
    }
};

// One session with the server of the working directory, from the bound name path.
// Returns normally only when the reply was exactly REPLY; exits otherwise.
template <std::size_t N>
void run_session(const char (&path)[N]) {
    const int fd = floor_bound_socket(path);  // the floor client's set-up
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

// What the clients of one segment share: tickets to start a session, the count of
// sessions done, and the moment the segment's last timed one ended.
struct Segment {
    long timed;
    long tickets;
    std::atomic<long> started{0};
    std::atomic<long> done{0};
    Clock::time_point end;
};

// One client: sessions one after another while tickets last, from the client's own
// name when it is alone. The timed sessions are the first segment.timed to end; the
// clients go on until then, so that as many wait to the last of them.
void run_client(Segment &segment, const ClientName &name, long clients, std::latch &go) {
    go.arrive_and_wait();
    while (segment.started.fetch_add(1) < segment.tickets) {
        if (clients == 1)
            run_session(CLIENT_SOCKET_PATH);
        else
            run_session(name.path);
        if (segment.done.fetch_add(1) + 1 == segment.timed) segment.end = Clock::now();
    }
}

// Runs sessions sessions with the server listening in dir, clients at once; returns
// the seconds that the first sessions sessions took.
double run_segment(const char *dir, long sessions, long clients) {
    if (chdir(dir) != 0) floor_die(dir);  // the names are relative, as every client's
    Segment segment;
    segment.timed = sessions;
    segment.tickets = sessions + clients - 1;
    std::latch go(clients + 1);
    std::vector<ClientName> names;
    for (long i = 0; i < clients; ++i)
        names.emplace_back(i);
    std::vector<std::thread> threads;
    for (long i = 0; i < clients; ++i)
        threads.emplace_back(run_client, std::ref(segment), std::cref(names[i]), clients,
                             std::ref(go));
    const auto start = Clock::now();
    go.count_down();
    for (auto &thread : threads)
        thread.join();
    const std::chrono::duration<double> elapsed = segment.end - start;
    return elapsed.count();
}

}  // namespace

int main(int argc, char **argv) {
    const long turns = argc >= 6 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long start = argc >= 6 ? std::strtol(argv[2], nullptr, 10) : -1;
    const long segment = argc >= 6 ? std::strtol(argv[3], nullptr, 10) : 0;
    const long clients = argc >= 6 ? std::strtol(argv[4], nullptr, 10) : 0;
    // Directories absolute: the driver changes into each in turn.
    const std::vector<ServerArg> servers = parse_servers(argv + 5, argc - 5);
    if (turns <= 0 || start < 0 || segment <= 0 || clients <= 0 || clients > MOST_CLIENTS ||
        servers.empty()) {
        std::fprintf(stderr,
                     "usage: session_driver TURNS START SEGMENT CLIENTS PID:DIR... "
                     "(CLIENTS < 100)\n");
        return 2;
    }
    for (const ServerArg &server : servers)  // none begins behind what came before
        (void)wait_until_settled(server, "session_driver");
    std::vector<double> seconds(servers.size());
    for (long turn = start; turn < start + turns; ++turn) {
        for (const size_t s : segment_order(turn, servers.size())) {
            seconds[s] = run_segment(servers[s].dir, segment, clients);
            (void)wait_until_settled(servers[s], "session_driver");  // said when it was not
        }
        for (size_t s = 0; s < servers.size(); ++s)
            (void)std::printf("%.1f%c", static_cast<double>(segment) / seconds[s],
                              s + 1 < servers.size() ? ' ' : '\n');
    }
    return 0;
}
