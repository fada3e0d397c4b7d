// Read, Write, Readn, Writen and Sendn on pipes and socket pairs: counts, end of stream
// against failure, and signals that interrupt a blocked transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/probe.h"
#include "support/signals.h"
#include "support/wrap_calls.h"
#include "wrap.h"

namespace {

using namespace upcase_test;
using upcase_test::PrintTo;  // rows by their names

// Bytes that show where each one belongs: a piece out of place or twice breaks the run.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((seed + i * 7) % 251);
    return bytes;
}

// Fills the pipe behind fd to capacity and returns what it wrote. Each write is one
// atomic pipe page, so the pipe ends up exactly full.
std::string fill_pipe(int fd) {
    set_nonblocking(fd, true);
    std::string written;
    for (;;) {
        const std::string page = pattern(PIPE_BUF, static_cast<unsigned>(written.size()));
        const ssize_t n = write(fd, page.data(), page.size());
        if (n < 0) break;
        written += page;
    }
    check_platform(errno == EAGAIN, "fill pipe");
    set_nonblocking(fd, false);
    return written;
}

// ---- The result of one call: a count, 0 at end of stream, or -1 with errno. ----

// Prepares the descriptor a row works on; `ends` keeps whatever it opened alive.
using Prepare = int (*)(Ends &ends);

int pipe_at_end_of_stream(Ends &ends) {
    ends = make_pipe();
    ends.writer.reset();
    return ends.reader.get();
}

int empty_nonblocking_pipe(Ends &ends) {
    ends = make_pipe();
    set_nonblocking(ends.reader.get(), true);
    return ends.reader.get();
}

int pipe_without_reader(Ends &ends) {
    ends = make_pipe();
    ends.reader.reset();
    return ends.writer.get();
}

int pipe_for_writing(Ends &ends) {
    ends = make_pipe();
    return ends.writer.get();
}

int no_descriptor(Ends &) { return -1; }

// errno before each call; a row that expects success expects errno still to hold it.
constexpr int ERRNO_BEFORE = EDOM;
// Each call gets a buffer of this many bytes; most rows ask for all of them.
constexpr std::size_t RESULT_BUFFER = 8;

struct ResultCase {
    const char *name;
    Prepare prepare;
    Transfer transfer;
    std::size_t count = RESULT_BUFFER;
    ssize_t expected;
    int expected_errno = 0;  // when expected is -1
};

const ResultCase RESULT_CASES[] = {
    {.name = "ReadAtEndOfStream",
     .prepare = pipe_at_end_of_stream,
     .transfer = READ,
     .expected = 0},
    {.name = "ReadnAtEndOfStream",
     .prepare = pipe_at_end_of_stream,
     .transfer = READN,
     .expected = 0},
    {.name = "ReadOfAnEmptyNonBlockingPipe",
     .prepare = empty_nonblocking_pipe,
     .transfer = READ,
     .expected = -1,
     .expected_errno = EAGAIN},
    {.name = "ReadnOfAnEmptyNonBlockingPipe",
     .prepare = empty_nonblocking_pipe,
     .transfer = READN,
     .expected = -1,
     .expected_errno = EAGAIN},
    {.name = "ReadOfABadDescriptor",
     .prepare = no_descriptor,
     .transfer = READ,
     .expected = -1,
     .expected_errno = EBADF},
    {.name = "ReadnOfABadDescriptor",
     .prepare = no_descriptor,
     .transfer = READN,
     .expected = -1,
     .expected_errno = EBADF},
    {.name = "WriteToABadDescriptor",
     .prepare = no_descriptor,
     .transfer = WRITE,
     .expected = -1,
     .expected_errno = EBADF},
    {.name = "WritenToABadDescriptor",
     .prepare = no_descriptor,
     .transfer = WRITEN,
     .expected = -1,
     .expected_errno = EBADF},
    {.name = "SendnToABadDescriptor",
     .prepare = no_descriptor,
     .transfer = SENDN,
     .expected = -1,
     .expected_errno = EBADF},
    {.name = "WriteToAPipeWithoutReader",
     .prepare = pipe_without_reader,
     .transfer = WRITE,
     .expected = -1,
     .expected_errno = EPIPE},
    {.name = "WritenToAPipeWithoutReader",
     .prepare = pipe_without_reader,
     .transfer = WRITEN,
     .expected = -1,
     .expected_errno = EPIPE},
    {.name = "SendnToAPipe",
     .prepare = pipe_for_writing,
     .transfer = SENDN,
     .expected = -1,
     .expected_errno = ENOTSOCK},
    // A call would fail on the bad descriptor, so success shows that none was made.
    {.name = "ReadnOfNothingMakesNoCall",
     .prepare = no_descriptor,
     .transfer = READN,
     .count = 0,
     .expected = 0},
    {.name = "WritenOfNothingMakesNoCall",
     .prepare = no_descriptor,
     .transfer = WRITEN,
     .count = 0,
     .expected = 0},
    {.name = "SendnOfNothingMakesNoCall",
     .prepare = no_descriptor,
     .transfer = SENDN,
     .count = 0,
     .expected = 0},
};

class TransferResult : public testing::TestWithParam<ResultCase> {};

TEST_P(TransferResult, IsACountOrMinusOneWithErrno) {
    const ResultCase &c = GetParam();
    Ends ends;
    const int fd = c.prepare(ends);
    char buf[RESULT_BUFFER] = "abcdefg";
    errno = ERRNO_BEFORE;
    const ssize_t n = c.transfer(fd, buf, c.count);
    const int error = errno;
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(error, c.expected == -1 ? c.expected_errno : ERRNO_BEFORE) << std::strerror(error);
}

INSTANTIATE_TEST_SUITE_P(Calls, TransferResult, testing::ValuesIn(RESULT_CASES), case_name);

// ---- Pieces: a packet socket hands out one written piece per read. ----

constexpr std::size_t PIECES_BUFFER = 16;

struct PiecesCase {
    const char *name;
    Transfer transfer;
    std::vector<std::string> pieces;
    bool then_close = false;  // the writer closes after the pieces: end of stream
    std::size_t count;
    std::string expected;
};

const PiecesCase PIECES_CASES[] = {
    {.name = "ReadReturnsOnePiece",
     .transfer = READ,
     .pieces = {"ab", "cd"},
     .count = 4,
     .expected = "ab"},
    {.name = "ReadnGathersPiecesInOrder",
     .transfer = READN,
     .pieces = {"ab", "cde", "f"},
     .count = 6,
     .expected = "abcdef"},
    {.name = "ReadnReturnsTheShorterCountAtEndOfStream",
     .transfer = READN,
     .pieces = {"hel", "lo"},
     .then_close = true,
     .count = 16,
     .expected = "hello"},
    {.name = "ReadnStoresNoMoreThanCount",
     .transfer = READN,
     .pieces = {"ab", "cdef"},
     .then_close = true,
     .count = 4,
     .expected = "abcd"},
};

class TransferPieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(TransferPieces, StoreWhatArrivedInOrder) {
    const PiecesCase &c = GetParam();
    Ends ends = make_socket_pair(SOCK_SEQPACKET);
    for (const std::string &piece : c.pieces)
        ASSERT_EQ(write(ends.writer.get(), piece.data(), piece.size()),
                  static_cast<ssize_t>(piece.size()));
    if (c.then_close) ends.writer.reset();

    std::string buf(PIECES_BUFFER, '.');
    const ssize_t n = c.transfer(ends.reader.get(), buf.data(), c.count);
    ASSERT_EQ(n, static_cast<ssize_t>(c.expected.size()));
    EXPECT_EQ(buf.substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(buf.substr(c.expected.size()), std::string(PIECES_BUFFER - c.expected.size(), '.'))
        << "nothing is stored past the bytes reported";
}

INSTANTIATE_TEST_SUITE_P(Calls, TransferPieces, testing::ValuesIn(PIECES_CASES), case_name);

// ---- Bulk: a count several times the buffer of the pipe or socket, drained meanwhile. ----

constexpr std::size_t BULK_SIZE = 1 << 20;  // a pipe holds 64 KiB, a local socket about 200 KiB

struct BulkCase {
    const char *name;
    Ends (*make)();
    Transfer transfer;
};

const BulkCase BULK_CASES[] = {
    {"WritenThroughAPipe", [] { return make_pipe(); }, WRITEN},
    {"SendnThroughASocket", make_stream_pair, SENDN},
};

class TransferBulk : public testing::TestWithParam<BulkCase> {};

TEST_P(TransferBulk, MovesEveryByte) {
    Ends ends = GetParam().make();
    std::string data = pattern(BULK_SIZE, 0);
    std::string received;
    std::thread drainer([&received, fd = ends.reader.get()] { received = read_until_eof(fd); });
    const ssize_t n = GetParam().transfer(ends.writer.get(), data.data(), data.size());
    ends.writer.reset();  // end of stream for the drainer
    drainer.join();
    EXPECT_EQ(n, static_cast<ssize_t>(data.size()));
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data)
        << "first wrong byte at "
        << std::mismatch(data.begin(), data.end(), received.begin()).first - data.begin();
}

INSTANTIATE_TEST_SUITE_P(Calls, TransferBulk, testing::ValuesIn(BULK_CASES), case_name);

TEST(SendnTest, ToAClosedPeerFailsWithEpipeAndRaisesNoSignal) {
    const SignalCounter broken_pipes(SIGPIPE);
    Ends ends = make_stream_pair();
    ends.reader.reset();
    char data[] = "abc";
    errno = 0;
    EXPECT_EQ(Sendn(ends.writer.get(), data, 3, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(broken_pipes.count(), 0);
}

// ---- Interruption: a signal (handler without SA_RESTART) cuts a blocked call short. ----

struct InterruptedReadCase {
    const char *name;
    Transfer transfer;
    std::size_t count;
    std::vector<std::string> pieces;  // each one sent after a signal interrupted the wait for it
};

const InterruptedReadCase INTERRUPTED_READ_CASES[] = {
    {.name = "Read", .transfer = READ, .count = 16, .pieces = {"data"}},
    {.name = "Readn", .transfer = READN, .count = 6, .pieces = {"ab", "cdef"}},
};

class InterruptedRead : public testing::TestWithParam<InterruptedReadCase> {};

TEST_P(InterruptedRead, LosesAndDuplicatesNothing) {
    const InterruptedReadCase &c = GetParam();
    const SignalCounter interrupts(SIGUSR1);
    Ends ends = make_pipe();
    const int reader_fd = ends.reader.get();
    const int writer_fd = ends.writer.get();
    const ThreadProbe reader;
    bool every_wait_interrupted = true;
    std::thread feeder([&] {
        std::size_t sent = 0;
        for (const std::string &piece : c.pieces) {
            // The read waiting for this piece asks for what is still missing.
            const BlockedCall waiting{SYS_read, reader_fd, c.count - sent};
            every_wait_interrupted &= interrupt_blocked_call(reader, waiting, interrupts);
            every_wait_interrupted &=
                write(writer_fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
            sent += piece.size();
        }
    });
    std::string buf(c.count, '.');
    const ssize_t n = c.transfer(reader_fd, buf.data(), c.count);
    feeder.join();

    EXPECT_TRUE(every_wait_interrupted) << "each wait was cut short by the signal and repeated";
    EXPECT_EQ(interrupts.count(), static_cast<int>(c.pieces.size()));
    std::string sent;
    for (const std::string &piece : c.pieces)
        sent += piece;
    ASSERT_EQ(n, static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(buf.substr(0, sent.size()), sent);
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedRead, testing::ValuesIn(INTERRUPTED_READ_CASES),
                         case_name);

TEST(WritenTest, LosesAndDuplicatesNothingWhenASignalInterruptsAWriteToAFullPipe) {
    const SignalCounter interrupts(SIGUSR1);
    Ends ends = make_pipe();
    const int reader_fd = ends.reader.get();
    const int writer_fd = ends.writer.get();
    const std::string backlog = fill_pipe(writer_fd);
    std::string data = pattern(2 * backlog.size(), 100);

    const ThreadProbe writer;
    bool interrupted = false;
    std::string received;
    std::thread drainer([&] {
        // With the pipe full the first write moves nothing, so the signal makes it fail
        // with EINTR instead of returning a short count.
        interrupted =
            interrupt_blocked_call(writer, {SYS_write, writer_fd, data.size()}, interrupts);
        received = read_until_eof(reader_fd);
    });
    const ssize_t n = Writen(writer_fd, data.data(), data.size());
    ends.writer.reset();  // end of stream for the drainer
    drainer.join();

    EXPECT_TRUE(interrupted) << "the write was cut short by the signal and repeated";
    EXPECT_EQ(interrupts.count(), 1);
    EXPECT_EQ(n, static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(received == backlog + data)
        << "received " << received.size() << " of " << backlog.size() + data.size() << " bytes";
}

}  // namespace
