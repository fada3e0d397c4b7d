// The wrap module's transfer calls under one signature, so that one table row can
// name the call it exercises. Header-only: the tests link the module themselves.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "wrap.h"

namespace upcase_test {

// A transfer call under test, with one signature for readers and writers.
using Transfer = ssize_t (*)(int fd, char *buf, std::size_t count);

constexpr Transfer READ = [](int fd, char *buf, std::size_t n) { return Read(fd, buf, n); };
constexpr Transfer READN = [](int fd, char *buf, std::size_t n) { return Readn(fd, buf, n); };
constexpr Transfer WRITE = [](int fd, char *buf, std::size_t n) { return Write(fd, buf, n); };
constexpr Transfer WRITEN = [](int fd, char *buf, std::size_t n) { return Writen(fd, buf, n); };
// The client's way of sending: a closed peer is an EPIPE result, not a signal.
constexpr Transfer SENDN = [](int fd, char *buf, std::size_t n) {
    return Sendn(fd, buf, n, MSG_NOSIGNAL);
};

}  // namespace upcase_test
