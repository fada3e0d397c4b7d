#include "support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace upcase_test {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/upcase.XXXXXX";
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
