// The transfer fuzzer's seed plans as a table, run by the build's own compiler with
// the tests: each plan's input decodes back into the plan, so the corpus that the
// encoder writes is what the plans say, and each plan runs as under the fuzzer with
// no difference from the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/gtest_helpers.h"
#include "transfer_plan.h"
#include "transfer_run.h"

namespace transfer_fuzz {
using upcase_test::PrintTo;  // rows by their names, found beside the rows' type
}  // namespace transfer_fuzz

namespace {

using transfer_fuzz::SeedPlan;

class SeedPlanTest : public testing::TestWithParam<SeedPlan> {};

TEST_P(SeedPlanTest, InputDecodesIntoThePlan) {
    const std::string input = transfer_fuzz::encode_plan(GetParam().plan);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(input.data());
    EXPECT_TRUE(transfer_fuzz::decode_plan(bytes, input.size()) == GetParam().plan)
        << "the plan is outside the limits of an input";
}

TEST_P(SeedPlanTest, RunsAsTheModelSays) {
    EXPECT_EQ(transfer_fuzz::run_plan(GetParam().plan), "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeedPlanTest, testing::ValuesIn(transfer_fuzz::seed_plans()),
                         upcase_test::case_name);

}  // namespace
