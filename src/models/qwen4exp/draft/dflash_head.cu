// The DFlash 2 drafter's generic head path: the drafted rows as q8_1 columns, the target head's
// product over them and the best candidates with their log-probabilities.
#include "kernels/heads/q80_vhead.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/serve/native_head.h"

namespace trevik::models::qwen4exp {

bool Dflash2Drafter::head_type_readable(uint32_t type) {
  return kernels::native_mmvq_supports(static_cast<int32_t>(type));
}

void Dflash2Drafter::generic_head(const float* rows_in, int64_t count, float* out, cudaStream_t stream) {
  auto* x = static_cast<kernels::Q81Block*>(head_in);
  const auto E = static_cast<int32_t>(n_embd), V = static_cast<int32_t>(target_vocab);
  const auto c = static_cast<int32_t>(count);
  kernels::native_quantize_q8_1(rows_in, x, E, c, stream);
  if (head->panels)
    kernels::q80p_mmvq(head->weights, head_in, head_logits, E, V, c, stream);
  else
    kernels::native_mmvq(static_cast<int32_t>(head->type), head->weights, x, head_logits, E, V, c, stream);
  kernels::token_logprobs(head_logits, c, V, zero_ids, settings.top_k, reinterpret_cast<kernels::LogprobRecord*>(out),
                          static_cast<kernels::LogprobChunk*>(head_partials), stream);
}

}  // namespace trevik::models::qwen4exp
