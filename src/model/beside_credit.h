// The process-wide pacing of a prompt read beside running batch slots: the
// credit of prompt rows the read may still compute (prompt_read_credit, in
// self_checks.h), the byte that says the read waits for credit, the byte
// that says a beside read runs, and the batch scheduler's commit flag
// (raised from the commit of a batch window's rows until its bookkeeping
// ends). The serve loop adds credit per batch window; a family's prompt path
// takes credit before each step of a chunk read beside the batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "model/self_checks.h"

namespace trevik::model {

std::atomic<bool>& prompt_read_waits();
std::atomic<bool>& beside_read_running();
std::atomic<bool>& batch_commit_flag();

// Waits in sleeps of `interval` (50 ms unless the caller's steps are short),
// with the wait byte set, while the commit flag is raised or the credit holds
// fewer than `rows`; then takes the rows.
void take_beside_credit(int64_t rows, std::chrono::microseconds interval = std::chrono::milliseconds(50));

}  // namespace trevik::model
