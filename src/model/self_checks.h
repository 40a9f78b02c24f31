// The engine's self-checks on a loaded model: the batch check (windows run
// alone and batched must agree bitwise), the mixed-step check (a prompt read
// beside batch windows must give what it gives alone) and the GPU check with
// its trace file (this machine against a recorded run).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "model/model_session.h"

namespace trevik::model {

// ---- batch and mixed-step checks ----

// Rounds `first` .. `rounds` - 1 (a round's windows and row counts depend only on its number, so
// a later first round skips the windows before it).
Result check_batch(ModelSession* const* sessions, int32_t count, const std::vector<int32_t>& prompt, int32_t rounds,
                   int64_t vocab, BatchCheck& out, int32_t first = 0);
Result check_mixed(ModelSession* const* sessions, int32_t count, const std::vector<int32_t>& prompt, int64_t vocab,
                   BatchCheck& out);
// The prompt ids both checks need for `count` sessions.
int64_t batch_check_prompt_ids(int32_t count);
// The ids of the long prompt the mixed-step check reads in three chunks of
// `align` (a context shorter than this cannot hold it).
int64_t mixed_check_prompt_length(int32_t align);
// The positions each check backs on every session before its first window:
// every window of the batch check (`rounds` rounds of windows of at most
// `batch_rows` rows) ends within them, and the mixed-step check's rounds run
// up to them, as many as the read beside them leaves time for.
int64_t batch_check_backed(int64_t prompt_ids, int32_t rounds, int32_t batch_rows);
int64_t mixed_check_backed(int64_t prompt_ids, int32_t align);
// The context both checks pass in: the batch check's positions and, with an
// `align` above 0 (the mixed-step check follows), the mixed-step check's.
int64_t batch_checks_context(int64_t prompt_ids, int32_t rounds, int32_t batch_rows, int32_t align);
// Reads all of P but its last id on the session in chunks aligned to `align`, on
// a worker thread, while the calling thread calls `round` (or sleeps) until the
// read is done. With a `round`, each chunk starts only after a call of it has
// begun since the chunk before, so every chunk has a round beside it.
Result read_with_rounds(const std::vector<int32_t>& prompt, int32_t align, ModelSession& session,
                        const std::function<void()>& round);

// One window of one session's part, run alone or batched.
struct MemberWindow {
  std::vector<int32_t> inputs;
  std::vector<int32_t> picks;
  std::vector<float> logits;
};
// One decode window of one row after the prompt P.
Result first_window(const std::vector<int32_t>& prompt, int64_t vocab, ModelSession& session, MemberWindow& out);

// "batch check: N windows compared, D differ: PASSED|FAILED\n" and the mixed-step form.
std::string batch_check_verdict(const BatchCheck& check);
std::string mixed_check_verdict(const BatchCheck& check);

// The serve runtime's process-wide prompt-read credit; the mixed-step check
// raises it so that no read waits for credit.
std::atomic<int64_t>& prompt_read_credit();

// ---- GPU check ----

struct GpuTrace {
  uint64_t vocab = 0;
  std::vector<int32_t> ids;
  std::vector<float> logits;  // one row of `vocab` values per step
};

struct GpuCheckResult {
  int32_t steps = 0;
  int32_t bitwise_equal = 0;
  int32_t first_logit_diff = -1;
  int32_t first_pick_diff = -1;
  double max_step_kld = 0.0;
  double max_abs_dlogit = 0.0;
  double mean_kld = 0.0;
  double top1 = 0.0;

  bool passed() const { return steps > 0 && bitwise_equal == steps && first_pick_diff == -1; }
};

// The most steps a trace file may hold.
inline constexpr uint64_t kMaxTraceSteps = 1048575;
// The largest vocabulary a trace file may name (token ids are 32-bit).
inline constexpr uint64_t kMaxTraceVocab = 0x7FFFFFFF;

Result gpu_check(ModelSession& session, const std::vector<int32_t>& prompt, int64_t steps, uint64_t vocab,
                 GpuTrace& trace, const std::vector<int32_t>* reference_picks);
// Writes under a temporary name next to the path, then renames it into place.
bool write_gpu_trace(const std::string& path, const GpuTrace& trace, std::string& error);
bool read_gpu_trace(const std::string& path, GpuTrace& trace, std::string& error);
GpuCheckResult compare_gpu_traces(const GpuTrace& reference, const GpuTrace& run);
std::string gpu_check_report(const GpuCheckResult& result);

}  // namespace trevik::model
