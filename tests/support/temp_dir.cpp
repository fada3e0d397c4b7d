#include "support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace upcase_test {

namespace {

// True when every directory from the root down to path, path included, lets others
// search it (their execute bit): any user may then reach what lies in path, if its own
// mode lets them. An ACL that lets some user in is not looked at.
bool every_user_may_enter(const std::string &path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return false;
    std::filesystem::path walked;
    for (const std::filesystem::path &part : absolute) {
        walked /= part;
        struct stat st;
        if (stat(walked.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

// Where a TempDir is made: $TMPDIR, else /tmp. A root test runs programs as other users
// in its directories and from copies in them, so as root a $TMPDIR that some user may
// not reach (under a directory of mode 700, say) gives way to /tmp.
std::string temp_base() {
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string chosen = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    if (geteuid() == 0 && !every_user_may_enter(chosen) && every_user_may_enter("/tmp"))
        return "/tmp";
    return chosen;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = temp_base() + "/upcase.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The overload that reports through ec, since a destructor must not throw; links
    // are removed, never followed. What cannot go stays behind, and is named.
    std::error_code ec;
    if (std::filesystem::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1))
        std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

InDirectory::InDirectory(const TempDir &dir)
    : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    check_platform(previous_.valid() && chdir(dir.path().c_str()) == 0, "chdir");
}

InDirectory::~InDirectory() {
    // A directory that was entered once can be entered again by its descriptor.
    (void)!fchdir(previous_.get());
}

}  // namespace upcase_test
