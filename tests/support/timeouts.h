// How long the tests wait, and a bounded wait for a condition. The bounds are
// generous, since sanitizer and memory-checker builds run slowly; no test relies on
// reaching them unless something is already wrong.
#pragma once

#include <chrono>
#include <thread>

namespace upcase_test {

using std::chrono::milliseconds;

// For a started program to exit.
inline constexpr milliseconds EXIT_TIMEOUT{20000};
// For bytes, a line or a state that is due.
inline constexpr milliseconds IO_TIMEOUT{10000};
// How long a test watches for something that must not happen.
inline constexpr milliseconds QUIET_PERIOD{300};

// Polls done every millisecond until it holds; false if it still does not after timeout.
template <typename Condition>
bool eventually(Condition done, milliseconds timeout = IO_TIMEOUT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

}  // namespace upcase_test
