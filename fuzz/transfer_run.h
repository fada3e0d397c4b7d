// Runs one plan of the transfer fuzzer against a plain model of the stream: the
// pieces go through a pipe or a socket pair (Writen, piece by piece), the planned
// calls are made at the reading end (Readline with a maxlen, Readn with a count),
// then Readline reads to the end. Every result, errno and byte of the caller's buffer
// must be the model's.
//
// Two ways to carry the stream:
// - prewritten: every piece goes into a pipe before reading starts, so each refill of
//   the read-ahead buffer returns exactly min(READ_AHEAD_SIZE, what is left) and the
//   model can say which bytes sit in the buffer, which ones a Readn still sees, and
//   where a stream that stays open without data ("stalled") fails with EAGAIN;
// - threaded: a writer thread writes the pieces into a pipe or socket pair while the
//   reader reads, so reads return whatever has arrived. Results must not depend on
//   that; Readn calls come only before the first Readline, while the buffer is empty.
//   The plan may also have the writer signal the reader (SIGURG, whose handler this
//   installs without SA_RESTART) before each piece, so that reads blocked waiting for
//   it fail with EINTR and must be made again.
#pragma once

#include <string>

#include "transfer_plan.h"

namespace transfer_fuzz {

// The first difference from the model, described; "" when there is none. The
// process's read-ahead buffer is left empty either way, ready for the next plan.
std::string run_plan(const Plan &plan);

}  // namespace transfer_fuzz
