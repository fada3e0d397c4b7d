#include "support/programs.h"

#include <atomic>

#include "support/io.h"

namespace upcase_test {

const char SERVER_PROGRAM[] = SERVER_BIN;
const char CLIENT_PROGRAM[] = CLIENT_BIN;

std::optional<Process> start_server(const TempDir &dir, const Environment &env) {
    Process server = Process::start(
        SERVER_PROGRAM, dir.path(),
        {.out = Stdio::pipe(), .err = Stdio::file(dir.file("server.err")), .env = env});
    if (server.pid() < 0) return std::nullopt;
    if (server.read_stdout_line() != "Accept ...\n") return std::nullopt;
    return server;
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
    run.status = program.wait_exit(timeout);
    program.kill_and_reap();
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

ClientRun run_client(const TempDir &dir, std::string_view input, const Environment &env,
                     milliseconds timeout) {
    static std::atomic<int> runs{0};
    const std::string tag = std::to_string(runs++);
    const std::string in_path = dir.file("client.in." + tag);
    const std::string out_path = dir.file("client.out." + tag);
    const std::string err_path = dir.file("client.err." + tag);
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
