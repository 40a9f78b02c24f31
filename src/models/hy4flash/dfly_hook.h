// The session's side of the DFly2 drafter: the tap the forward pass fills, the runner, the
// checks that decide whether an anchor gets a draft block, and the drafter's dump files.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/hy4flash/dfly_runner.h"

namespace trevik::models::hy4flash {

class DflyWeights;

struct DflyHook {
  using Accept = std::function<bool(const float*, int, int)>;

  // `base`..: anchor at cache position p (the cache holds rows 0 .. p - 1); `kv` has one latent
  // cache pointer per target layer.
  model::Result draft(int32_t anchor, int64_t p, int requested, const std::vector<const void*>& kv,
                      cudaStream_t stream, int64_t rope_position = -1);
  // At most m drafted tokens and their confidence scores.
  model::Result draft_end(int32_t* tokens, float* scores, int m, int& count, cudaStream_t stream,
                          const Accept& accept);

  std::unique_ptr<DflyTap> tap;
  std::unique_ptr<DflyRunner> runner;
  const DflyWeights* weights = nullptr;
  int32_t slot_base = -1;
  int32_t begun = 0;
  int32_t dump_count = 0;
  int64_t dump_position = -1;
  int32_t dump_anchor = -1;
  DflyRunner::Embed embed;
  DflyRunner::Notify notify;
  std::string dump_dir;
  int64_t max_context = 0;
  bool fp8_kv = false;

 private:
  std::vector<const void*> layer_kv;
};

// Sets up the hook's tap and runner on the current card (true without weights: no drafter).
bool make_dfly_tap(DflyHook& hook, const DflyWeights* weights, int32_t capacity, int64_t max_context,
                   DflyRunner::Embed embed, const std::string& dump_dir, bool fp8_kv, std::string& error);

}  // namespace trevik::models::hy4flash
