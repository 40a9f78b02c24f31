// The device bytes the glm5next forward holds on the card outside a window, as the load plan
// counts them before the forward exists.
#include <algorithm>

#include "kernels/experts/native_expert_layout.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/glm5next/pack.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::glm5next {

namespace {

// Eight quantized columns of a width; a width that is not whole q8_1 blocks counts as the
// next whole one (the quantizer refuses such widths, and an estimate must not).
uint64_t q8_1_bytes(int64_t width) {
  if (width <= 0) return 0;
  const int64_t whole = std::min<int64_t>((width + 31) / 32 * 32, int64_t{1} << 30);
  return kernels::native_q8_1_bytes(static_cast<int32_t>(whole), 8);
}

}  // namespace

uint64_t GlmGeometry::forward_bytes(const GlmPack& pack, bool with_snapshot) const {
  uint64_t bytes = 0;
  int64_t widest = 0;
  for (const auto& [name, t] : pack.tensors) {
    (void)name;
    if (t.type == 0) continue;
    uint64_t elements = 1;
    for (uint64_t d : t.shape) elements *= d;
    if (elements <= 4194303) bytes += 4 * elements;
    if (!t.shape.empty()) widest = std::max(widest, static_cast<int64_t>(t.shape[0]));
  }
  const int32_t E = embedding_length;
  bytes += 65536 + q8_1_bytes(widest);
  bytes += q8_1_bytes(E);
  bytes += static_cast<uint64_t>(kernels::native_expert_grouped_bytes(64, expert_ff));
  bytes += static_cast<uint64_t>(std::max(E, 0)) * 256 + pack.prompt_moe_bytes() + 2576;
  const int64_t K = conv_kernel, H = head_count, dk = kda_head_dim;
  int64_t kda = 0;
  for (int32_t i = 0; i < main_layers(); ++i) kda += is_mla(i) ? 0 : 1;
  if (H * dk > 0) bytes += static_cast<uint64_t>(kda * K * H * dk * 12);
  if (with_snapshot)
    bytes += static_cast<uint64_t>(kda * H * dk * (dk + 3 * std::max<int64_t>(K - 1, 0)) * 4);
  for (const auto& [name, t] : pack.tensors) {
    (void)name;
    const int32_t type = static_cast<int32_t>(t.type);
    if (t.shape.empty() || !prefill::mmq::covers(type)) continue;
    if (prefill::mmq::row_pad_bytes(type, static_cast<int64_t>(t.shape[0])) != 0) bytes += t.bytes;
  }
  return bytes;
}

}  // namespace trevik::models::glm5next
