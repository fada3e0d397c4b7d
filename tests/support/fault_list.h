// The faults that a started program can be given, each said once: the environment
// variable that gives it (faults.cpp writes it), what it does, and the lines that the
// fault library (fault_library.cpp) appends to its report when it gives it, which the
// tests count. Header-only and free of GoogleTest, as call_faults.h: the preloaded
// library reads it too. A new fault: tests/support/README.md, "Faults".
#pragma once

namespace upcase_test::fault {

// Names the file that the library appends its report's lines to.
inline constexpr char REPORT_VARIABLE[] = "UPCASE_FAULT_REPORT";

// One fault: its variable, and its report's line for a call that it failed or held;
// a fault on transfers also says a call that it cut short and one that moved nothing.
struct Entry {
    const char *variable;
    const char *given;
    const char *shortened = nullptr;
    const char *moved_nothing = nullptr;
};

// The first N binds fail with an errno, and bind nothing (binds_fail).
inline constexpr Entry BIND{"UPCASE_FAULT_BIND", "bind\n"};
// The first N accepts fail with an errno, and take no connection (accepts_fail).
inline constexpr Entry ACCEPT{"UPCASE_FAULT_ACCEPT", "accept\n"};
// The first N setsockopt calls fail with an errno, and set nothing (setsockopts_fail).
inline constexpr Entry SETSOCKOPT{"UPCASE_FAULT_SETSOCKOPT", "setsockopt\n"};
// The first N flock calls fail with an errno, and lock nothing (flocks_fail).
inline constexpr Entry FLOCK{"UPCASE_FAULT_FLOCK", "flock\n"};
// The first N connects fail with an errno: a probe of a socket's name is a program's
// first connect (connects_fail).
inline constexpr Entry CONNECT{"UPCASE_FAULT_CONNECT", "connect\n"};
// The first N opens of the server's lock file fail with an errno (lock_opens_fail).
inline constexpr Entry LOCK_OPEN{"UPCASE_FAULT_LOCK_OPEN", "lock open\n"};
// The first N looks (lstat) at the server's lock file fail with an errno (lock_lstats_fail).
inline constexpr Entry LOCK_LSTAT{"UPCASE_FAULT_LOCK_LSTAT", "lock lstat\n"};
// The first listen, or the first unlink, waits until the file that the variable names
// exists; its line is reported when the wait begins (listen_waits_for, unlink_waits_for).
inline constexpr Entry LISTEN_CUE{"UPCASE_FAULT_LISTEN_CUE", "listen waits\n"};
inline constexpr Entry UNLINK_CUE{"UPCASE_FAULT_UNLINK_CUE", "unlink waits\n"};
// Every write to standard output fails, moves at most N bytes, or moves nothing
// (stdout_writes_at_most, stdout_writes_nothing).
inline constexpr Entry STDOUT_WRITE{"UPCASE_FAULT_STDOUT", "write failed\n", "short write\n",
                                    "write moved nothing\n"};
// Every write and send on a socket, likewise (socket_writes_at_most): one variable,
// each call its own lines.
inline constexpr char SOCKET_VARIABLE[] = "UPCASE_FAULT_SOCKET";
inline constexpr Entry SOCKET_WRITE{SOCKET_VARIABLE, "socket write failed\n",
                                    "short socket write\n", "socket write moved nothing\n"};
inline constexpr Entry SOCKET_SEND{SOCKET_VARIABLE, "send failed\n", "short send\n",
                                   "send moved nothing\n"};

}  // namespace upcase_test::fault
