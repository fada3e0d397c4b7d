// A fresh directory per test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

#include "support/fd.h"

namespace upcase_test {

// A fresh directory under $TMPDIR (or /tmp), removed recursively at destruction (a
// failure to remove it is named on standard error). As root it lies where every user
// may reach it, for the programs that a root test runs as other users: under /tmp
// where some user may not reach $TMPDIR. The process aborts if it cannot be made: a
// test would otherwise work in the parent.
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

// The test process works in dir while this lives, then in the directory it left; a
// relative name resolves in dir meanwhile. Throws if dir cannot be entered.
class InDirectory {
  public:
    explicit InDirectory(const TempDir &dir);
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;
    ~InDirectory();

  private:
    UniqueFd previous_;  // the directory it left, open
};

}  // namespace upcase_test
