// What one input of the transfer fuzzer asks for, how input bytes decode into it, and
// the seed plans from which the fuzzer's starting corpus is written and which the
// tests run as a table.
//
// An input is read from the front: a byte of flags; the number of reader calls and,
// for each, a byte of kind and two bytes of length; the number of cuts and two bytes
// for each; then the stream itself. Every byte string decodes into some plan (bytes
// past the end read as 0, values are taken modulo their range), and a plan within the
// limits below encodes into bytes that decode back into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transfer_fuzz {

constexpr std::size_t MAX_STREAM = 8192;    // well below a pipe's capacity
constexpr std::size_t MAX_CALLS = 24;       // reader calls chosen by the input
constexpr std::size_t MAX_CALL_LEN = 320;   // largest maxlen or count asked for
constexpr std::size_t MAX_PIECES = 16;      // cuts chosen by the input
constexpr std::size_t MAX_PIECE_LEN = 256;  // largest chosen piece

struct Call {
    bool is_readline;  // else Readn
    std::size_t len;   // maxlen or count

    bool operator==(const Call &) const = default;
};

// Everything one input asks for.
struct Plan {
    bool threaded = false;
    bool socket_pair = false;  // threaded only: a socket pair instead of a pipe
    bool interrupt = false;    // threaded only: signal the reader before each piece
    bool stalled = false;      // prewritten only: the writer stays open after the bytes
    std::vector<Call> calls;
    // The stream, cut as it is to be written: each piece but the last at most
    // MAX_PIECE_LEN bytes, at most MAX_PIECES + 1 pieces.
    std::vector<std::string> pieces;

    bool operator==(const Plan &) const = default;
};

// The whole stream: the pieces one after another.
std::string stream_of(const Plan &plan);

// Cuts stream into pieces of the given lengths (each at most what is left), and the
// rest into one last piece.
std::vector<std::string> cut_stream(const std::string &stream,
                                    const std::vector<std::size_t> &cuts);

// The plan that input asks for.
Plan decode_plan(const std::uint8_t *data, std::size_t size);
// The input that asks for plan (decode_plan gives it back if plan is within the limits).
std::string encode_plan(const Plan &plan);

// A plan chosen by hand, named after what it makes the transfer functions do.
struct SeedPlan {
    const char *name;
    Plan plan;
};

// The fuzzer's starting corpus.
const std::vector<SeedPlan> &seed_plans();

}  // namespace transfer_fuzz
