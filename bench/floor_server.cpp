// floor_server: the least server that does the exchange, the baseline the server is
// measured against: one read and one write per chunk, nothing retried or checked.
#include <csignal>
#include <cstdio>

#include "floor.h"

namespace {

// a-z to A-Z in place: the floor must be the fastest conversion, or it flatters the
// server. At -O2, the level of the bench's build, the compiler converts many bytes at
// once only in a loop whose count leaves no remainder: whole 16-byte blocks, then the
// rest byte by byte.
char upper_ascii(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    return static_cast<char>(static_cast<unsigned char>(c - 'a') < 26 ? c - ('a' - 'A') : c);
}

void to_upper_ascii(char *buf, size_t len) {
    size_t i = 0;
    for (; len - i >= 16; i += 16)
        for (size_t j = 0; j < 16; ++j)
            buf[i + j] = upper_ascii(buf[i + j]);
    for (; i < len; ++i)
        buf[i] = upper_ascii(buf[i]);
}

// Answers each chunk with one write until the client closes or the read fails.
void serve_client(int conn) {
    char buf[IO_BUFFER_SIZE];
    ssize_t n;
    while ((n = read(conn, buf, sizeof(buf))) > 0) {
        to_upper_ascii(buf, static_cast<size_t>(n));
        (void)!write(conn, buf, static_cast<size_t>(n));  // a lost client shows at the next read
    }
}

}  // namespace

int main() {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) floor_die("signal");
    const int listen_fd = floor_bound_socket(SERVER_SOCKET_PATH);
    if (listen(listen_fd, 20) < 0) floor_die("listen");
    (void)std::printf("Accept ...\n");
    (void)std::fflush(stdout);
    for (;;) {
        sockaddr_un client;
        socklen_t len = sizeof(client);
        const int conn = accept(listen_fd, reinterpret_cast<sockaddr *>(&client), &len);
        if (conn < 0) continue;  // an aborted connection or a signal; the next may do
        const size_t stored = len < sizeof(client) ? len : sizeof(client);
        const size_t filled = stored - offsetof(sockaddr_un, sun_path);
        (void)std::printf("client bind filename %.*s\n", static_cast<int>(filled), client.sun_path);
        (void)std::fflush(stdout);
        serve_client(conn);
        (void)close(conn);  // the exchange is over either way
    }
}
