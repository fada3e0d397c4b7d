/*
 * Moves bytes through raw descriptors, with a deadline on the reads that wait for a peer. The
 * timed functions turn their timeout into one absolute deadline and pass it to a shared step that
 * polls, then reads once. Loops reuse that deadline, so data arriving in small pieces cannot
 * stretch the total wait. Plain writes and whole-file reads do not poll and retry only after a
 * signal.
 */
#include "support/io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd.h"

namespace upcase_test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, never negative, as poll wants them.
int ms_left(Clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left becomes 0. A passed deadline gives a negative
    // count, which poll would take as a wait without end, hence the clamp.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls for events on fd until deadline; true if any of them (or an error) came.
bool poll_until(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // With the deadline already passed this still polls once with 0, so data that is ready is
        // found even with a zero timeout.
        const int rc = poll(&p, 1, ms_left(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        // After a signal the loop polls again with the time that remains, not the full timeout.
        if (errno != EINTR) return false;
    }
}

// Reads once into out (appending) after waiting for data until deadline. Returns the
// read's result: a count, 0 at end of stream, -1 on error or timeout.
ssize_t read_once_until(int fd, std::string &out, std::size_t max, Clock::time_point deadline) {
    // A timeout leaves errno as it was, so callers cannot tell it from an error by this result.
    if (!poll_until(fd, POLLIN, deadline)) return -1;
    char buf[65536];
    // A max of 100000 asks for 65536 bytes, a max of 10 for 10.
    const std::size_t want = max < sizeof(buf) ? max : sizeof(buf);
    ssize_t n;
    do {
        n = read(fd, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n;
}

}  // namespace

ssize_t read_once(int fd, std::string &out, std::size_t max, milliseconds timeout) {
    return read_once_until(fd, out, max, Clock::now() + timeout);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // On a non-blocking descriptor a full buffer (EAGAIN) also ends here, perhaps after part
        // of the data went out.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_some(int fd, std::size_t count, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    // Asks only for what is missing: with count 10 and 4 bytes held, the next read takes at most
    // 6, and later bytes stay in the descriptor.
    while (got.size() < count && read_once_until(fd, got, count - got.size(), deadline) > 0) {
    }
    return got;
}

std::string read_until_eof(int fd, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (read_once_until(fd, got, 65536, deadline) > 0) {
    }
    return got;
}

bool readable_within(int fd, milliseconds timeout) {
    return poll_until(fd, POLLIN, Clock::now() + timeout);
}

bool sees_eof(int fd, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string discarded;
    for (;;) {
        const ssize_t n = read_once_until(fd, discarded, 65536, deadline);
        if (n == 0) return true;
        if (n < 0) return false;
        discarded.clear();
    }
}

std::string read_file(const std::string &path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return "";
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // An error midway returns what was read so far, just as end of file does.
        if (n <= 0) return content;
        content.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_file(const std::string &path, std::string_view content) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.valid() && write_all(fd.get(), content);
}

std::string wait_for_content(const std::string &path, const std::string &expected) {
    std::string content;
    (void)eventually([&] { return (content = read_file(path)) == expected; });
    return content;
}

}  // namespace upcase_test
