// The settings of one sampling call (or of one row in the per-row variant), with the default of
// every field. The host reads them for the path choice; every sampler kernel takes them by value.
#pragma once

#include <cstdint>

namespace trevik::kernels {

struct SamplerParams {
  int32_t top_k = 20;        // <= 0 or >= the vocabulary width: the whole vocabulary
  float top_p = 0.95f;       // >= 1: off
  float min_p = 0.0f;        // <= 0: off
  float temperature = 1.0f;  // <= 0: greedy
  int32_t min_keep = 1;      // fewest entries top-a, tail-free, typical, top-p and XTC leave
  float tfs = 0.0f;          // tail-free mass, on when 0 < tfs < 1
  float typ = 0.0f;          // typical mass, on when 0 < typ < 1
  float top_a = 0.0f;        // > 0: on
  float xtc_p = 0.0f;        // probability that XTC applies to a draw
  float xtc_t = 0.1f;        // XTC threshold; XTC runs only when <= 0.5
  float dyna_lo = 0.0f;      // dynamic temperature range, on when lo != hi
  float dyna_hi = 0.0f;
  float dyna_exp = 1.0f;
  float sm_f = 0.0f;           // smoothing factor, > 0: on
  float sm_c = 1.0f;           // smoothing curve
  int32_t penalty_last_n = 0;  // penalty window, <= 0: off
  float penalty_repeat = 1.0f;
  float penalty_freq = 0.0f;
  float penalty_present = 0.0f;
  uint64_t seed = 0;
  uint64_t counter = 0;
  const int32_t* row_counters = nullptr;  // device; per-row counter offsets
  bool greedy = false;
  const float* logit_bias = nullptr;  // device; one bias per vocabulary entry
  int32_t* cand_out = nullptr;        // device; each row's final candidate list
  int32_t cand_width = 0;
  const int32_t* draft_tokens = nullptr;  // device; the drawn draft token of each row
  const int32_t* draft_ids = nullptr;     // device; draft_stride ids per row
  const float* draft_probs = nullptr;     // device; their drafter probabilities
  int32_t draft_stride = 0;
  int32_t draft_rows = 0;  // rows below this carry a drawn draft to check
  uint8_t in_window = 0;   // admits the sampler inside a decode window, and sampled drafting
};

}  // namespace trevik::kernels
