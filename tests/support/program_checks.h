// The GoogleTest side of programs.h, header-only as gtest_helpers.h is: what a
// finished run of a program must show.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/gtest_helpers.h"
#include "support/programs.h"

namespace upcase_test {

// Passes when the run exited with 255, its standard error one line that error_line
// matches (a string: exactly that line), and printed nothing on standard output.
inline testing::AssertionResult FailedWith(
    const ClientRun &run, const testing::Matcher<const std::string &> &error_line) {
    if (testing::AssertionResult exited = ExitedWith(run.status, 255); !exited)
        return exited << "; its standard error: \"" << run.err << "\"";
    if (!error_line.Matches(run.err)) {
        std::ostringstream wanted;
        error_line.DescribeTo(&wanted);
        return testing::AssertionFailure()
               << "standard error \"" << run.err << "\", which should be: " << wanted.str();
    }
    if (!run.out.empty())
        return testing::AssertionFailure() << "printed " << run.out.size() << " bytes, starting \""
                                           << run.out.substr(0, 40) << "\"";
    return testing::AssertionSuccess();
}

}  // namespace upcase_test
