// client: relays standard input to the server line by line and prints each reply.
#include "wrap.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// How often a bind that lost the name to a client starting alongside is tried: on
// many CPUs thousands of clients at once lose it tens of times, while a name that
// someone re-creates without end must still end the client (docs/design.md).
constexpr int BIND_ATTEMPTS = 1000;

// Clears the client's own name for the bind, and returns whether it did. Every run
// leaves that name behind, so a socket there is stale unless it listens: one that this
// user may not probe, another user's too, is removed if it may be. A failed look, probe
// or removal is fatal; a socket in use or a user's file is left for the bind to report.
bool remove_own_stale_name(const sockaddr_un &self, socklen_t self_len) {
    const NameLook look = look_at_socket_name(self, self_len);
    switch (look.holder) {
        case NameHolder::StaleSocket:
        case NameHolder::ProbeDenied:
            if (remove_socket_name(self.sun_path) != 0) perr_exit("bind error");
            return true;
        case NameHolder::ProbeFailed:
        case NameHolder::LookFailed:
            errno = look.error;
            perr_exit("bind error");
        case NameHolder::NoProbeSocket:
            errno = look.error;
            perr_exit("socket error");
        case NameHolder::Nothing:
            return true;
        case NameHolder::SocketInUse:
        case NameHolder::NotASocket:
            return false;
    }
    return false;
}

// Binds the client's own name. A client starting alongside may bind it after our
// removal; both are then tried again, a bounded number of times.
void bind_own_name(int fd, const sockaddr_un &self, socklen_t self_len) {
    const auto *addr = reinterpret_cast<const sockaddr *>(&self);
    for (int attempt = 1;; ++attempt) {
        const bool cleared = remove_own_stale_name(self, self_len);
        if (bind(fd, addr, self_len) == 0) return;
        if (!cleared || errno != EADDRINUSE || attempt == BIND_ATTEMPTS) perr_exit("bind error");
    }
}

// Returns a socket bound to the client's own name and connected to the server; every
// failure on the way is fatal.
int connect_to_server() {
    const int fd = Socket(AF_UNIX, SOCK_STREAM, 0);

    sockaddr_un self;
    const socklen_t self_len = fill_local_address(&self, CLIENT_SOCKET_PATH);
    bind_own_name(fd, self, self_len);

    sockaddr_un server;
    const socklen_t server_len = fill_local_address(&server, SERVER_SOCKET_PATH);
    Connect(fd, reinterpret_cast<sockaddr *>(&server), server_len);
    return fd;
}

// Reads the next piece of standard input, a line of at most size - 1 bytes, NULs
// included: returns its length, 0 at end of input; a read error is fatal. The buffer
// is first filled with non-NULs, so the last NUL in it is the one fgets stored.
size_t read_piece(char *buf, size_t size) {
    std::memset(buf, '\n', size);
    if (std::fgets(buf, static_cast<int>(size), stdin) == nullptr) {
        if (std::ferror(stdin)) perr_exit("input error");
        return 0;
    }
    return static_cast<size_t>(static_cast<const char *>(memrchr(buf, '\0', size)) - buf);
}

// Prints the reply to a piece of len bytes as it arrives. The reply has the piece's
// length, so anything less means the exchange failed: fatal, after printing what came.
void relay_reply(int sock, char *buf, size_t len) {
    for (size_t got = 0; got < len;) {
        const ssize_t n = Read(sock, buf, len - got);
        if (n < 0) perr_exit("read error");
        if (n == 0) {
            errno = ECONNRESET;  // the server closed before the reply was complete
            perr_exit("read error");
        }
        if (Writen(STDOUT_FILENO, buf, static_cast<size_t>(n)) < 0) perr_exit("output error");
        got += static_cast<size_t>(n);
    }
}

}  // namespace

int main() {
    // Output past the file-size limit is a failed write to report, not a silent death.
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) perr_exit("signal error");
    reserve_standard_streams();
    const int sock = connect_to_server();
    char buf[IO_BUFFER_SIZE];
    for (size_t len; (len = read_piece(buf, sizeof(buf))) > 0;) {
        // MSG_NOSIGNAL: a server that went away is an error to report, not a silent death.
        if (Sendn(sock, buf, len, MSG_NOSIGNAL) < 0) perr_exit("write error");
        relay_reply(sock, buf, len);
    }
    // Every reply has been read; there is nothing left to lose.
    (void)close(sock);
    return 0;
}
