// Shared by the stress drivers: the run's size, random payloads, a guard against
// hangs, and the figures each scenario prints. The expected reply is the support
// library's upcased().
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace upcase_test {

// How much each scenario does. "small" (the default) keeps the whole suite to a
// few minutes; UPCASE_STRESS_SIZE=large is a real run.
struct Size {
    const char *name;
    int connections;          // sequential load
    int crowd;                // clients connecting at once
    int kill_rounds;          // rounds of killed clients among healthy ones
    std::size_t storm_bytes;  // bytes through each wrapper under the signal storm
    int stop_cycles;          // SIGSTOP/SIGCONT cycles of the server
    std::size_t max_payload;  // largest payload of one connection
    int stampede;             // client programs released at one instant
    int start_trials;         // trials of servers released at one instant
};

// The size chosen by UPCASE_STRESS_SIZE (small or large); anything else is small.
inline Size run_size() {
    const char *env = std::getenv("UPCASE_STRESS_SIZE");
    if (env != nullptr && std::string_view(env) == "large") {
        return {"large", 20000, 400, 200, std::size_t{256} << 20, 2000, 256 * 1024, 10000, 200};
    }
    return {"small", 2000, 100, 25, std::size_t{16} << 20, 200, 160 * 1024, 1000, 50};
}

// The run's seed: UPCASE_STRESS_SEED when set, so a failing run can be repeated;
// printed either way.
inline std::uint64_t run_seed() {
    static const std::uint64_t seed = [] {
        const char *env = std::getenv("UPCASE_STRESS_SEED");
        const std::uint64_t chosen =
            env != nullptr ? std::strtoull(env, nullptr, 10) : std::random_device{}();
        std::cout << "stress seed " << chosen << " (UPCASE_STRESS_SEED repeats it)" << std::endl;
        return chosen;
    }();
    return seed;
}

// A generator for the calling thread: one shared by threads would be a data race.
// Each is seeded from the run's seed and the order in which threads first ask.
inline std::mt19937_64 &rng() {
    static std::atomic<std::uint64_t> threads_seeded{0};
    thread_local std::mt19937_64 engine(run_seed() + threads_seeded.fetch_add(1));
    return engine;
}

// A uniform integer in [lo, hi].
inline std::size_t uniform(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng());
}

// len random bytes; when len is at least 256 every byte value appears.
inline std::string random_payload(std::size_t len) {
    std::string data(len, '\0');
    for (std::size_t i = 0; i < len; ++i)
        data[i] = static_cast<char>(rng()());
    for (std::size_t v = 0; v < 256 && v < len; ++v)
        data[uniform(0, len - 1)] = static_cast<char>(v);
    return data;
}

// Cuts len bytes into random pieces of 1 to max_piece bytes.
inline std::vector<std::size_t> random_pieces(std::size_t len, std::size_t max_piece) {
    std::vector<std::size_t> pieces;
    while (len > 0) {
        const std::size_t piece = uniform(1, std::min(len, max_piece));
        pieces.push_back(piece);
        len -= piece;
    }
    return pieces;
}

// Gives a socket send and receive timeouts, so that a lost byte shows as a failed
// call instead of a test that hangs. Returns false if the platform refused.
inline bool guard_against_hang(int fd, int seconds) {
    const timeval limit{seconds, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

// Prints one line of a scenario's figures, "figures <scenario> [size]: ...".
inline void report(const std::string &scenario, const std::string &figures) {
    std::cout << "figures " << scenario << " [" << run_size().name << "]: " << figures << std::endl;
}

}  // namespace upcase_test
