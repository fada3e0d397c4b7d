// Bounded transfers on descriptors and whole files: every wait ends by itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/timeouts.h"

namespace upcase_test {

// Writes all of data; false if a write failed (EPIPE for a gone peer: the test main
// ignores SIGPIPE).
bool write_all(int fd, std::string_view data);
// Waits up to timeout for fd to be readable, then reads it once (up to max bytes),
// appending to out. Returns the read's result: a count, 0 at end of stream, -1 on an
// error or at the timeout.
ssize_t read_once(int fd, std::string &out, std::size_t max, milliseconds timeout);
// Reads until count bytes, end of stream or timeout, whichever comes first.
std::string read_some(int fd, std::size_t count, milliseconds timeout = IO_TIMEOUT);
// Reads until end of stream or an error; stops at timeout (what arrived is returned).
std::string read_until_eof(int fd, milliseconds timeout = IO_TIMEOUT);
// True if something (data or end of stream) can be read from fd within timeout.
bool readable_within(int fd, milliseconds timeout);
// True if a read on fd returns end of stream within timeout (data before it is discarded).
bool sees_eof(int fd, milliseconds timeout = IO_TIMEOUT);

// The whole content of a file ("" if it cannot be read).
std::string read_file(const std::string &path);
// Writes content to a new or truncated file; false on failure.
bool write_file(const std::string &path, std::string_view content);
// Waits up to IO_TIMEOUT until the file at path holds exactly expected; returns what
// it last held.
std::string wait_for_content(const std::string &path, const std::string &expected);

}  // namespace upcase_test
