// The names of the files that the programs make in their working directory, said
// once for the tests. They are the tests' own, not the programs' constants: an
// expectation built from the name under test would check nothing.
#pragma once

namespace upcase_test {

inline constexpr char SERVER_SOCKET_NAME[] = "serv.socket";
inline constexpr char CLIENT_SOCKET_NAME[] = "clie.socket";
inline constexpr char SERVER_LOCK_NAME[] = "serv.socket.lock";

}  // namespace upcase_test
