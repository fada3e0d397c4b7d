// Fuzzes the transfer functions against a plain model of the stream: each input is
// decoded into a plan (transfer_plan.h) and run (transfer_run.h). Any difference from
// the model aborts, and libFuzzer keeps the input. The tests run the seed plans
// through the same run_plan.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transfer_plan.h"
#include "transfer_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string difference = transfer_fuzz::run_plan(transfer_fuzz::decode_plan(data, size));
    if (!difference.empty()) {
        (void)std::fprintf(stderr, "%s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
