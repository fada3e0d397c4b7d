// The wrap module against scripted platform calls. This test is linked with
// --wrap=accept,--wrap=read,--wrap=write,--wrap=send, so the module's calls reach the
// stand-ins below: each follows its script (fail, move nothing, move at most so many
// bytes) one call at a time and passes through to the platform once the script is done.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/wrap_calls.h"
#include "wrap.h"

namespace {

using namespace upcase_test;
using upcase_test::PrintTo;  // rows by their names

enum class Call { accept, read, write, send, kinds };

// What one scripted call does instead of the platform's.
struct Step {
    enum Kind { fail, move_nothing, move_at_most } kind;
    int error = 0;          // for fail
    std::size_t limit = 0;  // for move_at_most
};

Step fails_with(int error) { return {Step::fail, error, 0}; }
Step moves_at_most(std::size_t limit) { return {Step::move_at_most, 0, limit}; }
constexpr Step MOVES_NOTHING{Step::move_nothing};

struct Script {
    std::deque<Step> steps;
    std::size_t calls = 0;  // every call since the script was armed, scripted or not
};

Script &script(Call call) {
    static Script scripts[static_cast<int>(Call::kinds)];
    return scripts[static_cast<int>(call)];
}

void arm(Call call, const std::vector<Step> &steps) {
    script(call) = Script{{steps.begin(), steps.end()}, 0};
}

void disarm_all() {
    for (int call = 0; call < static_cast<int>(Call::kinds); ++call)
        script(static_cast<Call>(call)) = Script{};
}

// Counts the call and takes its step, if the script has one left.
std::optional<Step> next_step(Call call) {
    Script &s = script(call);
    ++s.calls;
    if (s.steps.empty()) return std::nullopt;
    const Step step = s.steps.front();
    s.steps.pop_front();
    return step;
}

// A byte-moving call by its script; `real(n)` makes the platform call for n bytes.
template <typename Real>
ssize_t follow_script(Call call, std::size_t count, Real real) {
    const std::optional<Step> step = next_step(call);
    if (!step) return real(count);
    switch (step->kind) {
        case Step::fail:
            errno = step->error;
            return -1;
        case Step::move_nothing:
            return 0;
        case Step::move_at_most:
            return real(std::min(count, step->limit));
    }
    std::abort();  // every kind is handled above
}

}  // namespace

extern "C" {
int __real_accept(int fd, sockaddr *addr, socklen_t *addrlen);
ssize_t __real_read(int fd, void *buf, size_t count);
ssize_t __real_write(int fd, const void *buf, size_t count);
ssize_t __real_send(int fd, const void *buf, size_t count, int flags);

// Only failures are scripted for accept.
int __wrap_accept(int fd, sockaddr *addr, socklen_t *addrlen) {
    const std::optional<Step> step = next_step(Call::accept);
    if (!step) return __real_accept(fd, addr, addrlen);
    errno = step->error;
    return -1;
}

ssize_t __wrap_read(int fd, void *buf, size_t count) {
    return follow_script(Call::read, count, [&](size_t n) { return __real_read(fd, buf, n); });
}

ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    return follow_script(Call::write, count, [&](size_t n) { return __real_write(fd, buf, n); });
}

ssize_t __wrap_send(int fd, const void *buf, size_t count, int flags) {
    return follow_script(Call::send, count,
                         [&](size_t n) { return __real_send(fd, buf, n, flags); });
}
}

namespace {

constexpr char DATA[] = "abcdef";
constexpr std::size_t DATA_SIZE = sizeof(DATA) - 1;

class FaultTest : public testing::Test {
  protected:
    void SetUp() override { disarm_all(); }
    void TearDown() override { disarm_all(); }
};

// ---- Readers take DATA from a pipe whose writer is closed, through the script. ----

struct ReaderCase {
    const char *name;
    Transfer transfer;
    std::vector<Step> steps;
    ssize_t expected;
    int expected_errno;
    std::string stored;
    std::size_t calls;
};

const ReaderCase READER_CASES[] = {
    {"ReadRepeatsEintr", READ, {fails_with(EINTR), fails_with(EINTR)}, 6, 0, "abcdef", 3},
    {"ReadReturnsOtherErrorsAtOnce", READ, {fails_with(EIO)}, -1, EIO, "", 1},
    {"ReadnGoesOnAfterShortReadsAndEintr",
     READN,
     {moves_at_most(2), fails_with(EINTR), moves_at_most(1)},
     6,
     0,
     "abcdef",
     4},
    {"ReadnKeepsStoredBytesOnError", READN, {moves_at_most(2), fails_with(EIO)}, -1, EIO, "ab", 2},
};

class ScriptedReader : public FaultTest, public testing::WithParamInterface<ReaderCase> {};

TEST_P(ScriptedReader, FollowsEveryStep) {
    const ReaderCase &c = GetParam();
    Ends ends = make_pipe();
    ASSERT_EQ(write(ends.writer.get(), DATA, DATA_SIZE), static_cast<ssize_t>(DATA_SIZE));
    ends.writer.reset();

    std::string buf(DATA_SIZE, '.');
    arm(Call::read, c.steps);
    const ssize_t n = c.transfer(ends.reader.get(), buf.data(), DATA_SIZE);
    const int error = errno;
    const Script used = script(Call::read);
    disarm_all();

    EXPECT_EQ(n, c.expected);
    if (c.expected == -1) {
        EXPECT_EQ(error, c.expected_errno);
    }
    EXPECT_EQ(buf.substr(0, c.stored.size()), c.stored);
    EXPECT_EQ(used.calls, c.calls);
    EXPECT_TRUE(used.steps.empty()) << used.steps.size() << " scripted steps never reached";
}

INSTANTIATE_TEST_SUITE_P(Calls, ScriptedReader, testing::ValuesIn(READER_CASES), case_name);

// ---- Writers send DATA into a socket pair through the script. ----

struct WriterCase {
    const char *name;
    Transfer transfer;
    Call call;
    std::vector<Step> steps;
    ssize_t expected;
    int expected_errno;
    std::string delivered;
    std::size_t calls;
};

const WriterCase WRITER_CASES[] = {
    {"WriteRepeatsEintr", WRITE, Call::write, {fails_with(EINTR)}, 6, 0, "abcdef", 2},
    {"WriteReturnsOtherErrorsAtOnce", WRITE, Call::write, {fails_with(EIO)}, -1, EIO, "", 1},
    {"WritenGoesOnAfterShortWritesAndEintr",
     WRITEN,
     Call::write,
     {moves_at_most(2), fails_with(EINTR), moves_at_most(3)},
     6,
     0,
     "abcdef",
     4},
    {"WritenFailsWhenAWriteMovesNothing",
     WRITEN,
     Call::write,
     {moves_at_most(2), MOVES_NOTHING},
     -1,
     EIO,
     "ab",
     2},
    {"WritenStopsAtAnError", WRITEN, Call::write, {fails_with(EIO)}, -1, EIO, "", 1},
    {"SendnGoesOnAfterShortSendsAndEintr",
     SENDN,
     Call::send,
     {moves_at_most(2), fails_with(EINTR), moves_at_most(3)},
     6,
     0,
     "abcdef",
     4},
    {"SendnFailsWhenASendMovesNothing", SENDN, Call::send, {MOVES_NOTHING}, -1, EIO, "", 1},
    {"SendnStopsAtAnErrorAfterAShortSend",
     SENDN,
     Call::send,
     {moves_at_most(2), fails_with(ECONNRESET)},
     -1,
     ECONNRESET,
     "ab",
     2},
};

class ScriptedWriter : public FaultTest, public testing::WithParamInterface<WriterCase> {};

TEST_P(ScriptedWriter, FollowsEveryStep) {
    const WriterCase &c = GetParam();
    Ends ends = make_stream_pair();
    std::string data = DATA;
    arm(c.call, c.steps);
    errno = 0;  // a reason left over from before must not pass for the writer's own
    const ssize_t n = c.transfer(ends.writer.get(), data.data(), data.size());
    const int error = errno;
    const Script used = script(c.call);
    disarm_all();
    ends.writer.reset();

    EXPECT_EQ(n, c.expected);
    if (c.expected == -1) {
        EXPECT_EQ(error, c.expected_errno);
    }
    EXPECT_EQ(read_until_eof(ends.reader.get()), c.delivered);
    EXPECT_EQ(used.calls, c.calls);
    EXPECT_TRUE(used.steps.empty()) << used.steps.size() << " scripted steps never reached";
}

INSTANTIATE_TEST_SUITE_P(Calls, ScriptedWriter, testing::ValuesIn(WRITER_CASES), case_name);

// ---- Accept: failures scripted in front of a connection that is already queued. ----

struct AcceptCase {
    const char *name;
    std::vector<int> errors;  // the accepts before the real one fail with these
    int expected_status;
    const char *expected_stderr;
};

const AcceptCase ACCEPT_CASES[] = {
    {"RetriesAnAbortedConnection", {ECONNABORTED}, 0, ""},
    {"RetriesAbortedConnectionsAndInterruptions",
     {EINTR, ECONNABORTED, ECONNABORTED, EINTR},
     0,
     ""},
    {"OtherErrorsAreFatal", {EMFILE}, 255, "accept error: Too many open files\n"},
    {"OtherErrorsAreFatalAfterRetries",
     {ECONNABORTED, EINTR, EPROTO},
     255,
     "accept error: Protocol error\n"},
};

// Runs in a death-test child: queues a connection on a listener of an address the
// kernel picks (no socket file), then accepts it through the scripted failures. Ends
// with status 0 and prints nothing if Accept returned that connection.
[[noreturn]] void accept_by_script(const std::vector<int> &errors) {
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(addr.sun_family);  // bind to the family alone: an abstract name
    check_in_child(listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&addr), len) == 0,
                   "bind a listener");
    check_in_child(listen(listener, 1) == 0, "listen");
    len = sizeof(addr);
    check_in_child(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0,
                   "getsockname");
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    check_in_child(client >= 0 && connect(client, reinterpret_cast<sockaddr *>(&addr), len) == 0,
                   "connect");
    check_in_child(write(client, "x", 1) == 1, "write");

    std::vector<Step> steps;
    for (const int error : errors)
        steps.push_back(fails_with(error));
    arm(Call::accept, steps);
    const int conn = Accept(listener, nullptr, nullptr);
    check_in_child(script(Call::accept).calls == errors.size() + 1,
                   "one accept for each scripted failure, then one more");
    char byte = 0;
    check_in_child(read(conn, &byte, 1) == 1 && byte == 'x', "Accept returned the connection");
    std::exit(0);
}

class ScriptedAccept : public FaultTest, public testing::WithParamInterface<AcceptCase> {};

TEST_P(ScriptedAccept, RetriesOnlyAbortedConnectionsAndInterruptions) {
    const AcceptCase &c = GetParam();
    EXPECT_EXIT(accept_by_script(c.errors), testing::ExitedWithCode(c.expected_status),
                stderr_is(c.expected_stderr));
}

INSTANTIATE_TEST_SUITE_P(Errors, ScriptedAccept, testing::ValuesIn(ACCEPT_CASES), case_name);

}  // namespace
