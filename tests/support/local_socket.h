// Local stream sockets of the test's own: stale socket files, raw clients that bind
// any name (or none), listeners, and a stand-in server that runs a script.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace upcase_test {

// The longest name the path field of a local socket address holds (no NUL room).
inline constexpr std::size_t MAX_SOCKET_NAME = 108;

// A new local socket of type bound to name (up to MAX_SOCKET_NAME bytes; no terminator
// then), listening with backlog when one is given. Invalid (errno set) on failure.
UniqueFd bound_socket(std::string_view name, std::optional<int> backlog = std::nullopt,
                      int type = SOCK_STREAM);
// Connects fd to the socket named path; false (errno set) on failure.
bool connect_to(int fd, std::string_view path);

// Unbound non-blocking stream sockets connected to path until a connect would wait
// (EAGAIN: the listener's queue is full) or count have connected. Throws when a
// connect fails otherwise.
std::vector<UniqueFd> connect_nonblocking(const std::string &path, std::size_t count);

// Binds a socket of the caller's own to path and closes it: a stale socket file.
bool make_stale_socket(const std::string &path);

// An absolute name of exactly length bytes inside dir: dir, a slash, stem, then fill.
std::string name_of_length(const TempDir &dir, std::size_t length = MAX_SOCKET_NAME,
                           char fill = 'n', std::string_view stem = "");

// A stream socket connected to server_path. With bind_name it first binds that name,
// which may be up to MAX_SOCKET_NAME bytes; without it the socket stays unbound.
// Invalid (errno set) on failure.
UniqueFd connect_test_client(const std::string &server_path,
                             const std::optional<std::string> &bind_name);

// Waits up to timeout for path to exist as a socket. The server binds before it
// listens, so a connect right after this can still be refused: where stdout is a
// pipe, start_server's wait for "Accept ..." is the sure sign.
bool wait_for_socket(const std::string &path, milliseconds timeout = IO_TIMEOUT);

// A stand-in server listening on dir/serv.socket from construction on. A thread
// accepts one connection (waiting up to IO_TIMEOUT) and runs script on it; the
// connection is closed when the script returns. join() waits for that.
class PeerServer {
  public:
    using Script = std::function<void(int conn)>;
    PeerServer(const TempDir &dir, Script script);
    PeerServer(const PeerServer &) = delete;
    PeerServer &operator=(const PeerServer &) = delete;
    ~PeerServer();

    // False if the socket could not be set up (the script then never runs).
    bool listening() const { return listener_.valid(); }
    // Waits for the script to finish; true if a connection was accepted.
    bool join();

  private:
    // Accepts one connection and runs script on it.
    void serve(Script script);

    UniqueFd listener_;
    std::thread thread_;
    bool accepted_ = false;
};

}  // namespace upcase_test
