/*
 * Plays a client's side of one conversation with the server from a single thread. A poll loop
 * sends the payload piece by piece and drains the reply in between, so neither side stays stuck on
 * a full socket buffer while the other waits to write. On top of it, checked_exchange connects,
 * makes up the input and compares the reply with upcased, turning a failed connection or a wrong
 * result into an empty optional.
 */
#include "support/exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/conversion.h"
#include "support/fd.h"
#include "support/file_names.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/stress_common.h"

namespace upcase_test {

namespace {

// Sends what the current piece still holds, once. Returns false on a failed send
// (a would-block is no failure).
bool send_some(int fd, std::string_view payload, std::size_t *sent, std::size_t *piece_left) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE failure; a SIGPIPE would by default
    // kill the whole test program.
    const ssize_t n = send(fd, payload.data() + *sent, *piece_left, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    *sent += static_cast<std::size_t>(n);
    *piece_left -= static_cast<std::size_t>(n);
    return true;
}

// Reads what is there into reply. Returns 1 for data or nothing yet, 0 at end of
// stream, -1 on error.
int receive_some(int fd, std::string *reply) {
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 1 : -1;
    if (n == 0) return 0;
    reply->append(buf, static_cast<std::size_t>(n));
    return 1;
}

}  // namespace

Exchanged exchange(int fd, std::string_view payload, const std::vector<std::size_t> &pieces) {
    Exchanged result;
    const int flags = fcntl(fd, F_GETFL);
    // Without O_NONBLOCK, a piece larger than the free buffer space could block in send while the
    // server blocks writing its reply.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return result;
    std::size_t sent = 0;
    std::size_t next_piece = 0;
    std::size_t piece_left = 0;
    bool shut = false;
    for (;;) {
        // Pieces must be non-zero and add up to the payload's size. With 5 bytes and pieces {3,
        // 2}, the second is taken up once the first has gone out whole; a zero would end the
        // sending early.
        if (piece_left == 0 && next_piece < pieces.size()) piece_left = pieces[next_piece++];
        if (piece_left == 0 && !shut) {
            shut = true;  // everything sent: the server's read now sees end of stream
            if (shutdown(fd, SHUT_WR) != 0) return result;
        }
        // POLLOUT is dropped after the shutdown, as a writable socket would wake poll at once,
        // over and over, and the stall limit would never be reached.
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        const int ready = poll(&p, 1, static_cast<int>(STALL_LIMIT.count()));
        if (ready == 0) return result;  // stalled
        if (ready < 0 && errno != EINTR) return result;
        if ((p.revents & POLLOUT) && !send_some(fd, payload, &sent, &piece_left)) return result;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const int got = receive_some(fd, &result.reply);
            if (got < 0) return result;
            if (got == 0) {
                // An end of stream that arrives before the client has shut down its side does not
                // count as a proper close.
                result.closed_by_server = shut;
                return result;
            }
        }
    }
}

std::optional<std::size_t> checked_exchange(const TempDir &dir, std::size_t max_len,
                                            const std::optional<std::string> &bind_name) {
    UniqueFd conn = connect_test_client(dir.file(SERVER_SOCKET_NAME), bind_name);
    if (!conn.valid()) return std::nullopt;
    const std::string payload = random_payload(uniform(0, max_len));
    const Exchanged done =
        exchange(conn.get(), payload, random_pieces(payload.size(), uniform(1, 70000)));
    if (!done.closed_by_server || done.reply != upcased(payload)) return std::nullopt;
    return done.reply.size();
}

}  // namespace upcase_test
