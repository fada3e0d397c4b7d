// The built server and client, and the usual ways of running them in a test's
// directory. Built into the support library only where the programs are built too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/file_names.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace upcase_test {

// The paths of the built programs.
extern const char SERVER_PROGRAM[];
extern const char CLIENT_PROGRAM[];

// The server's line for a client that bound name.
inline std::string announcement(std::string_view name) {
    return "client bind filename " + std::string(name) + "\n";
}

// A row of a table over both programs: a program and the socket file it owns.
struct Program {
    const char *name;
    const char *path;
    const char *socket_name;
    bool needs_server;  // it works against a server, which the test starts beside it
};

inline constexpr Program PROGRAMS[] = {
    {"Server", SERVER_PROGRAM, SERVER_SOCKET_NAME, false},
    {"Client", CLIENT_PROGRAM, CLIENT_SOCKET_NAME, true},
};

// Starts the server in dir with stdout a pipe and stderr to dir/server.err, its
// environment the test's with env, and reads its "Accept ..." line, so that it
// listens. Returns nothing if either failed.
std::optional<Process> start_server(const TempDir &dir, const Environment &env = {});

// Starts the client in dir with standard input read from the file in_path, and
// standard output and error written to the files out_path and err_path (created or
// truncated), its environment the test's with env.
Process start_client(const TempDir &dir, const std::string &in_path, const std::string &out_path,
                     const std::string &err_path, const Environment &env = {});
// Starts the client in dir as how says.
Process start_client(const TempDir &dir, const StartOptions &how);

// What a finished client run produced.
struct ClientRun {
    std::optional<int> status;  // wait status; nothing if it did not exit in time
    std::string out;
    std::string err;
};

// Waits for program's exit (killing it at the timeout), then reads what it wrote to
// the files out_path and err_path.
ClientRun finish_run(Process &program, const std::string &out_path, const std::string &err_path,
                     milliseconds timeout = EXIT_TIMEOUT);

// Runs the client in dir with input as its standard input (through a file) and
// stdout, stderr to files, its environment the test's with env; waits for its exit
// (killing it at the timeout).
ClientRun run_client(const TempDir &dir, std::string_view input, const Environment &env = {},
                     milliseconds timeout = EXIT_TIMEOUT);

// Runs one more server in dir, beside whatever runs there, with its standard output
// and error in files, its environment the test's with env; waits for its exit
// (killing it at the timeout). A server that starts runs on, so the run ends that way.
ClientRun run_second_server(const TempDir &dir, const Environment &env = {});

}  // namespace upcase_test
