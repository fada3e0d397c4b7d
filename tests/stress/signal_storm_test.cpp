// The module's transfer wrappers and Accept while another thread fires signals at
// the threads that use them, with handlers that do not restart calls: every byte
// must arrive, in order, and no call may fail.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/local_socket.h"
#include "support/signals.h"
#include "support/stress_common.h"
#include "support/temp_dir.h"
#include "wrap.h"

namespace {

using upcase_test::PrintTo;  // rows by their names
using upcase_test::SignalCounter;
using upcase_test::UniqueFd;

// Sent by the storm; its handler, installed without SA_RESTART, counts deliveries.
constexpr int STORM_SIGNAL = SIGUSR1;
constexpr int HANG_GUARD_SECONDS = 60;
// The storm ends with the transfer; this caps it should the transfer never end.
constexpr long MAX_SIGNALS = 100'000'000;
constexpr int STORM_SECONDS = 120;

// Runs the given bodies on threads of their own while a storm thread sends
// STORM_SIGNAL to each of them in turn, as fast as it can, until all are done.
// Returns the number of signals sent.
long run_under_storm(const std::vector<std::function<void()>> &bodies) {
    std::atomic<int> running{static_cast<int>(bodies.size())};
    std::vector<std::thread> workers;
    for (const auto &body : bodies) {
        workers.emplace_back([&running, &body] {
            body();
            running.fetch_sub(1);
        });
    }
    // Past the deadline the storm stops, so that a hang guard can fire and a stuck
    // call fails the test instead of being interrupted, and restarted, for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(STORM_SECONDS);
    long sent = 0;
    while (running.load() > 0 && sent < MAX_SIGNALS &&
           std::chrono::steady_clock::now() < deadline) {
        for (auto &worker : workers) {
            if (pthread_kill(worker.native_handle(), STORM_SIGNAL) == 0) ++sent;
        }
    }
    for (auto &worker : workers)
        worker.join();
    return sent;
}

// A connected pair of local stream sockets that cannot hang the test: each call on
// either end gives up after the hang guard. Throws if it cannot be made.
upcase_test::Ends guarded_stream_pair() {
    // A reader that fails closes its end: the writer then sees EPIPE (the test main
    // ignores SIGPIPE).
    upcase_test::Ends ends = upcase_test::make_stream_pair();
    for (const int fd : {ends.reader.get(), ends.writer.get()})
        upcase_test::check_platform(upcase_test::guard_against_hang(fd, HANG_GUARD_SECONDS),
                                    "socket timeouts");
    return ends;
}

// One way of moving data through the module: send writes all of data to fd in
// pieces and says whether every call succeeded; receive reads fd to its end.
struct TransferCase {
    const char *name;
    std::function<bool(int, const std::string &)> send;
    std::function<bool(int, std::string *)> receive;
    bool lines = false;  // data is newline-terminated lines
};

// Write: one call per attempt; a short count is continued from where it stopped.
bool send_with_write(int fd, const std::string &data) {
    for (std::size_t off = 0; off < data.size();) {
        const std::size_t want =
            upcase_test::uniform(1, std::min<std::size_t>(data.size() - off, 200000));
        const ssize_t n = Write(fd, data.data() + off, want);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool send_with_writen(int fd, const std::string &data) {
    std::size_t off = 0;
    for (const std::size_t piece : upcase_test::random_pieces(data.size(), 200000)) {
        if (Writen(fd, data.data() + off, piece) != static_cast<ssize_t>(piece)) return false;
        off += piece;
    }
    return true;
}

bool receive_with_read(int fd, std::string *out) {
    std::vector<char> buf(IO_BUFFER_SIZE * 16);
    for (;;) {
        const ssize_t n = Read(fd, buf.data(), upcase_test::uniform(1, buf.size()));
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Readn fills each request whole until the stream ends; only the last may be short.
bool receive_with_readn(int fd, std::string *out) {
    std::vector<char> buf(300000);
    for (;;) {
        const std::size_t want = upcase_test::uniform(1, buf.size());
        const ssize_t n = Readn(fd, buf.data(), want);
        if (n < 0) return false;
        out->append(buf.data(), static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want) return true;
    }
}

// Every Readline result but the last (0) must be one whole line ending in '\n'.
bool receive_with_readline(int fd, std::string *out) {
    std::vector<char> buf(IO_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = Readline(fd, buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) return true;
        if (buf[static_cast<std::size_t>(n) - 1] != '\n') return false;
        out->append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Random lines of 0 to 3000 bytes (every value but '\n'), each ending in '\n'.
std::string random_lines(std::size_t total) {
    std::string data = upcase_test::random_payload(total);
    std::size_t next_end = upcase_test::uniform(0, 3000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i == next_end) {
            data[i] = '\n';
            next_end = i + 1 + upcase_test::uniform(0, 3000);
        } else if (data[i] == '\n') {
            data[i] = 'x';
        }
    }
    if (!data.empty()) data.back() = '\n';
    return data;
}

const TransferCase TRANSFER_CASES[] = {
    {.name = "Write_Read", .send = send_with_write, .receive = receive_with_read},
    {.name = "Writen_Readn", .send = send_with_writen, .receive = receive_with_readn},
    {.name = "Writen_Readline",
     .send = send_with_writen,
     .receive = receive_with_readline,
     .lines = true},
};

class SignalStormTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(SignalStormTransfer, EveryByteArrivesInOrder) {
    const TransferCase &tc = GetParam();
    const SignalCounter delivered(STORM_SIGNAL);
    upcase_test::Ends pair = guarded_stream_pair();
    const std::size_t total = upcase_test::run_size().storm_bytes;
    const std::string data = tc.lines ? random_lines(total) : upcase_test::random_payload(total);

    bool sent_ok = false;
    bool received_ok = false;
    std::string received;
    const long sent = run_under_storm({
        [&] {
            sent_ok = tc.send(pair.writer.get(), data);
            pair.writer.reset();  // end of stream for the reader
        },
        [&] {
            received_ok = tc.receive(pair.reader.get(), &received);
            pair.reader.reset();  // a failed reader must not leave the writer blocked
        },
    });

    EXPECT_TRUE(sent_ok) << "a write wrapper failed: " << std::strerror(errno);
    EXPECT_TRUE(received_ok) << "a read wrapper failed or cut a line";
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the bytes that arrived differ from those sent";
    EXPECT_GT(delivered.count(), 0);
    upcase_test::report(std::string("signal-storm ") + tc.name,
                        "bytes checked=" + std::to_string(received.size()) +
                            " signals sent=" + std::to_string(sent) +
                            " delivered=" + std::to_string(delivered.count()) + " lost bytes=" +
                            std::to_string(data.size() - std::min(data.size(), received.size())));
}

INSTANTIATE_TEST_SUITE_P(StressSignals, SignalStormTransfer, ::testing::ValuesIn(TRANSFER_CASES),
                         upcase_test::case_name);

// The storm must really cut blocking calls short, or the tests above prove
// nothing: a plain read waiting on an empty socket sees EINTR.
TEST(StressSignals, StormInterruptsPlainCalls) {
    const SignalCounter delivered(STORM_SIGNAL);
    upcase_test::Ends pair = guarded_stream_pair();
    constexpr int WANTED_INTERRUPTIONS = 100;
    int interrupted = 0;
    run_under_storm({[&] {
        char byte;
        for (int tries = 0;
             tries < 100 * WANTED_INTERRUPTIONS && interrupted < WANTED_INTERRUPTIONS; ++tries) {
            if (read(pair.reader.get(), &byte, 1) == -1 && errno == EINTR) ++interrupted;
        }
    }});
    EXPECT_EQ(interrupted, WANTED_INTERRUPTIONS);
    EXPECT_GE(delivered.count(), interrupted) << "each EINTR is a delivery of the storm";
    upcase_test::report("signal-storm plain-read", "EINTR seen=" + std::to_string(interrupted));
}

// A listening socket in a fresh directory of its own; an accept that waits past
// the hang guard fails (and ends the test) instead of hanging. Throws if it cannot be
// set up.
class Listener {
  public:
    Listener() : path_(dir_.file("storm.socket")), fd_(upcase_test::bound_socket(path_, 20)) {
        upcase_test::check_platform(fd_.valid(), "listen on storm.socket");
        upcase_test::check_platform(upcase_test::guard_against_hang(fd_.get(), HANG_GUARD_SECONDS),
                                    "socket timeouts");
    }
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }

  private:
    upcase_test::TempDir dir_;
    std::string path_;
    UniqueFd fd_;
};

// Sends id over a new connection to the listener, after a random pause so that Accept
// waits meanwhile; false on a failure. A connect cut short by a signal is made again on
// a fresh socket until the hang guard: an acceptor a backlog behind makes each one wait.
bool connect_and_send(const Listener &listener, int id) {
    (void)usleep(static_cast<useconds_t>(upcase_test::uniform(0, 300)));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(HANG_GUARD_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
        if (!fd.valid()) return false;
        if (!upcase_test::connect_to(fd.get(), listener.path())) {
            if (errno == EINTR) continue;
            return false;
        }
        return Writen(fd.get(), &id, sizeof(id)) == sizeof(id);
    }
    return false;
}

// Accept goes back to waiting after each interruption: every connection is taken.
TEST(StressSignals, AcceptTakesEveryConnection) {
    const SignalCounter delivered(STORM_SIGNAL);
    const Listener listener;
    const int connections = upcase_test::run_size().crowd * 5;

    std::vector<int> ids_seen;
    bool connects_ok = true;
    const long sent = run_under_storm({
        [&] {
            for (int i = 0; i < connections; ++i) {
                sockaddr_un peer;
                socklen_t len = sizeof(peer);
                const int conn = Accept(listener.fd(), reinterpret_cast<sockaddr *>(&peer), &len);
                int id = -1;
                if (!upcase_test::guard_against_hang(conn, HANG_GUARD_SECONDS)) id = -2;
                if (id == -1 && Readn(conn, &id, sizeof(id)) != sizeof(id)) id = -1;
                ids_seen.push_back(id);
                (void)close(conn);
            }
        },
        [&] {
            for (int i = 0; i < connections; ++i)
                connects_ok = connect_and_send(listener, i) && connects_ok;
        },
    });

    EXPECT_TRUE(connects_ok);
    ASSERT_EQ(ids_seen.size(), static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i)
        EXPECT_EQ(ids_seen[i], i) << "connection " << i;
    upcase_test::report("signal-storm Accept",
                        "connections=" + std::to_string(connections) +
                            " signals sent=" + std::to_string(sent) +
                            " delivered=" + std::to_string(delivered.count()));
}

}  // namespace
