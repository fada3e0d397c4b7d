/*
 * Builds local stream clients, listeners and stale socket files on one address routine that
 * accepts names filling the whole path field. Helpers hand back owned descriptors, and an invalid
 * one stands for failure. The scripted server binds and listens in its constructor, then one
 * thread accepts a single connection. Joining that thread is what makes its result readable, so
 * the destructor joins too.
 */
#include "support/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/file_names.h"
#include "support/io.h"

namespace upcase_test {

namespace {

// Fills addr for name and returns the length to pass with it; 0 (errno ENAMETOOLONG)
// if name does not fit the path field.
socklen_t fill_address(sockaddr_un &addr, std::string_view name) {
    addr = sockaddr_un{};
    // A name of exactly 108 bytes passes and leaves no room for a terminator; 109 bytes fail.
    if (name.size() > sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // The length counts no terminator: on Linux the path starts at offset 2, so "serv.socket"
    // gives 2 + 11 = 13. It is never 0 for a name that fits, which leaves 0 free to mean failure.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

UniqueFd new_stream_socket() { return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

}  // namespace

UniqueFd bound_socket(std::string_view name, std::optional<int> backlog, int type) {
    UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un addr;
    const socklen_t len = fill_address(addr, name);
    if (!fd.valid() || len == 0) return UniqueFd();
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) return UniqueFd();
    // If listen fails, the descriptor is closed but the socket file made by bind remains.
    if (backlog && listen(fd.get(), *backlog) != 0) return UniqueFd();
    return fd;
}

bool connect_to(int fd, std::string_view path) {
    sockaddr_un addr;
    const socklen_t len = fill_address(addr, path);
    return len != 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
}

std::vector<UniqueFd> connect_nonblocking(const std::string &path, std::size_t count) {
    std::vector<UniqueFd> queued;
    while (queued.size() < count) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        check_platform(fd.valid(), "socket");
        if (!connect_to(fd.get(), path)) {
            // EAGAIN means the listener's queue is full, the expected end; the unconnected socket
            // is closed on leaving the loop.
            check_platform(errno == EAGAIN, "non-blocking connect");
            break;
        }
        queued.push_back(std::move(fd));
    }
    return queued;
}

// The temporary is closed at the end of this statement, and closing does not unlink the bound
// name.
bool make_stale_socket(const std::string &path) { return bound_socket(path).valid(); }

std::string name_of_length(const TempDir &dir, std::size_t length, char fill,
                           std::string_view stem) {
    std::string name = dir.path() + "/" + std::string(stem);
    // With dir "/tmp/ab", an empty stem and length 108, the 8 bytes "/tmp/ab/" get 100 fill
    // characters. A name already longer is returned uncut.
    if (name.size() < length) name.append(length - name.size(), fill);
    return name;
}

UniqueFd connect_test_client(const std::string &server_path,
                             const std::optional<std::string> &bind_name) {
    UniqueFd fd = bind_name ? bound_socket(*bind_name) : new_stream_socket();
    if (!fd.valid() || !connect_to(fd.get(), server_path)) return UniqueFd();
    return fd;
}

bool wait_for_socket(const std::string &path, milliseconds timeout) {
    return eventually(
        [&] {
            struct stat st;
            // lstat does not follow links, so a symbolic link to a socket does not count.
            return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        timeout);
}

PeerServer::PeerServer(const TempDir &dir, Script script)
    : listener_(bound_socket(dir.file(SERVER_SOCKET_NAME), 1)) {
    if (!listener_.valid()) return;
    // Started in the body, once every member is initialized, since the thread uses listener_ and
    // accepted_ through this.
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
}

PeerServer::~PeerServer() { (void)join(); }

bool PeerServer::join() {
    // Joining also orders the thread's write of accepted_, a plain bool, before the read below. A
    // second call skips the join and returns the same answer.
    if (thread_.joinable()) thread_.join();
    return accepted_;
}

void PeerServer::serve(Script script) {
    // Without this bounded wait, accept4 would block until a client came, and join() with it.
    if (!readable_within(listener_.get(), IO_TIMEOUT)) return;
    UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    accepted_ = true;
    // The script only borrows the descriptor: conn closes it afterwards, so the script must not.
    script(conn.get());
}

}  // namespace upcase_test
