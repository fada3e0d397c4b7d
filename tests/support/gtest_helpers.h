// The GoogleTest side of the support library, header-only so that the library itself
// needs no GoogleTest: case names and printed forms of table rows, exit-status
// assertions, and checks for death-test children.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "support/process.h"

namespace upcase_test {

// Names a parameterized case after its row's `name`, or after the names of the rows
// of a combined table, joined by '_'.
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row> &info) const {
        return std::string(info.param.name);
    }
    template <typename... Rows>
    std::string operator()(const testing::TestParamInfo<std::tuple<Rows...>> &info) const {
        return std::apply(
            [](const auto &...row) {
                std::string joined;
                for (const std::string_view name : {std::string_view(row.name)...}) {
                    if (!joined.empty()) joined += '_';
                    joined += name;
                }
                return joined;
            },
            info.param);
    }
};
inline constexpr CaseName case_name;

// Shows a table's row in GoogleTest's messages by its `name`, not as a dump of its
// bytes. GoogleTest looks for PrintTo in the row's own namespace: a suite whose rows
// live in a namespace of their own brings this one in with `using upcase_test::PrintTo;`.
template <typename Row>
requires requires(const Row &row) { std::string_view(row.name); }
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// Passes when the program exited by itself with code; the message tells what happened.
inline testing::AssertionResult ExitedWith(const std::optional<int> &status, int code) {
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << describe_status(status) << ", not exited with " << code;
}

// True in CI (CI set), where every case must run.
inline bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// Ends a case that cannot run here, saying why: skipped, or failed in CI.
#define UPCASE_UNAVAILABLE(reason)                                                      \
    do {                                                                                \
        if (::upcase_test::in_ci()) GTEST_FAIL() << (reason) << "; CI runs every case"; \
        GTEST_SKIP() << (reason);                                                       \
    } while (0)

// For checks inside a death-test child, whose verdict is its exit status and standard
// error: reports what failed and ends the child with status 1.
inline void check_in_child(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "check failed in child: %s\n", what);
    std::_Exit(1);
}

}  // namespace upcase_test
