// Fuzzes the transfer functions against a plain model of the stream. The input
// chooses the bytes, how they are cut into writes (Writen, piece by piece), and the
// calls made at the reading end (Readline with a maxlen, Readn with a count). Any
// difference from the model aborts, and libFuzzer keeps the input. How an input
// reads as a plan is in transfer_plan.h; replay_main.cpp runs the seeds without
// libFuzzer.
//
// Two ways to carry the stream:
// - prewritten: every piece goes into a pipe before reading starts, so each refill of
//   the read-ahead buffer returns exactly min(100, what is left) and the model can say
//   which bytes sit in the buffer, which ones a Readn still sees, and where a stream
//   that stays open without data ("stalled") fails with EAGAIN;
// - threaded: a writer thread writes the pieces into a pipe or socket pair while the
//   reader reads, so reads return whatever has arrived. Results must not depend on
//   that; Readn calls come only before the first Readline, while the buffer is empty.
//   The input may also have the writer signal the reader before each piece, so that
//   reads blocked waiting for it fail with EINTR and must be made again.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/signals.h"
#include "transfer_plan.h"
#include "wrap.h"

namespace {

using transfer_fuzz::Call;
using transfer_fuzz::Plan;

constexpr std::size_t READ_AHEAD = 100;  // bytes a refill asks for
constexpr char FILL = '\x5a';            // the caller's buffer before each call

// Reports a difference from the model and aborts, so that libFuzzer saves the input.
[[noreturn]] void mismatch(const char *call, std::size_t len, const std::string &what, long want,
                           long got) {
    std::fprintf(stderr, "mismatch in %s(len %zu), %s: want %ld, got %ld\n", call, len,
                 what.c_str(), want, got);
    std::abort();
}

// What a call must return and leave in the caller's buffer.
struct Expected {
    ssize_t rc;
    int err;             // errno when rc is -1
    std::string buffer;  // the whole caller's buffer afterwards
};

// The stream as the reading end should see it: bytes in the read-ahead buffer, bytes
// still in the descriptor, and what a read finds once both are used up.
struct Model {
    std::string ahead;
    std::string pending;
    bool stalled = false;  // the writer stays open: an empty read fails with EAGAIN
    bool exact_refills;    // refills take exactly min(100, pending)

    // Takes the next byte the read-ahead would hand out, refilling as a real one does;
    // false when there is none.
    bool next_byte(char *c) {
        if (ahead.empty()) {
            const std::size_t refill = exact_refills ? READ_AHEAD : pending.size();
            ahead = pending.substr(0, refill);
            pending.erase(0, ahead.size());
        }
        if (ahead.empty()) return false;
        *c = ahead.front();
        ahead.erase(0, 1);
        return true;
    }

    Expected readline(std::size_t maxlen) {
        if (maxlen == 0) return {-1, EINVAL, ""};
        std::string line;
        char c;
        while (line.size() < maxlen - 1) {
            if (!next_byte(&c)) {
                if (stalled) return {-1, EAGAIN, line};
                break;
            }
            line += c;
            if (c == '\n') break;
        }
        return {static_cast<ssize_t>(line.size()), 0, line + '\0'};
    }

    // Readn sees only the descriptor, never the read-ahead buffer.
    Expected readn(std::size_t count) {
        const std::string got = pending.substr(0, count);
        pending.erase(0, got.size());
        if (got.size() < count && stalled) return {-1, EAGAIN, got};
        return {static_cast<ssize_t>(got.size()), 0, got};
    }
};

// Checks a call's result and the caller's buffer (exactly `len` bytes, so that the
// address sanitizer sees any write past it) against the model.
void check(const char *name, std::size_t len, const Expected &want, ssize_t rc, int err,
           const char *buf) {
    if (rc != want.rc) mismatch(name, len, "result", want.rc, rc);
    if (rc < 0 && err != want.err) mismatch(name, len, "errno", want.err, err);
    std::string expected_buffer = want.buffer;
    expected_buffer.resize(std::max(len, want.buffer.size()), FILL);
    if (expected_buffer.size() != len)
        mismatch(name, len, "model buffer size", long(len), long(expected_buffer.size()));
    for (std::size_t i = 0; i < len; ++i)
        if (buf[i] != expected_buffer[i])
            mismatch(name, len, "byte " + std::to_string(i), expected_buffer[i], buf[i]);
}

// One Readline against the model.
ssize_t checked_readline(int fd, std::size_t maxlen, Model &model) {
    const Expected want = model.readline(maxlen);
    const std::unique_ptr<char[]> buf(new char[maxlen]);
    std::fill_n(buf.get(), maxlen, FILL);
    errno = 0;
    const ssize_t rc = Readline(fd, buf.get(), maxlen);
    check("Readline", maxlen, want, rc, errno, buf.get());
    return rc;
}

// One Readn against the model.
void checked_readn(int fd, std::size_t count, Model &model) {
    const Expected want = model.readn(count);
    const std::unique_ptr<char[]> buf(new char[count]);
    std::fill_n(buf.get(), count, FILL);
    errno = 0;
    const ssize_t rc = Readn(fd, buf.get(), count);
    check("Readn", count, want, rc, errno, buf.get());
}

// Writes every piece with Writen, each of which must move its whole count.
void write_pieces(int fd, const std::vector<std::string> &pieces) {
    for (const std::string &piece : pieces) {
        const ssize_t rc = Writen(fd, piece.data(), piece.size());
        if (rc != static_cast<ssize_t>(piece.size()))
            mismatch("Writen", piece.size(), "result", long(piece.size()), rc);
    }
}

// A connected pair of descriptors, reading end first.
void open_channel(bool socket_pair, int fds[2]) {
    const int rc = socket_pair ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds);
    if (rc != 0) {
        std::perror("channel");
        std::abort();
    }
}

// Makes the planned calls, then reads with Readline to the end, which also leaves the
// process's read-ahead buffer empty for the next input.
void read_and_check(int fd, const Plan &plan, Model &model, int writer_to_close) {
    bool readline_seen = false;
    for (const Call &call : plan.calls) {
        // Under a writer thread the model cannot know what a refill took, so a Readn
        // after a Readline would race with the buffer: make it a Readline instead.
        if (call.is_readline || (plan.threaded && readline_seen)) {
            readline_seen = true;
            (void)checked_readline(fd, call.len, model);
        } else {
            checked_readn(fd, call.len, model);
        }
    }
    if (writer_to_close >= 0) {
        (void)close(writer_to_close);
        model.stalled = false;
    }
    for (std::size_t calls = 0; calls <= plan.stream.size() + 1; ++calls)
        if (checked_readline(fd, 128, model) == 0) return;
    mismatch("Readline", 128, "calls before the end of the stream", long(plan.stream.size() + 2),
             long(plan.stream.size() + 2) + 1);
}

void run_prewritten(const Plan &plan) {
    int fds[2];
    open_channel(false, fds);
    write_pieces(fds[1], plan.pieces);
    Model model{"", plan.stream, plan.stalled, true};
    if (plan.stalled) {
        if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
        read_and_check(fds[0], plan, model, fds[1]);
    } else {
        (void)close(fds[1]);
        read_and_check(fds[0], plan, model, -1);
    }
    (void)close(fds[0]);
}

void ignore_signal(int) {}

// Installs, once and for the process's life, a handler without SA_RESTART for the
// reader's interruptions. SIGURG because libFuzzer and the sanitizers leave it alone.
void install_interrupt_handler() {
    static const upcase_test::ScopedSignalAction interrupt(SIGURG, ignore_signal);
}

// Writes the pieces with Writen, first signalling `reader` before each if asked to.
void write_pieces_interrupting(int fd, const Plan &plan, pthread_t reader) {
    for (const std::string &piece : plan.pieces) {
        if (plan.interrupt && pthread_kill(reader, SIGURG) != 0) std::abort();
        write_pieces(fd, {piece});
    }
}

void run_threaded(const Plan &plan) {
    int fds[2];
    open_channel(plan.socket_pair, fds);
    if (plan.interrupt) install_interrupt_handler();
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        write_pieces_interrupting(fds[1], plan, reader);
        (void)close(fds[1]);  // the end of the stream
    });
    Model model{"", plan.stream, false, false};
    read_and_check(fds[0], plan, model, -1);
    writer.join();
    (void)close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Plan plan = transfer_fuzz::plan_from(in);
    if (plan.threaded) {
        run_threaded(plan);
    } else {
        run_prewritten(plan);
    }
    return 0;
}
