#include "models/deepseek41/kernels/attn_out.h"

#include <algorithm>
#include <stdexcept>

namespace trevik::models::deepseek41 {

int64_t attn_out_q8_bytes(int n) {
  return std::max(kernels::native_q8_1_bytes(8192, n), kernels::native_q8_1_bytes(32768, n));
}

int64_t attn_out_tmp_floats(int n) { return 8192LL * n; }

void attn_out(const float* attn, const AttnOutWeights& w, int n, kernels::Q81Block* q8, float* tmp, float* out,
              cudaStream_t stream) {
  if (n < 1 || n > 64) throw std::invalid_argument("attn_out: n_tokens");
  kernels::native_quantize_q8_1(attn, q8, 32768, n, stream);
  const int64_t token_blocks = 32768 / 32;
  bool grouped = true;
  for (int o = 0; o < n && grouped; o += 8)
    grouped = wo_a_grouped(w.wo_a_type, w.wo_a, q8 + o * token_blocks, tmp + 8192LL * o, std::min(8, n - o), stream);
  if (!grouped) {
    const size_t group_bytes = kernels::native_weight_bytes(static_cast<int32_t>(w.wo_a_type), 4096, 1024);
    for (int t = 0; t < n; ++t)
      for (int g = 0; g < 8; ++g)
        kernels::native_mmvq(static_cast<int32_t>(w.wo_a_type), static_cast<const uint8_t*>(w.wo_a) + g * group_bytes,
                             q8 + t * token_blocks + g * 128, tmp + (8LL * t + g) * 1024, 4096, 1024, 1, stream);
  }
  kernels::native_quantize_q8_1(tmp, q8, 8192, n, stream);
  kernels::native_mmvq(static_cast<int32_t>(w.wo_b_type), w.wo_b, q8, out, 8192, 5120, n, stream);
}

}  // namespace trevik::models::deepseek41
