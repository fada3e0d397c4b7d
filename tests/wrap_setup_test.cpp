// The set-up wrappers and perr_exit: a failed call ends the process with one line on
// standard error and status 255; a successful one returns the platform's result.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "support/fd.h"
#include "support/file_names.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/probe.h"
#include "support/signals.h"
#include "support/temp_dir.h"
#include "wrap.h"

namespace {

using testing::ExitedWithCode;
using namespace upcase_test;
using upcase_test::PrintTo;  // rows by their names

constexpr int FATAL_STATUS = 255;
constexpr char STDOUT_FILE[] = "stdout.txt";

sockaddr *as_sockaddr(sockaddr_un *addr) { return reinterpret_cast<sockaddr *>(addr); }

// Returns an option of a socket as getsockopt reports it, or -1.
int socket_option(int fd, int option) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return -1;
    return value;
}

// Preparation inside a death-test child calls the platform directly, so that a failure of
// it cannot pass for the wrapper's report: check_in_child ends the child with status 1.
int new_local_socket(int type = SOCK_STREAM) {
    const int fd = socket(AF_UNIX, type, 0);
    check_in_child(fd >= 0, "socket");
    return fd;
}

template <std::size_t N>
void bind_to(int fd, const char (&name)[N]) {
    sockaddr_un addr;
    const socklen_t len = fill_local_address(&addr, name);
    check_in_child(bind(fd, as_sockaddr(&addr), len) == 0, "bind");
}

// Sends the child's standard output to STDOUT_FILE, where the parent looks for it; what
// was buffered before goes to the old place first.
void redirect_stdout_to_file() {
    check_in_child(std::fflush(stdout) == 0, "flush stdout");
    const int fd = open(STDOUT_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check_in_child(fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO, "redirect stdout");
    (void)close(fd);  // standard output holds the file now
}

// Each test works in a fresh directory of its own, where its death-test children are
// forked and leave what the test then looks at.
class SetupTest : public testing::Test {
  protected:
    void SetUp() override {
        // The child forks at the assertion and keeps this directory. Safe only while no
        // thread runs when the test forks: a child starts its threads itself.
        GTEST_FLAG_SET(death_test_style, "fast");
    }

  private:
    const TempDir dir_;
    const InDirectory here_{dir_};
};

TEST_F(SetupTest, SuccessfulCallsReturnThePlatformResult) {
    const UniqueFd listener(Socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(socket_option(listener.get(), SO_DOMAIN), AF_UNIX);
    EXPECT_EQ(socket_option(listener.get(), SO_TYPE), SOCK_STREAM);
    sockaddr_un server;
    const socklen_t server_len = fill_local_address(&server, SERVER_SOCKET_PATH);
    EXPECT_EQ(Bind(listener.get(), as_sockaddr(&server), server_len), 0);
    EXPECT_EQ(Listen(listener.get(), 20), 0);
    EXPECT_EQ(socket_option(listener.get(), SO_ACCEPTCONN), 1);

    const UniqueFd client(Socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un client_addr;
    const socklen_t client_len = fill_local_address(&client_addr, CLIENT_SOCKET_NAME);
    EXPECT_EQ(Bind(client.get(), as_sockaddr(&client_addr), client_len), 0);
    EXPECT_EQ(Connect(client.get(), as_sockaddr(&server), server_len), 0);

    sockaddr_un peer{};
    socklen_t peer_len = sizeof(peer);
    UniqueFd conn(Accept(listener.get(), as_sockaddr(&peer), &peer_len));
    sockaddr_un reported{};
    socklen_t reported_len = sizeof(reported);
    ASSERT_EQ(getpeername(conn.get(), as_sockaddr(&reported), &reported_len), 0);
    EXPECT_EQ(peer_len, reported_len) << "the length as the platform reports the client's name";
    EXPECT_STREQ(peer.sun_path, CLIENT_SOCKET_NAME);
    ASSERT_EQ(write(client.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(conn.get(), &byte, 1), 1) << "the accepted descriptor is the connection";
    EXPECT_EQ(byte, 'x');

    const int fd = conn.release();
    EXPECT_EQ(Close(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// A failing set-up call, provoked inside a death-test child in the test's directory.
struct FatalCase {
    const char *name;
    void (*provoke)();
    const char *expected_stderr;
};

void socket_of_unknown_family() { (void)Socket(-1, SOCK_STREAM, 0); }

void bind_to_a_name_taken_by_a_file() {
    const int file = open(SERVER_SOCKET_PATH, O_WRONLY | O_CREAT | O_EXCL, 0600);
    check_in_child(file >= 0, "create a regular file");
    sockaddr_un addr;
    const socklen_t len = fill_local_address(&addr, SERVER_SOCKET_PATH);
    (void)Bind(new_local_socket(), as_sockaddr(&addr), len);
}

void listen_on_a_datagram_socket() { (void)Listen(new_local_socket(SOCK_DGRAM), 20); }

void accept_on_a_socket_that_does_not_listen() {
    const int fd = new_local_socket();
    bind_to(fd, SERVER_SOCKET_PATH);
    (void)Accept(fd, nullptr, nullptr);
}

void connect_to_the_server() {
    sockaddr_un addr;
    const socklen_t len = fill_local_address(&addr, SERVER_SOCKET_PATH);
    (void)Connect(new_local_socket(), as_sockaddr(&addr), len);
}

void connect_to_a_stale_socket() {
    const int gone = new_local_socket();
    bind_to(gone, SERVER_SOCKET_PATH);
    check_in_child(close(gone) == 0, "close");  // the socket file stays behind
    connect_to_the_server();
}

void close_a_closed_descriptor() {
    int ends[2];
    check_in_child(pipe(ends) == 0, "pipe");
    check_in_child(close(ends[0]) == 0, "close");
    (void)Close(ends[0]);
}

const FatalCase FATAL_CASES[] = {
    {"SocketOfUnknownFamily", socket_of_unknown_family,
     "socket error: Address family not supported by protocol\n"},
    {"BindToANameTakenByAFile", bind_to_a_name_taken_by_a_file,
     "bind error: Address already in use\n"},
    {"ListenOnADatagramSocket", listen_on_a_datagram_socket,
     "listen error: Operation not supported\n"},
    {"AcceptOnASocketThatDoesNotListen", accept_on_a_socket_that_does_not_listen,
     "accept error: Invalid argument\n"},
    {"ConnectWithoutServer", connect_to_the_server, "connect error: No such file or directory\n"},
    {"ConnectToAStaleSocket", connect_to_a_stale_socket, "connect error: Connection refused\n"},
    {"CloseAClosedDescriptor", close_a_closed_descriptor, "close error: Bad file descriptor\n"},
};

class FatalSetupCall : public SetupTest, public testing::WithParamInterface<FatalCase> {};

TEST_P(FatalSetupCall, PrintsOneLineOnStandardErrorAndExitsWith255) {
    EXPECT_EXIT(
        {
            redirect_stdout_to_file();
            GetParam().provoke();
        },
        ExitedWithCode(FATAL_STATUS), testing::StrEq(GetParam().expected_stderr));
    EXPECT_EQ(read_file(STDOUT_FILE), "") << "nothing goes to standard output";
}

INSTANTIATE_TEST_SUITE_P(Wrappers, FatalSetupCall, testing::ValuesIn(FATAL_CASES), case_name);

TEST_F(SetupTest, PerrExitFlushesTheStandardStreams) {
    EXPECT_EXIT(
        {
            redirect_stdout_to_file();
            // No newline: the text stays in the buffer, line-buffered or not, until exit.
            (void)std::fputs("pending", stdout);
            errno = EPIPE;
            perr_exit("output error");
        },
        ExitedWithCode(FATAL_STATUS), testing::StrEq("output error: Broken pipe\n"));
    EXPECT_EQ(read_file(STDOUT_FILE), "pending");
}

// Runs in a death-test child: a signal lands in Accept's wait, then a client connects.
// Ends with status 0 and prints nothing if Accept waited on and returned the connection.
[[noreturn]] void accept_through_an_interruption() {
    redirect_stdout_to_file();
    const SignalCounter interrupts(SIGUSR1);
    const int listener = new_local_socket();
    bind_to(listener, SERVER_SOCKET_PATH);
    check_in_child(listen(listener, 1) == 0, "listen");

    const ThreadProbe acceptor;
    bool waited_again = false;
    int client = -1;
    std::thread connector([&] {
        waited_again =
            interrupt_blocked_call(acceptor, BlockedCall{SYS_accept, listener}, interrupts);
        client = new_local_socket();
        sockaddr_un addr;
        const socklen_t len = fill_local_address(&addr, SERVER_SOCKET_PATH);
        check_in_child(connect(client, as_sockaddr(&addr), len) == 0, "connect");
        check_in_child(write(client, "x", 1) == 1, "write");
    });
    const int conn = Accept(listener, nullptr, nullptr);
    connector.join();

    check_in_child(waited_again, "Accept went back to waiting after the signal");
    check_in_child(interrupts.count() == 1, "exactly one signal arrived");
    char byte = 0;
    check_in_child(read(conn, &byte, 1) == 1 && byte == 'x', "Accept returned the connection");
    std::exit(0);
}

TEST_F(SetupTest, AcceptGoesBackToWaitingWhenASignalInterruptsIt) {
    EXPECT_EXIT(accept_through_an_interruption(), ExitedWithCode(0), testing::StrEq(""));
    EXPECT_EQ(read_file(STDOUT_FILE), "");
}

}  // namespace
