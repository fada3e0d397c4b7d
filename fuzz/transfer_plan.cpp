/*
 * Translates between fuzzer input bytes and plans, and holds the table of seed plans. decode_plan
 * pulls its fields through a Reader in a fixed order and encode_plan writes them in that same
 * order, so a change to one needs the matching change in the other. The stream travels as cut
 * lengths followed by plain bytes: cut_stream splits it on decoding and stream_of joins it on
 * encoding.
 */
#include "transfer_plan.h"

#include <algorithm>

namespace transfer_fuzz {

namespace {

// These bits are part of the input format: renumbering them changes what an already saved input
// decodes into.
enum Flag : std::uint8_t { THREADED = 1, SOCKET_PAIR = 2, INTERRUPT = 4, STALLED = 8 };

// Takes the input's bytes from the front; past the end every byte is 0.
class Reader {
  public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    // at_ stops at size_, so the subtraction in rest cannot wrap below zero.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A value from 0 to max, from two bytes (low byte first).
    std::size_t value(std::size_t max) {
        const std::size_t low = byte();
        // The low byte is read in a statement of its own because the operands of | have no fixed
        // order of evaluation. With max 320, the bytes 0x41 0x01 make 321, which wraps to 0.
        return (low | std::size_t{byte()} << 8) % (max + 1);
    }
    std::size_t count(std::size_t max) { return byte() % (max + 1); }
    // What is left, at most max bytes.
    std::string rest(std::size_t max) {
        // Does not advance at_, so this has to be the last read.
        return std::string(reinterpret_cast<const char *>(data_ + at_), std::min(size_ - at_, max));
    }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Mirrors Reader::value; bits above the low 16 are dropped.
void put_value(std::string &out, std::size_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8 & 0xff));
}

// The letter changes from line to line, so neighbouring lines differ. A line takes length + 1
// bytes: lines_of(3, 59) gives 180.
std::string lines_of(std::size_t count, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(length, static_cast<char>('a' + i % 26)) + '\n';
    return text;
}

constexpr Call readline(std::size_t maxlen) { return {true, maxlen}; }
constexpr Call readn(std::size_t count) { return {false, count}; }

// A prewritten stream that ends after its bytes, written in one piece.
Plan prewritten(std::vector<Call> calls, std::string stream) {
    return {.calls = std::move(calls), .pieces = {std::move(stream)}};
}

}  // namespace

std::string stream_of(const Plan &plan) {
    std::string stream;
    for (const std::string &piece : plan.pieces)
        stream += piece;
    return stream;
}

std::vector<std::string> cut_stream(const std::string &stream,
                                    const std::vector<std::size_t> &cuts) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        // A cut longer than what is left takes just the remainder, and later ones give empty
        // pieces: "abc" cut by {2, 5} becomes "ab", "c" and "". The result has one piece more than
        // there are cuts.
        pieces.push_back(stream.substr(at, cut));
        at += pieces.back().size();
    }
    pieces.push_back(stream.substr(at));
    return pieces;
}

Plan decode_plan(const std::uint8_t *data, std::size_t size) {
    Reader in(data, size);
    Plan plan{};
    const std::uint8_t flags = in.byte();
    plan.threaded = (flags & THREADED) != 0;
    // Flags that do not fit the mode are dropped, not rejected: the flag byte 10 (SOCKET_PAIR and
    // STALLED) gives a plan that is only stalled.
    plan.socket_pair = plan.threaded && (flags & SOCKET_PAIR) != 0;
    plan.interrupt = plan.threaded && (flags & INTERRUPT) != 0;
    plan.stalled = !plan.threaded && (flags & STALLED) != 0;
    plan.calls.resize(in.count(MAX_CALLS));
    for (Call &call : plan.calls) {
        call.is_readline = (in.byte() & 1) != 0;
        call.len = in.value(MAX_CALL_LEN);
    }
    std::vector<std::size_t> cuts(in.count(MAX_PIECES));
    for (std::size_t &cut : cuts)
        cut = in.value(MAX_PIECE_LEN);
    plan.pieces = cut_stream(in.rest(MAX_STREAM), cuts);
    return plan;
}

std::string encode_plan(const Plan &plan) {
    std::string out;
    out.push_back(
        static_cast<char>((plan.threaded ? THREADED : 0) | (plan.socket_pair ? SOCKET_PAIR : 0) |
                          (plan.interrupt ? INTERRUPT : 0) | (plan.stalled ? STALLED : 0)));
    // More than MAX_CALLS calls would not survive decoding: 25 wraps to 0.
    out.push_back(static_cast<char>(plan.calls.size()));
    for (const Call &call : plan.calls) {
        out.push_back(call.is_readline ? 1 : 0);
        put_value(out, call.len);
    }
    // The last piece gets no length, as decoding regains it from what remains of the stream. A
    // plan without pieces comes back with one empty piece.
    const std::size_t cuts = plan.pieces.empty() ? 0 : plan.pieces.size() - 1;
    out.push_back(static_cast<char>(cuts));
    for (std::size_t i = 0; i < cuts; ++i)
        put_value(out, plan.pieces[i].size());
    return out + stream_of(plan);
}

// "prewritten": every piece is in a pipe before reading starts, whose writer is
// closed ("stalled": left open, so that reading past the bytes fails with EAGAIN);
// "threaded": a writer thread feeds a pipe or a socket pair while the reader reads
// ("interrupted": and signals the reader before each piece).
const std::vector<SeedPlan> &seed_plans() {
    // Built on the first call and kept until exit, so the returned reference stays valid. In the
    // long line seed the cuts cover 280 of 305 bytes, which leaves 25 for the last piece.
    static const std::vector<SeedPlan> plans = {
        {"prewritten_two_lines", prewritten({}, "ab\ncd\n")},
        {"prewritten_empty_stream", prewritten({readn(10), readline(5)}, "")},
        {"prewritten_newlines_maxlen_2",
         prewritten({readline(2), readline(2), readline(2)}, std::string(8, '\n'))},
        {"prewritten_lines_across_refills",
         prewritten({readline(61), readline(320)}, lines_of(3, 59))},
        {"prewritten_readn_readline_edge_lengths",
         prewritten({readline(0), readline(1), readn(0), readn(7), readline(3), readline(320)},
                    "hello\nworld\nagain\n")},
        {"stalled_no_final_newline",
         {.stalled = true,
          .calls = {readline(128), readline(128), readn(4)},
          .pieces = {"hello\nworld"}}},
        {"threaded_pipe_long_line_in_pieces",
         {.threaded = true,
          .calls = {readline(320), readline(320)},
          .pieces = cut_stream(std::string(300, 'x') + "\ntail", {1, 99, 100, 80})}},
        {"threaded_pipe_interrupted_one_byte_pieces",
         {.threaded = true,
          .interrupt = true,
          .calls = {readline(320)},
          .pieces = cut_stream("one byte a piece\n", std::vector<std::size_t>(MAX_PIECES, 1))}},
        {"threaded_socket_interrupted_readn_then_lines",
         {.threaded = true,
          .socket_pair = true,
          .interrupt = true,
          .calls = {readn(5), readline(6), readline(320)},
          .pieces = cut_stream("line one\nline two\nline three\n", {4, 4, 4, 4})}},
    };
    return plans;
}

}  // namespace transfer_fuzz
