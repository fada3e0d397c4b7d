// The faults that a started program can be given, each said once: the environment
// variable that gives it (faults.cpp writes it), what it does, and the lines that the
// fault library (fault_library.cpp) appends to its report when it gives it, which the
// tests count. Header-only and free of GoogleTest, as call_faults.h: the preloaded
// library reads it too. A new fault: tests/support/README.md, "A new fault on cue".
#pragma once

#include "support/file_names.h"

namespace upcase_test::fault_list {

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
// The first N looks (lstat) at one of the programs' files fail with an errno, each
// file's counted apart (lstats_fail; LSTATS below says whose is which).
inline constexpr Entry LOCK_LSTAT{"UPCASE_FAULT_LOCK_LSTAT", "lock lstat\n"};
inline constexpr Entry SERVER_SOCKET_LSTAT{"UPCASE_FAULT_SERVER_SOCKET_LSTAT",
                                           "server socket lstat\n"};
inline constexpr Entry CLIENT_SOCKET_LSTAT{"UPCASE_FAULT_CLIENT_SOCKET_LSTAT",
                                           "client socket lstat\n"};
// Right after the first look at the lock file, the file that the variable names is
// renamed onto the lock's name, as a user who may rename files there could
// (lock_replaced_after_its_lstat).
inline constexpr Entry LOCK_REPLACED{"UPCASE_FAULT_LOCK_REPLACED", "lock replaced\n"};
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

// The file whose looks an lstat fault fails: a look at any other file goes through.
struct LookedAtFile {
    const char *name;
    const Entry &fault;
};

inline constexpr LookedAtFile LSTATS[] = {{SERVER_LOCK_NAME, LOCK_LSTAT},
                                          {SERVER_SOCKET_NAME, SERVER_SOCKET_LSTAT},
                                          {CLIENT_SOCKET_NAME, CLIENT_SOCKET_LSTAT}};

}  // namespace upcase_test::fault_list
