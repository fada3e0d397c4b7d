// The GoogleTest side of exchange.h, header-only as gtest_helpers.h is: a case's
// fresh directory with a LoggedServer listening in it.
#pragma once

#include <gtest/gtest.h>

#include "support/exchange.h"
#include "support/io.h"
#include "support/temp_dir.h"

namespace stress {

// A fresh directory and a LoggedServer listening in it, for each case.
class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.listening()) << upcase_test::read_file(dir.file("server.err"));
    }

    const upcase_test::TempDir dir;
    LoggedServer server{dir};
};

}  // namespace stress
