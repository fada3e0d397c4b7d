#include "wrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void perr_exit(const char *msg) {
    std::perror(msg);
    std::exit(-1);
}

int Socket(int family, int type, int protocol) {
    const int fd = socket(family, type, protocol);
    if (fd < 0) perr_exit("socket error");
    return fd;
}

int Bind(int fd, const struct sockaddr *addr, socklen_t addrlen) {
    const int rc = bind(fd, addr, addrlen);
    if (rc < 0) perr_exit("bind error");
    return rc;
}

int Listen(int fd, int backlog) {
    const int rc = listen(fd, backlog);
    if (rc < 0) perr_exit("listen error");
    return rc;
}

int Accept(int fd, struct sockaddr *addr, socklen_t *addrlen) {
    for (;;) {
        const int conn = accept(fd, addr, addrlen);
        if (conn >= 0) return conn;
        // An aborted connection or a signal is the peer's or the caller's business,
        // not a reason to stop serving.
        if (errno != ECONNABORTED && errno != EINTR) perr_exit("accept error");
    }
}

int Connect(int fd, const struct sockaddr *addr, socklen_t addrlen) {
    const int rc = connect(fd, addr, addrlen);
    if (rc < 0) perr_exit("connect error");
    return rc;
}

int Close(int fd) {
    const int rc = close(fd);
    if (rc == -1) perr_exit("close error");
    return rc;
}

ssize_t Read(int fd, void *buf, size_t count) {
    ssize_t n;
    do {
        n = read(fd, buf, count);
    } while (n == -1 && errno == EINTR);
    return n;
}

ssize_t Write(int fd, const void *buf, size_t count) {
    ssize_t n;
    do {
        n = write(fd, buf, count);
    } while (n == -1 && errno == EINTR);
    return n;
}

ssize_t Readn(int fd, void *buf, size_t count) {
    char *pos = static_cast<char *>(buf);
    size_t left = count;
    while (left > 0) {
        const ssize_t n = Read(fd, pos, left);
        if (n < 0) return -1;
        if (n == 0) break;  // end of stream: report what arrived
        left -= static_cast<size_t>(n);
        pos += n;
    }
    return static_cast<ssize_t>(count - left);
}

namespace {

// The loop shared by the full-count writers: `put` is one write or send of up to
// `len` bytes from `pos`.
template <typename Put>
ssize_t put_all(const void *buf, size_t count, Put put) {
    const char *pos = static_cast<const char *>(buf);
    size_t left = count;
    while (left > 0) {
        const ssize_t n = put(pos, left);
        if (n > 0) {
            left -= static_cast<size_t>(n);
            pos += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that moved nothing said no reason: give the caller a definite one.
            if (n == 0) errno = EIO;
            return -1;
        }
    }
    return static_cast<ssize_t>(count);
}

}  // namespace

ssize_t Writen(int fd, const void *buf, size_t count) {
    return put_all(buf, count, [fd](const char *pos, size_t len) { return write(fd, pos, len); });
}

ssize_t Sendn(int fd, const void *buf, size_t count, int flags) {
    return put_all(buf, count,
                   [fd, flags](const char *pos, size_t len) { return send(fd, pos, len, flags); });
}

namespace {

// The read-ahead buffer of Readline. It belongs to the process, not to a
// descriptor: whoever calls next gets the bytes left over.
int read_cnt;
char read_buf[READ_AHEAD_SIZE];
char *read_ptr;

// Hands out the next byte of fd through the read-ahead buffer. Returns 1 with the
// byte stored, 0 at end of stream, -1 on error.
ssize_t my_read(int fd, char *out) {
    if (read_cnt <= 0) {
        read_cnt = static_cast<int>(Read(fd, read_buf, sizeof(read_buf)));
        if (read_cnt < 0) return -1;
        if (read_cnt == 0) return 0;
        read_ptr = read_buf;
    }
    --read_cnt;
    *out = *read_ptr++;
    return 1;
}

}  // namespace

ssize_t Readline(int fd, void *buf, size_t maxlen) {
    if (maxlen == 0) {  // no room even for the terminator
        errno = EINVAL;
        return -1;
    }
    char *pos = static_cast<char *>(buf);
    size_t stored = 0;
    while (stored < maxlen - 1) {
        char c;
        const ssize_t rc = my_read(fd, &c);
        if (rc < 0) return -1;
        if (rc == 0) break;
        pos[stored++] = c;
        if (c == '\n') break;
    }
    pos[stored] = '\0';
    return static_cast<ssize_t>(stored);
}

void reserve_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // /dev/null opened for the other direction: every use fails with EBADF. The
        // lower numbers are open by now, so open returns fd itself.
        const int flags = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
        if (open("/dev/null", flags | O_CLOEXEC) != fd) perr_exit("open error");
    }
}

namespace {

// Connects to addr without waiting, then hangs up: a listener sees an unnamed client
// that sends nothing. A listener with a full queue answers EAGAIN; a live socket of
// another type, EPROTOTYPE.
NameLook probe_connect(const sockaddr_un &addr, socklen_t addrlen) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {NameHolder::NoProbeSocket, errno};
    const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), addrlen);
    const int error = rc == 0 ? 0 : errno;
    (void)close(fd);  // nothing was sent, so nothing can be lost
    switch (error) {
        case 0:
        case EAGAIN:
        case EPROTOTYPE:
            return {NameHolder::SocketInUse};
        case ECONNREFUSED:
            return {NameHolder::StaleSocket};
        case ENOENT:  // removed since the look, which is as good
            return {NameHolder::Nothing};
        case EACCES:
        case EPERM:  // a security module's refusal
            return {NameHolder::ProbeDenied, error};
        default:
            return {NameHolder::ProbeFailed, error};
    }
}

}  // namespace

NameLook look_at_socket_name(const sockaddr_un &addr, socklen_t addrlen) {
    struct stat st;
    if (lstat(addr.sun_path, &st) != 0) {
        if (errno == ENOENT) return {NameHolder::Nothing};
        return {NameHolder::LookFailed, errno};  // EIO, ENOMEM, EACCES, ...: nothing is known
    }
    if (!S_ISSOCK(st.st_mode)) return {NameHolder::NotASocket};
    return probe_connect(addr, addrlen);
}

int remove_socket_name(const char *path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }
