#include "transfer_run.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/signals.h"
#include "wrap.h"

namespace transfer_fuzz {

namespace {

using upcase_test::Ends;
using upcase_test::make_pipe;
using upcase_test::make_stream_pair;
using upcase_test::set_nonblocking;
using upcase_test::UniqueFd;

constexpr char FILL = '\x5a';  // the caller's buffer before each call

// A difference from the model.
struct Mismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void mismatch(const char *call, std::size_t len, const std::string &what, long want,
                           long got) {
    throw Mismatch(std::string("mismatch in ") + call + "(len " + std::to_string(len) + "), " +
                   what + ": want " + std::to_string(want) + ", got " + std::to_string(got));
}

// The channel the pieces travel through; throws when the platform cannot make one.
Ends open_channel(bool socket_pair) { return socket_pair ? make_stream_pair() : make_pipe(); }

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
    bool exact_refills;    // refills take exactly min(READ_AHEAD_SIZE, pending)

    // Takes the next byte the read-ahead would hand out, refilling as a real one does;
    // false when there is none.
    bool next_byte(char *c) {
        if (ahead.empty()) {
            const std::size_t refill = exact_refills ? READ_AHEAD_SIZE : pending.size();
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

// One read of len into a filled buffer, read(fd, buf, len) being Readline or Readn,
// checked against want. Returns the read's result.
template <typename Read>
ssize_t checked_read(const char *name, Read read, int fd, std::size_t len, const Expected &want) {
    const std::unique_ptr<char[]> buf(new char[len]);
    std::fill_n(buf.get(), len, FILL);
    errno = 0;
    const ssize_t rc = read(fd, buf.get(), len);
    check(name, len, want, rc, errno, buf.get());
    return rc;
}

// One Readline against the model.
ssize_t checked_readline(int fd, std::size_t maxlen, Model &model) {
    return checked_read("Readline", Readline, fd, maxlen, model.readline(maxlen));
}

// One Readn against the model.
void checked_readn(int fd, std::size_t count, Model &model) {
    (void)checked_read("Readn", Readn, fd, count, model.readn(count));
}

// Writes one piece with Writen, which must move its whole count.
void write_piece(int fd, const std::string &piece) {
    const ssize_t rc = Writen(fd, piece.data(), piece.size());
    if (rc != static_cast<ssize_t>(piece.size()))
        mismatch("Writen", piece.size(), "result", long(piece.size()), rc);
}

// Makes the planned calls, then reads with Readline to the end, which also leaves the
// process's read-ahead buffer empty for the next plan. A stalled stream's writer is
// closed after the planned calls.
void read_and_check(int fd, const Plan &plan, Model &model, UniqueFd *stalled_writer) {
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
    if (stalled_writer != nullptr) {
        stalled_writer->reset();
        model.stalled = false;
    }
    const std::size_t stream_size = stream_of(plan).size();
    for (std::size_t calls = 0; calls <= stream_size + 1; ++calls)
        if (checked_readline(fd, 128, model) == 0) return;
    mismatch("Readline", 128, "calls before the end of the stream", long(stream_size + 2),
             long(stream_size + 2) + 1);
}

void run_prewritten(const Plan &plan) {
    Ends channel = open_channel(false);
    for (const std::string &piece : plan.pieces)
        write_piece(channel.writer.get(), piece);
    Model model{"", stream_of(plan), plan.stalled, true};
    if (plan.stalled) {
        set_nonblocking(channel.reader.get(), true);
        read_and_check(channel.reader.get(), plan, model, &channel.writer);
    } else {
        channel.writer.reset();
        read_and_check(channel.reader.get(), plan, model, nullptr);
    }
}

void ignore_signal(int) {}

// The signal by which the writer interrupts the reader: SIGURG, because libFuzzer and
// the sanitizers leave it alone.
constexpr int INTERRUPT = SIGURG;

// Writes the pieces with Writen, first signalling reader before each if asked to.
// Returns what went wrong, or "".
std::string write_pieces_interrupting(int fd, const Plan &plan, pthread_t reader) {
    try {
        for (const std::string &piece : plan.pieces) {
            if (plan.interrupt && pthread_kill(reader, INTERRUPT) != 0)
                return "pthread_kill failed";
            write_piece(fd, piece);
        }
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

void run_threaded(const Plan &plan) {
    Ends channel = open_channel(plan.socket_pair);
    // Without SA_RESTART, so that the reader's blocked reads fail with EINTR; it stays
    // until the writer, the only sender, has been joined.
    std::optional<upcase_test::ScopedSignalAction> interrupts;
    if (plan.interrupt) interrupts.emplace(INTERRUPT, ignore_signal);
    const pthread_t reader = pthread_self();
    std::string writer_failure;
    std::thread writer([&] {
        writer_failure = write_pieces_interrupting(channel.writer.get(), plan, reader);
        channel.writer.reset();  // the end of the stream
    });
    Model model{"", stream_of(plan), false, false};
    try {
        read_and_check(channel.reader.get(), plan, model, nullptr);
    } catch (...) {
        writer.join();  // the stream fits the channel: the writer never waits for the reader
        throw;
    }
    writer.join();
    if (!writer_failure.empty()) throw Mismatch(writer_failure);
}

// Hands out whatever a failed run left in the read-ahead buffer, then sees the end of
// an empty stream, which leaves the buffer empty.
void drain_read_ahead() {
    Ends channel = open_channel(false);
    channel.writer.reset();
    char line[READ_AHEAD_SIZE + 1];
    for (std::size_t calls = 0; calls <= READ_AHEAD_SIZE; ++calls)
        if (Readline(channel.reader.get(), line, sizeof(line)) <= 0) return;
}

}  // namespace

std::string run_plan(const Plan &plan) {
    try {
        if (plan.threaded) {
            run_threaded(plan);
        } else {
            run_prewritten(plan);
        }
        return "";
    } catch (const std::exception &e) {
        drain_read_ahead();
        return e.what();
    }
}

}  // namespace transfer_fuzz
