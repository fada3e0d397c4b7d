// A client that sends a connection's own descriptor into the server and leaves would
// leave that connection alive only in the server's queues, the server waiting on it for
// good. The server refuses descriptors: the send fails, and the next client is served.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fd.h"
#include "support/file_names.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/probe.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"
#include "wrap.h"  // SO_PASSRIGHTS where the C library lacks it

namespace upcase_test {
namespace {

using upcase_test::PrintTo;  // rows by their names

// True where the kernel lets a socket refuse descriptors.
bool kernel_refuses_descriptors() {
    const Ends pair = make_stream_pair();
    const int off = 0;
    return setsockopt(pair.reader.get(), SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof(off)) == 0;
}

// Sends one byte over sock with fd attached as SCM_RIGHTS. Returns 0 or the errno.
int send_descriptor(int sock, int fd) {
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1 ? 0 : errno;
}

// The connections an attacker holds, and the two it uses: the one sent and the one
// it is sent over.
struct Attack {
    std::vector<UniqueFd> held;
    int sent = -1;
    int carrier = -1;
};

struct ParkingWay {
    const char *name;
    // Sets the attack up against the server listening at path (pid server).
    std::function<void(const std::string &path, pid_t server, Attack &)> prepare;
};

// Bytes of ours that the peer of sock has not read yet.
int unread_by_peer(int sock) {
    int queued = 0;
    check_platform(ioctl(sock, SIOCOUTQ, &queued) == 0, "SIOCOUTQ");
    return queued;
}

// Sends chunks without reading a reply until the server sleeps in its reply's write:
// its own socket then goes behind data that the server will not read. Each chunk waits
// for the last to be read, so that our own queue keeps room for the descriptor.
void block_the_reply(const std::string &path, pid_t server, Attack &attack) {
    UniqueFd conn = connect_test_client(path, std::nullopt);
    check_platform(conn.valid(), "connect");
    const std::string chunk(4096, 'a');
    constexpr int MAX_CHUNKS = 1024;  // 4 MiB: far beyond both socket buffers
    const auto blocked = [&] { return process_sleeps_in(server, SYS_write); };
    for (int sent = 0; !blocked(); ++sent) {
        ASSERT_LT(sent, MAX_CHUNKS) << "the server never blocked in its reply";
        ASSERT_TRUE(write_all(conn.get(), chunk));
        ASSERT_TRUE(eventually([&] { return unread_by_peer(conn.get()) == 0 || blocked(); }));
    }
    attack.sent = attack.carrier = conn.get();
    attack.held.push_back(std::move(conn));
}

// A is served and idle; B waits in the queue. A sent over B is held by B's queue,
// which the server reads only after A ends.
void hold_the_served_one(const std::string &path, pid_t, Attack &attack) {
    UniqueFd served = connect_test_client(path, std::nullopt);
    check_platform(served.valid(), "connect");
    ASSERT_TRUE(write_all(served.get(), "x"));
    ASSERT_EQ(read_some(served.get(), 1), "X");
    UniqueFd queued = connect_test_client(path, std::nullopt);
    check_platform(queued.valid(), "connect");
    attack.sent = served.get();
    attack.carrier = queued.get();
    attack.held.push_back(std::move(served));
    attack.held.push_back(std::move(queued));
}

const ParkingWay PARKING_WAYS[] = {
    {"BlockedReply", block_the_reply},
    {"IdleRead", hold_the_served_one},
};

class ParkedConnectionTest : public testing::TestWithParam<ParkingWay> {};

TEST_P(ParkedConnectionTest, IsRefusedAndTheNextClientServed) {
    if (!kernel_refuses_descriptors())
        UPCASE_UNAVAILABLE("this kernel has no SO_PASSRIGHTS (Linux 6.16 or later)");
    TempDir dir;
    auto server = start_server(dir);
    ASSERT_TRUE(server) << read_file(dir.file("server.err"));
    {
        Attack attack;
        GetParam().prepare(dir.file(SERVER_SOCKET_NAME), server->pid(), attack);
        if (HasFatalFailure()) return;
        EXPECT_EQ(send_descriptor(attack.carrier, attack.sent), EPERM);
    }  // the attacker leaves

    const ClientRun run = run_client(dir, "hello\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "HELLO\n");
    EXPECT_TRUE(server->running()) << describe_status(server->wait_exit(milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Ways, ParkedConnectionTest, testing::ValuesIn(PARKING_WAYS), case_name);

// The option's value on sock, or the errno of a getsockopt that failed.
struct PassRights {
    int value = -1;
    int error = 0;
};

PassRights pass_rights(int sock) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (getsockopt(sock, SOL_SOCKET, SO_PASSRIGHTS, &value, &len) != 0) return {.error = errno};
    return {.value = value};
}

// The server's own listening socket, taken from the running server, reads the option
// off. A new local socket reads it on: the number that the server sets is the option
// that this kernel knows by it, not another that happens to read 0.
TEST(DescriptorRefusalTest, ListeningSocketReadsItOff) {
    const Ends fresh = make_stream_pair();
    const PassRights before = pass_rights(fresh.reader.get());
    if (before.error == ENOPROTOOPT)
        UPCASE_UNAVAILABLE("this kernel has no SO_PASSRIGHTS (Linux 6.16 or later)");
    ASSERT_EQ(before.error, 0) << strerror(before.error);
    EXPECT_EQ(before.value, 1) << "a new socket does not take descriptors";

    TempDir dir;
    auto server = start_server(dir);
    ASSERT_TRUE(server) << read_file(dir.file("server.err"));
    const std::optional<int> number = descriptor_to(server->pid(), "socket:");
    ASSERT_TRUE(number) << "the server holds no socket";
    const UniqueFd listener = copy_of_descriptor(server->pid(), *number);
    if (!listener.valid() && (errno == EPERM || errno == ENOSYS))
        UPCASE_UNAVAILABLE(std::string("no copy of the server's socket: ") + strerror(errno));
    ASSERT_TRUE(listener.valid()) << strerror(errno);
    const PassRights set = pass_rights(listener.get());
    ASSERT_EQ(set.error, 0) << strerror(set.error);
    EXPECT_EQ(set.value, 0) << "the server's socket takes descriptors";
}

}  // namespace
}  // namespace upcase_test
