/*
 * Runs the built server and client as child processes in a test's directory and gathers what they
 * leave behind. A server is handed to the test once its first output line shows that it listens,
 * so a client started next finds it ready. One-shot runs write to files, which are read after the
 * program has exited or been killed. The file names chosen here tie a start to the later reading
 * of its output.
 */
#include "support/programs.h"

#include <signal.h>

#include <atomic>
#include <sstream>

#include "support/io.h"

namespace upcase_test {

const char SERVER_PROGRAM[] = SERVER_BIN;
const char CLIENT_PROGRAM[] = CLIENT_BIN;

namespace {

// The logged server's standard output in its directory.
constexpr char SERVER_LOG_NAME[] = "server.out";

// The line that follows the server's listen.
constexpr char LISTENING_LINE[] = "Accept ...\n";

// How long a server may take to listen: far longer than a loaded or checked one needs.
constexpr milliseconds LISTEN_TIMEOUT = IO_TIMEOUT * 3;

// True once server, started as options say in dir, listens; false if it exits or
// LISTEN_TIMEOUT passes first.
bool comes_to_listen(Process &server, const TempDir &dir, const ServerOptions &options) {
    // Reading takes the line out of the pipe, so a test's next read_stdout_line gets what follows
    // it. A timeout or end of stream gives nothing, which compares unequal to the line.
    if (!options.logged) return server.read_stdout_line(LISTEN_TIMEOUT) == LISTENING_LINE;
    const auto listening = [&] {
        // rfind at position 0 is a prefix test: a half-written line does not match yet, and text
        // after the line does no harm.
        return read_file(dir.file(SERVER_LOG_NAME)).rfind(LISTENING_LINE, 0) == 0;
    };
    // An exit ends the wait too, so a server that fails early does not cost the whole timeout. The
    // second listening() tells which of the two ended it.
    return eventually([&] { return listening() || !server.running(); }, LISTEN_TIMEOUT) &&
           listening();
}

}  // namespace

std::optional<Process> start_server(const TempDir &dir, const ServerOptions &options) {
    Process server = Process::start(
        SERVER_PROGRAM, dir.path(),
        {.out = options.logged ? Stdio::file(dir.file(SERVER_LOG_NAME)) : Stdio::pipe(),
         .err = Stdio::file(dir.file("server.err")),
         .env = options.env,
         .group = options.logged ? ProcessGroup::Own : ProcessGroup::Shared});
    // On failure the local Process goes out of scope, which kills and reaps a server that started
    // but never listened.
    if (server.pid() < 0 || !comes_to_listen(server, dir, options)) return std::nullopt;
    return server;
}

std::vector<std::string> announced_in_log(const TempDir &dir) {
    std::vector<std::string> names;
    std::istringstream log(read_file(dir.file(SERVER_LOG_NAME)));
    for (std::string line; std::getline(log, line);) {
        // Other lines, such as "Accept ...", are skipped. "client bind filename a.sock" gives
        // "a.sock", getline having dropped the newline.
        if (line.rfind(ANNOUNCEMENT_PREFIX, 0) == 0)
            names.push_back(line.substr(ANNOUNCEMENT_PREFIX.size()));
    }
    return names;
}

std::optional<int> stop_server(Process &server) {
    // A server that exits after this check stays a zombie until wait_exit reaps it, so the signal
    // cannot reach a stranger with the same pid.
    if (server.running()) (void)kill(server.pid(), SIGTERM);  // our own child's pid
    const auto status = server.wait_exit();
    if (status) return status;
    server.kill_and_reap();
    // The kill has already reaped the server, so this returns the kept status without waiting.
    return server.wait_exit(milliseconds(0));
}

Process start_client(const TempDir &dir, const std::string &in_path, const std::string &out_path,
                     const std::string &err_path, const Environment &env) {
    return start_client(dir, {.in = Stdio::file(in_path),
                              .out = Stdio::file(out_path),
                              .err = Stdio::file(err_path),
                              .env = env});
}

Process start_client(const TempDir &dir, const StartOptions &how) {
    return Process::start(CLIENT_PROGRAM, dir.path(), how);
}

ClientRun finish_run(Process &program, const std::string &out_path, const std::string &err_path,
                     milliseconds timeout) {
    ClientRun run;
    // Taken before the kill, so that a run that timed out keeps no status instead of showing
    // SIGKILL's.
    run.status = program.wait_exit(timeout);
    program.kill_and_reap();
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

ClientRun run_client(const TempDir &dir, std::string_view input, const Environment &env,
                     milliseconds timeout) {
    // Gives each run in this process its own files (client.in.0, then client.in.1), so that a
    // later run in the same directory does not truncate an earlier one's. Atomic, so that threads
    // draw different numbers.
    static std::atomic<int> runs{0};
    const std::string tag = std::to_string(runs++);
    const std::string in_path = dir.file("client.in." + tag);
    const std::string out_path = dir.file("client.out." + tag);
    const std::string err_path = dir.file("client.err." + tag);
    // A run that could not start has no status, like one that timed out; err then holds the test's
    // own reason.
    if (!write_file(in_path, input)) return {std::nullopt, "", "test could not write " + in_path};
    Process client = start_client(dir, in_path, out_path, err_path, env);
    if (client.pid() < 0) return {std::nullopt, "", client.start_error()};
    return finish_run(client, out_path, err_path, timeout);
}

ClientRun run_second_server(const TempDir &dir, const Environment &env) {
    static std::atomic<int> runs{0};
    const std::string tag = std::to_string(runs++);
    const std::string out_path = dir.file("second-server.out." + tag);
    const std::string err_path = dir.file("second-server.err." + tag);
    Process server =
        Process::start(SERVER_PROGRAM, dir.path(),
                       {.out = Stdio::file(out_path), .err = Stdio::file(err_path), .env = env});
    if (server.pid() < 0) return {std::nullopt, "", server.start_error()};
    return finish_run(server, out_path, err_path);
}

}  // namespace upcase_test
