// A whole exchange with the real server, as the stress drivers make it (their server
// is server_fixture.h's, logged).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace upcase_test {

// How long an exchange may go without any byte moving before it gives up; far
// beyond any healthy pause, even under valgrind.
inline constexpr milliseconds STALL_LIMIT{30000};

// What came back in an exchange, and whether the server then closed the
// connection (end of stream) as it must once the client has finished sending.
struct Exchanged {
    std::string reply;
    bool closed_by_server = false;
};

// Sends payload to the connected socket fd, a send per piece, while reading the reply,
// then shuts down its sending side and reads to end of stream. A failure or a stall of
// STALL_LIMIT leaves the reply short and closed_by_server false.
Exchanged exchange(int fd, std::string_view payload, const std::vector<std::size_t> &pieces);

// Connects to the server in dir (bound to bind_name if given) and exchanges a random
// payload of 0 to max_len bytes in random pieces. Returns the bytes checked, or nothing
// if the reply was not the payload upcased or the server did not close after it.
std::optional<std::size_t> checked_exchange(const TempDir &dir, std::size_t max_len,
                                            const std::optional<std::string> &bind_name = {});

}  // namespace upcase_test
