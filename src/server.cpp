// server: answers every chunk a client sends with its upper-case form, one client
// at a time, on the local socket "serv.socket" in the working directory.
#include "wrap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int LISTEN_BACKLOG = 20;

// Mode bits: the owner's read and write (0600), and all of the group's and others' (077).
constexpr mode_t OWNER_READ_WRITE = S_IRUSR | S_IWUSR;
constexpr mode_t GROUP_AND_OTHERS = S_IRWXG | S_IRWXO;

// A descriptor sent into a connection would wait in the server's queue, which the
// server reads only while it serves that client: a client that sent its own socket
// there could leave and still hold the server. Connections inherit the refusal.
void refuse_descriptors(int fd) {
    const int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof(off)) != 0 && errno != ENOPROTOOPT)
        perr_exit("setsockopt error");  // ENOPROTOOPT: a kernel before 6.16; serve without it
}

// Every file the server makes, its socket and its lock, must be one its owner may use:
// a socket of mode 0500 would have the server listen where none of its user's clients
// may connect, and refuse its own next start. The group's and others' bits stay the
// user's choice. (A directory's default ACL takes the umask's place: see
// let_owner_use_socket.)
void let_owner_use_new_files() {
    const mode_t mask = umask(0);
    (void)umask(mask & GROUP_AND_OTHERS);  // umask cannot fail
}

// Held for the server's whole life: between its probe of a stale socket and its listen,
// another server of this user could take the name, or take this one's for stale.
constexpr char SERVER_LOCK_PATH[] = "serv.socket.lock";
// O_NOFOLLOW for a link put at the name after the look; O_NONBLOCK, so that a FIFO put
// there meanwhile cannot hold the start.
constexpr int LOCK_OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool is_own_regular_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Whether an open for writing that failed with error may still work for reading: a
// file of mode 0400 (EACCES), an immutable one (EPERM), a read-only mount (EROFS), or a
// read lease that another process of this user holds (EAGAIN, which is EWOULDBLOCK).
bool readable_all_the_same(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == EAGAIN;
}

// Clears the group's and others' bits of the opened lock st, so that no other user may
// open it from now on to hold it; the owner's stay, a lock of mode 0400 read-only. An
// immutable file or a read-only mount refuses the change, which is no reason to stop.
void keep_lock_private(int fd, const struct stat &st) {
    if ((st.st_mode & GROUP_AND_OTHERS) != 0) (void)fchmod(fd, st.st_mode & S_IRWXU);
}

// Opens the lock file that a look found, for writing where this user may: on NFS only
// such a descriptor can be locked, while flock itself needs none. Returns -1 if it
// cannot be opened, or if the file opened is no longer the one looked at (ENOENT if it
// is gone).
int open_looked_at_lock_file(const struct stat &looked) {
    int fd = open(SERVER_LOCK_PATH, O_RDWR | LOCK_OPEN_FLAGS);
    if (fd < 0 && readable_all_the_same(errno))
        fd = open(SERVER_LOCK_PATH, O_RDONLY | LOCK_OPEN_FLAGS);
    if (fd < 0) return -1;
    struct stat st;
    const bool same = fstat(fd, &st) == 0 && st.st_dev == looked.st_dev &&
                      st.st_ino == looked.st_ino && is_own_regular_file(st);
    if (same) {
        keep_lock_private(fd, st);
        return fd;
    }
    (void)close(fd);  // swapped since the look: set aside, never read or written
    return -1;
}

// Creates the lock file, or returns -1 (EEXIST if another start created it first).
int create_lock_file() {
    // Apart from the open of an existing one: in a sticky directory an O_CREAT open of
    // another user's file fails.
    const int fd =
        open(SERVER_LOCK_PATH, O_RDWR | LOCK_OPEN_FLAGS | O_CREAT | O_EXCL, OWNER_READ_WRITE);
    // A directory's default ACL takes the umask's place, and may have given the group
    // or others access, or taken the owner's writing: the lock is 0600 either way.
    if (fd >= 0) (void)fchmod(fd, OWNER_READ_WRITE);
    return fd;
}

// Opens this user's lock file, creating it if there is none. Only this user's own
// regular file is ever opened: anything else found at the name is left as it is, and
// -1 returned, as for a file that cannot be opened.
int open_own_lock_file() {
    // Twice at most: a file created between the look and the create is looked at anew.
    for (int look = 0; look < 2; ++look) {
        struct stat st;
        if (lstat(SERVER_LOCK_PATH, &st) == 0) {
            if (!is_own_regular_file(st)) return -1;
            const int fd = open_looked_at_lock_file(st);
            if (fd >= 0 || errno != ENOENT) return fd;
        } else if (errno != ENOENT) {
            return -1;
        }
        const int fd = create_lock_file();
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Ends the start when another server of this user holds the lock; where no lock can
// be had (no file of ours, no locking), the probe of the socket alone protects.
void lock_out_other_servers() {
    const int fd = open_own_lock_file();
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) return;  // held until the exit
    if (errno == EWOULDBLOCK) {
        errno = EADDRINUSE;  // a server of ours runs here
        perr_exit("bind error");
    }
    (void)close(fd);
}

// Clears addr's name for the bind, when the look finds a stale socket there. A socket
// that this user may not probe may be another user's live one: removed, that server
// would run on unreachable. What is left there, the bind reports.
void remove_stale_socket(const sockaddr_un &addr, socklen_t len) {
    const NameLook look = look_at_socket_name(addr, len);
    switch (look.holder) {
        case NameHolder::StaleSocket:
            if (remove_socket_name(addr.sun_path) != 0) perr_exit("bind error");
            return;
        case NameHolder::ProbeDenied:
        case NameHolder::ProbeFailed:
        case NameHolder::LookFailed:
            errno = look.error;  // a look that proves nothing: the file is left alone
            perr_exit("bind error");
        case NameHolder::NoProbeSocket:
            errno = look.error;
            perr_exit("socket error");
        case NameHolder::Nothing:
        case NameHolder::SocketInUse:
        case NameHolder::NotASocket:
            return;
    }
}

// Gives the owner read and write on the socket just bound at path, where a directory's
// default ACL denied either, the group's and others' bits as made. Only this user's
// socket is changed; a change that fails ends the start, the socket removed again. A
// look that fails ends it too, and leaves what is at the name, which is not known.
void let_owner_use_socket(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) perr_exit("bind error");
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return;  // not ours: left to its owner
    if ((st.st_mode & OWNER_READ_WRITE) == OWNER_READ_WRITE) return;
    if (chmod(path, (st.st_mode & ALLPERMS) | OWNER_READ_WRITE) == 0) return;
    const int error = errno;
    (void)remove_socket_name(path);  // the reason to report is the chmod's
    errno = error;
    perr_exit("bind error");
}

// Returns a socket that listens on the server's name, once this start holds the name
// alone; every failure on the way is fatal.
int open_listener() {
    let_owner_use_new_files();
    lock_out_other_servers();
    const int fd = Socket(AF_UNIX, SOCK_STREAM, 0);
    refuse_descriptors(fd);
    sockaddr_un addr;
    const socklen_t len = fill_local_address(&addr, SERVER_SOCKET_PATH);
    remove_stale_socket(addr, len);
    Bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    let_owner_use_socket(addr.sun_path);
    Listen(fd, LISTEN_BACKLOG);
    return fd;
}

// An escaped byte is shown as a backslash and its three octal digits, of three bits
// each, the most significant first.
constexpr int OCTAL_DIGITS = 3;
constexpr int OCTAL_DIGIT_BITS = 3;
constexpr unsigned OCTAL_DIGIT_MASK = (1U << OCTAL_DIGIT_BITS) - 1;

// The longest name an accept can report, and its shown form when every byte of it
// is escaped.
constexpr size_t MAX_NAME_LEN = sizeof(sockaddr_un::sun_path);
constexpr size_t MAX_SHOWN_LEN = (1 + OCTAL_DIGITS) * MAX_NAME_LEN;

// Printable ASCII: the blank (32) to the tilde (126).
constexpr unsigned char FIRST_PRINTABLE = ' ';
constexpr unsigned char LAST_PRINTABLE = '~';

// Only printable ASCII is shown as it is. Control bytes, DEL, C1 controls (raw or in
// UTF-8) and Unicode's line separators could break the log line or drive the terminal
// that shows it; the backslash is escaped so that the shown form reads back uniquely.
bool needs_escape(unsigned char c) {
    return c < FIRST_PRINTABLE || c > LAST_PRINTABLE || c == '\\';
}

// Stores name (len <= MAX_NAME_LEN bytes, no NUL among them) in shown as one line
// fragment that holds no control byte, NUL-terminated.
void escape_name(const char *name, size_t len, char (&shown)[MAX_SHOWN_LEN + 1]) {
    static constexpr char octal[] = "01234567";
    size_t out = 0;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!needs_escape(c)) {
            shown[out++] = static_cast<char>(c);
            continue;
        }
        shown[out++] = '\\';
        for (int digit = OCTAL_DIGITS - 1; digit >= 0; --digit)
            shown[out++] = octal[(c >> (digit * OCTAL_DIGIT_BITS)) & OCTAL_DIGIT_MASK];
    }
    shown[out] = '\0';
}

// Prints the name the client bound, up to its first NUL, escaped so that it is one
// log line the client cannot forge. The length is bounded by the storage, since the
// platform reports the untruncated length of a name too long to fit.
void announce_client(const sockaddr_un &addr, socklen_t len) {
    constexpr size_t family_len = offsetof(sockaddr_un, sun_path);
    const size_t stored = len < sizeof(addr) ? len : sizeof(addr);
    const size_t filled = stored > family_len ? stored - family_len : 0;
    char shown[MAX_SHOWN_LEN + 1];
    escape_name(addr.sun_path, strnlen(addr.sun_path, filled), shown);
    (void)std::printf("client bind filename %s\n", shown);
}

// The byte's upper-case form: a-z to A-Z; every other byte, 128-255 included, stays.
// Without a branch, a loop of these can be converted many bytes at a time.
char upper_ascii(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    const bool lower = static_cast<unsigned char>(c - 'a') <= 'z' - 'a';
    return static_cast<char>(lower ? c - ('a' - 'A') : c);
}

// Bytes converted in one step. At -O2, the package's level, the compiler converts a
// loop only when its count leaves no remainder: whole blocks, then the rest byte by byte.
constexpr size_t UPPER_BLOCK = 16;

// a-z to A-Z in place, every byte of buf[0, len) stored, changed or not.
void to_upper_ascii(char *buf, size_t len) {
    size_t i = 0;
    for (; len - i >= UPPER_BLOCK; i += UPPER_BLOCK) {
        for (size_t j = 0; j < UPPER_BLOCK; ++j)
            buf[i + j] = upper_ascii(buf[i + j]);
    }
    for (; i < len; ++i)
        buf[i] = upper_ascii(buf[i]);
}

// Answers the client until it closes the connection or the connection fails.
void serve_client(int conn) {
    char buf[IO_BUFFER_SIZE];
    for (;;) {
        const ssize_t n = Read(conn, buf, sizeof(buf));
        if (n <= 0) return;
        to_upper_ascii(buf, static_cast<size_t>(n));
        if (Writen(conn, buf, static_cast<size_t>(n)) < 0) return;
    }
}

}  // namespace

int main() {
    // Both signals would kill the server. Ignored, a write to a client that has left,
    // or to a log at the file-size limit, fails instead: the client loses its own
    // exchange, the log the lines beyond the limit, and the server serves on.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
        perr_exit("signal error");
    reserve_standard_streams();
    // Each status line goes out as printed, so a log in a pipe or file is complete. A
    // line that cannot be printed must not stop the service: the prints' results are
    // not examined. (setvbuf fails only for an unknown mode or after output began.)
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int listen_fd = open_listener();
    (void)std::puts("Accept ...");
    for (;;) {
        sockaddr_un client;
        socklen_t len = sizeof(client);
        const int conn = Accept(listen_fd, reinterpret_cast<sockaddr *>(&client), &len);
        announce_client(client, len);
        serve_client(conn);
        // The exchange is over either way; nothing is left to flush.
        (void)close(conn);
    }
}
