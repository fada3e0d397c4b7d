// Readline through its read-ahead buffer: what each call returns and stores, and what
// it costs in platform reads, recorded by the scripted stand-ins. The buffer belongs to
// the process, so each case first drains what an earlier case left in it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/probe.h"
#include "support/scripted_calls.h"
#include "support/signals.h"
#include "wrap.h"

namespace {

using namespace upcase_test;
using upcase_test::PrintTo;  // rows by their names, recorded calls by their counts

// The platform reads of the stream, as the stand-in recorded them.
const std::vector<SeenCall> &reads() { return seen_calls(Syscall::read); }

// Hands out whatever an earlier case left in the read-ahead buffer, then sees the end
// of an empty stream, which leaves the buffer empty.
void drain_read_ahead() {
    Ends ends = make_pipe();
    ends.writer.reset();
    char line[256];
    int calls = 0;
    ssize_t n;
    while ((n = Readline(ends.reader.get(), line, sizeof line)) > 0)
        ASSERT_LT(++calls, 100) << "the read-ahead buffer never runs dry";
    ASSERT_EQ(n, 0) << "draining an ended stream failed, errno " << errno;
}

// How the stream behaves after its bytes: it ends; it stays open with nothing more
// to read, so that any further read fails at once with EAGAIN; or it stays open and
// blocking, for a writer of the test's own.
enum class Tail { eof, stalled, open };

// A pipe that already holds all of `bytes` and then behaves as its tail says; its reads
// follow `steps` and are recorded from the moment it is opened, with the buffer empty.
class WatchedStream : public testing::Test {
  protected:
    void TearDown() override { end_scripts(); }

    void open_stream(const std::string &bytes, Tail tail = Tail::eof,
                     const std::vector<CallFault> &steps = {}) {
        ASSERT_NO_FATAL_FAILURE(drain_read_ahead());
        ends_ = make_pipe();
        ASSERT_EQ(Writen(writer(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (tail == Tail::eof) ends_.writer.reset();
        if (tail == Tail::stalled) set_nonblocking(fd(), true);
        script_call(Syscall::read, fd(), steps);
    }

    int fd() const { return ends_.reader.get(); }
    int writer() const { return ends_.writer.get(); }
    // Ends the stream: the writer closes.
    void close_writer() { ends_.writer.reset(); }

    // Calls Readline with maxlen until it returns 0 or less; returns every piece, the
    // final empty one included.
    std::vector<std::string> read_all_pieces(std::size_t maxlen) {
        std::vector<char> line(maxlen);
        std::vector<std::string> pieces;
        for (std::size_t calls = 0; calls < 100000; ++calls) {
            const ssize_t n = Readline(fd(), line.data(), maxlen);
            EXPECT_GE(n, 0) << "errno " << errno;
            if (n < 0) break;
            pieces.emplace_back(line.data(), static_cast<std::size_t>(n));
            if (n == 0) break;
        }
        return pieces;
    }

  private:
    Ends ends_;
};

// ---------------------------------------------------------------------------
// Call by call: each row a stream, the calls made on it, what each must return and
// store, and the platform reads they may cost together.

// What one call did: its result, errno when it failed, and the bytes it wrote into the
// caller's buffer (everything up to the last byte that differs from the fill).
struct Outcome {
    ssize_t rc;
    int err;
    std::string written;
    bool operator==(const Outcome &) const = default;
};

// Shows an outcome with its bytes escaped, for the test's failure messages.
void PrintTo(const Outcome &o, std::ostream *os) {
    *os << "{rc " << o.rc << ", errno " << o.err << ", wrote \"";
    for (const unsigned char c : o.written) {
        if (c == '\n')
            *os << "\\n";
        else if (c == '\0')
            *os << "\\0";
        else if (c < 32 || c > 126)
            *os << "\\x" << std::hex << int{c} << std::dec;
        else
            *os << c;
    }
    *os << "\"}";
}

// A successful Readline: the text, then its terminator.
Outcome ok(const std::string &text) { return {static_cast<ssize_t>(text.size()), 0, text + '\0'}; }
// A failed call that left `partial` in the buffer with no terminator.
Outcome failed(int err, const std::string &partial) { return {-1, err, partial}; }
// A plain read of the descriptor that returned `bytes`.
Outcome got(const std::string &bytes) { return {static_cast<ssize_t>(bytes.size()), 0, bytes}; }

// Filled into the caller's buffer before each call; no stream below contains it.
constexpr char FILL = '\xa5';
// Bytes past maxlen that are watched for stray writes.
constexpr std::size_t GUARD = 16;

// One call the case makes: Readline, or a plain read of the descriptor.
enum class Call { readline, plain_read };
struct Step {
    Call call;
    std::size_t len;  // maxlen for Readline, count for a plain read
};
Step readline(std::size_t maxlen) { return {Call::readline, maxlen}; }
Step plain_read(std::size_t count) { return {Call::plain_read, count}; }

// Makes one call into a filled buffer and reports what it did.
Outcome perform(int fd, const Step &step) {
    std::vector<char> buf(step.len + GUARD, FILL);
    errno = 0;
    const ssize_t rc = step.call == Call::readline ? Readline(fd, buf.data(), step.len)
                                                   : read(fd, buf.data(), step.len);
    const int err = rc < 0 ? errno : 0;
    std::size_t end = buf.size();
    while (end > 0 && buf[end - 1] == FILL)
        --end;
    return {rc, err, std::string(buf.data(), end)};
}

struct Exchange {
    Step step;
    Outcome expected;
};

struct ReadlineCase {
    const char *name;
    std::string stream;
    Tail tail = Tail::eof;
    std::vector<Exchange> exchanges;
    std::vector<SeenCall> reads;  // every platform read of the stream, plain reads included
};

const std::string LONG_LINE = std::string(250, 'x') + '\n';

// A read that found the end of the stream, and one that failed with EAGAIN.
constexpr SeenCall AT_END{READ_AHEAD_SIZE, 0};
constexpr SeenCall WOULD_BLOCK{READ_AHEAD_SIZE, -1};
// A refill that returned n bytes.
constexpr SeenCall refill(ssize_t n) { return {READ_AHEAD_SIZE, n}; }

const ReadlineCase CASES[] = {
    {.name = "two_lines",
     .stream = "ab\ncd\n",
     .exchanges = {{readline(10), ok("ab\n")}, {readline(10), ok("cd\n")}, {readline(10), ok("")}},
     .reads = {refill(6), AT_END}},
    {.name = "last_line_without_newline",
     .stream = "ab\ncd",
     .exchanges = {{readline(10), ok("ab\n")}, {readline(10), ok("cd")}, {readline(10), ok("")}},
     .reads = {refill(5), AT_END, AT_END}},
    // The last call proves a read would have failed, so the first two made none.
    {.name = "maxlen_one_reads_nothing",
     .stream = "",
     .tail = Tail::stalled,
     .exchanges = {{readline(1), ok("")},
                   {readline(1), ok("")},
                   {readline(10), failed(EAGAIN, "")}},
     .reads = {WOULD_BLOCK}},
    {.name = "maxlen_one_consumes_nothing",
     .stream = "ab\n",
     .exchanges = {{readline(1), ok("")}, {readline(10), ok("ab\n")}},
     .reads = {refill(3)}},
    // With no room for a byte, Readline leaves the descriptor alone.
    {.name = "too_small_maxlen_makes_no_read",
     .stream = "ab\n",
     .exchanges = {{readline(1), ok("")}, {readline(0), failed(EINVAL, "")}},
     .reads = {}},
    {.name = "long_line_in_pieces",
     .stream = "abcdefg\n",
     .exchanges = {{readline(4), ok("abc")},
                   {readline(4), ok("def")},
                   {readline(4), ok("g\n")},
                   {readline(4), ok("")}},
     .reads = {refill(8), AT_END}},
    {.name = "newline_is_last_byte_that_fits",
     .stream = "abc\nxy\n",
     .exchanges = {{readline(5), ok("abc\n")}, {readline(5), ok("xy\n")}},
     .reads = {refill(7)}},
    {.name = "newline_one_past_what_fits",
     .stream = "abc\n",
     .exchanges = {{readline(4), ok("abc")}, {readline(4), ok("\n")}, {readline(4), ok("")}},
     .reads = {refill(4), AT_END}},
    {.name = "line_spanning_refills",
     .stream = LONG_LINE + "tail\n",
     .exchanges = {{readline(300), ok(LONG_LINE)},
                   {readline(300), ok("tail\n")},
                   {readline(300), ok("")}},
     .reads = {refill(READ_AHEAD_SIZE), refill(READ_AHEAD_SIZE), refill(56), AT_END}},
    {.name = "read_ahead_hidden_from_plain_read",
     .stream = "ab\ncd\n",
     .exchanges = {{readline(10), ok("ab\n")},
                   {plain_read(100), got("")},
                   {readline(10), ok("cd\n")},
                   {readline(10), ok("")}},
     .reads = {refill(6), {100, 0}, AT_END}},
    // A failure keeps what was stored, unterminated; the next call reads again.
    {.name = "read_error_keeps_partial_line",
     .stream = "ab",
     .tail = Tail::stalled,
     .exchanges = {{readline(10), failed(EAGAIN, "ab")}, {readline(10), failed(EAGAIN, "")}},
     .reads = {refill(2), WOULD_BLOCK, WOULD_BLOCK}},
    {.name = "maxlen_zero_touches_nothing",
     .stream = "ab\n",
     .tail = Tail::stalled,
     .exchanges = {{readline(0), failed(EINVAL, "")}, {readline(10), ok("ab\n")}},
     .reads = {refill(3)}},
};

class ReadlineCalls : public WatchedStream, public testing::WithParamInterface<ReadlineCase> {};

TEST_P(ReadlineCalls, HandOutLinesAndReadOnlyToRefill) {
    const ReadlineCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_stream(c.stream, c.tail));
    std::vector<Outcome> expected, seen;
    for (const Exchange &e : c.exchanges) {
        expected.push_back(e.expected);
        seen.push_back(perform(fd(), e.step));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(reads(), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadlineCalls, testing::ValuesIn(CASES), case_name);

// ---------------------------------------------------------------------------
// Cost: streams of every length and line shape, read with any maxlen, cost the same
// reads: ceil(size / READ_AHEAD_SIZE) full refills, then only the reads that see the end.

// True when Readline stopped at the end of the stream: neither a newline nor a full
// buffer ended the piece. Each such call has made one read that returned 0.
bool hit_the_end(const std::string &piece, std::size_t maxlen) {
    return piece.size() < maxlen - 1 && (piece.empty() || piece.back() != '\n');
}

// The reads a stream of `size` bytes should cost: refills of READ_AHEAD_SIZE, each full but the
// last, then `ends` reads that find the end.
std::vector<SeenCall> refills_then_ends(std::size_t size, std::size_t ends) {
    std::vector<SeenCall> expected;
    for (std::size_t left = size; left > 0; left -= std::min(left, READ_AHEAD_SIZE))
        expected.push_back(refill(static_cast<ssize_t>(std::min(left, READ_AHEAD_SIZE))));
    expected.insert(expected.end(), ends, AT_END);
    return expected;
}

std::string joined(const std::vector<std::string> &pieces) {
    std::string all;
    for (const std::string &p : pieces)
        all += p;
    return all;
}

enum class Shape { one_line, short_lines, long_lines, only_newlines, no_newline };

// size bytes of the given shape.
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
    EXPECT_EQ(reads(), refills_then_ends(size, ends));
}

// The rows' values are numbers and an enum, not named rows, so the name is built here.
std::string count_case_name(const testing::TestParamInfo<CountParam> &info) {
    const auto &[size, shape, maxlen] = info.param;
    return std::string(shape_name(shape)) + "_" + std::to_string(size) + "_bytes_maxlen_" +
           std::to_string(maxlen);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReadlineReads,
    testing::Combine(testing::Values(0, 1, READ_AHEAD_SIZE - 1, READ_AHEAD_SIZE,
                                     READ_AHEAD_SIZE + 1, 250, 1000, 4097),
                     testing::Values(Shape::one_line, Shape::short_lines, Shape::long_lines,
                                     Shape::only_newlines, Shape::no_newline),
                     testing::Values(2, 64, 4096)),
    count_case_name);

// ---------------------------------------------------------------------------
// Interrupted refills are made again, with the same count, and nothing is lost.

class ReadlineInterrupted : public WatchedStream {};

// Scripted: the first reads fail with EINTR as a signal would make them.
TEST_F(ReadlineInterrupted, RefillsFailedWithEintrAreRepeated) {
    constexpr int INTERRUPTIONS = 3;
    const std::string stream = stream_of(Shape::short_lines, 140);
    ASSERT_NO_FATAL_FAILURE(
        open_stream(stream, Tail::eof, std::vector(INTERRUPTIONS, fails_with(EINTR))));

    EXPECT_EQ(joined(read_all_pieces(64)), stream);
    std::vector<SeenCall> expected(INTERRUPTIONS, SeenCall{READ_AHEAD_SIZE, -1});
    for (const SeenCall &r : refills_then_ends(stream.size(), 1))
        expected.push_back(r);
    EXPECT_EQ(reads(), expected);
}

// Real signals: a refill blocked on an empty pipe is cut short by a handler without
// SA_RESTART, twice, and the line that then arrives still comes back whole.
TEST_F(ReadlineInterrupted, RefillCutShortBySignalsIsRepeated) {
    constexpr int INTERRUPTIONS = 2;
    const SignalCounter interrupts(SIGUSR1);
    ASSERT_NO_FATAL_FAILURE(open_stream("", Tail::open));
    const ThreadProbe reader;
    bool every_wait_interrupted = true;
    std::thread feeder([&] {
        const BlockedCall refilling{SYS_read, fd(), READ_AHEAD_SIZE};
        for (int i = 0; i < INTERRUPTIONS; ++i)
            every_wait_interrupted &= interrupt_blocked_call(reader, refilling, interrupts);
        every_wait_interrupted &= reader.wait_until_blocked_in(refilling);
        every_wait_interrupted &= Writen(writer(), "hello\n", 6) == 6;
        close_writer();  // whatever happened above, the reader's wait now ends
    });
    const Outcome outcome = perform(fd(), readline(20));
    feeder.join();

    EXPECT_TRUE(every_wait_interrupted) << "each wait was cut short by the signal and repeated";
    EXPECT_EQ(interrupts.count(), INTERRUPTIONS);
    EXPECT_EQ(outcome, ok("hello\n"));
    EXPECT_EQ(reads(),
              (std::vector<SeenCall>{{READ_AHEAD_SIZE, -1}, {READ_AHEAD_SIZE, -1}, refill(6)}));
}

}  // namespace
