// The two programs as a user runs them: real server and client processes, each
// test in a fresh directory of its own, also in a hostile environment (a directory
// they may not write, standard streams closed), with a stand-in server where the
// real one cannot show a case (a reply in two parts, a connection closed early).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/conversion.h"
#include "support/faults.h"
#include "support/fd.h"
#include "support/gtest_helpers.h"
#include "support/io.h"
#include "support/local_socket.h"
#include "support/probe.h"
#include "support/process.h"
#include "support/program_checks.h"
#include "support/programs.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace upcase_test {
namespace {

using upcase_test::PrintTo;  // rows by their names

// Every byte value once, in order.
std::string all_byte_values() {
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes;
}

// length bytes of mixed case letters, digits and punctuation, no two neighbours alike,
// so that a lost, doubled or reordered stretch shows.
std::string varied_text(std::size_t length) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789-.,;";
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text.push_back(alphabet[(i * 7) % 50]);
    return text;
}

// True when the server in dir answers a new client's bytes whole and in order.
testing::AssertionResult serves_a_new_client(const TempDir &dir) {
    UniqueFd client = connect_test_client(dir.file(SERVER_SOCKET_NAME), std::nullopt);
    if (!client.valid()) return testing::AssertionFailure() << "connect: " << strerror(errno);
    const std::string bytes = varied_text(100000);
    if (!write_all(client.get(), bytes))
        return testing::AssertionFailure() << "send: " << strerror(errno);
    const std::string reply = read_some(client.get(), bytes.size());
    if (reply != upcased(bytes))
        return testing::AssertionFailure() << "a reply of " << reply.size() << " bytes, not the "
                                           << bytes.size() << " sent, converted";
    return testing::AssertionSuccess();
}

// A new unbound connection to the server in dir, once it has answered "ping" on it;
// invalid if it did not.
UniqueFd answered_connection(const TempDir &dir) {
    UniqueFd conn = connect_test_client(dir.file(SERVER_SOCKET_NAME), std::nullopt);
    if (!conn.valid() || !write_all(conn.get(), "ping") || read_some(conn.get(), 4) != "PING")
        return UniqueFd();
    return conn;
}

// ---------------------------------------------------------------------------
// A user's file where a program wants to put its socket.

struct FileKind {
    const char *name;
    // Puts a file of this kind at path (inside dir), keeping in held what must stay
    // open while the program runs; false if it could not.
    std::function<bool(const TempDir &, const std::string &path, std::vector<UniqueFd> &held)> make;
    // Checks that the file at path is still there as make left it.
    std::function<void(const TempDir &, const std::string &path)> expect_intact;
    // Checks that what make kept open saw no program open the file (none: nothing to see).
    std::function<void(const std::vector<UniqueFd> &held)> expect_unopened = nullptr;
};

constexpr char USER_DATA[] = "a user's data\n";

// Expects path to be a symbolic link to target.
void expect_link_to(const std::string &path, const std::string &target) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << path << " is no longer a symbolic link";
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), target);
}

const FileKind USER_FILES[] = {
    {.name = "RegularFile",
     .make = [](const TempDir &, const std::string &path,
                std::vector<UniqueFd> &) { return write_file(path, USER_DATA); },
     .expect_intact = [](const TempDir &,
                         const std::string &path) { EXPECT_EQ(read_file(path), USER_DATA); }},
    {.name = "Directory",
     .make =
         [](const TempDir &, const std::string &path, std::vector<UniqueFd> &) {
             return mkdir(path.c_str(), 0755) == 0 && write_file(path + "/kept", USER_DATA);
         },
     .expect_intact =
         [](const TempDir &, const std::string &path) {
             struct stat st;
             ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
             EXPECT_TRUE(S_ISDIR(st.st_mode));
             EXPECT_EQ(read_file(path + "/kept"), USER_DATA);
         }},
    {.name = "SymlinkToFile",
     .make =
         [](const TempDir &dir, const std::string &path, std::vector<UniqueFd> &) {
             return write_file(dir.file("target"), USER_DATA) &&
                    symlink("target", path.c_str()) == 0;
         },
     .expect_intact =
         [](const TempDir &dir, const std::string &path) {
             expect_link_to(path, "target");
             EXPECT_EQ(read_file(dir.file("target")), USER_DATA);
             // Checked while the program runs: a lock taken through the link would hold it.
             const UniqueFd target(open(dir.file("target").c_str(), O_RDONLY | O_CLOEXEC));
             EXPECT_EQ(flock(target.get(), LOCK_EX | LOCK_NB), 0) << "the target is locked";
         }},
    // Following the link would create its target.
    {.name = "DanglingSymlink",
     .make = [](const TempDir &, const std::string &path,
                std::vector<UniqueFd> &) { return symlink("missing-target", path.c_str()) == 0; },
     .expect_intact =
         [](const TempDir &dir, const std::string &path) {
             expect_link_to(path, "missing-target");
             struct stat st;
             EXPECT_NE(lstat(dir.file("missing-target").c_str(), &st), 0) << "the target was made";
         }},
    // Opened for reading alone, a FIFO would wait for a writer; opened for writing too,
    // it would end a waiting reader's read. Its reader sees a hang-up once any writer
    // has come and gone.
    {.name = "Fifo",
     .make =
         [](const TempDir &, const std::string &path, std::vector<UniqueFd> &held) {
             held.push_back(make_fifo_with_reader(path, 0600));
             return true;
         },
     .expect_intact =
         [](const TempDir &, const std::string &path) {
             struct stat st;
             ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
         },
     .expect_unopened =
         [](const std::vector<UniqueFd> &held) {
             EXPECT_FALSE(writer_came_and_went(held.front().get()))
                 << "a program opened the FIFO for writing";
         }},
    // Following the link would find a socket: only the link itself may be judged.
    {.name = "SymlinkToSocket",
     .make =
         [](const TempDir &dir, const std::string &path, std::vector<UniqueFd> &) {
             return make_stale_socket(dir.file("elsewhere.socket")) &&
                    symlink("elsewhere.socket", path.c_str()) == 0;
         },
     .expect_intact =
         [](const TempDir &dir, const std::string &path) {
             expect_link_to(path, "elsewhere.socket");
             EXPECT_TRUE(wait_for_socket(dir.file("elsewhere.socket"), milliseconds(0)));
         }},
    // Sockets that a running program listens on, or receives on, are in use. Each
    // check connects as the holder expects: a socket of the program's would refuse.
    {.name = "ListeningSocket",
     .make =
         [](const TempDir &, const std::string &path, std::vector<UniqueFd> &held) {
             held.push_back(bound_socket(path, 4));
             return held.back().valid();
         },
     .expect_intact =
         [](const TempDir &, const std::string &path) {
             EXPECT_EQ(connect_nonblocking(path, 1).size(), 1U) << "the listener lost its name";
         }},
    // The probe of a full queue must answer at once, not wait for room.
    {.name = "ListenerWithFullQueue",
     .make =
         [](const TempDir &, const std::string &path, std::vector<UniqueFd> &held) {
             held.push_back(bound_socket(path, 0));
             if (!held.back().valid()) return false;
             for (UniqueFd &queued : connect_nonblocking(path, 100))
                 held.push_back(std::move(queued));
             return held.size() > 1;
         },
     .expect_intact =
         [](const TempDir &, const std::string &path) {
             EXPECT_TRUE(connect_nonblocking(path, 1).empty()) << "the queue is no longer full";
         }},
    {.name = "DatagramSocket",
     .make =
         [](const TempDir &, const std::string &path, std::vector<UniqueFd> &held) {
             held.push_back(bound_socket(path, std::nullopt, SOCK_DGRAM));
             return held.back().valid();
         },
     .expect_intact =
         [](const TempDir &, const std::string &path) {
             const UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
             EXPECT_TRUE(connect_to(sender.get(), path)) << strerror(errno);
         }},
    {.name = "SeqpacketListener",
     .make =
         [](const TempDir &, const std::string &path, std::vector<UniqueFd> &held) {
             held.push_back(bound_socket(path, 4, SOCK_SEQPACKET));
             return held.back().valid();
         },
     .expect_intact =
         [](const TempDir &, const std::string &path) {
             const UniqueFd peer(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
             EXPECT_TRUE(connect_to(peer.get(), path)) << strerror(errno);
         }},
};

class SocketNameTakenTest : public testing::TestWithParam<std::tuple<Program, FileKind>> {};

TEST_P(SocketNameTakenTest, LeavesFileAndFailsToBind) {
    const auto &[program, kind] = GetParam();
    TempDir dir;
    std::optional<Process> server;
    if (program.needs_server) {
        server = start_server(dir);
        ASSERT_TRUE(server);
    }
    const std::string path = dir.file(program.socket_name);
    std::vector<UniqueFd> held;
    ASSERT_TRUE(kind.make(dir, path, held));
    ASSERT_TRUE(write_file(dir.file("input"), "hello\n"));

    Process run = Process::start(program.path, dir.path(),
                                 {.in = Stdio::file(dir.file("input")),
                                  .out = Stdio::file(dir.file("output")),
                                  .err = Stdio::file(dir.file("error"))});
    ASSERT_GT(run.pid(), 0) << run.start_error();
    EXPECT_TRUE(FailedWith(finish_run(run, dir.file("output"), dir.file("error")),
                           "bind error: Address already in use\n"));
    kind.expect_intact(dir, path);
    if (kind.expect_unopened) kind.expect_unopened(held);
    // A failed start leaves its lock file, as a killed one must: only the kernel's
    // release of the lock tells that no server runs.
    struct stat lock;
    EXPECT_EQ(lstat(dir.file(SERVER_LOCK_NAME).c_str(), &lock), 0) << "the lock file is gone";
}

INSTANTIATE_TEST_SUITE_P(UserFiles, SocketNameTakenTest,
                         testing::Combine(testing::ValuesIn(PROGRAMS),
                                          testing::ValuesIn(USER_FILES)),
                         case_name);

// Whatever holds the lock file's name, the server starts without following it,
// opening it unless it is this user's regular file, or changing it; the probe of its
// socket still turns a second away.
class LockNameTakenTest : public testing::TestWithParam<FileKind> {};

TEST_P(LockNameTakenTest, ServerStartsAndLeavesIt) {
    const FileKind &kind = GetParam();
    TempDir dir;
    const std::string path = dir.file(SERVER_LOCK_NAME);
    std::vector<UniqueFd> held;
    ASSERT_TRUE(kind.make(dir, path, held));

    auto server = start_server(dir);
    ASSERT_TRUE(server) << read_file(dir.file("server.err"));
    EXPECT_TRUE(serves_a_new_client(dir));
    EXPECT_TRUE(FailedWith(run_second_server(dir), "bind error: Address already in use\n"));
    EXPECT_TRUE(serves_a_new_client(dir));
    kind.expect_intact(dir, path);
    // Once the server has ended, a file that it opened and held is closed too.
    server->kill_and_reap();
    if (kind.expect_unopened) kind.expect_unopened(held);
}

INSTANTIATE_TEST_SUITE_P(UserFiles, LockNameTakenTest, testing::ValuesIn(USER_FILES), case_name);

// ---------------------------------------------------------------------------
// A name that a program may not take: a stale socket that this user may not remove,
// or a directory this user may not write. The client takes a socket it may not probe
// for stale and reports why the removal failed; the server removes only a socket that
// refused its probe, and leaves one it may not connect to (it may be a live one).
struct UnbindableName {
    const char *name;
    bool needs_root = false;  // the stale socket must be another user's (root's)
    // Of the directory, for a run as another user; without root the test runs the
    // program itself, in the directory made read-only.
    mode_t dir_mode;
    // Of a stale socket at the program's name: 0777 lets the user connect, 0755 not;
    // nothing: no socket there.
    std::optional<mode_t> stale_socket_mode = std::nullopt;
    const char *server_err;
    const char *client_err;
};

const UnbindableName UNBINDABLE_NAMES[] = {
    // A shared sticky directory such as /tmp, where the stale socket is another user's.
    {.name = "StickyDirectory",
     .needs_root = true,
     .dir_mode = 01777,
     .stale_socket_mode = 0755,
     .server_err = "bind error: Permission denied\n",
     .client_err = "bind error: Operation not permitted\n"},
    {.name = "StickyDirectoryConnectable",
     .needs_root = true,
     .dir_mode = 01777,
     .stale_socket_mode = 0777,
     .server_err = "bind error: Operation not permitted\n",
     .client_err = "bind error: Operation not permitted\n"},
    // A directory this user may not write.
    {.name = "UnwritableDirectory",
     .dir_mode = 0755,
     .stale_socket_mode = 0755,
     .server_err = "bind error: Permission denied\n",
     .client_err = "bind error: Permission denied\n"},
    {.name = "UnwritableDirectoryConnectable",
     .dir_mode = 0755,
     .stale_socket_mode = 0777,
     .server_err = "bind error: Permission denied\n",
     .client_err = "bind error: Permission denied\n"},
    {.name = "EmptyUnwritableDirectory",
     .dir_mode = 0755,
     .server_err = "bind error: Permission denied\n",
     .client_err = "bind error: Permission denied\n"},
};

class UnbindableNameTest : public testing::TestWithParam<std::tuple<Program, UnbindableName>> {};

TEST_P(UnbindableNameTest, ReportsTheReason) {
    const auto &[program, c] = GetParam();
    const bool root = geteuid() == 0;
    if (c.needs_root && !root) UPCASE_UNAVAILABLE("only root can run the programs as another user");
    TempDir dir;
    const std::string socket_path = dir.file(program.socket_name);
    if (c.stale_socket_mode) {
        ASSERT_TRUE(make_stale_socket(socket_path));  // the test's: another user's to a root run
        ASSERT_EQ(chmod(socket_path.c_str(), *c.stale_socket_mode), 0) << strerror(errno);
    }
    // Root writes anywhere, so a root test runs the program as another user.
    ASSERT_EQ(chmod(dir.path().c_str(), root ? c.dir_mode : c.dir_mode & ~0222), 0);

    TempDir logs;  // outside dir, which the program may not write
    const std::optional<uid_t> user = root ? std::optional(UNPRIVILEGED_ID) : std::nullopt;
    Process run = Process::start(program.path, dir.path(),
                                 {.err = Stdio::file(logs.file("err")), .user = user});
    ASSERT_GT(run.pid(), 0) << run.start_error();
    const std::optional<int> status = run.wait_exit();
    (void)chmod(dir.path().c_str(), 0700);  // so that the directory can be removed
    EXPECT_TRUE(ExitedWith(status, 255));
    const bool client = std::string_view(program.path) == CLIENT_PROGRAM;
    EXPECT_EQ(read_file(logs.file("err")), client ? c.client_err : c.server_err);
    if (c.stale_socket_mode) {
        EXPECT_TRUE(wait_for_socket(socket_path, milliseconds(0))) << "the stale socket is gone";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, UnbindableNameTest,
                         testing::Combine(testing::ValuesIn(PROGRAMS),
                                          testing::ValuesIn(UNBINDABLE_NAMES)),
                         case_name);

// The programs run in dir as one user, with a umask, their streams in files of logs
// (outside dir). As root that user is an unprivileged one, since root may connect to
// any socket whatever its mode; otherwise it is the test's own user.
class UserRuns {
  public:
    UserRuns(const TempDir &dir, const TempDir &logs, std::optional<uid_t> id, mode_t umask)
        : dir_(dir), logs_(logs), id_(id), umask_(umask), tag_(id ? std::to_string(*id) : "own") {}

    // Starts a server and waits until it listens; nothing if either failed (its error
    // lines: server_err()). Each start has a log of its own, so that an earlier server's
    // line cannot pass for this one's.
    std::optional<Process> start_server() {
        server_log_path_ = logs_.file("server.out." + tag_ + "." + std::to_string(runs_++));
        const std::string &log = server_log_path_;
        Process server = start(SERVER_PROGRAM, "/dev/null", log, server_err_path());
        if (server.pid() < 0 || wait_for_content(log, "Accept ...\n") != "Accept ...\n")
            return std::nullopt;
        return server;
    }

    // Runs program with input as its standard input, to its exit.
    ClientRun run(const char *program, std::string_view input) {
        const std::string tag = tag_ + "." + std::to_string(runs_++);
        const std::string in = logs_.file("in." + tag);
        const std::string out = logs_.file("out." + tag);
        const std::string err = logs_.file("err." + tag);
        if (!write_file(in, input)) return {std::nullopt, "", "test could not write " + in};
        Process run = start(program, in, out, err);
        if (run.pid() < 0) return {std::nullopt, "", run.start_error()};
        return finish_run(run, out, err);
    }

    // The standard output of the latest server started.
    std::string server_log() const { return read_file(server_log_path_); }
    std::string server_err() const { return read_file(server_err_path()); }

  private:
    std::string server_err_path() const { return logs_.file("server.err." + tag_); }

    Process start(const char *program, const std::string &in, const std::string &out,
                  const std::string &err) const {
        return Process::start(program, dir_.path(),
                              {.in = Stdio::file(in),
                               .out = Stdio::file(out),
                               .err = Stdio::file(err),
                               .user = id_,
                               .umask = umask_});
    }

    const TempDir &dir_;
    const TempDir &logs_;
    std::optional<uid_t> id_;
    mode_t umask_;
    std::string tag_;
    int runs_ = 0;
    std::string server_log_path_;
};

// A directory that two users may write, without the sticky bit (a group's shared
// directory, or 0777): another user's live server, or their files, beside a start.
class SharedDirectoryTest : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) UPCASE_UNAVAILABLE("only root can run the programs as two users");
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0) << strerror(errno);
    }

    TempDir dir;
    TempDir logs;  // root's: every file in it is opened before the user changes
    UserRuns first_user{dir, logs, UNPRIVILEGED_ID, 022};
    UserRuns other_user{dir, logs, OTHER_UNPRIVILEGED_ID, 022};
};

// The other user may not connect to the first one's socket (mode 0755), which proves
// nothing about it: removed, the first server would run on unreachable, and its
// users' clients would reach the second one.
TEST_F(SharedDirectoryTest, AnotherUsersLiveServerIsLeftToIt) {
    auto first = first_user.start_server();
    ASSERT_TRUE(first) << first_user.server_err();

    EXPECT_TRUE(FailedWith(other_user.run(SERVER_PROGRAM, ""), "bind error: Permission denied\n"));
    struct stat st;
    ASSERT_EQ(lstat(dir.file(SERVER_SOCKET_NAME).c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, UNPRIVILEGED_ID) << "the socket is no longer the first user's";

    const ClientRun run = first_user.run(CLIENT_PROGRAM, "secret\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "SECRET\n");
    EXPECT_EQ(first_user.server_log(), "Accept ...\n" + announcement(CLIENT_SOCKET_NAME))
        << "the first server did not serve the client";
    EXPECT_TRUE(first->running());
}

// Another user's lock file, open to all and locked, is not this user's lock: no other
// user can lock a server out. Their stale client socket is as stale to this user's.
TEST_F(SharedDirectoryTest, AnotherUsersFilesLeaveTheStartAlone) {
    const std::string lock_path = dir.file(SERVER_LOCK_NAME);
    const std::string socket_path = dir.file(CLIENT_SOCKET_NAME);
    ASSERT_TRUE(write_file(lock_path, USER_DATA));
    ASSERT_TRUE(make_stale_socket(socket_path));
    for (const std::string &path : {lock_path, socket_path})
        ASSERT_EQ(lchown(path.c_str(), OTHER_UNPRIVILEGED_ID, OTHER_UNPRIVILEGED_ID), 0);
    ASSERT_EQ(chmod(lock_path.c_str(), 0666), 0);
    // Held by the test: flock knows no holder but the open file.
    const UniqueFd held(open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0) << strerror(errno);

    auto server = first_user.start_server();
    ASSERT_TRUE(server) << first_user.server_err();
    const ClientRun run = first_user.run(CLIENT_PROGRAM, "hello\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "HELLO\n");

    struct stat st;
    ASSERT_EQ(lstat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, OTHER_UNPRIVILEGED_ID);
    EXPECT_EQ(st.st_mode & 07777, 0666U);
    EXPECT_EQ(read_file(lock_path), USER_DATA);
}

// The server's files under any umask, any default ACL and over a lock left open to
// others: its socket one that its own user's clients may connect to, the group's and
// others' bits as made; its lock this user's alone; both left behind, the lock released
// by the kernel however the server ends, so that the next start serves.
struct StartUmask {
    const char *name;
    mode_t umask = 022;         // the usual one, unless a row says otherwise
    mode_t socket_mode = 0755;  // the socket's, once the server listens
    // The owner's bits of a default ACL on the directory, whose group and others get
    // r-x (the ACL then takes the umask's place); nothing: no ACL.
    std::optional<mode_t> default_acl_owner = std::nullopt;
    // The mode of a lock file of the user's there before the start; nothing: none.
    std::optional<mode_t> lock_before = std::nullopt;
    mode_t lock_mode = 0600;  // the lock's, once the server listens
};

// Appends the low `bytes` bytes of value to out, least significant first.
void append_little_endian(std::string &out, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The extended attribute that holds a default ACL, in the kernel's little-endian form:
// a version, then one entry (a 16-bit tag and permissions, a 32-bit id) each for the
// owner, the group and others.
std::string default_acl_value(mode_t owner, mode_t group, mode_t other) {
    constexpr std::uint32_t VERSION = 2;
    constexpr std::uint32_t USER_OBJ = 0x01, GROUP_OBJ = 0x04, OTHER = 0x20;
    constexpr std::uint32_t NO_ID = 0xffffffff;
    std::string value;
    append_little_endian(value, VERSION, 4);
    for (const auto &[tag, perm] :
         {std::pair{USER_OBJ, owner}, std::pair{GROUP_OBJ, group}, std::pair{OTHER, other}}) {
        append_little_endian(value, tag, 2);
        append_little_endian(value, perm, 2);
        append_little_endian(value, NO_ID, 4);
    }
    return value;
}

class LockFileTest : public testing::TestWithParam<StartUmask> {};

TEST_P(LockFileTest, IsPrivateAndFreedWhenTheServerIsKilled) {
    const StartUmask &c = GetParam();
    TempDir dir, logs;
    const bool root = geteuid() == 0;
    const uid_t owner = root ? UNPRIVILEGED_ID : geteuid();
    ASSERT_EQ(chown(dir.path().c_str(), owner, owner), 0) << strerror(errno);
    if (c.default_acl_owner) {
        const std::string acl = default_acl_value(*c.default_acl_owner, 05, 05);
        if (setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) !=
            0) {
            if (errno == EOPNOTSUPP)
                UPCASE_UNAVAILABLE("the file system of " + dir.path() + " has no ACLs");
            FAIL() << "setxattr: " << strerror(errno);
        }
    }
    const std::string lock_path = dir.file(SERVER_LOCK_NAME);
    if (c.lock_before) {
        ASSERT_TRUE(write_file(lock_path, ""));
        ASSERT_EQ(chown(lock_path.c_str(), owner, owner), 0) << strerror(errno);
        ASSERT_EQ(chmod(lock_path.c_str(), *c.lock_before), 0) << strerror(errno);
    }
    UserRuns user(dir, logs, root ? std::optional<uid_t>(owner) : std::nullopt, c.umask);

    auto first = user.start_server();
    ASSERT_TRUE(first) << user.server_err();
    struct stat st;
    ASSERT_EQ(lstat(lock_path.c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.lock_mode);
    EXPECT_EQ(st.st_uid, owner);
    ASSERT_EQ(lstat(dir.file(SERVER_SOCKET_NAME).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, c.socket_mode) << "the socket's mode";
    const auto expect_served = [&user] {
        const ClientRun run = user.run(CLIENT_PROGRAM, "hello\n");
        EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
        EXPECT_EQ(run.out, "HELLO\n");
    };
    expect_served();

    first->kill_and_reap();
    auto next = user.start_server();
    ASSERT_TRUE(next) << "no restart after SIGKILL: " << user.server_err();
    expect_served();
}

INSTANTIATE_TEST_SUITE_P(Umasks, LockFileTest,
                         // A narrow umask takes the owner's bits from every new file: from
                         // the socket too, unless the server gives them back.
                         testing::Values(StartUmask{"Open", 0, 0777},
                                         StartUmask{"Narrow", 0400, 0777},
                                         StartUmask{"OwnerReadOnly", 0277, 0700},
                                         StartUmask{"OwnerMayNotWrite", 0200, 0777},
                                         StartUmask{"NobodyMayWrite", 0222, 0755},
                                         StartUmask{"Usual", 022, 0755}),
                         case_name);

// A default ACL takes the umask's place, and may deny the owner what the umask cannot
// any more: the socket then needs the owner's bits given back after the bind, and a new
// lock its fchmod.
INSTANTIATE_TEST_SUITE_P(
    DefaultAcls, LockFileTest,
    testing::Values(StartUmask{.name = "OwnerMayNotWrite", .default_acl_owner = 05},
                    StartUmask{
                        .name = "OwnerReadOnly", .socket_mode = 0655, .default_acl_owner = 04}),
    case_name);

// A lock that the user left open to others is made private at the next start, the
// owner's bits kept: a read-only lock stays read-only, and is locked all the same.
INSTANTIATE_TEST_SUITE_P(
    ExistingLocks, LockFileTest,
    testing::Values(StartUmask{.name = "OthersMayRead", .lock_before = 0644},
                    StartUmask{
                        .name = "EveryoneMayOnlyRead", .lock_before = 0444, .lock_mode = 0400},
                    StartUmask{.name = "OwnerMayOnlyRead", .lock_before = 0400, .lock_mode = 0400}),
    case_name);

// An open of the lock for writing that fails where one for reading works (a mode that
// denies writing, an immutable file, a read-only mount, another process's read lease):
// the lock is opened for reading and held all the same, so a second server is refused.
struct LockWriteRefusal {
    const char *name;
    // Given to the server's first open of its lock; 0: none, the test holds a real read
    // lease on it instead.
    int error;
};

class LockReadOnlyTest : public ServerTableFixture<LockWriteRefusal> {
  protected:
    // The lock is the user's, left by an earlier run: a new one is created apart.
    void SetUp() override {
        const std::string lock_path = dir.file(SERVER_LOCK_NAME);
        ASSERT_TRUE(write_file(lock_path, ""));
        if (GetParam().error == 0) {
            // The server's open for writing breaks the lease: the kernel tells its holder
            // with SIGIO, whose default action would end the test.
            ASSERT_NE(previous_sigio_ = std::signal(SIGIO, SIG_IGN), SIG_ERR);
            lease_.reset(open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(lease_.valid()) << strerror(errno);
            ASSERT_EQ(fcntl(lease_.get(), F_SETLEASE, F_RDLCK), 0) << strerror(errno);
        }
        ServerTableFixture::SetUp();
    }

    void TearDown() override {
        ServerTableFixture::TearDown();
        lease_.reset();
        if (previous_sigio_ != SIG_ERR) (void)std::signal(SIGIO, previous_sigio_);
    }

    ServerOptions server_options() override {
        if (GetParam().error == 0) return {};
        return {.env = with_faults({lock_opens_fail(GetParam().error, 1)}, report)};
    }

    const std::string report = dir.file("faults.report");

  private:
    UniqueFd lease_;
    sighandler_t previous_sigio_ = SIG_ERR;
};

TEST_P(LockReadOnlyTest, HeldAndASecondServerRefused) {
    if (GetParam().error != 0) {
        EXPECT_EQ(read_file(report), "lock open\n") << "faults given";
    }
    const std::string lock_path = dir.file(SERVER_LOCK_NAME);
    const std::optional<int> lock = descriptor_to(server->pid(), lock_path);
    ASSERT_TRUE(lock) << "the server holds no lock file";
    const std::optional<int> flags = descriptor_flags(server->pid(), *lock);
    ASSERT_TRUE(flags) << "no flags shown for the lock";
    EXPECT_EQ(*flags & O_ACCMODE, O_RDONLY) << "the lock is not open for reading alone";
    const UniqueFd other(open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.valid()) << strerror(errno);
    EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock is not held";
    EXPECT_TRUE(FailedWith(run_second_server(dir), "bind error: Address already in use\n"));
    EXPECT_TRUE(serves_a_new_client(dir));
}

INSTANTIATE_TEST_SUITE_P(Refusals, LockReadOnlyTest,
                         testing::Values(LockWriteRefusal{"ModeDeniesWriting", EACCES},
                                         LockWriteRefusal{"ImmutableFile", EPERM},
                                         LockWriteRefusal{"ReadOnlyMount", EROFS},
                                         LockWriteRefusal{"ReadLease", EAGAIN},
                                         LockWriteRefusal{"RealReadLease", 0}),
                         case_name);

// A start over a stale socket holds what a start in an empty directory holds: the
// standard streams, the lock and the listener. The probe's socket is not among them.
TEST(ServerDescriptorsTest, StaleSocketCostsNoDescriptor) {
    TempDir empty, stale;
    ASSERT_TRUE(make_stale_socket(stale.file(SERVER_SOCKET_NAME)));
    auto in_empty = start_server(empty);
    auto over_stale = start_server(stale);
    ASSERT_TRUE(in_empty && over_stale);

    const std::vector<std::string> expected = {"/dev/null", "pipe", SERVER_LOCK_NAME, "server.err",
                                               "socket"};
    EXPECT_EQ(descriptor_kinds(in_empty->pid(), empty.path()), expected);
    EXPECT_EQ(descriptor_kinds(over_stale->pid(), stale.path()), expected);
}

// A stale socket of a program's own name, left by an earlier run, is replaced.
class StaleSocketTest : public testing::TestWithParam<Program> {};

TEST_P(StaleSocketTest, IsReplacedAndServed) {
    const Program &program = GetParam();
    TempDir dir;
    ASSERT_TRUE(make_stale_socket(dir.file(program.socket_name)));
    auto server = start_server(dir);
    ASSERT_TRUE(server) << read_file(dir.file("server.err"));

    const ClientRun run = run_client(dir, "hello\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "HELLO\n");
    EXPECT_EQ(server->read_stdout_line(), announcement(CLIENT_SOCKET_NAME));
}

INSTANTIATE_TEST_SUITE_P(Programs, StaleSocketTest, testing::ValuesIn(PROGRAMS), case_name);

// The probe of a stale name needs a socket of its own. A program that may open no more
// descriptors than it holds by then reports that, rather than take the name for free
// and meet the stale socket at its bind.
struct ProbeWithoutRoom {
    const char *name;
    const char *path;
    const char *socket_name;
    rlim_t descriptors;  // what the program holds when it probes
};

const ProbeWithoutRoom PROBES_WITHOUT_ROOM[] = {
    // The standard streams, the lock and the listener.
    {"Server", SERVER_PROGRAM, SERVER_SOCKET_NAME, 5},
    // The standard streams and the socket that it binds.
    {"Client", CLIENT_PROGRAM, CLIENT_SOCKET_NAME, 4},
};

class DescriptorLimitTest : public testing::TestWithParam<ProbeWithoutRoom> {};

TEST_P(DescriptorLimitTest, ProbeWithoutASocketIsReported) {
    const ProbeWithoutRoom &c = GetParam();
    TempDir dir;
    const std::string socket_path = dir.file(c.socket_name);
    ASSERT_TRUE(make_stale_socket(socket_path));
    // The leak checker's look at the exit needs a descriptor, which the limit leaves none of.
    Process run = Process::start(c.path, dir.path(),
                                 {.out = Stdio::file(dir.file("output")),
                                  .err = Stdio::file(dir.file("error")),
                                  .env = {sanitizer_options_with("detect_leaks=0")},
                                  .descriptor_limit = c.descriptors});
    ASSERT_GT(run.pid(), 0) << run.start_error();
    EXPECT_TRUE(FailedWith(finish_run(run, dir.file("output"), dir.file("error")),
                           "socket error: Too many open files\n"));
    EXPECT_TRUE(wait_for_socket(socket_path, milliseconds(0))) << "the stale socket is gone";
}

INSTANTIATE_TEST_SUITE_P(Programs, DescriptorLimitTest, testing::ValuesIn(PROBES_WITHOUT_ROOM),
                         case_name);

// ---------------------------------------------------------------------------
// The server.

class ServerTest : public ServerFixture {};

// A second server beside a running one leaves it its name and fails at once, also
// when the running one's queue is full or it is stopped; the running one serves on.
struct RunningServerQueue {
    const char *name;
    bool full = false;
    bool stopped = false;  // by SIGSTOP while the second starts
};

const RunningServerQueue RUNNING_SERVER_QUEUES[] = {{.name = "QueueWithRoom"},
                                                    {.name = "FullQueue", .full = true},
                                                    {.name = "Stopped", .stopped = true}};

class SecondServerTest : public ServerTableFixture<RunningServerQueue> {};

TEST_P(SecondServerTest, FailsAtOnceAndTheFirstServesOn) {
    const std::string path = dir.file(SERVER_SOCKET_NAME);
    UniqueFd served = connect_test_client(path, std::nullopt);
    ASSERT_TRUE(served.valid()) << strerror(errno);
    ASSERT_TRUE(write_all(served.get(), "one"));
    ASSERT_EQ(read_some(served.get(), 3), "ONE");
    constexpr std::size_t MORE_THAN_A_QUEUE = 100;
    std::vector<UniqueFd> queued;
    if (GetParam().full) {
        queued = connect_nonblocking(path, MORE_THAN_A_QUEUE);
        ASSERT_LT(queued.size(), MORE_THAN_A_QUEUE) << "the queue never filled";
    }

    if (GetParam().stopped) {
        ASSERT_EQ(kill(server->pid(), SIGSTOP), 0) << strerror(errno);
        ASSERT_TRUE(eventually([&] { return process_state(server->pid()) == 'T'; }));
    }

    EXPECT_TRUE(FailedWith(run_second_server(dir), "bind error: Address already in use\n"));
    if (GetParam().stopped) {
        ASSERT_EQ(kill(server->pid(), SIGCONT), 0) << strerror(errno);
    }

    ASSERT_TRUE(write_all(served.get(), "two"));
    EXPECT_EQ(read_some(served.get(), 3), "TWO");
    served.reset();
    queued.clear();  // idle clients: each holds the server until it leaves
    EXPECT_TRUE(serves_a_new_client(dir));
}

INSTANTIATE_TEST_SUITE_P(RunningServer, SecondServerTest, testing::ValuesIn(RUNNING_SERVER_QUEUES),
                         case_name);

// Where the server's standard output goes.
struct StatusOutput {
    const char *name;
    bool to_file;  // a file, or else a pipe
};

// The status lines must appear while the server runs (it never exits to flush them).
class ServerStatusLinesTest : public testing::TestWithParam<StatusOutput> {};

TEST_P(ServerStatusLinesTest, AppearAsPrinted) {
    const bool to_file = GetParam().to_file;
    TempDir dir;
    const std::string log = dir.file("server.log");
    Process server = Process::start(SERVER_PROGRAM, dir.path(),
                                    {.out = to_file ? Stdio::file(log) : Stdio::pipe(),
                                     .err = Stdio::file(dir.file("server.err"))});
    ASSERT_GT(server.pid(), 0) << server.start_error();
    std::string seen;  // what the pipe delivered so far
    // What the server's output holds once it holds expected, or at the timeout.
    const auto output_reaching = [&](const std::string &expected) {
        if (to_file) return wait_for_content(log, expected);
        while (seen.size() < expected.size()) {
            const auto line = server.read_stdout_line();
            if (!line) break;
            seen += *line;
        }
        return seen;
    };

    ASSERT_EQ(output_reaching("Accept ...\n"), "Accept ...\n");
    const ClientRun run = run_client(dir, "");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(output_reaching("Accept ...\n" + announcement(CLIENT_SOCKET_NAME)),
              "Accept ...\n" + announcement(CLIENT_SOCKET_NAME));
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Stdout, ServerStatusLinesTest,
                         testing::Values(StatusOutput{"Pipe", false}, StatusOutput{"File", true}),
                         case_name);

struct BoundName {
    const char *name;
    // The name the test client binds in dir, or nothing to stay unbound.
    std::function<std::optional<std::string>(const TempDir &)> bound;
    // The name as the server must print it, given the test's directory.
    std::function<std::string(const TempDir &)> shown;
};

// A name in the test's directory, ending in tail, which the server prints as shown_tail.
BoundName in_dir(const char *name, std::string tail, std::string shown_tail) {
    return {.name = name,
            .bound = [tail](const TempDir &dir) { return std::optional(dir.file(tail)); },
            .shown = [shown_tail](const TempDir &dir) { return dir.file(shown_tail); }};
}

// A name that fills the whole path field (no terminator) with fill after the
// directory's path, and the form in which each fill byte must be shown.
BoundName full_path_field(const char *name, char fill, std::string shown_fill) {
    return {.name = name,
            .bound =
                [fill](const TempDir &dir) {
                    return std::optional(name_of_length(dir, MAX_SOCKET_NAME, fill));
                },
            .shown =
                [shown_fill](const TempDir &dir) {
                    std::string shown = dir.path() + "/";
                    for (std::size_t i = shown.size(); i < MAX_SOCKET_NAME; ++i)
                        shown += shown_fill;
                    return shown;
                }};
}

// A name of length bytes that the test binds from inside its directory, all of them
// fill, and the form in which each must be shown. Relative, the name can fill the
// path field with bytes that all need escaping, whatever the directory's path is.
BoundName relative_full_path_field(const char *name, char fill, std::string shown_fill) {
    return {
        .name = name,
        .bound =
            [fill](const TempDir &) { return std::optional(std::string(MAX_SOCKET_NAME, fill)); },
        .shown =
            [shown_fill](const TempDir &) {
                std::string shown;
                for (std::size_t i = 0; i < MAX_SOCKET_NAME; ++i)
                    shown += shown_fill;
                return shown;
            }};
}

class ServerAnnouncesTest : public ServerTableFixture<BoundName> {};

TEST_P(ServerAnnouncesTest, NameTheClientBound) {
    const std::optional<std::string> name = GetParam().bound(dir);

    UniqueFd client = [&] {
        const InDirectory here(dir);  // the relative names bind there
        return connect_test_client(dir.file(SERVER_SOCKET_NAME), name);
    }();
    ASSERT_TRUE(client.valid()) << strerror(errno);
    // One line for the client, whatever its name holds.
    EXPECT_EQ(server->read_stdout_line(), announcement(GetParam().shown(dir)))
        << read_file(dir.file("server.err"));
    ASSERT_TRUE(write_all(client.get(), "still served\n"));
    EXPECT_EQ(read_some(client.get(), 13), "STILL SERVED\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ServerAnnouncesTest,
    testing::Values(BoundName{.name = "Unbound",
                              .bound = [](const TempDir &) { return std::nullopt; },
                              .shown = [](const TempDir &) { return std::string(); }},
                    in_dir("ShortName", "peer.socket", "peer.socket"),
                    full_path_field("FullPathField", 'n', "n"),
                    // A name that would forge the server's own lines shows as one line.
                    in_dir("ForgedLines", "evil\nAccept ...\nclient bind filename fake",
                           "evil\\012Accept ...\\012client bind filename fake"),
                    in_dir("ControlBytes", "tab\there esc\x1b[31m cr\r del\x7f",
                           "tab\\011here esc\\033[31m cr\\015 del\\177"),
                    in_dir("Backslash", "back\\slash\\012", "back\\134slash\\134012"),
                    // Only printable ASCII shows as it is: the bounds of that range, and
                    // the bytes beyond it that a terminal or a log reader may obey.
                    in_dir("PrintableBounds", " !}~", " !}~"),
                    in_dir("ControlBounds", "\x01\x1f\x7f", "\\001\\037\\177"),
                    in_dir("HighBytes", "\x80\x9b\xff", "\\200\\233\\377"),
                    in_dir("Utf8Letter", "caf\xc3\xa9", "caf\\303\\251"),
                    // NEL and CSI as C1 controls, line and paragraph separators, and the
                    // right-to-left override, each in UTF-8.
                    in_dir("Utf8Controls", "\xc2\x85\xc2\x9b\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae",
                           "\\302\\205\\302\\233\\342\\200\\250\\342\\200\\251\\342\\200\\256"),
                    // Every byte escaped: the longest form the server ever prints.
                    relative_full_path_field("FullPathFieldEscaped", '\x01', "\\001")),
    case_name);

struct Payload {
    const char *name;
    std::string bytes;
};

class ServerAnswersTest : public ServerTableFixture<Payload> {};

// One write from the client; the reply may come in any number of chunks.
TEST_P(ServerAnswersTest, EveryByteOfOneWrite) {
    UniqueFd client = connect_test_client(dir.file(SERVER_SOCKET_NAME), std::nullopt);
    ASSERT_TRUE(client.valid()) << strerror(errno);

    const std::string &bytes = GetParam().bytes;
    ASSERT_TRUE(write_all(client.get(), bytes));
    EXPECT_EQ(read_some(client.get(), bytes.size()), upcased(bytes));
}

INSTANTIATE_TEST_SUITE_P(Payloads, ServerAnswersTest,
                         testing::Values(Payload{"AllByteValues", all_byte_values()},
                                         Payload{"SeveralBuffersLong",
                                                 varied_text(3 * 4096 + 123)}),
                         case_name);

TEST_F(ServerTest, QueuesSecondClientUntilFirstCloses) {
    UniqueFd first = connect_test_client(dir.file(SERVER_SOCKET_NAME), dir.file("first.socket"));
    ASSERT_TRUE(first.valid()) << strerror(errno);
    ASSERT_EQ(server->read_stdout_line(), announcement(dir.file("first.socket")));
    ASSERT_TRUE(write_all(first.get(), "first"));
    ASSERT_EQ(read_some(first.get(), 5), "FIRST");

    UniqueFd second = connect_test_client(dir.file(SERVER_SOCKET_NAME), dir.file("second.socket"));
    ASSERT_TRUE(second.valid()) << strerror(errno);
    ASSERT_TRUE(write_all(second.get(), "second"));
    EXPECT_FALSE(readable_within(second.get(), QUIET_PERIOD)) << "answered while first is served";
    EXPECT_FALSE(readable_within(server->stdout_fd(), milliseconds(0)))
        << "announced while first is served";

    first.reset();
    EXPECT_EQ(server->read_stdout_line(), announcement(dir.file("second.socket")));
    EXPECT_EQ(read_some(second.get(), 6), "SECOND");
}

// The leaver's data waits in the server's queue after the leaver has gone, so the
// reply is written to a connection with no reader: that costs only the exchange.
TEST_F(ServerTest, SurvivesClientThatLeavesBeforeItsReply) {
    UniqueFd holder = connect_test_client(dir.file(SERVER_SOCKET_NAME), std::nullopt);
    ASSERT_TRUE(holder.valid()) << strerror(errno);
    ASSERT_EQ(server->read_stdout_line(), announcement(""));
    {
        UniqueFd leaver =
            connect_test_client(dir.file(SERVER_SOCKET_NAME), dir.file("leaver.socket"));
        ASSERT_TRUE(leaver.valid()) << strerror(errno);
        ASSERT_TRUE(write_all(leaver.get(), varied_text(16 * 4096)));
    }
    holder.reset();
    ASSERT_EQ(server->read_stdout_line(), announcement(dir.file("leaver.socket")));

    const ClientRun run = run_client(dir, "next\n");
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
    EXPECT_EQ(run.out, "NEXT\n");
    EXPECT_TRUE(server->running()) << describe_status(server->wait_exit(milliseconds(0)).value());
}

// A client that closes with its reply unread resets the connection: the server's
// next read fails (ECONNRESET) instead of seeing the end, which costs only that exchange.
TEST_F(ServerTest, ServesNextClientAfterAResetConnection) {
    {
        UniqueFd resetter = connect_test_client(dir.file(SERVER_SOCKET_NAME), std::nullopt);
        ASSERT_TRUE(resetter.valid()) << strerror(errno);
        ASSERT_TRUE(write_all(resetter.get(), "hello"));
        ASSERT_TRUE(readable_within(resetter.get(), IO_TIMEOUT)) << "no reply came";
    }
    ASSERT_EQ(server->read_stdout_line(), announcement(""));
    EXPECT_TRUE(serves_a_new_client(dir));
    EXPECT_TRUE(server->running()) << describe_status(server->wait_exit(milliseconds(0)));
}

// Each finished connection is closed: after hundreds, the server holds what it held
// after one, each count taken while one connection is open.
TEST_F(ServerTest, DescriptorCountStaysFlatOverManyConnections) {
    constexpr int CONNECTIONS = 300;
    const auto count_while_serving = [&] {
        const UniqueFd conn = answered_connection(dir);
        EXPECT_TRUE(conn.valid()) << "not answered";
        return open_descriptors(server->pid());
    };
    const std::optional<std::size_t> first = count_while_serving();
    ASSERT_TRUE(first) << "/proc shows no descriptors";
    for (int i = 0; i < CONNECTIONS; ++i)
        ASSERT_TRUE(answered_connection(dir).valid()) << "connection " << i << " not answered";
    EXPECT_EQ(count_while_serving(), first);
}

// The listening queue holds the backlog that the manual page promises. Connects that
// do not wait count it, while the server is busy with one client: Linux queues one
// more than the backlog, so a backlog of 20 takes exactly 21 before EAGAIN.
TEST_F(ServerTest, QueuesTwentyWhileServingOne) {
    constexpr std::size_t PROMISED_BACKLOG = 20;
    const UniqueFd served = answered_connection(dir);
    ASSERT_TRUE(served.valid()) << "not answered";
    const std::vector<UniqueFd> queued = connect_nonblocking(dir.file(SERVER_SOCKET_NAME), 100);
    EXPECT_EQ(queued.size(), PROMISED_BACKLOG + 1);
}

// A log that reaches the file-size limit loses its later lines, never the service.
TEST(ServerLogTest, FileSizeLimitCostsOnlyTheLinesBeyondIt) {
    constexpr unsigned long LIMIT = 1024;
    constexpr int CLIENTS = 40;  // 11 + 40 * 33 bytes of lines: more than the limit holds
    TempDir dir;
    const std::string log = dir.file("server.log");
    Process server = [&] {
        const ScopedFileSizeLimit limit(LIMIT);
        return Process::start(
            SERVER_PROGRAM, dir.path(),
            {.out = Stdio::file(log), .err = Stdio::file(dir.file("server.err"))});
    }();
    ASSERT_GT(server.pid(), 0) << server.start_error();
    std::string expected_log = "Accept ...\n";
    ASSERT_EQ(wait_for_content(log, expected_log), expected_log);

    for (int i = 0; i < CLIENTS; ++i) {
        const ClientRun run = run_client(dir, "hello\n");
        ASSERT_TRUE(ExitedWith(run.status, 0)) << "client " << i << ": " << run.err;
        ASSERT_EQ(run.out, "HELLO\n") << "client " << i;
        expected_log += announcement(CLIENT_SOCKET_NAME);
    }
    ASSERT_GT(expected_log.size(), LIMIT);
    EXPECT_TRUE(server.running()) << describe_status(server.wait_exit(milliseconds(0)));
    EXPECT_EQ(wait_for_content(log, expected_log.substr(0, LIMIT)), expected_log.substr(0, LIMIT));
    EXPECT_EQ(read_file(dir.file("server.err")), "");
}

// ---------------------------------------------------------------------------
// The client against the real server: what goes in comes back upper-cased.

class ClientTest : public ServerFixture {};

class ClientRelaysTest : public ServerTableFixture<Payload> {};

TEST_P(ClientRelaysTest, WholeInputInOrder) {
    const ClientRun run = run_client(dir, GetParam().bytes);
    EXPECT_TRUE(ExitedWith(run.status, 0));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, upcased(GetParam().bytes));
    EXPECT_EQ(server->read_stdout_line(), announcement(CLIENT_SOCKET_NAME));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ClientRelaysTest,
    testing::Values(Payload{"Empty", ""}, Payload{"Lines", "hello\nWorld 42!\n"},
                    Payload{"LastLineWithoutNewline", "one\ntwo"},
                    Payload{"LineLongerThanBuffer", varied_text(3 * 4095 + 17) + "\nend\n"},
                    Payload{"NulBytes", std::string("a\0b\n\0\0tail\0", 11)},
                    Payload{"AllByteValues", all_byte_values()}),
    case_name);

TEST_F(ClientTest, TwoInTurnBothAnnounced) {
    for (const char *line : {"first\n", "second\n"}) {
        const ClientRun run = run_client(dir, line);
        EXPECT_TRUE(ExitedWith(run.status, 0)) << run.err;
        EXPECT_EQ(run.out, upcased(line));
        EXPECT_EQ(server->read_stdout_line(), announcement(CLIENT_SOCKET_NAME));
    }
}

// ---------------------------------------------------------------------------
// The client's failures: one line on stderr, status 255, no reply printed. A server
// beside it must have been sent nothing but input: it serves on.

struct ClientFailure {
    const char *name;
    enum class Setup { Nothing, StaleServerSocket, Server };
    Setup setup = Setup::Server;  // what waits at the server's name when the client starts
    // Standard input and output; inherit: the test's file of input lines, and a file
    // for the output.
    Stdio in = Stdio::inherit();
    Stdio out = Stdio::inherit();
    const char *expected_err;
};

class ClientFailsTest : public testing::TestWithParam<ClientFailure> {};

TEST_P(ClientFailsTest, ExitsWith255AndOneErrorLine) {
    const ClientFailure &c = GetParam();
    TempDir dir;
    std::optional<Process> server;
    if (c.setup == ClientFailure::Setup::Server) {
        server = start_server(dir);
        ASSERT_TRUE(server) << read_file(dir.file("server.err"));
    } else if (c.setup == ClientFailure::Setup::StaleServerSocket) {
        ASSERT_TRUE(make_stale_socket(dir.file(SERVER_SOCKET_NAME)));
    }
    const std::string in_path = dir.file("input");
    const std::string out_path = dir.file("output");
    const std::string err_path = dir.file("error");
    ASSERT_TRUE(write_file(in_path, "hello\nworld\n"));
    const auto given = [](const Stdio &stream, const std::string &path) {
        return stream.kind == Stdio::Kind::Inherit ? Stdio::file(path) : stream;
    };

    Process client = start_client(
        dir,
        {.in = given(c.in, in_path), .out = given(c.out, out_path), .err = Stdio::file(err_path)});
    ASSERT_GT(client.pid(), 0) << client.start_error();
    EXPECT_TRUE(FailedWith(finish_run(client, out_path, err_path), c.expected_err));
    if (!server) return;
    EXPECT_TRUE(server->running());
    EXPECT_TRUE(serves_a_new_client(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ClientFailsTest,
    testing::Values(ClientFailure{.name = "NoServer",
                                  .setup = ClientFailure::Setup::Nothing,
                                  .expected_err = "connect error: No such file or directory\n"},
                    ClientFailure{.name = "StaleServerSocket",
                                  .setup = ClientFailure::Setup::StaleServerSocket,
                                  .expected_err = "connect error: Connection refused\n"},
                    ClientFailure{.name = "OutputFull",
                                  .out = Stdio::file("/dev/full"),
                                  .expected_err = "output error: No space left on device\n"},
                    ClientFailure{.name = "InputIsDirectory",
                                  .in = Stdio::file("/"),
                                  .expected_err = "input error: Is a directory\n"},
                    // A standard stream closed or unusable: the client must report that stream's
                    // failure, not read or write its own socket.
                    ClientFailure{.name = "StdinClosed",
                                  .in = Stdio::closed(),
                                  .expected_err = "input error: Bad file descriptor\n"},
                    // Open, but for writing only: every read fails.
                    ClientFailure{.name = "StdinWriteOnly",
                                  .in = Stdio::opened("/dev/null", O_WRONLY),
                                  .expected_err = "input error: Bad file descriptor\n"},
                    ClientFailure{.name = "StdoutClosed",
                                  .out = Stdio::closed(),
                                  .expected_err = "output error: Bad file descriptor\n"}),
    case_name);

// Output past the file-size limit is reported like any failed write of the output.
TEST(ClientOutputTest, FileSizeLimitReportedAsOutputError) {
    constexpr unsigned long LIMIT = 1024;
    TempDir dir;
    auto server = start_server(dir);
    ASSERT_TRUE(server);
    std::string input;
    while (input.size() <= 2 * LIMIT)
        input += varied_text(50) + "\n";
    ASSERT_TRUE(write_file(dir.file("input"), input));

    Process client = [&] {
        const ScopedFileSizeLimit limit(LIMIT);
        return start_client(dir, dir.file("input"), dir.file("output"), dir.file("error"));
    }();
    ASSERT_GT(client.pid(), 0) << client.start_error();
    EXPECT_TRUE(ExitedWith(client.wait_exit(), 255));
    EXPECT_EQ(read_file(dir.file("error")), "output error: File too large\n");
    EXPECT_EQ(read_file(dir.file("output")), upcased(input).substr(0, LIMIT));
}

// ---------------------------------------------------------------------------
// A hostile environment: standard streams closed or unusable (a directory that the
// programs may not write is among the unbindable names). Each must end with a clear
// error, or serve on.

// The server started with standard output closed, and standard input too: its lock,
// its listening socket and its connections must not take their numbers, or the status
// lines it prints would go into the lock file, or to a client instead of the reply.
struct ClosedStreams {
    const char *name;
    Stdio in;
    bool lock_name_a_directory;  // no lock file then takes a number before the listener
};

class ServerStreamsTest : public testing::TestWithParam<ClosedStreams> {};

TEST_P(ServerStreamsTest, StatusLinesNeverReachAClient) {
    const ClosedStreams &c = GetParam();
    const TempDir dir;
    const std::string lock_path = dir.file(SERVER_LOCK_NAME);
    if (c.lock_name_a_directory) {
        ASSERT_EQ(mkdir(lock_path.c_str(), 0700), 0) << strerror(errno);
    }
    const std::string err_path = dir.file("server.err");
    Process server =
        Process::start(SERVER_PROGRAM, dir.path(),
                       {.in = c.in, .out = Stdio::closed(), .err = Stdio::file(err_path)});
    ASSERT_GT(server.pid(), 0) << server.start_error();

    // The server binds before it listens: a connect may be refused for a moment.
    UniqueFd conn;
    ASSERT_TRUE(eventually([&] {
        conn = connect_test_client(dir.file(SERVER_SOCKET_NAME), std::nullopt);
        return conn.valid();
    })) << read_file(err_path);
    ASSERT_TRUE(write_all(conn.get(), "hello"));
    ASSERT_EQ(shutdown(conn.get(), SHUT_WR), 0);
    EXPECT_EQ(read_until_eof(conn.get()), "HELLO");
    // read_until_eof stops at its timeout too: the end of stream must be there now.
    std::string beyond;
    EXPECT_EQ(read_once(conn.get(), beyond, 1, milliseconds(0)), 0) << "the server never closed";
    EXPECT_EQ(read_file(err_path), "");
    if (!c.lock_name_a_directory) {
        EXPECT_EQ(read_file(lock_path), "") << "status lines went into the lock file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ServerStreamsTest,
    testing::Values(ClosedStreams{"StdinAndStdoutClosed", Stdio::closed(), false},
                    ClosedStreams{"StdoutClosed", Stdio::file("/dev/null"), false},
                    ClosedStreams{"StdinAndStdoutClosedLockNameADirectory", Stdio::closed(), true}),
    case_name);

// ---------------------------------------------------------------------------
// The client against a stand-in server that behaves as the real one cannot.

// Starts the client in dir with stdin from a file holding input and stdout, stderr
// to dir/output and dir/error.
Process start_client_on(const TempDir &dir, std::string_view input) {
    EXPECT_TRUE(write_file(dir.file("input"), input));
    return start_client(dir, dir.file("input"), dir.file("output"), dir.file("error"));
}

// Each reply comes in two parts, the second once the first is printed. The second
// carries the start of the next reply too, which the client must keep for that reply:
// it prints exactly each reply's length before it sends the next piece.
TEST(ClientPeerTest, PrintsWholeReplyBeforeNextPiece) {
    TempDir dir;
    const std::vector<std::string> pieces = {"one\n", varied_text(4095), "\n", "last"};
    std::string input;
    for (const auto &piece : pieces)
        input += piece;
    const std::string replies = upcased(input);
    constexpr std::size_t CARRIED = 3;  // of the next reply, at most half of it

    std::string fault;  // the first thing the peer saw go wrong
    bool closed_after_last = false;
    PeerServer peer(dir, [&](int conn) {
        std::size_t start = 0;  // of this piece's reply, in replies
        std::size_t sent = 0;   // of replies
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string &piece = pieces[i];
            if (read_some(conn, piece.size()) != piece) {
                fault = "piece " + piece.substr(0, 8) + " did not arrive whole";
                return;
            }
            // The start of this reply, sent with the last one, may be printed already.
            const std::string printed = read_file(dir.file("output"));
            if (printed.size() < start || printed.size() > sent ||
                replies.compare(0, printed.size(), printed) != 0) {
                fault = "sent " + piece.substr(0, 8) + " before printing the earlier replies";
                return;
            }
            const std::size_t half = std::max(sent, start + piece.size() / 2);
            (void)write_all(conn, replies.substr(sent, half - sent));
            sent = half;
            if (readable_within(conn, QUIET_PERIOD)) {
                fault = "moved on after half the reply to " + piece.substr(0, 8);
                return;
            }
            if (wait_for_content(dir.file("output"), replies.substr(0, half)) !=
                replies.substr(0, half)) {
                fault = "printed other than the first half of the reply to " + piece.substr(0, 8);
                return;
            }
            start += piece.size();
            const std::size_t next = i + 1 < pieces.size() ? pieces[i + 1].size() : 0;
            const std::size_t through = start + std::min(CARRIED, next / 2);
            (void)write_all(conn, replies.substr(sent, through - sent));
            sent = through;
        }
        closed_after_last = sees_eof(conn);
    });
    ASSERT_TRUE(peer.listening());

    Process client = start_client_on(dir, input);
    ASSERT_GT(client.pid(), 0) << client.start_error();
    EXPECT_TRUE(ExitedWith(client.wait_exit(), 0));
    EXPECT_TRUE(peer.join()) << "the client never connected";
    EXPECT_EQ(fault, "");
    EXPECT_TRUE(closed_after_last);
    EXPECT_EQ(read_file(dir.file("output")), replies);
    EXPECT_EQ(read_file(dir.file("error")), "");
}

// A peer that closes before the whole reply has come: the client prints what arrived,
// then reports the read. One that closes with input unread resets the connection, so
// that the read fails with an error rather than at the end of stream.
struct CutOffPeer {
    const char *name;
    PeerServer::Script script;
    const char *printed;
};

const CutOffPeer CUT_OFF_PEERS[] = {
    {.name = "ReplyCutShort",
     .script =
         [](int conn) {
             if (read_some(conn, 6) == "hello\n") (void)write_all(conn, "HEL");
         },
     .printed = "HEL"},
    {.name = "ResetConnectionAwaitingReply",
     .script = [](int conn) { (void)read_some(conn, 3); },
     .printed = ""},
};

class ClientCutOffTest : public testing::TestWithParam<CutOffPeer> {};

TEST_P(ClientCutOffTest, PrintsWhatArrivedAndReportsTheRead) {
    TempDir dir;
    PeerServer peer(dir, GetParam().script);
    ASSERT_TRUE(peer.listening());

    Process client = start_client_on(dir, "hello\nworld\n");
    ASSERT_GT(client.pid(), 0) << client.start_error();
    const ClientRun run = finish_run(client, dir.file("output"), dir.file("error"));
    EXPECT_TRUE(ExitedWith(run.status, 255));
    EXPECT_EQ(run.out, GetParam().printed);
    EXPECT_EQ(run.err, "read error: Connection reset by peer\n");
    EXPECT_TRUE(peer.join()) << "the client never connected";
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientCutOffTest, testing::ValuesIn(CUT_OFF_PEERS), case_name);

// With standard error closed the socket must not take its number, or the error line
// of a failed output would be sent to the peer.
TEST(ClientPeerTest, ErrorLineNeverReachesPeerWithStderrClosed) {
    TempDir dir;
    std::string received;
    PeerServer peer(dir, [&](int conn) {
        received = read_some(conn, 6);
        if (received == "hello\n") (void)write_all(conn, "HELLO\n");
        received += read_until_eof(conn);
    });
    ASSERT_TRUE(peer.listening());
    ASSERT_TRUE(write_file(dir.file("input"), "hello\n"));

    Process client = start_client(dir, {.in = Stdio::file(dir.file("input")),
                                        .out = Stdio::file("/dev/full"),
                                        .err = Stdio::closed()});
    ASSERT_GT(client.pid(), 0) << client.start_error();
    EXPECT_TRUE(ExitedWith(client.wait_exit(), 255));
    EXPECT_TRUE(peer.join()) << "the client never connected";
    EXPECT_EQ(received, "hello\n") << "the peer got more than the input";
}

TEST(ClientPeerTest, ReportsServerGoneBeforeSend) {
    TempDir dir;
    PeerServer peer(dir, [](int) {});  // accepts and hangs up at once
    ASSERT_TRUE(peer.listening());

    // Input arrives only after the peer has hung up, so the send must fail.
    Process client = start_client(dir, {.in = Stdio::pipe(),
                                        .out = Stdio::file(dir.file("output")),
                                        .err = Stdio::file(dir.file("error"))});
    ASSERT_GT(client.pid(), 0) << client.start_error();
    ASSERT_TRUE(peer.join()) << "the client never connected";
    ASSERT_TRUE(write_all(client.stdin_fd(), "hello\n"));
    client.close_stdin();

    EXPECT_TRUE(
        FailedWith(finish_run(client, dir.file("output"), dir.file("error")),
                   testing::MatchesRegex("write error: (Broken pipe|Connection reset by peer)\n")));
}

}  // namespace
}  // namespace upcase_test
