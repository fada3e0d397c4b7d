// Test support for running the real `server` and `client` programs.
//
// What it offers, all bounded in time and cleaned up by the objects that own it:
// - TempDir: a fresh directory per test, removed with everything in it.
// - Stdio / Process: start a program (SERVER_BIN, CLIENT_BIN) in a chosen directory
//   with each standard stream a pipe, a file or inherited; wait for its exit with a
//   timeout; read lines of its output with a timeout. A Process that is still running
//   when it goes out of scope is killed by its pid (SIGKILL) and reaped.
// - start_server: a running server whose "Accept ..." line has been seen.
// - run_client: the client on given input bytes, its output and status collected.
// - wait_for_socket: waits for a socket file to appear.
// - connect_test_client: a raw client that binds a chosen name (or none, or a
//   108-character name) and connects.
// - PeerServer: a stand-in server on "serv.socket" that runs a script of the test's
//   own on the one connection it accepts (reply in parts, close early, ...).
// - read_some / read_until_eof / write_all / flood_until_blocked: bounded transfers.
//
// Compile programs.cpp into each test that uses it, so that it sees the test's
// SERVER_BIN and CLIENT_BIN: upcase_add_test(NAME your_test.cpp support/programs.cpp).
//
// The test process ignores SIGPIPE (a test writing to a vanished peer gets EPIPE);
// every program it starts gets the default action back and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace upcase_test {

using std::chrono::milliseconds;

// Generous bounds: sanitizer builds start and run slowly, and no test relies on
// reaching them except when something is already wrong.
inline constexpr milliseconds EXIT_TIMEOUT{20000};
inline constexpr milliseconds IO_TIMEOUT{10000};
// How long a test watches for something that must not happen.
inline constexpr milliseconds QUIET_PERIOD{300};

// The longest name the path field of a local socket address holds (no NUL room).
inline constexpr std::size_t MAX_SOCKET_NAME = 108;

// An owned descriptor, closed when it goes out of scope.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership; returns the descriptor (or -1).
    int release();
    // Closes the owned descriptor, if any, and owns fd instead.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A fresh directory under $TMPDIR (or /tmp), removed recursively at destruction.
// The process aborts if it cannot be made.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();

    const std::string &path() const { return path_; }
    // The absolute path of name inside the directory.
    std::string file(std::string_view name) const;

  private:
    std::string path_;
};

// How one standard stream of a started program is connected.
struct Stdio {
    enum class Kind { Inherit, Pipe, File };
    Kind kind = Kind::Inherit;
    std::string path;  // for File: opened read-only for stdin, else created/truncated

    static Stdio inherit() { return {}; }
    static Stdio pipe() { return {Kind::Pipe, {}}; }
    static Stdio file(std::string path) { return {Kind::File, std::move(path)}; }
};

// A program started by a test. Moving is allowed; copying is not.
class Process {
  public:
    // Starts program in directory dir. Returns a Process whose pid() is -1 if the
    // start failed (the reason is in start_error()).
    static Process start(const std::string &program, const std::string &dir, const Stdio &in,
                         const Stdio &out, const Stdio &err);

    Process(Process &&) noexcept;
    // Kills and reaps the program this one held, then takes over other's.
    Process &operator=(Process &&) noexcept;
    Process(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    const std::string &start_error() const { return start_error_; }
    // The parent's ends of the pipes asked for (invalid for other kinds).
    int stdin_fd() const { return stdin_.get(); }
    int stdout_fd() const { return stdout_.get(); }
    int stderr_fd() const { return stderr_.get(); }
    // Closes the parent's end of the stdin pipe: the program sees end of input.
    void close_stdin() { stdin_.reset(); }

    // Waits up to timeout for the exit; returns the wait status, or nothing if the
    // program still runs. After an exit, further calls return the same status.
    std::optional<int> wait_exit(milliseconds timeout = EXIT_TIMEOUT);
    // True while the program has not exited (reaps it if it just did).
    bool running();
    // Kills the program by its pid (SIGKILL) and reaps it; no-op once exited.
    void kill_and_reap();

    // The next line of the stdout pipe, newline included, within timeout; nothing on
    // timeout or end of stream (a partial last line is then kept for the next call).
    std::optional<std::string> read_stdout_line(milliseconds timeout = IO_TIMEOUT);

  private:
    Process() = default;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string start_error_;
    UniqueFd stdin_, stdout_, stderr_;
    std::string stdout_pending_;
};

// "exited with 255", "killed by signal 13 (Broken pipe)", ... for failure messages.
std::string describe_status(int wait_status);

// Starts the server in dir with stdout a pipe and stderr to dir/server.err, and
// reads its "Accept ..." line, so that it listens. Returns nothing if either failed.
std::optional<Process> start_server(const TempDir &dir);

// What a finished client run produced.
struct ClientRun {
    std::optional<int> status;  // wait status; nothing if it did not exit in time
    std::string out;
    std::string err;
};

// Runs the client in dir with input as its standard input (through a file) and
// stdout, stderr to files; waits for its exit (killing it at the timeout).
ClientRun run_client(const TempDir &dir, std::string_view input,
                     milliseconds timeout = EXIT_TIMEOUT);

// Waits up to timeout for path to exist as a socket. The server binds before it
// listens, so a connect right after this can still be refused: where stdout is a
// pipe, start_server's wait for "Accept ..." is the sure sign.
bool wait_for_socket(const std::string &path, milliseconds timeout = IO_TIMEOUT);

// The whole content of a file ("" if it cannot be read).
std::string read_file(const std::string &path);
// Writes content to a new or truncated file; false on failure.
bool write_file(const std::string &path, std::string_view content);

// Binds a socket of the caller's own to path and closes it: a stale socket file.
bool make_stale_socket(const std::string &path);

// An absolute name of exactly length bytes inside dir (padded with fill).
std::string name_of_length(const TempDir &dir, std::size_t length = MAX_SOCKET_NAME,
                           char fill = 'n');

// A stream socket connected to server_path (absolute). With bind_name it first binds
// that name, which may be up to MAX_SOCKET_NAME bytes (no terminator then); without
// it the socket stays unbound. Returns an invalid UniqueFd on failure (errno set).
UniqueFd connect_test_client(const std::string &server_path,
                             const std::optional<std::string> &bind_name);

// Writes all of data; false if a write failed (EPIPE, not SIGPIPE, for a gone peer).
bool write_all(int fd, std::string_view data);
// Reads until count bytes, end of stream or timeout, whichever comes first.
std::string read_some(int fd, std::size_t count, milliseconds timeout = IO_TIMEOUT);
// Reads until end of stream; stops at timeout (what arrived is returned).
std::string read_until_eof(int fd, milliseconds timeout = IO_TIMEOUT);
// True if something (data or end of stream) can be read from fd within timeout.
bool readable_within(int fd, milliseconds timeout);
// True if a read on fd returns end of stream within timeout (data before it is discarded).
bool sees_eof(int fd, milliseconds timeout = IO_TIMEOUT);

// Sends without blocking until the peer stops draining: the send buffer stays full
// for a whole poll period, or max_bytes went out. Returns the bytes sent.
std::size_t flood_until_blocked(int fd, std::size_t max_bytes);

// A stand-in server listening on dir/serv.socket from construction on. A thread
// accepts one connection (waiting up to IO_TIMEOUT) and runs script on it; the
// connection is closed when the script returns. join() waits for that.
class PeerServer {
  public:
    using Script = std::function<void(int conn)>;
    PeerServer(const TempDir &dir, Script script);
    PeerServer(const PeerServer &) = delete;
    PeerServer &operator=(const PeerServer &) = delete;
    ~PeerServer();

    // False if the socket could not be set up (the script then never runs).
    bool listening() const { return listener_.valid(); }
    // Waits for the script to finish; true if a connection was accepted.
    bool join();

  private:
    void serve(Script script);

    UniqueFd listener_;
    std::thread thread_;
    bool accepted_ = false;
};

}  // namespace upcase_test
