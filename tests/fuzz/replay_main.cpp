// Replays every file of a seed directory through the fuzz target once, without
// libFuzzer: a plain main that any compiler builds, so the seeds run with the tests
// even where the timed fuzzing cannot. A difference from the model aborts, as under
// libFuzzer; a directory without seeds fails too, since it would check nothing.
//
//   transfer_fuzzer_replay DIR
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The regular files of dir, in name order; empty when there are none or dir cannot
// be listed (having said so).
std::vector<fs::path> seed_files(const fs::path &dir) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (error) std::fprintf(stderr, "cannot list %s: %s\n", dir.c_str(), error.message().c_str());
    std::sort(files.begin(), files.end());
    return files;
}

// The bytes of a file; false when it cannot be read.
bool read_bytes(const fs::path &path, std::vector<std::uint8_t> &bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: transfer_fuzzer_replay DIR\n");
        return 2;
    }
    const std::vector<fs::path> files = seed_files(argv[1]);
    if (files.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 1;
    }
    for (const fs::path &file : files) {
        std::vector<std::uint8_t> bytes;
        if (!read_bytes(file, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        std::printf("replaying %s (%zu bytes)\n", file.filename().c_str(), bytes.size());
        (void)std::fflush(stdout);  // the name is shown even if the input aborts
        (void)LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %zu seeds, no difference from the model\n", files.size());
    return 0;
}
