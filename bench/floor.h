// floor: what the floor server and floor client share, the least set-up there is.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "wrap.h"

// Prints "msg: <text of errno>" and ends the process: the floor has no recovery.
[[noreturn]] inline void floor_die(const char *msg) {
    std::perror(msg);
    std::exit(1);
}

// A local stream socket bound to path, an old file of that name removed first.
// Returns the descriptor; any failure ends the process.
template <std::size_t N>
int floor_bound_socket(const char (&path)[N]) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) floor_die("socket");
    sockaddr_un addr;
    const socklen_t len = fill_local_address(&addr, path);
    (void)unlink(path);  // a missing file is fine; one that stays fails the bind
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0) floor_die("bind");
    return fd;
}
