// The DFlash 2 drafter's head paths: the generic one (the drafted rows as q8_1 columns, the
// target head's product over them and the best candidates with their log-probabilities), and the
// id form of the int8 head's candidate rows.
#include "kernels/heads/q80_vhead.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/serve/native_head.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::qwen4exp {

namespace {

// The int8 head's top-k writes each candidate id as a float value; the path walk reads ids as
// int32 bits (the log-probability rows' form). One block per row, one thread per candidate.
__global__ void candidate_ids_kernel(float* rows, int64_t stride) {
  float* row = rows + static_cast<int64_t>(blockIdx.x) * stride;
  const int j = static_cast<int>(threadIdx.x);
  const float v = row[2 + 2 * j];
  row[2 + 2 * j] = __int_as_float(v < 0.0f ? -1 : static_cast<int32_t>(v));
}

}  // namespace

void Dflash2Drafter::candidate_ids(float* rows, int64_t count, cudaStream_t stream) const {
  if (count < 1) return;
  kernels::LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(count));
  shape.block = dim3(64);
  shape.stream = stream;
  kernels::launch(shape, candidate_ids_kernel, rows, kDflash2CandidateEntries);
}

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
