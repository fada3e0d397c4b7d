// How many platform reads Readline costs. Linked with -Wl,--wrap=read, so every read
// the module makes passes through __wrap_read below, which records the ones on the
// descriptor under watch.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "wrap.h"

namespace {

// One read of the watched descriptor: the count it asked for, what it returned.
struct ReadCall {
    std::size_t asked;
    ssize_t got;
    bool operator==(const ReadCall &) const = default;
};

void PrintTo(const ReadCall &r, std::ostream *os) { *os << r.asked << "->" << r.got; }

int watched_fd = -1;
std::vector<ReadCall> reads;  // every read of watched_fd, in order
int interruptions_left = 0;   // reads of watched_fd still to fail with EINTR

}  // namespace

extern "C" ssize_t __real_read(int fd, void *buf, std::size_t count);

// Records reads of the watched descriptor, failing the first few with EINTR on cue.
extern "C" ssize_t __wrap_read(int fd, void *buf, std::size_t count) {
    if (fd != watched_fd) return __real_read(fd, buf, count);
    ssize_t got = -1;
    if (interruptions_left > 0) {
        --interruptions_left;
        errno = EINTR;
    } else {
        got = __real_read(fd, buf, count);
    }
    reads.push_back({count, got});
    return got;
}

namespace {

constexpr std::size_t READ_AHEAD = 100;  // what every refill must ask for

// Hands out whatever an earlier test left in the read-ahead buffer, then sees the end
// of an empty stream, which leaves the buffer empty.
void drain_read_ahead() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    (void)close(fds[1]);
    char line[256];
    int calls = 0;
    while (Readline(fds[0], line, sizeof line) > 0)
        ASSERT_LT(++calls, 100);
    (void)close(fds[0]);
}

// A pipe that already holds all of `bytes` and then ends, watched from now on.
class WatchedStream : public testing::Test {
  protected:
    void TearDown() override {
        watched_fd = -1;
        interruptions_left = 0;
        if (fd_ >= 0) (void)close(fd_);
    }

    void open_stream(const std::string &bytes) {
        ASSERT_NO_FATAL_FAILURE(drain_read_ahead());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(Writen(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        (void)close(fds[1]);
        fd_ = fds[0];
        reads.clear();
        watched_fd = fd_;
    }

    // Calls Readline with maxlen until it returns 0 or less; returns every piece, the
    // final empty one included.
    std::vector<std::string> read_all_pieces(std::size_t maxlen) {
        std::vector<char> line(maxlen);
        std::vector<std::string> pieces;
        for (std::size_t calls = 0; calls < 100000; ++calls) {
            const ssize_t n = Readline(fd_, line.data(), maxlen);
            EXPECT_GE(n, 0) << "errno " << errno;
            if (n < 0) break;
            pieces.emplace_back(line.data(), static_cast<std::size_t>(n));
            if (n == 0) break;
        }
        return pieces;
    }

    int fd_ = -1;
};

// True when Readline stopped at the end of the stream: neither a newline nor a full
// buffer ended the piece. Each such call has made one read that returned 0.
bool hit_the_end(const std::string &piece, std::size_t maxlen) {
    return piece.size() < maxlen - 1 && (piece.empty() || piece.back() != '\n');
}

// The reads a stream of `size` bytes should cost: 100-byte refills, each full but the
// last, then `ends` reads that find the end.
std::vector<ReadCall> refills_then_ends(std::size_t size, std::size_t ends) {
    std::vector<ReadCall> expected;
    for (std::size_t left = size; left > 0; left -= std::min(left, READ_AHEAD))
        expected.push_back({READ_AHEAD, static_cast<ssize_t>(std::min(left, READ_AHEAD))});
    expected.insert(expected.end(), ends, ReadCall{READ_AHEAD, 0});
    return expected;
}

std::string joined(const std::vector<std::string> &pieces) {
    std::string all;
    for (const std::string &p : pieces)
        all += p;
    return all;
}

// Streams of every length and line shape, read with any maxlen, cost the same reads:
// ceil(size / 100) refills, then only the reads that see the end.
enum class Shape { one_line, short_lines, long_lines, only_newlines, no_newline };

std::string stream_of(Shape shape, std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        switch (shape) {
            case Shape::one_line:
                s += i + 1 == size ? '\n' : 'a';
                break;
            case Shape::short_lines:
                s += i % 7 == 6 ? '\n' : 'b';
                break;
            case Shape::long_lines:
                s += i % 150 == 149 ? '\n' : 'c';
                break;
            case Shape::only_newlines:
                s += '\n';
                break;
            case Shape::no_newline:
                s += 'd';
                break;
        }
    }
    return s;
}

const char *shape_name(Shape shape) {
    switch (shape) {
        case Shape::one_line:
            return "one_line";
        case Shape::short_lines:
            return "short_lines";
        case Shape::long_lines:
            return "long_lines";
        case Shape::only_newlines:
            return "only_newlines";
        case Shape::no_newline:
            return "no_newline";
    }
    return "?";
}

void PrintTo(Shape shape, std::ostream *os) { *os << shape_name(shape); }

using CountParam = std::tuple<std::size_t, Shape, std::size_t>;  // size, shape, maxlen

class ReadlineReads : public WatchedStream, public testing::WithParamInterface<CountParam> {};

TEST_P(ReadlineReads, FullRefillsThenTheEnd) {
    const auto [size, shape, maxlen] = GetParam();
    const std::string stream = stream_of(shape, size);
    ASSERT_NO_FATAL_FAILURE(open_stream(stream));

    const auto pieces = read_all_pieces(maxlen);
    EXPECT_EQ(joined(pieces), stream);
    const auto ends = static_cast<std::size_t>(std::count_if(
        pieces.begin(), pieces.end(), [&](const auto &p) { return hit_the_end(p, maxlen); }));
    // The final empty piece, and at most the piece before it when the stream ended it.
    EXPECT_TRUE(ends == 1 || ends == 2) << ends;
    EXPECT_EQ(reads, refills_then_ends(size, ends));
}

std::string count_case_name(const testing::TestParamInfo<CountParam> &info) {
    const auto &[size, shape, maxlen] = info.param;
    return std::string(shape_name(shape)) + "_" + std::to_string(size) + "_bytes_maxlen_" +
           std::to_string(maxlen);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadlineReads,
                         testing::Combine(testing::Values(0, 1, 99, 100, 101, 250, 1000, 4097),
                                          testing::Values(Shape::one_line, Shape::short_lines,
                                                          Shape::long_lines, Shape::only_newlines,
                                                          Shape::no_newline),
                                          testing::Values(2, 64, 4096)),
                         count_case_name);

// With no room for a byte, Readline leaves the descriptor alone.
TEST_F(WatchedStream, TooSmallMaxlenMakesNoRead) {
    ASSERT_NO_FATAL_FAILURE(open_stream("ab\n"));
    char line[4];
    EXPECT_EQ(Readline(fd_, line, 1), 0);
    EXPECT_EQ(Readline(fd_, line, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(reads.empty()) << reads.size() << " reads";
}

// Each interrupted refill is asked again with the same count, and nothing is lost.
TEST_F(WatchedStream, InterruptedRefillsAreRepeated) {
    constexpr int INTERRUPTIONS = 3;
    const std::string stream = stream_of(Shape::short_lines, 140);
    ASSERT_NO_FATAL_FAILURE(open_stream(stream));
    interruptions_left = INTERRUPTIONS;

    EXPECT_EQ(joined(read_all_pieces(64)), stream);
    std::vector<ReadCall> expected(INTERRUPTIONS, ReadCall{READ_AHEAD, -1});
    for (const ReadCall &r : refills_then_ends(stream.size(), 1))
        expected.push_back(r);
    EXPECT_EQ(reads, expected);
}

}  // namespace
