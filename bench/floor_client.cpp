// floor_client: the least client that does the exchange, the baseline the client is
// measured against: per line one write, one read and one write to standard output.
#include <cstdio>
#include <cstring>

#include "floor.h"

int main() {
    const int sock = floor_bound_socket(CLIENT_SOCKET_PATH);
    sockaddr_un server;
    const socklen_t len = fill_local_address(&server, SERVER_SOCKET_PATH);
    if (connect(sock, reinterpret_cast<sockaddr *>(&server), len) < 0) floor_die("connect");
    char buf[IO_BUFFER_SIZE];
    while (std::fgets(buf, sizeof(buf), stdin) != nullptr) {
        // Results unchecked on purpose (the ! because fortified headers insist): checking
        // is the programs' cost, not the floor's.
        (void)!write(sock, buf, std::strlen(buf));
        const ssize_t n = read(sock, buf, sizeof(buf));
        if (n > 0) (void)!write(STDOUT_FILENO, buf, static_cast<size_t>(n));
    }
    (void)close(sock);
    return 0;
}
