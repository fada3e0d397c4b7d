// bulk_driver: pushes a large stream through the server in "serv.socket" while it
// reads the replies back, checks every byte, and prints the throughput in MiB/s.
//
//   bulk_driver MIB
//
// Exit status 0 when every byte came back converted and then the server closed;
// 1 on any mismatch, short reply or failed call, with the reason on standard error.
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

// Connects to the server's name in the working directory. Exits on failure.
int connect_to_server() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_un addr;
    const socklen_t len = fill_local_address(&addr, SERVER_SOCKET_PATH);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) fail("connect");
    return fd;
}

// Writes blocks whole blocks, then ends the sending direction. Exits on failure.
void send_stream(int fd, const std::vector<char> &block, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
        if (Sendn(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) fail("send");
    }
    if (shutdown(fd, SHUT_WR) < 0) fail("shutdown");
}

// Reads total bytes and compares each with expected, repeated; then demands end of
// stream. Returns normally only if all of it matched.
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
    char extra;
    const ssize_t n = Read(fd, &extra, 1);
    if (n < 0) fail("read");
    if (n > 0) {
        std::fprintf(stderr, "bulk_driver: more bytes came back than were sent\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const long mib = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (mib <= 0) {
        std::fprintf(stderr, "usage: bulk_driver MIB\n");
        return 2;
    }
    const std::vector<char> block = make_block();
    const std::vector<char> expected = converted(block);
    const size_t blocks = static_cast<size_t>(mib) * (1024 * 1024 / BLOCK_SIZE);

    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_to_server();
    std::thread sender(send_stream, fd, std::cref(block), blocks);
    check_replies(fd, expected, blocks * BLOCK_SIZE);
    sender.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    (void)close(fd);  // every byte is in; nothing is left to lose

    (void)std::printf("%.1f\n", static_cast<double>(mib) / elapsed.count());
    return 0;
}
