// Descriptors owned by a test: one owning class, and the pipes, FIFOs and socket
// pairs built from it.
#pragma once

#include <sys/types.h>

#include <string>

namespace upcase_test {

// Throws std::system_error with errno and what unless ok: a platform call that a test
// makes for itself failed, and GoogleTest reports the exception as the test's error.
void check_platform(bool ok, const char *what);

// An owned descriptor, closed when it goes out of scope or on reset().
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership; returns the descriptor (or -1).
    int release();
    // Closes the owned descriptor, if any, and owns fd instead.
    void reset(int fd = -1);

  private:
    int fd_;
};

// The two ends of a pipe or a socket pair: what goes into writer comes out of reader.
struct Ends {
    UniqueFd reader;
    UniqueFd writer;
};

// A pipe, with pipe2's flags (O_CLOEXEC, O_NONBLOCK). Throws on failure.
Ends make_pipe(int flags = 0);
// A connected pair of local sockets of type (SOCK_STREAM, SOCK_SEQPACKET, optionally
// with SOCK_CLOEXEC). Throws on failure.
Ends make_socket_pair(int type);
// A connected pair of local stream sockets. Throws on failure.
Ends make_stream_pair();

// A FIFO made at path with exactly mode, and its reader, opened without waiting for a
// writer. Throws on failure.
UniqueFd make_fifo_with_reader(const std::string &path, mode_t mode);
// Whether a writer has opened the FIFO that reader reads and closed it again: its
// reader sees a hang-up once any writer has come and gone. Throws if poll fails.
bool writer_came_and_went(int reader);

// Sets (on) or clears O_NONBLOCK on fd. Throws on failure.
void set_nonblocking(int fd, bool on);

}  // namespace upcase_test
