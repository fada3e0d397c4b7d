// A client that holds the server while saying nothing: those behind it wait, and are
// all served in the end. (The quick cases of a hostile environment are program tests.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "support/conversion.h"
#include "support/fd.h"
#include "support/file_names.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/server_fixture.h"
#include "support/stress_common.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using upcase_test::Process;

// Logged: the test counts the announcements in the log.
class StressIdleClient : public upcase_test::ServerFixture {
    upcase_test::ServerOptions server_options() override { return {.logged = true}; }
};

// How long the silent client holds the server.
milliseconds idle_period() {
    return milliseconds(std::string(upcase_test::run_size().name) == "large" ? 10000 : 1000);
}

// A client that connects and says nothing holds the server; those behind it wait
// without a reply, and are all served, whole, once it leaves.
TEST_F(StressIdleClient, QueuedClientsServedOnceItLeaves) {
    upcase_test::UniqueFd idle = upcase_test::connect_test_client(
        dir.file(upcase_test::SERVER_SOCKET_NAME), dir.file("idle.socket"));
    ASSERT_TRUE(idle.valid());

    constexpr int QUEUED = 30;
    std::vector<std::string> inputs;
    std::vector<Process> queued;
    for (int i = 0; i < QUEUED; ++i) {
        inputs.push_back(upcase_test::random_payload(upcase_test::uniform(1, 20000)));
        const std::string tag = std::to_string(i);
        ASSERT_TRUE(upcase_test::write_file(dir.file("in." + tag), inputs.back()));
        queued.push_back(upcase_test::start_client(dir, dir.file("in." + tag),
                                                   dir.file("out." + tag), dir.file("err." + tag)));
    }
    std::this_thread::sleep_for(idle_period());
    int ended_early = 0;
    for (auto &client : queued)
        ended_early += client.running() ? 0 : 1;
    const std::size_t announced_while_idle = upcase_test::announced_in_log(dir).size();
    idle.reset();

    int served = 0;
    for (int i = 0; i < QUEUED; ++i) {
        const auto status = queued[i].wait_exit(upcase_test::EXIT_TIMEOUT);
        const bool whole = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                           upcase_test::read_file(dir.file("out." + std::to_string(i))) ==
                               upcase_test::upcased(inputs[i]);
        served += whole ? 1 : 0;
    }

    EXPECT_EQ(ended_early, 0) << "a client was answered while the silent one held the server";
    EXPECT_EQ(announced_while_idle, 1U);
    EXPECT_EQ(served, QUEUED);
    EXPECT_EQ(upcase_test::announced_in_log(dir).size(), static_cast<std::size_t>(QUEUED + 1));
    upcase_test::report("idle-client", "held for ms=" + std::to_string(idle_period().count()) +
                                           " queued=" + std::to_string(QUEUED) +
                                           " served whole=" + std::to_string(served));
}

}  // namespace
