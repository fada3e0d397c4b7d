// What one input of the transfer fuzzer asks for, and how the input is read into it.
// Shared by the fuzzer, which decodes inputs, and the seed encoder, which writes
// inputs for chosen plans and checks that they decode back to them.
//
// FuzzedDataProvider takes every choice (the flags, the calls, the cuts) from the END
// of the input, one or two bytes at a time, and the stream from what is left at the
// front. A seed is therefore its stream followed by its choices in reverse order.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <string>
#include <vector>

namespace transfer_fuzz {

constexpr std::size_t MAX_STREAM = 8192;    // well below a pipe's capacity
constexpr std::size_t MAX_CALLS = 24;       // reader calls chosen by the input
constexpr std::size_t MAX_CALL_LEN = 320;   // largest maxlen or count asked for
constexpr std::size_t MAX_PIECES = 16;      // cuts chosen by the input
constexpr std::size_t MAX_PIECE_LEN = 256;  // largest chosen piece

struct Call {
    bool is_readline;
    std::size_t len;  // maxlen or count

    bool operator==(const Call &) const = default;
};

// Everything one input asks for.
struct Plan {
    bool threaded;
    bool socket_pair;  // threaded only: a socket pair instead of a pipe
    bool interrupt;    // threaded only: signal the reader before each piece
    bool stalled;      // prewritten only: the writer stays open after the bytes
    std::vector<Call> calls;
    std::vector<std::string> pieces;  // the stream, cut as it is to be written
    std::string stream;

    bool operator==(const Plan &) const = default;
};

// Cuts the stream into pieces of the given lengths (each at most what is left), and
// the rest into one last piece.
inline std::vector<std::string> cut_stream(const std::string &stream,
                                           const std::vector<std::size_t> &cuts) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        pieces.push_back(stream.substr(at, cut));
        at += pieces.back().size();
    }
    pieces.push_back(stream.substr(at));
    return pieces;
}

// Reads a plan from the input, in the order the seed encoder writes it.
inline Plan plan_from(FuzzedDataProvider &in) {
    Plan plan{};
    plan.threaded = in.ConsumeBool();
    plan.socket_pair = plan.threaded && in.ConsumeBool();
    plan.interrupt = plan.threaded && in.ConsumeBool();
    plan.stalled = !plan.threaded && in.ConsumeBool();
    const std::size_t calls = in.ConsumeIntegralInRange<std::size_t>(0, MAX_CALLS);
    for (std::size_t i = 0; i < calls; ++i) {
        const bool is_readline = in.ConsumeBool();
        plan.calls.push_back(
            {is_readline, in.ConsumeIntegralInRange<std::size_t>(0, MAX_CALL_LEN)});
    }
    std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, MAX_PIECES));
    for (std::size_t &cut : cuts)
        cut = in.ConsumeIntegralInRange<std::size_t>(0, MAX_PIECE_LEN);
    plan.stream = in.ConsumeRemainingBytesAsString().substr(0, MAX_STREAM);
    plan.pieces = cut_stream(plan.stream, cuts);
    return plan;
}

}  // namespace transfer_fuzz
