// Writes the transfer fuzzer's seed corpus. Each seed is a named plan, written as
// plan_from reads it (the stream first, then the choices in reverse, since they are
// taken from the end), and decoded back before it is written: a seed's name says
// what it makes the fuzzer do.
//
//   seed_encoder DIR           writes every seed into DIR
//   seed_encoder --check DIR   fails unless DIR holds exactly the seeds, byte for byte
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "transfer_plan.h"

namespace {

namespace fs = std::filesystem;
using transfer_fuzz::Call;
using transfer_fuzz::Plan;

struct Seed {
    std::string name;
    bool threaded = false;
    bool socket_pair = false;
    bool interrupt = false;
    bool stalled = false;
    std::vector<Call> calls = {};
    std::vector<std::size_t> cuts = {};  // lengths of the pieces before the last
    std::string stream = {};
};

constexpr Call readline(std::size_t maxlen) { return {true, maxlen}; }
constexpr Call readn(std::size_t count) { return {false, count}; }

std::string lines_of(std::size_t count, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(length, static_cast<char>('a' + i % 26)) + '\n';
    return text;
}

// The corpus. "prewritten": every piece is in a pipe before reading starts, whose
// writer is closed ("stalled": left open, so that reading past the bytes fails with
// EAGAIN); "threaded": a writer thread feeds a pipe or a socket pair while the reader
// reads ("interrupted": and signals the reader before each piece).
std::vector<Seed> seeds() {
    return {
        {.name = "prewritten_two_lines", .stream = "ab\ncd\n"},
        {.name = "prewritten_empty_stream", .calls = {readn(10), readline(5)}},
        {.name = "prewritten_newlines_maxlen_2",
         .calls = {readline(2), readline(2), readline(2)},
         .stream = std::string(8, '\n')},
        {.name = "prewritten_lines_across_refills",
         .calls = {readline(61), readline(320)},
         .stream = lines_of(3, 59)},
        {.name = "prewritten_readn_readline_edge_lengths",
         .calls = {readline(0), readline(1), readn(0), readn(7), readline(3), readline(320)},
         .stream = "hello\nworld\nagain\n"},
        {.name = "stalled_no_final_newline",
         .stalled = true,
         .calls = {readline(128), readline(128), readn(4)},
         .stream = "hello\nworld"},
        {.name = "threaded_pipe_long_line_in_pieces",
         .threaded = true,
         .calls = {readline(320), readline(320)},
         .cuts = {1, 99, 100, 80},
         .stream = std::string(300, 'x') + "\ntail"},
        {.name = "threaded_pipe_interrupted_one_byte_pieces",
         .threaded = true,
         .interrupt = true,
         .calls = {readline(320)},
         .cuts = std::vector<std::size_t>(transfer_fuzz::MAX_PIECES, 1),
         .stream = "one byte a piece\n"},
        {.name = "threaded_socket_interrupted_readn_then_lines",
         .threaded = true,
         .socket_pair = true,
         .interrupt = true,
         .calls = {readn(5), readline(6), readline(320)},
         .cuts = {4, 4, 4, 4},
         .stream = "line one\nline two\nline three\n"},
    };
}

// Appends the bytes that ConsumeIntegralInRange(0, max) takes for value, in the
// order it takes them: as many as max needs, most significant first.
void put_choice(std::vector<std::uint8_t> &taken, std::size_t value, std::size_t max) {
    int bytes = 0;
    for (std::size_t rest = max; rest > 0; rest >>= 8)
        ++bytes;
    for (int i = bytes - 1; i >= 0; --i)
        taken.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// ConsumeBool takes one whole byte and keeps its lowest bit.
void put_bool(std::vector<std::uint8_t> &taken, bool value) { put_choice(taken, value, 0xff); }

// The input for a seed, in the order plan_from reads it.
std::string encode(const Seed &seed) {
    std::vector<std::uint8_t> taken;
    put_bool(taken, seed.threaded);
    if (seed.threaded) {
        put_bool(taken, seed.socket_pair);
        put_bool(taken, seed.interrupt);
    } else {
        put_bool(taken, seed.stalled);
    }
    put_choice(taken, seed.calls.size(), transfer_fuzz::MAX_CALLS);
    for (const Call &call : seed.calls) {
        put_bool(taken, call.is_readline);
        put_choice(taken, call.len, transfer_fuzz::MAX_CALL_LEN);
    }
    put_choice(taken, seed.cuts.size(), transfer_fuzz::MAX_PIECES);
    for (const std::size_t cut : seed.cuts)
        put_choice(taken, cut, transfer_fuzz::MAX_PIECE_LEN);
    return seed.stream + std::string(taken.rbegin(), taken.rend());
}

// Why the seed cannot be written as an input; empty when it can.
std::string unencodable(const Seed &seed) {
    if (!seed.threaded && (seed.socket_pair || seed.interrupt))
        return "a socket pair or interruption needs the writer thread";
    if (seed.threaded && seed.stalled) return "only a prewritten stream can stall";
    if (seed.calls.size() > transfer_fuzz::MAX_CALLS) return "too many calls";
    if (seed.cuts.size() > transfer_fuzz::MAX_PIECES) return "too many cuts";
    if (seed.stream.size() > transfer_fuzz::MAX_STREAM) return "the stream is too long";
    std::size_t cut_total = 0;
    for (const std::size_t cut : seed.cuts) {
        if (cut > transfer_fuzz::MAX_PIECE_LEN) return "a cut is too long";
        cut_total += cut;
    }
    if (cut_total > seed.stream.size()) return "the cuts run past the stream";
    for (const Call &call : seed.calls)
        if (call.len > transfer_fuzz::MAX_CALL_LEN) return "a call asks for too many bytes";
    return "";
}

// Decodes the input as the fuzzer does; true when it gives back the seed's plan.
bool decodes_to(const std::string &input, const Seed &seed) {
    FuzzedDataProvider in(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
    const Plan want{.threaded = seed.threaded,
                    .socket_pair = seed.socket_pair,
                    .interrupt = seed.interrupt,
                    .stalled = seed.stalled,
                    .calls = seed.calls,
                    .pieces = transfer_fuzz::cut_stream(seed.stream, seed.cuts),
                    .stream = seed.stream};
    return transfer_fuzz::plan_from(in) == want;
}

// Every seed's file name and bytes, checked; false (having said why) when one fails.
bool encode_all(std::vector<std::pair<std::string, std::string>> &out) {
    bool ok = true;
    for (const Seed &seed : seeds()) {
        const std::string why = unencodable(seed);
        const std::string input = why.empty() ? encode(seed) : "";
        if (!why.empty() || !decodes_to(input, seed)) {
            std::fprintf(stderr, "seed %s: %s\n", seed.name.c_str(),
                         why.empty() ? "does not decode to its plan" : why.c_str());
            ok = false;
            continue;
        }
        out.emplace_back(seed.name, input);
    }
    return ok;
}

// The whole content of a file; false when it cannot be read.
bool read_file(const fs::path &path, std::string &content) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    content = text.str();
    return static_cast<bool>(file);
}

// Writes each seed into dir; false (having said why) when one cannot be written.
bool write_seeds(const fs::path &dir, const std::vector<std::pair<std::string, std::string>> &all) {
    for (const auto &[name, input] : all) {
        std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
        file.write(input.data(), static_cast<std::streamsize>(input.size()));
        if (!file.flush()) {
            std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
            return false;
        }
    }
    std::printf("wrote %zu seeds into %s\n", all.size(), dir.c_str());
    return true;
}

// True when dir holds exactly the seeds; otherwise each difference is named.
bool check_seeds(const fs::path &dir, const std::vector<std::pair<std::string, std::string>> &all) {
    bool ok = true;
    std::set<std::string> names;
    for (const auto &[name, input] : all) {
        names.insert(name);
        std::string content;
        if (!read_file(dir / name, content)) {
            std::fprintf(stderr, "missing seed: %s\n", name.c_str());
            ok = false;
        } else if (content != input) {
            std::fprintf(stderr, "%s differs from what the encoder writes\n", name.c_str());
            ok = false;
        }
    }
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
        if (names.count(entry.path().filename().string()) == 0) {
            std::fprintf(stderr, "not a seed of the encoder: %s\n", entry.path().c_str());
            ok = false;
        }
    }
    if (error) {
        std::fprintf(stderr, "cannot list %s: %s\n", dir.c_str(), error.message().c_str());
        return false;
    }
    if (ok)
        std::printf("%zu seeds in %s, each as the encoder writes it\n", all.size(), dir.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool check = !args.empty() && args[0] == "--check";
    if (args.size() != (check ? 2u : 1u)) {
        std::fprintf(stderr, "usage: seed_encoder [--check] DIR\n");
        return 2;
    }
    const fs::path dir(args.back());
    std::vector<std::pair<std::string, std::string>> all;
    if (!encode_all(all)) return 1;
    return (check ? check_seeds(dir, all) : write_seeds(dir, all)) ? 0 : 1;
}
