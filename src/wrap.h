// wrap: the calls both programs share. Set-up wrappers never return a failure
// (perr_exit ends the process); transfer wrappers return -1 with errno set and let
// the caller decide. Readline, Readn, Write and Close serve any other caller.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

// The rendezvous name of the server, relative to the working directory.
inline constexpr char SERVER_SOCKET_PATH[] = "serv.socket";
// The name each client binds, so that the server can tell who connected.
inline constexpr char CLIENT_SOCKET_PATH[] = "clie.socket";

// Size of each program's transfer buffer and the most either reads in one call.
inline constexpr std::size_t IO_BUFFER_SIZE = 4096;

// The number is what is checked: a name for it would hide the size relied on.
// NOLINTNEXTLINE(readability-magic-numbers)
static_assert(sizeof(sockaddr_un) == 110, "a local socket address is 2 + 108 bytes");

// The option that has a socket refuse descriptors (Linux 6.16); older C library
// headers lack the name. Its number is the kernel's for each architecture: parisc and
// sparc number their options apart, alpha and mips give this one the generic number.
#ifndef SO_PASSRIGHTS
#if defined(__hppa__)
#define SO_PASSRIGHTS 0x4051
#elif defined(__sparc__)
#define SO_PASSRIGHTS 0x005c
#else
#define SO_PASSRIGHTS 83
#endif
#endif

// Prints "msg: <text of errno>" on standard error and exits with status -1 (255).
[[noreturn]] void perr_exit(const char *msg);

// Set-up wrappers: the platform call's result on success; on failure, no return.
int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr *addr, socklen_t addrlen);
int Listen(int fd, int backlog);
// Repeats the accept after ECONNABORTED or EINTR without a report.
int Accept(int fd, struct sockaddr *addr, socklen_t *addrlen);
int Connect(int fd, const struct sockaddr *addr, socklen_t addrlen);
// Never retried: after EINTR the descriptor's state is unspecified.
int Close(int fd);

// One read or write, repeated only when a signal interrupted it. Returns what the
// platform call returned: a count (possibly short), 0 at end of stream, or -1.
ssize_t Read(int fd, void *buf, size_t count);
ssize_t Write(int fd, const void *buf, size_t count);

// Reads until count bytes are stored or the stream ends. Returns the bytes stored
// (fewer than count only at end of stream), or -1 on error.
ssize_t Readn(int fd, void *buf, size_t count);

// Writes all count bytes. Returns count, or -1 if a write failed (errno as it set
// it) or moved nothing (errno EIO).
ssize_t Writen(int fd, const void *buf, size_t count);

// Writen for a socket, with send flags (MSG_NOSIGNAL turns the broken-pipe signal
// into an EPIPE result).
ssize_t Sendn(int fd, const void *buf, size_t count, int flags);

// Bytes that one refill of Readline's read-ahead buffer asks for.
inline constexpr std::size_t READ_AHEAD_SIZE = 100;

// Reads one line, newline included, of at most maxlen - 1 bytes through the process's
// read-ahead buffer, and stores a NUL after it. Returns the bytes stored (0 at end of
// stream, and for maxlen 1), or -1 on error (EINVAL for maxlen 0): the bytes read
// before the error then stay in buf, with no NUL after them.
ssize_t Readline(int fd, void *buf, size_t maxlen);

// Fills addr for the name path, which must fit the path field with its NUL, and
// returns the length to pass to bind or connect: the family field plus the name.
template <std::size_t N>
socklen_t fill_local_address(sockaddr_un *addr, const char (&path)[N]) {
    static_assert(N <= sizeof(addr->sun_path), "socket name too long for sun_path");
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path, N);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (N - 1));
}

// Gives each closed standard descriptor (0, 1, 2) a stand-in that fails as a closed
// one would (EBADF), so that no socket opened later takes its number: input would
// then be read from the socket, and output or error lines written into it.
void reserve_standard_streams();

// What a look at a socket's name found there.
enum class NameHolder {
    Nothing,        // no file at the name
    StaleSocket,    // a socket that refused the probe: nobody listens on it
    SocketInUse,    // accepted, queued or of another type: a running program's
    ProbeDenied,    // a socket this user may not connect to (error: EACCES or EPERM)
    NotASocket,     // a user's file: the bind will report it
    ProbeFailed,    // the probe failed for a reason of its own (error)
    NoProbeSocket,  // the probe's own socket could not be made (error)
    LookFailed,     // the name could not be looked at (error): what is there is unknown
};

struct NameLook {
    NameHolder holder;
    int error = 0;  // the errno behind ProbeDenied, ProbeFailed, NoProbeSocket and LookFailed
};

// Looks at what holds addr's name, telling a stale socket from a live one by a
// connect that never waits. Changes nothing and never exits.
NameLook look_at_socket_name(const sockaddr_un &addr, socklen_t addrlen);

// Removes the file at path. Returns 0, also when it was gone already, or -1 with errno.
int remove_socket_name(const char *path);
