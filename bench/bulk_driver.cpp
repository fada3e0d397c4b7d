// bulk_driver: pushes a large stream through each of the servers listening in the
// given directories, on one connection each, while it reads the replies back;
// checks every byte.
//
//   bulk_driver TURNS START SEGMENT_MIB PID:DIR...
//
// In each turn every server in turn takes one segment, in the order of turn START
// onwards (turns.h), so that a busy moment of the machine falls on all of them alike;
// after each segment the driver waits until no process of that server (PID and its
// descendants) is runnable: a forking server's child lives across segments. Prints
// a line a turn: each server's MiB/s over its segment, in the order given. Exit
// status 0 when every byte came back converted and then each server closed; 1 on
// any mismatch, short reply or failed call, with the reason.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "turns.h"
#include "wrap.h"

namespace {

// The stream repeats one block; its size divides a MiB, so a whole MiB count is
// a whole number of blocks.
constexpr size_t BLOCK_SIZE = 64 * 1024;

[[noreturn]] void fail(const char *what) {
    std::perror(what);
    std::exit(1);
}

// A block holding every byte value, in an order with no short period, so that a
// lost, doubled or shifted chunk shows as a mismatch.
std::vector<char> make_block() {
    std::vector<char> block(BLOCK_SIZE);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < block.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        block[i] = static_cast<char>(i % 256 == 0 ? i / 256 : x);  // every value at least once
    }
    return block;
}

// What the server must send back for block: a-z as A-Z, everything else as it is.
std::vector<char> converted(const std::vector<char> &block) {
    std::vector<char> out(block);
    for (char &c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 'a' && u <= 'z') c = static_cast<char>(u - ('a' - 'A'));
    }
    return out;
}

// Connects to the server's name in dir. Exits on failure.
int connect_to_server(const char *dir) {
    if (chdir(dir) != 0) fail(dir);  // the name is relative, as every client's
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_un addr;
    const socklen_t len = fill_local_address(&addr, SERVER_SOCKET_PATH);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) fail("connect");
    return fd;
}

// Writes blocks whole blocks. Exits on failure.
void send_blocks(int fd, const std::vector<char> &block, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
        if (Sendn(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) fail("send");
    }
}

// Reads total bytes and compares each with expected, repeated from its start.
// Returns normally only if all of it matched.
void check_replies(int fd, const std::vector<char> &expected, size_t total) {
    std::vector<char> buf(BLOCK_SIZE);
    size_t got = 0;
    while (got < total) {
        const size_t offset = got % expected.size();
        const ssize_t n = Read(fd, buf.data(), expected.size() - offset);
        if (n < 0) fail("read");
        if (n == 0) {
            std::fprintf(stderr, "bulk_driver: stream ended after %zu of %zu bytes\n", got, total);
            std::exit(1);
        }
        if (std::memcmp(buf.data(), expected.data() + offset, static_cast<size_t>(n)) != 0) {
            std::fprintf(stderr, "bulk_driver: wrong reply in bytes %zu to %zu\n", got,
                         got + static_cast<size_t>(n));
            std::exit(1);
        }
        got += static_cast<size_t>(n);
    }
}

// Ends the sending direction and demands that the server then closes, with no
// byte more. Exits otherwise.
void finish_stream(int fd) {
    if (shutdown(fd, SHUT_WR) < 0) fail("shutdown");
    char extra;
    const ssize_t n = Read(fd, &extra, 1);
    if (n < 0) fail("read");
    if (n > 0) {
        std::fprintf(stderr, "bulk_driver: more bytes came back than were sent\n");
        std::exit(1);
    }
    (void)close(fd);  // every byte is in; nothing is left to lose
}

// Sends blocks blocks through fd while it checks the replies; returns the seconds
// that took.
double run_segment(int fd, const std::vector<char> &block, const std::vector<char> &expected,
                   size_t blocks) {
    const auto start = std::chrono::steady_clock::now();
    std::thread sender(send_blocks, fd, std::cref(block), blocks);
    check_replies(fd, expected, blocks * block.size());
    sender.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

}  // namespace

int main(int argc, char **argv) {
    const long turns = argc >= 5 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long start = argc >= 5 ? std::strtol(argv[2], nullptr, 10) : -1;
    const long segment_mib = argc >= 5 ? std::strtol(argv[3], nullptr, 10) : 0;
    const std::vector<ServerArg> servers = parse_servers(argv + 4, argc - 4);
    if (turns <= 0 || start < 0 || segment_mib <= 0 || servers.empty()) {
        std::fprintf(stderr, "usage: bulk_driver TURNS START SEGMENT_MIB PID:DIR...\n");
        return 2;
    }
    const std::vector<char> block = make_block();
    const std::vector<char> expected = converted(block);
    const size_t segment_blocks = static_cast<size_t>(segment_mib) * (1024 * 1024 / BLOCK_SIZE);

    // Directories may be relative: each is reached from where the driver started.
    const int start_dir = open(".", O_RDONLY | O_DIRECTORY);
    if (start_dir < 0) fail(".");
    std::vector<int> fds;
    for (const ServerArg &server : servers) {
        fds.push_back(connect_to_server(server.dir));
        if (fchdir(start_dir) != 0) fail("fchdir");
    }
    (void)close(start_dir);  // only read from

    // A forking server's child for the new connection is still starting up.
    for (const ServerArg &server : servers)
        (void)wait_until_settled(server, "bulk_driver");
    std::vector<double> seconds(fds.size());
    for (long turn = start; turn < start + turns; ++turn) {
        for (const size_t s : segment_order(turn, fds.size())) {
            seconds[s] = run_segment(fds[s], block, expected, segment_blocks);
            (void)wait_until_settled(servers[s], "bulk_driver");  // said when it was not
        }
        for (size_t s = 0; s < fds.size(); ++s)
            (void)std::printf("%.1f%c", static_cast<double>(segment_mib) / seconds[s],
                              s + 1 < fds.size() ? ' ' : '\n');
    }
    for (const int fd : fds)
        finish_stream(fd);
    return 0;
}
