#include <cstdint>

#include "kernels/qsa/prompt_builds/prompt_builds.h"
#include "kernels/qsa/qsa_prompt_attn.h"

namespace trevik::kernels {

namespace {

using qsa_prompt::PromptArgs;

int group_size() {
  return qsa_attn_moe_copy() ? 8 : 12;
}

// The storage code of the pools (kv_value's numbering), -1 when a required plane is missing.
int prompt_format(const QsaAttnPools& p) {
  if (p.k8v5_k) return p.k8v5_v ? 7 : -1;
  if (p.k4) return p.v4 ? (p.fp4 ? 4 : 2) : -1;
  if (!p.k8) return p.k16 && p.v16 ? 0 : -1;
  if (p.v4) return p.k8_scale ? 3 : -1;
  return p.v8 && p.k8_scale && p.v8_scale ? 1 : -1;
}

bool usable(const QsaAttnPools* pools, const int32_t* positions, const QsaStep* steps, int64_t sel_cap,
            const QsaShapes& s) {
  if (s.head_dim != 256 || s.n_head != group_size() * s.n_head_kv || sel_cap <= 0 || !positions || !steps ||
      !pools->block_table)
    return false;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return device >= 0 && device < 64;
}

}  // namespace

bool qsa_prompt_attn_batch(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                           const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes, float* out,
                           int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return true;
  const QsaShapes& s = *shapes;
  if (!usable(pools, positions, steps, sel_cap, s)) return false;
  const int fmt = prompt_format(*pools);
  const PromptArgs a{q,
                     positions,
                     steps,
                     static_cast<int32_t>(s.n_head_kv),
                     static_cast<int32_t>(s.kv_block),
                     static_cast<int32_t>(sel_cap),
                     0.0625f * 1.4426950408889634f,
                     out,
                     nullptr,
                     nullptr};
  return group_size() == 8 ? qsa_prompt::dispatch<8, false>(fmt, a, *pools, rows, s.n_head, stream)
                           : qsa_prompt::dispatch<12, false>(fmt, a, *pools, rows, s.n_head, stream);
}

bool qsa_prompt_attn_batch_warp(const float* q, const QsaAttnPools* pools, const int32_t* positions,
                                const QsaStep* steps, int64_t sel_cap, const QsaShapes* shapes,
                                const float* gate, __half* out16, int64_t rows, cudaStream_t stream) {
  if (rows <= 0) return true;
  const QsaShapes& s = *shapes;
  if (!usable(pools, positions, steps, sel_cap, s) || pools->k4 || pools->v4 || pools->k8v5_k) return false;
  const int fmt = prompt_format(*pools);
  if (fmt != 0 && fmt != 1) return false;
  const PromptArgs a{q,
                     positions,
                     steps,
                     static_cast<int32_t>(s.n_head_kv),
                     static_cast<int32_t>(s.kv_block),
                     static_cast<int32_t>(sel_cap),
                     0.0625f * 1.4426950408889634f,
                     nullptr,
                     gate,
                     out16};
  return group_size() == 8 ? qsa_prompt::dispatch<8, true>(fmt, a, *pools, rows, s.n_head, stream)
                           : qsa_prompt::dispatch<12, true>(fmt, a, *pools, rows, s.n_head, stream);
}

}  // namespace trevik::kernels
