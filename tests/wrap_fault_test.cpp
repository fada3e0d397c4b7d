// The wrap module against scripted platform calls: each scripted call fails, moves
// nothing or moves at most so many bytes, then the platform's own call takes over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/scripted_calls.h"
#include "support/wrap_calls.h"
#include "wrap.h"

namespace {

using namespace upcase_test;
using upcase_test::PrintTo;  // rows by their names, recorded calls by their counts

constexpr char DATA[] = "abcdef";
constexpr std::size_t DATA_SIZE = sizeof(DATA) - 1;

class FaultTest : public testing::Test {
  protected:
    void TearDown() override { end_scripts(); }
};

// ---- Transfers of DATA through a scripted read, write or send. ----

// A reader takes DATA from a pipe whose writer is closed; a writer sends it into a
// socket pair. `moved` is what the reader stored or the writer's peer received.
struct TransferCase {
    const char *name;
    Transfer transfer;
    Syscall call;
    std::vector<CallFault> steps;
    ssize_t expected;
    int expected_errno = 0;  // when expected is -1
    std::string moved;
    std::vector<SeenCall> calls;  // every scripted call: the count asked, the result
};

const TransferCase TRANSFER_CASES[] = {
    {.name = "ReadRepeatsEintr",
     .transfer = READ,
     .call = Syscall::read,
     .steps = {fails_with(EINTR), fails_with(EINTR)},
     .expected = 6,
     .moved = "abcdef",
     .calls = {{6, -1}, {6, -1}, {6, 6}}},
    {.name = "ReadReturnsOtherErrorsAtOnce",
     .transfer = READ,
     .call = Syscall::read,
     .steps = {fails_with(EIO)},
     .expected = -1,
     .expected_errno = EIO,
     .moved = "",
     .calls = {{6, -1}}},
    {.name = "ReadnGoesOnAfterShortReadsAndEintr",
     .transfer = READN,
     .call = Syscall::read,
     .steps = {moves_at_most(2), fails_with(EINTR), moves_at_most(1)},
     .expected = 6,
     .moved = "abcdef",
     .calls = {{6, 2}, {4, -1}, {4, 1}, {3, 3}}},
    {.name = "ReadnKeepsStoredBytesOnError",
     .transfer = READN,
     .call = Syscall::read,
     .steps = {moves_at_most(2), fails_with(EIO)},
     .expected = -1,
     .expected_errno = EIO,
     .moved = "ab",
     .calls = {{6, 2}, {4, -1}}},
    {.name = "WriteRepeatsEintr",
     .transfer = WRITE,
     .call = Syscall::write,
     .steps = {fails_with(EINTR)},
     .expected = 6,
     .moved = "abcdef",
     .calls = {{6, -1}, {6, 6}}},
    {.name = "WriteReturnsOtherErrorsAtOnce",
     .transfer = WRITE,
     .call = Syscall::write,
     .steps = {fails_with(EIO)},
     .expected = -1,
     .expected_errno = EIO,
     .moved = "",
     .calls = {{6, -1}}},
    {.name = "WritenGoesOnAfterShortWritesAndEintr",
     .transfer = WRITEN,
     .call = Syscall::write,
     .steps = {moves_at_most(2), fails_with(EINTR), moves_at_most(3)},
     .expected = 6,
     .moved = "abcdef",
     .calls = {{6, 2}, {4, -1}, {4, 3}, {1, 1}}},
    {.name = "WritenFailsWhenAWriteMovesNothing",
     .transfer = WRITEN,
     .call = Syscall::write,
     .steps = {moves_at_most(2), MOVES_NOTHING},
     .expected = -1,
     .expected_errno = EIO,
     .moved = "ab",
     .calls = {{6, 2}, {4, 0}}},
    {.name = "WritenStopsAtAnError",
     .transfer = WRITEN,
     .call = Syscall::write,
     .steps = {fails_with(EIO)},
     .expected = -1,
     .expected_errno = EIO,
     .moved = "",
     .calls = {{6, -1}}},
    {.name = "SendnGoesOnAfterShortSendsAndEintr",
     .transfer = SENDN,
     .call = Syscall::send,
     .steps = {moves_at_most(2), fails_with(EINTR), moves_at_most(3)},
     .expected = 6,
     .moved = "abcdef",
     .calls = {{6, 2}, {4, -1}, {4, 3}, {1, 1}}},
    {.name = "SendnFailsWhenASendMovesNothing",
     .transfer = SENDN,
     .call = Syscall::send,
     .steps = {MOVES_NOTHING},
     .expected = -1,
     .expected_errno = EIO,
     .moved = "",
     .calls = {{6, 0}}},
    {.name = "SendnStopsAtAnErrorAfterAShortSend",
     .transfer = SENDN,
     .call = Syscall::send,
     .steps = {moves_at_most(2), fails_with(ECONNRESET)},
     .expected = -1,
     .expected_errno = ECONNRESET,
     .moved = "ab",
     .calls = {{6, 2}, {4, -1}}},
};

class ScriptedTransfer : public FaultTest, public testing::WithParamInterface<TransferCase> {};

TEST_P(ScriptedTransfer, RepeatsOnlyInterruptedAndShortCalls) {
    const TransferCase &c = GetParam();
    const bool reads = c.call == Syscall::read;
    Ends ends = reads ? make_pipe() : make_stream_pair();
    if (reads) {
        ASSERT_EQ(write(ends.writer.get(), DATA, DATA_SIZE), static_cast<ssize_t>(DATA_SIZE));
        ends.writer.reset();
    }
    const int fd = reads ? ends.reader.get() : ends.writer.get();
    std::string buf = reads ? std::string(DATA_SIZE, '.') : std::string(DATA);

    script_call(c.call, fd, c.steps);
    errno = 0;  // a reason left over from before must not pass for the call's own
    const ssize_t n = c.transfer(fd, buf.data(), DATA_SIZE);
    const int error = errno;
    const std::vector<SeenCall> seen = seen_calls(c.call);
    const std::size_t unreached = steps_left(c.call);
    end_scripts();
    ends.writer.reset();

    EXPECT_EQ(n, c.expected);
    if (c.expected == -1) {
        EXPECT_EQ(error, c.expected_errno);
    }
    EXPECT_EQ(reads ? buf.substr(0, buf.find('.')) : read_until_eof(ends.reader.get()), c.moved);
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(unreached, 0U) << "scripted steps never reached";
}

INSTANTIATE_TEST_SUITE_P(Calls, ScriptedTransfer, testing::ValuesIn(TRANSFER_CASES), case_name);

// ---- Accept: failures scripted in front of a connection that is already queued. ----

struct AcceptCase {
    const char *name;
    std::vector<int> errors;  // the accepts before the real one fail with these
    int expected_status;
    const char *expected_stderr;
};

const AcceptCase ACCEPT_CASES[] = {
    {.name = "RetriesAnAbortedConnection",
     .errors = {ECONNABORTED},
     .expected_status = 0,
     .expected_stderr = ""},
    {.name = "RetriesAbortedConnectionsAndInterruptions",
     .errors = {EINTR, ECONNABORTED, ECONNABORTED, EINTR},
     .expected_status = 0,
     .expected_stderr = ""},
    {.name = "OtherErrorsAreFatal",
     .errors = {EMFILE},
     .expected_status = 255,
     .expected_stderr = "accept error: Too many open files\n"},
    {.name = "OtherErrorsAreFatalAfterRetries",
     .errors = {ECONNABORTED, EINTR, EPROTO},
     .expected_status = 255,
     .expected_stderr = "accept error: Protocol error\n"},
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

    std::vector<CallFault> steps;
    for (const int error : errors)
        steps.push_back(fails_with(error));
    script_call(Syscall::accept, listener, steps);
    const int conn = Accept(listener, nullptr, nullptr);
    check_in_child(seen_calls(Syscall::accept).size() == errors.size() + 1,
                   "one accept for each scripted failure, then one more");
    char byte = 0;
    check_in_child(read(conn, &byte, 1) == 1 && byte == 'x', "Accept returned the connection");
    std::exit(0);
}

class ScriptedAccept : public FaultTest, public testing::WithParamInterface<AcceptCase> {};

TEST_P(ScriptedAccept, RetriesOnlyAbortedConnectionsAndInterruptions) {
    const AcceptCase &c = GetParam();
    EXPECT_EXIT(accept_by_script(c.errors), testing::ExitedWithCode(c.expected_status),
                testing::StrEq(c.expected_stderr));
}

INSTANTIATE_TEST_SUITE_P(Errors, ScriptedAccept, testing::ValuesIn(ACCEPT_CASES), case_name);

}  // namespace
