// The real programs given, on cue, faults that the platform gives rarely: the
// client's bind losing its name to a client starting alongside, the server's accept
// failing with an aborted connection or a signal, and standard output taking short
// writes or none. The interposed fault library (support/faults.h) gives them and
// reports each one given, so a case cannot pass without its fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/conversion.h"
#include "support/faults.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace upcase_test {
namespace {

using upcase_test::PrintTo;  // rows by their names

// Short lines and one longer than the client's buffer, so that replies come in
// several pieces.
const std::string INPUT = "hello\nWorld 42!\n" + std::string(5000, 'q') + "\nlast\n";

struct InjectedFault {
    const char *name;
    std::vector<std::string> server_faults;
    std::vector<std::string> client_faults;
    const char *reported;              // the library's line for each fault it gave
    std::optional<std::size_t> times;  // how many it gave; nothing: at least one
    const char *client_error;          // nullptr: the client is served as usual
};

// How many lines of the report are line.
std::size_t count_lines(const std::string &report, const std::string &line) {
    std::istringstream in(report);
    std::size_t n = 0;
    for (std::string got; std::getline(in, got);)
        n += got + "\n" == line ? 1 : 0;
    return n;
}

class InjectedFaultTest : public testing::TestWithParam<InjectedFault> {};

TEST_P(InjectedFaultTest, IsHandledAsItMustBe) {
    const InjectedFault &c = GetParam();
    TempDir dir;
    const std::string report = dir.file("faults.report");
    auto server = start_server(dir, with_faults(c.server_faults, report));
    ASSERT_TRUE(server) << read_file(dir.file("server.err"));

    const ClientRun run = run_client(dir, INPUT, with_faults(c.client_faults, report));
    if (c.client_error == nullptr) {
        EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.size(), INPUT.size());
        EXPECT_TRUE(run.out == upcased(INPUT)) << "the output differs from the converted input";
        EXPECT_EQ(server->read_stdout_line(), "client bind filename clie.socket\n");
    } else {
        EXPECT_TRUE(ExitedWith(run.status, 255));
        EXPECT_EQ(run.err, c.client_error);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(server->running()) << describe_status(server->wait_exit(milliseconds(0)));
    EXPECT_EQ(read_file(dir.file("server.err")), "");

    const std::size_t given = count_lines(read_file(report), c.reported);
    if (c.times) {
        EXPECT_EQ(given, *c.times) << "faults given";
    } else {
        EXPECT_GT(given, 0U) << "no fault was given";
    }
}

// The client tries its bind BIND_ATTEMPTS (10) times: nine lost names are survived.
INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFaultTest,
    testing::Values(
        InjectedFault{
            "ClientBindLosesItsNameOnce", {}, {binds_fail(EADDRINUSE, 1)}, "bind\n", 1, nullptr},
        InjectedFault{"ClientBindLosesItsNameNineTimes",
                      {},
                      {binds_fail(EADDRINUSE, 9)},
                      "bind\n",
                      9,
                      nullptr},
        InjectedFault{"ClientBindLosesItsNameTenTimes",
                      {},
                      {binds_fail(EADDRINUSE, 10)},
                      "bind\n",
                      10,
                      "bind error: Address already in use\n"},
        InjectedFault{
            "ServerAcceptAborted", {accepts_fail(ECONNABORTED, 3)}, {}, "accept\n", 3, nullptr},
        InjectedFault{
            "ServerAcceptInterrupted", {accepts_fail(EINTR, 3)}, {}, "accept\n", 3, nullptr},
        InjectedFault{"ClientStdoutShortWrites",
                      {},
                      {stdout_writes_at_most(3)},
                      "short write\n",
                      std::nullopt,
                      nullptr},
        InjectedFault{"ClientStdoutMovesNothing",
                      {},
                      {stdout_writes_nothing()},
                      "write moved nothing\n",
                      1,
                      "output error: Input/output error\n"}),
    case_name);

}  // namespace
}  // namespace upcase_test
