#include "programs.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef SERVER_BIN
#error "compile programs.cpp into a test made by upcase_add_test (it defines SERVER_BIN)"
#endif

namespace upcase_test {

namespace {

using Clock = std::chrono::steady_clock;

// A test that writes to a vanished peer must see EPIPE, not die of the signal.
void ignore_sigpipe() {
    static const bool done = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)done;
}

// Milliseconds left until deadline, never negative, as poll wants them.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll for events on fd until deadline; true if any of them (or an error) came.
bool poll_until(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, ms_left(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reads once into out (appending) after waiting for data until deadline. Returns the
// read's result: a count, 0 at end of stream, -1 on error or timeout.
ssize_t read_once(int fd, std::string &out, std::size_t max, Clock::time_point deadline) {
    if (!poll_until(fd, POLLIN, deadline)) return -1;
    char buf[65536];
    const std::size_t want = max < sizeof(buf) ? max : sizeof(buf);
    ssize_t n;
    do {
        n = read(fd, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return n;
}

// nftw callback: removes each entry, children before their directory, links as links.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    (void)std::remove(path);  // what cannot go stays behind in the temporary area
    return 0;
}

// Creates a pipe whose ends do not leak into programs started later.
bool make_pipe(UniqueFd &read_end, UniqueFd &write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Sets up stream target_fd of the child as stream says. For a pipe, parent_end gets
// the parent's end and child_end keeps the child's until the spawn is done.
bool plan_stream(posix_spawn_file_actions_t &actions, int target_fd, const Stdio &stream,
                 UniqueFd &parent_end, UniqueFd &child_end) {
    switch (stream.kind) {
        case Stdio::Kind::Inherit:
            return true;
        case Stdio::Kind::File: {
            const int flags = target_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
            return posix_spawn_file_actions_addopen(&actions, target_fd, stream.path.c_str(), flags,
                                                    0644) == 0;
        }
        case Stdio::Kind::Pipe: {
            const bool ok = target_fd == STDIN_FILENO ? make_pipe(child_end, parent_end)
                                                      : make_pipe(parent_end, child_end);
            return ok &&
                   posix_spawn_file_actions_adddup2(&actions, child_end.get(), target_fd) == 0;
        }
    }
    return false;
}

// The child starts with every signal at its default action and none blocked, so
// that the test's own SIGPIPE setting does not hide the programs' behaviour.
bool plan_signals(posix_spawnattr_t &attr) {
    sigset_t all, none;
    (void)sigfillset(&all);
    (void)sigemptyset(&none);
    return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
           posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
           posix_spawnattr_setsigmask(&attr, &none) == 0;
}

}  // namespace

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) (void)close(fd_);  // never retried; nothing to report in a test helper
    fd_ = fd;
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/upcase.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Without a directory of its own a test would work in the parent: stop instead.
    if (mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // FTW_PHYS: a symbolic link is removed itself, never followed.
    (void)nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

Process Process::start(const std::string &program, const std::string &dir, const Stdio &in,
                       const Stdio &out, const Stdio &err) {
    ignore_sigpipe();
    Process p;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0 || posix_spawnattr_init(&attr) != 0) {
        p.start_error_ = "spawn set-up failed";
        return p;
    }
    UniqueFd child_in, child_out, child_err;
    const bool planned = plan_stream(actions, STDIN_FILENO, in, p.stdin_, child_in) &&
                         plan_stream(actions, STDOUT_FILENO, out, p.stdout_, child_out) &&
                         plan_stream(actions, STDERR_FILENO, err, p.stderr_, child_err) &&
                         posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0 &&
                         plan_signals(attr);
    if (!planned) {
        p.start_error_ = "could not plan the child's streams: " + std::string(strerror(errno));
    } else {
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        const int rc = posix_spawn(&p.pid_, program.c_str(), &actions, &attr, argv, environ);
        if (rc != 0) {
            p.pid_ = -1;
            p.start_error_ = "posix_spawn " + program + ": " + strerror(rc);
        }
    }
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attr);
    return p;
}

Process::Process(Process &&other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      start_error_(std::move(other.start_error_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdout_pending_(std::move(other.stdout_pending_)) {
    other.pid_ = -1;
}

Process &Process::operator=(Process &&other) noexcept {
    if (this == &other) return *this;
    kill_and_reap();
    pid_ = other.pid_;
    status_ = other.status_;
    start_error_ = std::move(other.start_error_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    stdout_pending_ = std::move(other.stdout_pending_);
    other.pid_ = -1;
    return *this;
}

Process::~Process() { kill_and_reap(); }

std::optional<int> Process::wait_exit(milliseconds timeout) {
    if (status_ || pid_ < 0) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status;
        const pid_t rc = waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            status_ = status;
            return status_;
        }
        if (rc < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

bool Process::running() { return pid_ >= 0 && !wait_exit(milliseconds(0)); }

void Process::kill_and_reap() {
    if (pid_ < 0 || status_) return;
    (void)kill(pid_, SIGKILL);  // only this pid: the fixture started it
    int status;
    pid_t rc;
    do {
        rc = waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_) status_ = status;
}

std::optional<std::string> Process::read_stdout_line(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto newline = stdout_pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = stdout_pending_.substr(0, newline + 1);
            stdout_pending_.erase(0, newline + 1);
            return line;
        }
        if (!stdout_.valid() || read_once(stdout_.get(), stdout_pending_, 4096, deadline) <= 0)
            return std::nullopt;
    }
}

std::string describe_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited with " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        return "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    return "wait status " + std::to_string(wait_status);
}

std::optional<Process> start_server(const TempDir &dir) {
    Process server = Process::start(SERVER_BIN, dir.path(), Stdio::file("/dev/null"), Stdio::pipe(),
                                    Stdio::file(dir.file("server.err")));
    if (server.pid() < 0) return std::nullopt;
    if (server.read_stdout_line() != "Accept ...\n") return std::nullopt;
    return server;
}

ClientRun run_client(const TempDir &dir, std::string_view input, milliseconds timeout) {
    static std::atomic<int> runs{0};
    const std::string tag = std::to_string(runs++);
    const std::string in_path = dir.file("client.in." + tag);
    const std::string out_path = dir.file("client.out." + tag);
    const std::string err_path = dir.file("client.err." + tag);
    ClientRun run;
    if (!write_file(in_path, input)) {
        run.err = "test could not write " + in_path;
        return run;
    }
    Process client = Process::start(CLIENT_BIN, dir.path(), Stdio::file(in_path),
                                    Stdio::file(out_path), Stdio::file(err_path));
    if (client.pid() < 0) {
        run.err = client.start_error();
        return run;
    }
    run.status = client.wait_exit(timeout);
    client.kill_and_reap();
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

bool wait_for_socket(const std::string &path, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

std::string read_file(const std::string &path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return "";
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return content;
        content.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_file(const std::string &path, std::string_view content) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.valid() && write_all(fd.get(), content);
}

bool make_stale_socket(const std::string &path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    if (!fd.valid() || path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

std::string name_of_length(const TempDir &dir, std::size_t length, char fill) {
    std::string name = dir.path() + "/";
    if (name.size() < length) name.append(length - name.size(), fill);
    return name;
}

UniqueFd connect_test_client(const std::string &server_path,
                             const std::optional<std::string> &bind_name) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_un addr{};
    if (bind_name) {
        if (bind_name->size() > sizeof(addr.sun_path)) {
            errno = ENAMETOOLONG;
            return UniqueFd();
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, bind_name->data(), bind_name->size());
        const auto len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bind_name->size());
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) return UniqueFd();
    }
    addr = sockaddr_un{};
    if (server_path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, server_path.data(), server_path.size());
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return UniqueFd();
    return fd;
}

bool write_all(int fd, std::string_view data) {
    ignore_sigpipe();
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_some(int fd, std::size_t count, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (got.size() < count && read_once(fd, got, count - got.size(), deadline) > 0) {
    }
    return got;
}

std::string read_until_eof(int fd, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (read_once(fd, got, 65536, deadline) > 0) {
    }
    return got;
}

bool readable_within(int fd, milliseconds timeout) {
    return poll_until(fd, POLLIN, Clock::now() + timeout);
}

bool sees_eof(int fd, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string discarded;
    for (;;) {
        const ssize_t n = read_once(fd, discarded, 65536, deadline);
        if (n == 0) return true;
        if (n < 0) return false;
        discarded.clear();
    }
}

std::size_t flood_until_blocked(int fd, std::size_t max_bytes) {
    ignore_sigpipe();
    const std::string chunk(65536, 'x');
    std::size_t sent = 0;
    while (sent < max_bytes) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!poll_until(fd, POLLOUT, Clock::now() + QUIET_PERIOD)) break;  // peer stuck
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    return sent;
}

PeerServer::PeerServer(const TempDir &dir, Script script) {
    ignore_sigpipe();
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string path = dir.file("serv.socket");
    sockaddr_un addr{};
    if (!fd.valid() || path.size() >= sizeof(addr.sun_path)) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd.get(), 1) != 0)
        return;
    listener_ = std::move(fd);
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
}

PeerServer::~PeerServer() { (void)join(); }

bool PeerServer::join() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
}

void PeerServer::serve(Script script) {
    if (!poll_until(listener_.get(), POLLIN, Clock::now() + IO_TIMEOUT)) return;
    UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    accepted_ = true;
    script(conn.get());
}

}  // namespace upcase_test
