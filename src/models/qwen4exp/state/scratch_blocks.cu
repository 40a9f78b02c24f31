#include <cstddef>
#include <vector>

#include "kernels/decode_moe/shared_expert.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/ple/ple_block.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/state/scratch_blocks.h"

namespace trevik::models::qwen4exp {

namespace {

uint64_t u(int64_t v) {
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

std::vector<uint64_t> gdn_sizes(const StateGeometry& g) {
  const int64_t H = g.hidden, C = g.conv_channels, V = g.value_width, S = g.ssm_state, N = g.ssm_heads;
  return {q8_k_bytes(H), q8_0_bytes(H), u(H) * 2,         u(C) * 4,
          u(C) * 4,      u(C) * 4,      u(N) * 4,         u(N) * 4,
          u(N) * 4,      u(N * S) * 4,  u(V) * 4,         u(V) * 4,
          q8_k_bytes(V), q8_0_bytes(V), u(N * S * S) * 4, u((g.conv_kernel - 1) * C) * 4};
}

std::vector<uint64_t> ffn_sizes(const StateGeometry& g, int64_t k) {
  const int64_t H = g.hidden, F = g.expert_ffn;
  return {u(H) * 2,
          u(H) * 2,
          u(g.experts) * 4,
          u(k) * 4,
          u(k) * 4,
          u(H) * 4,
          u(kernels::shared_expert_scratch_bytes(F)),
          q8_0_bytes(H),
          q8_k_bytes(H),
          u(F) * 4,
          u(F) * 4,
          static_cast<uint64_t>(kernels::native_q8_1_bytes(static_cast<int32_t>(H), 1))};
}

std::vector<uint64_t> hc_sizes(const StateGeometry& g) {
  const int64_t H = g.hidden, HC = g.hc_count;
  return {u(HC * H) * 4, u(H) * 4, u(H) * 4, u(HC) * 4, u(HC) * 4, u(HC) * 4, q8_k_bytes(H)};
}

uint64_t total(const std::vector<uint64_t>& sizes) {
  uint64_t sum = 0;
  for (uint64_t s : sizes) sum += round_up(s, 16);
  return sum;
}

template <size_t N>
uint64_t lay_out(const std::vector<uint64_t>& sizes, void* base, std::array<void*, N>& out) {
  auto* p = static_cast<uint8_t*>(base);
  uint64_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    out[i] = p + at;
    at += round_up(sizes[i], 16);
  }
  return at;
}

kernels::GrGeometry gr_geometry(const StateGeometry& g) {
  return {g.hidden, g.hc_count, g.hc_rank};
}

}  // namespace

int64_t native_geometry_width() {
  return native_geometry() == 0 ? 2560 : 2048;
}

uint64_t gr_workspace_bytes(const StateGeometry& g) {
  const kernels::GrGeometry geometry = gr_geometry(g);
  kernels::GrWorkspace ws;
  return kernels::gr_workspace_init(&geometry, nullptr, &ws);
}

uint64_t gdn_scratch_bytes(const StateGeometry& g) {
  return total(gdn_sizes(g));
}
uint64_t ffn_scratch_bytes(const StateGeometry& g, int64_t routed_k) {
  return total(ffn_sizes(g, routed_k));
}
uint64_t hc_scratch_bytes(const StateGeometry& g) {
  const uint64_t H = u(g.hidden), HC = u(g.hc_count);
  const uint64_t sum = gr_workspace_bytes(g) + (HC * (H + 3) + H / 256 * 73 + 2 * H) * 4 + 47;
  return sum / 16 * 16 + 256;
}

uint64_t gdn_scratch_carve(const StateGeometry& g, void* base, GdnScratch& block) {
  return lay_out(gdn_sizes(g), base, block.buffers);
}
uint64_t ffn_scratch_carve(const StateGeometry& g, int64_t routed_k, void* base, FfnScratch& block) {
  return lay_out(ffn_sizes(g, routed_k), base, block.buffers);
}
uint64_t hc_scratch_carve(const StateGeometry& g, void* base, HcScratch& block) {
  uint64_t at = lay_out(hc_sizes(g), base, block.buffers);
  at = round_up(at, 16);
  const kernels::GrGeometry geometry = gr_geometry(g);
  block.workspace = {};
  at += kernels::gr_workspace_init(&geometry, static_cast<uint8_t*>(base) + at, &block.workspace);
  return at;
}

uint64_t ple_work_bytes() {
  const int64_t w = native_geometry_width();
  return kernels::ple_block_scratch_bytes(static_cast<int>(w)) + 16 * static_cast<uint64_t>(w);
}

}  // namespace trevik::models::qwen4exp
