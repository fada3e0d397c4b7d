// The real server under load: many connections one after another, a crowd far
// beyond the listen backlog, clients killed at random points, and the server
// stopped and continued while it serves. Nothing may be lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/conversion.h"
#include "support/exchange.h"
#include "support/fd.h"
#include "support/file_names.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/probe.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/server_fixture.h"
#include "support/stress_common.h"
#include "support/temp_dir.h"
#include "wrap.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using upcase_test::Process;
using upcase_test::Stdio;
using upcase_test::TempDir;

// Logged: a pipe would fill with the announcements, and a case stops and continues the
// server, which is safe only in a process group of its own.
class StressLoad : public upcase_test::ServerFixture {
    upcase_test::ServerOptions server_options() override { return {.logged = true}; }
};

// When the server's descriptors and memory are first measured: by then every
// buffer it will ever use has been touched.
constexpr int WARM_UP_CONNECTIONS = 100;

// A payload size: a third of them within one transfer buffer, the rest up to max.
std::size_t payload_limit(std::size_t max) {
    return upcase_test::uniform(0, 2) == 0 ? IO_BUFFER_SIZE : max;
}

// A bound name of exactly 108 bytes, unique by index: it fills the path field.
std::string full_length_name(const TempDir &dir, int index) {
    return upcase_test::name_of_length(dir, upcase_test::MAX_SOCKET_NAME, 'n',
                                       "long-" + std::to_string(index) + "-");
}

// A count for a report line, "?" for one that could not be taken.
std::string count_or_unknown(const std::optional<std::size_t> &count) {
    return count ? std::to_string(*count) : "?";
}

TEST_F(StressLoad, SequentialConnectionsLoseNothingAndLeakNothing) {
    const upcase_test::Size size = upcase_test::run_size();

    std::size_t bytes_checked = 0;
    int wrong_replies = 0;
    std::optional<std::size_t> fds_warm;
    long rss_warm = -1;
    std::vector<std::string> expected_names;
    for (int i = 0; i < size.connections; ++i) {
        // Every 25th client binds a name that fills the whole path field.
        std::optional<std::string> name;
        if (i % 25 == 0) name = full_length_name(dir, i);
        const auto checked =
            upcase_test::checked_exchange(dir, payload_limit(size.max_payload), name);
        expected_names.push_back(name.value_or(""));
        if (name) (void)unlink(name->c_str());  // the socket file stays behind otherwise
        if (!checked) {
            ++wrong_replies;
            break;  // a server that lost bytes once would make every later client wait
        }
        bytes_checked += *checked;
        if (i + 1 == WARM_UP_CONNECTIONS) {
            fds_warm = upcase_test::open_descriptors(server->pid());
            rss_warm = upcase_test::resident_kib(server->pid());
        }
    }
    const auto fds_end = upcase_test::open_descriptors(server->pid());
    const long rss_end = upcase_test::resident_kib(server->pid());

    EXPECT_EQ(wrong_replies, 0);
    EXPECT_TRUE(server->running());
    EXPECT_TRUE(fds_warm.has_value()) << "the server's descriptors could not be counted";
    EXPECT_EQ(fds_end, fds_warm) << "the server leaks descriptors";
    EXPECT_GT(rss_warm, 0);
    EXPECT_EQ(rss_end, rss_warm) << "the server's resident memory grew";
    if (wrong_replies == 0) {
        EXPECT_EQ(upcase_test::announced_in_log(dir), expected_names)
            << "a client was not announced, or not whole";
    }
    upcase_test::report(
        "sequential-load",
        "connections=" + std::to_string(size.connections) + " bytes checked=" +
            std::to_string(bytes_checked) + " wrong replies=" + std::to_string(wrong_replies) +
            " server fds=" + count_or_unknown(fds_warm) + "->" + count_or_unknown(fds_end) +
            " VmRSS kB=" + std::to_string(rss_warm) + "->" + std::to_string(rss_end));
}

// A client program started in dir on input, with its output to a file.
struct ClientUnderTest {
    std::string input;
    std::string out_path;
    Process process;
};

// Starts the client program in dir on input (through a file named by tag).
ClientUnderTest start_on_input(const TempDir &dir, std::string input, const std::string &tag) {
    const std::string in_path = dir.file("in." + tag);
    const std::string out_path = dir.file("out." + tag);
    if (!upcase_test::write_file(in_path, input)) input = "(test could not write its input)";
    Process process = upcase_test::start_client(dir, in_path, out_path, dir.file("err." + tag));
    return {std::move(input), out_path, std::move(process)};
}

// Waits for the client to end and checks that it printed the whole converted input.
// Returns the bytes checked, or nothing on any difference.
std::optional<std::size_t> finish_client(ClientUnderTest &client, milliseconds timeout) {
    const auto status = client.process.wait_exit(timeout);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    if (upcase_test::read_file(client.out_path) != upcase_test::upcased(client.input)) {
        return std::nullopt;
    }
    return client.input.size();
}

// Generous: a crowd member waits for every client before it.
constexpr milliseconds CROWD_TIMEOUT{180000};

TEST_F(StressLoad, CrowdBeyondBacklogIsServedInTurn) {
    const int crowd = upcase_test::run_size().crowd;

    std::vector<ClientUnderTest> clients;
    for (int i = 0; i < crowd; ++i) {
        clients.push_back(start_on_input(
            dir, upcase_test::random_payload(upcase_test::uniform(0, 40000)), std::to_string(i)));
    }
    std::size_t bytes_checked = 0;
    int failed = 0;
    for (auto &client : clients) {
        const auto checked = finish_client(client, CROWD_TIMEOUT);
        if (checked) {
            bytes_checked += *checked;
        } else {
            ++failed;
        }
    }
    const std::vector<std::string> announced = upcase_test::announced_in_log(dir);

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(announced.size(), static_cast<std::size_t>(crowd));
    EXPECT_EQ(std::count(announced.begin(), announced.end(), upcase_test::CLIENT_SOCKET_NAME),
              static_cast<long>(announced.size()));
    EXPECT_TRUE(server->running());
    upcase_test::report("crowd", "clients=" + std::to_string(crowd) +
                                     " backlog=20 announced=" + std::to_string(announced.size()) +
                                     " bytes checked=" + std::to_string(bytes_checked) +
                                     " failed=" + std::to_string(failed));
}

// A client that will be killed: fed through a pipe it never sees the end of, or
// fed a large input while nobody reads its output, so that it blocks mid-reply.
Process start_victim(const TempDir &dir, bool stalls_reply, const std::string &tag) {
    if (stalls_reply) {
        const std::string in_path = dir.file("victim-in." + tag);
        (void)upcase_test::write_file(in_path, upcase_test::random_payload(1 << 20));
        return upcase_test::start_client(dir, {.in = Stdio::file(in_path), .out = Stdio::pipe()});
    }
    Process victim = upcase_test::start_client(dir, {.in = Stdio::pipe()});
    // Whole lines and then half a line: it sends some, then waits mid-piece.
    if (victim.stdin_fd() >= 0) {
        (void)upcase_test::write_all(victim.stdin_fd(), "line one\nline two\nhalf a li");
    }
    return victim;
}

// Kills a victim by its pid and reaps it.
void kill_victim(Process &victim) { victim.kill_and_reap(); }

TEST_F(StressLoad, KilledClientsCostOnlyThemselves) {
    const upcase_test::Size size = upcase_test::run_size();

    int killed_queued = 0;
    int killed_served = 0;
    int healthy = 0;
    int healthy_failed = 0;
    std::size_t bytes_checked = 0;
    for (int round = 0; round < size.kill_rounds; ++round) {
        // A raw client holds the server, so that everyone started now queues.
        upcase_test::UniqueFd holder = upcase_test::connect_test_client(
            dir.file(upcase_test::SERVER_SOCKET_NAME), std::nullopt);
        ASSERT_TRUE(holder.valid());
        const std::string opening = upcase_test::random_payload(1000);
        ASSERT_TRUE(upcase_test::write_all(holder.get(), opening));
        ASSERT_EQ(upcase_test::read_some(holder.get(), opening.size()),
                  upcase_test::upcased(opening));

        std::vector<Process> victims;
        std::vector<ClientUnderTest> clients;
        const int members = static_cast<int>(upcase_test::uniform(3, 6));
        for (int m = 0; m < members; ++m) {
            const std::string tag = std::to_string(round) + "." + std::to_string(m);
            if (upcase_test::uniform(0, 1) == 0) {
                victims.push_back(start_victim(dir, upcase_test::uniform(0, 1) == 0, tag));
            } else {
                clients.push_back(start_on_input(
                    dir, upcase_test::random_payload(upcase_test::uniform(0, 20000)), tag));
            }
        }
        // Some die while queued; the holder then leaves; the rest die while served
        // or still queued, at random moments.
        std::shuffle(victims.begin(), victims.end(), upcase_test::rng());
        const std::size_t die_queued = upcase_test::uniform(0, victims.size());
        for (std::size_t v = 0; v < die_queued; ++v, ++killed_queued)
            kill_victim(victims[v]);
        const std::string rest = upcase_test::random_payload(upcase_test::uniform(0, 100000));
        const upcase_test::Exchanged done = upcase_test::exchange(
            holder.get(), rest,
            upcase_test::random_pieces(rest.size(), upcase_test::uniform(1, 9000)));
        holder.reset();
        const bool holder_ok = done.closed_by_server && done.reply == upcase_test::upcased(rest);
        for (std::size_t v = die_queued; v < victims.size(); ++v, ++killed_served) {
            std::this_thread::sleep_for(microseconds(upcase_test::uniform(0, 20000)));
            kill_victim(victims[v]);
        }
        for (auto &client : clients) {
            const auto checked = finish_client(client, upcase_test::EXIT_TIMEOUT);
            ++healthy;
            if (checked) {
                bytes_checked += *checked;
            } else {
                ++healthy_failed;
            }
        }
        if (holder_ok) {
            bytes_checked += rest.size() + opening.size();
        } else {
            ++healthy_failed;
        }
        ++healthy;
    }
    // The server still serves, byte for byte.
    const auto last = upcase_test::checked_exchange(dir, size.max_payload);

    EXPECT_TRUE(last.has_value());
    EXPECT_EQ(healthy_failed, 0);
    EXPECT_TRUE(server->running());
    upcase_test::report("killed-clients",
                        "rounds=" + std::to_string(size.kill_rounds) + " killed=" +
                            std::to_string(killed_queued + killed_served) + " (queued " +
                            std::to_string(killed_queued) + ", after the holder left " +
                            std::to_string(killed_served) + ") healthy=" + std::to_string(healthy) +
                            " failed=" + std::to_string(healthy_failed) +
                            " bytes checked=" + std::to_string(bytes_checked));
}

TEST_F(StressLoad, StoppedAndContinuedServerLosesNothing) {
    const upcase_test::Size size = upcase_test::run_size();

    std::atomic<bool> cycling{true};
    std::atomic<int> exchanges{0};
    int wrong_replies = 0;
    std::size_t bytes_checked = 0;
    std::thread traffic([&] {
        while (cycling.load()) {
            const auto checked = upcase_test::checked_exchange(dir, size.max_payload);
            ++exchanges;
            if (checked) {
                bytes_checked += *checked;
            } else {
                ++wrong_replies;
            }
        }
    });
    // The cycles go on until a few exchanges have also been made, since a slow (for
    // example sanitized) build may not finish one in the cycles alone; the deadline
    // bounds that wait.
    constexpr int MIN_EXCHANGES = 3;
    const auto deadline = std::chrono::steady_clock::now() + upcase_test::EXIT_TIMEOUT;
    int cycles = 0;
    bool signals_ok = true;
    for (; (cycles < size.stop_cycles || exchanges.load() < MIN_EXCHANGES) && signals_ok &&
           std::chrono::steady_clock::now() < deadline;
         ++cycles) {
        signals_ok = kill(server->pid(), SIGSTOP) == 0;  // our own child's pid
        std::this_thread::sleep_for(microseconds(upcase_test::uniform(0, 2000)));
        signals_ok = kill(server->pid(), SIGCONT) == 0 && signals_ok;
        std::this_thread::sleep_for(microseconds(upcase_test::uniform(0, 2000)));
    }
    cycling = false;
    traffic.join();

    EXPECT_TRUE(signals_ok);
    EXPECT_EQ(wrong_replies, 0);
    EXPECT_GE(exchanges.load(), MIN_EXCHANGES);
    EXPECT_TRUE(server->running())
        << upcase_test::describe_status(upcase_test::stop_server(*server)) << ": "
        << upcase_test::read_file(dir.file("server.err"));
    upcase_test::report("stop-continue", "cycles=" + std::to_string(cycles) +
                                             " exchanges=" + std::to_string(exchanges.load()) +
                                             " bytes checked=" + std::to_string(bytes_checked) +
                                             " wrong replies=" + std::to_string(wrong_replies));
}

}  // namespace
