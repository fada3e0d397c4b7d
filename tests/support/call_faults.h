// What a faulted call does in place of the platform's, said once for both ways the
// tests give faults: the scripted calls in the test's own process (scripted_calls.h)
// and the library preloaded into a started program (fault_library.cpp), which reads
// the text form below from its environment (faults.h writes it). Header-only and free
// of GoogleTest: the preloaded library is a plain shared library.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace upcase_test {

// One call's fault: it fails with an errno (EINTR: an interrupted call), it moves
// nothing and returns 0, or it moves at most so many bytes (a short count).
struct CallFault {
    enum Kind { fail, move_nothing, move_at_most } kind;
    int error = 0;          // for fail
    std::size_t limit = 0;  // for move_at_most
};

constexpr CallFault fails_with(int error) { return {CallFault::fail, error, 0}; }
constexpr CallFault moves_at_most(std::size_t limit) { return {CallFault::move_at_most, 0, limit}; }
inline constexpr CallFault MOVES_NOTHING{CallFault::move_nothing};

// Whether fault changes a call for count bytes (0 for a call that moves none, such as
// bind or accept, which only a failure changes).
constexpr bool changes(const CallFault &fault, std::size_t count) {
    switch (fault.kind) {
        case CallFault::fail:
            return true;
        case CallFault::move_nothing:
            return count > 0;
        case CallFault::move_at_most:
            return count > fault.limit;
    }
    return false;
}

// The result of a call for count bytes under fault; call(n) makes the platform's call
// for n bytes. A failure returns -1 with errno its error and moving nothing returns 0,
// neither making the call; a call that the fault does not change is made as it is.
template <typename Call>
ssize_t apply_fault(const CallFault &fault, std::size_t count, Call call) {
    if (!changes(fault, count)) return call(count);
    switch (fault.kind) {
        case CallFault::fail:
            errno = fault.error;
            return -1;
        case CallFault::move_nothing:
            return 0;
        case CallFault::move_at_most:
            return call(fault.limit);
    }
    return call(count);
}

// ---- The text form, for a started program's environment. ----

inline constexpr int EVERY_CALL = -1;

// A fault for the first `calls` calls that it changes, or for every one (EVERY_CALL).
struct RepeatedFault {
    CallFault fault;
    int calls = EVERY_CALL;
};

// "fail E" (E an errno value), "nothing" or "at-most N", then " xC" for the first C
// calls alone: "fail 98 x1", "at-most 3".
inline std::string fault_text(const RepeatedFault &repeated) {
    const CallFault &f = repeated.fault;
    std::string text = f.kind == CallFault::fail           ? "fail " + std::to_string(f.error)
                       : f.kind == CallFault::move_nothing ? std::string("nothing")
                                                           : "at-most " + std::to_string(f.limit);
    if (repeated.calls != EVERY_CALL) text += " x" + std::to_string(repeated.calls);
    return text;
}

namespace fault_text_parts {

// Takes word from the front of text; false, text unchanged, if it is not there.
inline bool take(std::string_view &text, std::string_view word) {
    if (!text.starts_with(word)) return false;
    text.remove_prefix(word.size());
    return true;
}

// Takes a whole number from the front of text; false if there is none.
template <typename Number>
bool take_number(std::string_view &text, Number &n) {
    const char *end = text.data() + text.size();
    const auto [past, error] = std::from_chars(text.data(), end, n);
    if (error != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(past - text.data()));
    return true;
}

}  // namespace fault_text_parts

// The fault that text (fault_text's form) says; none if text says none. Makes no
// allocation, so that the preloaded library can read its faults inside any call.
inline std::optional<RepeatedFault> parse_fault(std::string_view text) {
    using fault_text_parts::take;
    using fault_text_parts::take_number;
    RepeatedFault parsed{MOVES_NOTHING};
    if (take(text, "fail ")) {
        parsed.fault.kind = CallFault::fail;
        if (!take_number(text, parsed.fault.error)) return std::nullopt;
    } else if (take(text, "at-most ")) {
        parsed.fault.kind = CallFault::move_at_most;
        if (!take_number(text, parsed.fault.limit)) return std::nullopt;
    } else if (!take(text, "nothing")) {
        return std::nullopt;
    }
    if (take(text, " x") && (!take_number(text, parsed.calls) || parsed.calls < 0))
        return std::nullopt;
    if (!text.empty()) return std::nullopt;
    return parsed;
}

}  // namespace upcase_test
