/*
 * Wraps the platform calls that tests make for themselves, so that a failure becomes an exception
 * and each new descriptor goes straight into a UniqueFd. An owner holds either one descriptor or
 * -1, and release and reset keep to that as ownership moves.
 */
#include "support/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace upcase_test {

void check_platform(bool ok, const char *what) {
    // errno is read here, so no other call may come between the failed one and this check.
    if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    // other is emptied before the old descriptor is closed, so no descriptor has two owners.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) (void)close(fd_);  // never retried; a failed close changes no verdict
    fd_ = fd;
}

Ends make_pipe(int flags) {
    int fds[2];
    check_platform(pipe2(fds, flags) == 0, "pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Ends make_socket_pair(int type) {
    int fds[2];
    check_platform(socketpair(AF_UNIX, type, 0, fds) == 0, "socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Ends make_stream_pair() { return make_socket_pair(SOCK_STREAM); }

UniqueFd make_fifo_with_reader(const std::string &path, mode_t mode) {
    check_platform(mkfifo(path.c_str(), mode) == 0, "mkfifo");
    check_platform(chmod(path.c_str(), mode) == 0, "chmod");  // whatever the umask
    UniqueFd reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    check_platform(reader.valid(), "open");
    return reader;
}

bool writer_came_and_went(int reader) {
    pollfd polled{reader, POLLIN, 0};
    check_platform(poll(&polled, 1, 0) >= 0, "poll");
    // While a writer still has the FIFO open there is no hang-up, so the answer is false until the
    // last one closes it.
    return (polled.revents & POLLHUP) != 0;
}

void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    check_platform(flags >= 0, "fcntl F_GETFL");
    // Starting from the flags just read keeps the others, such as O_APPEND, as they were.
    check_platform(fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0,
                   "fcntl F_SETFL");
}

}  // namespace upcase_test
