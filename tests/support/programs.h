// The built server and client, and the usual ways of running them in a test's
// directory. Built into the support library only where the programs are built too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_names.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timeouts.h"

namespace upcase_test {

// The paths of the built programs.
extern const char SERVER_PROGRAM[];
extern const char CLIENT_PROGRAM[];

// What the server's line for a client begins with, the name that it bound following.
inline constexpr std::string_view ANNOUNCEMENT_PREFIX = "client bind filename ";

// The server's line for a client that bound name.
inline std::string announcement(std::string_view name) {
    return std::string(ANNOUNCEMENT_PREFIX) + std::string(name) + "\n";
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

// How start_server runs the server.
struct ServerOptions {
    Environment env = {};  // beyond the test's own: with_faults's, say
    // Its standard output to dir/server.out (announced_in_log reads it), which unlike a
    // pipe no number of announcements fills, and a process group of its own, so that a
    // test may stop it without the hang-up of an orphaned group. Else a pipe
    // (read_stdout_line) and the test's group.
    bool logged = false;
};

// Starts the server in dir as options say, its standard error to dir/server.err, and
// waits until it listens (its "Accept ..." line). Returns nothing if either failed.
std::optional<Process> start_server(const TempDir &dir, const ServerOptions &options = {});

// The names that the logged server in dir has announced so far, in order.
std::vector<std::string> announced_in_log(const TempDir &dir);

// Ends server with SIGTERM, so that a memory checker running it can report, or with
// SIGKILL if it does not go in time. Returns its wait status.
std::optional<int> stop_server(Process &server);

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
