// The GoogleTest side of programs.h's start_server, header-only as gtest_helpers.h is:
// a case's fresh directory with a server listening in it.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "support/io.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace upcase_test {

// A fresh directory and a server listening in it, for each case. A suite that needs
// its server otherwise (faults, a log) says how in server_options().
class ServerFixture : public testing::Test {
  protected:
    // How the case's server runs; asked once, before it starts.
    virtual ServerOptions server_options() { return {}; }

    void SetUp() override {
        options_ = server_options();
        server = start_server(dir, options_);
        ASSERT_TRUE(server) << read_file(dir.file("server.err"));
    }

    // A logged server runs long, so it ends with stop_server: a memory checker running
    // it then reports on the whole run. Any other is killed with the case.
    void TearDown() override {
        if (options_.logged && server) (void)stop_server(*server);
    }

    const TempDir dir;
    std::optional<Process> server;

  private:
    ServerOptions options_;
};

// ServerFixture, for a table of cases.
template <typename Row>
class ServerTableFixture : public ServerFixture, public testing::WithParamInterface<Row> {};

}  // namespace upcase_test
