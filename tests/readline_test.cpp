// Readline through its read-ahead buffer. The buffer belongs to the process, so every
// case runs in a fresh child process: no case can see bytes an earlier one left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "wrap.h"

namespace {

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

// One call the child makes: Readline, or a plain read of the descriptor.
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

// Outcomes cross from the child to the parent as rc, errno, length, bytes.
std::string encode(const std::vector<Outcome> &outcomes) {
    std::string out;
    for (const Outcome &o : outcomes) {
        const std::int64_t rc = o.rc;
        const std::int32_t err = o.err;
        const std::uint32_t len = static_cast<std::uint32_t>(o.written.size());
        out.append(reinterpret_cast<const char *>(&rc), sizeof rc);
        out.append(reinterpret_cast<const char *>(&err), sizeof err);
        out.append(reinterpret_cast<const char *>(&len), sizeof len);
        out += o.written;
    }
    return out;
}

// Reads back what encode wrote; a record cut short (a child that died) is dropped.
std::vector<Outcome> decode(const std::string &in) {
    std::vector<Outcome> outcomes;
    std::size_t at = 0;
    const auto take = [&](void *dst, std::size_t n) {
        std::memcpy(dst, in.data() + at, n);
        at += n;
    };
    constexpr std::size_t HEADER = sizeof(std::int64_t) + 2 * sizeof(std::int32_t);
    while (at + HEADER <= in.size()) {
        std::int64_t rc;
        std::int32_t err;
        std::uint32_t len;
        take(&rc, sizeof rc);
        take(&err, sizeof err);
        take(&len, sizeof len);
        if (at + len > in.size()) break;
        outcomes.push_back({static_cast<ssize_t>(rc), err, in.substr(at, len)});
        at += len;
    }
    return outcomes;
}

// Reads fd to its end; returns what arrived.
std::string slurp(int fd) {
    std::string all;
    char chunk[IO_BUFFER_SIZE];
    ssize_t n;
    while ((n = Read(fd, chunk, sizeof chunk)) > 0)
        all.append(chunk, static_cast<size_t>(n));
    return all;
}

// Runs `body` in a forked child and returns the outcomes it sent back. `meanwhile`
// runs in the parent while the child works. A child that does not exit with status 0
// is a test failure.
std::vector<Outcome> run_in_child(const std::function<std::vector<Outcome>()> &body,
                                  const std::function<void(pid_t)> &meanwhile = {}) {
    int report[2];
    if (pipe(report) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    if (pid == 0) {
        (void)close(report[0]);
        const std::string bytes = encode(body());
        _exit(Writen(report[1], bytes.data(), bytes.size()) < 0 ? 3 : 0);
    }
    (void)close(report[1]);
    if (meanwhile) meanwhile(pid);
    const std::string bytes = slurp(report[0]);
    (void)close(report[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return decode(bytes);
}

// How the stream behaves after its bytes: it ends, or it stays open with nothing
// more to read, so that any further read fails at once with EAGAIN.
enum class Tail { eof, stalled };

// A read end that holds `bytes` and then behaves as `tail` says.
int stream_of(const std::string &bytes, Tail tail) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    if (Writen(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    if (tail == Tail::eof) {
        (void)close(fds[1]);
    } else if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
        return -1;
    }
    // A stalled stream leaks its write end on purpose: the child exits soon after.
    return fds[0];
}

struct Exchange {
    Step step;
    Outcome expected;
};

struct ReadlineCase {
    const char *name;
    std::string stream;
    Tail tail;
    std::vector<Exchange> exchanges;
};

const std::string LONG_LINE = std::string(250, 'x') + '\n';

const ReadlineCase CASES[] = {
    {"two_lines",
     "ab\ncd\n",
     Tail::eof,
     {{readline(10), ok("ab\n")}, {readline(10), ok("cd\n")}, {readline(10), ok("")}}},
    {"last_line_without_newline",
     "ab\ncd",
     Tail::eof,
     {{readline(10), ok("ab\n")}, {readline(10), ok("cd")}, {readline(10), ok("")}}},
    // The last call proves a read would have failed, so the first two made none.
    {"maxlen_one_reads_nothing",
     "",
     Tail::stalled,
     {{readline(1), ok("")}, {readline(1), ok("")}, {readline(10), failed(EAGAIN, "")}}},
    {"maxlen_one_consumes_nothing",
     "ab\n",
     Tail::eof,
     {{readline(1), ok("")}, {readline(10), ok("ab\n")}}},
    {"long_line_in_pieces",
     "abcdefg\n",
     Tail::eof,
     {{readline(4), ok("abc")},
      {readline(4), ok("def")},
      {readline(4), ok("g\n")},
      {readline(4), ok("")}}},
    {"newline_is_last_byte_that_fits",
     "abc\nxy\n",
     Tail::eof,
     {{readline(5), ok("abc\n")}, {readline(5), ok("xy\n")}}},
    {"newline_one_past_what_fits",
     "abc\n",
     Tail::eof,
     {{readline(4), ok("abc")}, {readline(4), ok("\n")}, {readline(4), ok("")}}},
    {"line_spanning_refills",
     LONG_LINE + "tail\n",
     Tail::eof,
     {{readline(300), ok(LONG_LINE)}, {readline(300), ok("tail\n")}, {readline(300), ok("")}}},
    {"read_ahead_hidden_from_plain_read",
     "ab\ncd\n",
     Tail::eof,
     {{readline(10), ok("ab\n")},
      {plain_read(100), got("")},
      {readline(10), ok("cd\n")},
      {readline(10), ok("")}}},
    // A failure keeps what was stored, unterminated; the next call reads again.
    {"read_error_keeps_partial_line",
     "ab",
     Tail::stalled,
     {{readline(10), failed(EAGAIN, "ab")}, {readline(10), failed(EAGAIN, "")}}},
    {"maxlen_zero_touches_nothing",
     "ab\n",
     Tail::stalled,
     {{readline(0), failed(EINVAL, "")}, {readline(10), ok("ab\n")}}},
};

void PrintTo(const ReadlineCase &c, std::ostream *os) { *os << c.name; }

class ReadlineTable : public testing::TestWithParam<ReadlineCase> {};

TEST_P(ReadlineTable, YieldsExpectedCalls) {
    const ReadlineCase &c = GetParam();
    std::vector<Outcome> expected;
    for (const Exchange &e : c.exchanges)
        expected.push_back(e.expected);
    const auto seen = run_in_child([&c] {
        std::vector<Outcome> outcomes;
        const int fd = stream_of(c.stream, c.tail);
        if (fd < 0) return outcomes;
        for (const Exchange &e : c.exchanges)
            outcomes.push_back(perform(fd, e.step));
        return outcomes;
    });
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadlineTable, testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The handler writes one byte here so the parent knows the signal has been taken.
int signal_seen_fd = -1;

void note_signal(int) {
    const char byte = 1;
    const ssize_t n = write(signal_seen_fd, &byte, 1);
    (void)n;  // the parent notices a missing byte as a test failure
}

// True while pid has not ended (a zombie has).
bool still_running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(") ");
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

// True once pid is blocked in the read system call; false when it ends first or after
// about ten seconds.
bool wait_until_blocked_in_read(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int attempt = 0; attempt < 10000 && still_running(pid); ++attempt) {
        std::ifstream in(path);
        long nr = -1;
        if (in >> nr && nr == SYS_read) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Lets `child` block in its read, interrupts it `times` times (each time waiting for
// the handler's byte on `seen`), then writes one line into `data`.
void interrupt_then_feed(pid_t child, int times, int seen, int data) {
    for (int i = 0; i < times; ++i) {
        ASSERT_TRUE(wait_until_blocked_in_read(child)) << "before interruption " << i;
        ASSERT_EQ(kill(child, SIGUSR1), 0);
        char byte;
        ASSERT_EQ(Read(seen, &byte, 1), 1) << "handler did not run, interruption " << i;
    }
    ASSERT_TRUE(wait_until_blocked_in_read(child)) << "no read after the last signal";
    EXPECT_EQ(Writen(data, "hello\n", 6), 6);
}

// A refill cut short by a signal whose handler has no SA_RESTART is made again, each
// time, and the line still arrives whole.
TEST(ReadlineInterrupted, RefillIsRepeated) {
    int data[2], seen[2];
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(pipe(seen), 0);
    const auto outcomes = run_in_child(
        [&] {
            (void)close(data[1]);
            (void)close(seen[0]);
            signal_seen_fd = seen[1];
            struct sigaction sa {};
            sa.sa_handler = note_signal;
            sa.sa_flags = 0;  // no SA_RESTART: the blocked read returns EINTR
            std::vector<Outcome> outcomes;
            if (sigemptyset(&sa.sa_mask) == 0 && sigaction(SIGUSR1, &sa, nullptr) == 0)
                outcomes.push_back(perform(data[0], readline(20)));
            return outcomes;
        },
        [&](pid_t child) {
            (void)close(seen[1]);
            interrupt_then_feed(child, 2, seen[0], data[1]);
            (void)close(data[1]);  // whatever happened above, the child's read now ends
        });
    // The parent held its read end until now, so a child that died early could not
    // turn the write into a broken pipe.
    (void)close(data[0]);
    (void)close(seen[0]);
    EXPECT_EQ(outcomes, std::vector<Outcome>{ok("hello\n")});
}

}  // namespace
