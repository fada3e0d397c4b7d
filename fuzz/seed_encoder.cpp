// Writes the transfer fuzzer's starting corpus into DIR, made if missing: one file for
// each seed plan, named after it, holding the input that decodes into it.
//
//   seed_encoder DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "transfer_plan.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: seed_encoder DIR\n");
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        (void)std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), error.message().c_str());
        return 1;
    }
    for (const transfer_fuzz::SeedPlan &seed : transfer_fuzz::seed_plans()) {
        const std::string input = transfer_fuzz::encode_plan(seed.plan);
        std::ofstream file(dir / seed.name, std::ios::binary | std::ios::trunc);
        file.write(input.data(), static_cast<std::streamsize>(input.size()));
        if (!file.flush()) {
            (void)std::fprintf(stderr, "cannot write %s\n", (dir / seed.name).c_str());
            return 1;
        }
    }
    (void)std::printf("wrote %zu seeds into %s\n", transfer_fuzz::seed_plans().size(), dir.c_str());
    return 0;
}
