/*
 * Sizes and owns the device memory that a glm5next session carries from one window to the next.
 * The geometry is first reduced to layer counts and float totals, which give a byte figure without
 * touching the card; allocate then turns the same shape into six arrays, each ordered by sequence,
 * then layer, then block. The block sizes stored by allocate are the strides that the header's
 * accessors, the reset and the region list use, so they must match the arrays. Releasing may be
 * repeated and also clears up a half-finished allocation.
 */
#include "models/glm5next/caches.h"

#include <algorithm>

#include "models/glm5next/pack.h"
#include "platform/log.h"

namespace trevik::models::glm5next {

GlmCacheShape GlmCacheShape::from_geometry(const GlmGeometry& g) {
  GlmCacheShape s;
  for (int32_t i = 0; i < g.main_layers(); ++i) {
    // A kinds list shorter than the stack ends the count here, so layers without a listed kind get
    // no cache. Kind 0 counts as KDA, any other value as MLA.
    if (static_cast<size_t>(i) >= g.layer_kinds.size()) break;
    (g.layer_kinds[static_cast<size_t>(i)] == 0 ? s.kda_layers : s.mla_layers) += 1;
  }
  s.indexed_layers = s.mla_layers;
  s.kda_heads = g.head_count;
  s.kda_head_dim = g.kda_head_dim;
  s.conv_width = g.conv_kernel;
  s.latent_width = g.kv_lora_rank;
  s.index_dim = g.indexer_key_length;
  s.pool_ratio = g.indexer_kpool;
  s.nextn_layers = std::max(g.nextn_predict_layers, 0);
  const int64_t H = s.kda_heads, dk = s.kda_head_dim;
  // With 8 heads of 64 this is 8 * 64 * 64 = 32768 floats a layer; with a kernel of 4 the conv
  // window below adds 3 * 8 * 64 * 3 = 4608.
  s.state_floats = H * dk * dk * s.kda_layers;
  s.conv_floats = 3 * H * dk * std::max<int64_t>(s.conv_width - 1, 0) * s.kda_layers;
  s.latent_floats = static_cast<int64_t>(s.mla_layers) * s.latent_width;
  s.drafter_latent_floats = static_cast<int64_t>(s.nextn_layers) * s.latent_width;
  s.pooled_floats = static_cast<int64_t>(s.mla_layers) * s.index_dim;
  // An incomplete pool holds at most pool_ratio - 1 rows, so a ratio of 1 needs none.
  s.pending_floats =
      2 * static_cast<int64_t>(s.mla_layers) * s.index_dim * (s.pool_ratio > 1 ? s.pool_ratio - 1 : 0);
  return s;
}

uint64_t GlmCacheShape::session_bytes(uint64_t context, int32_t sessions) const {
  if (sessions <= 0) return 0;
  // Only complete pools count: a context of 1001 at ratio 4 gives 250.
  const uint64_t pools = pool_ratio > 0 ? context / static_cast<uint64_t>(pool_ratio) : 0;
  return 4 * static_cast<uint64_t>(sessions) *
         (pools * static_cast<uint64_t>(pooled_floats) +
          context * static_cast<uint64_t>(latent_floats + drafter_latent_floats) +
          static_cast<uint64_t>(pending_floats + conv_floats + state_floats));
}

int64_t pooled_blocks_held(uint64_t context, int64_t n, int32_t pool_ratio) {
  // At context 4096 and ratio 4 the cap is 1024: 10 positions give 10 / 4 + 1 = 3, and 4096
  // positions give 1025, cut to 1024.
  const int64_t first =
      pool_ratio > 0 ? std::max<int64_t>(1, static_cast<int64_t>(context / static_cast<uint64_t>(pool_ratio)))
                     : 1;
  const int64_t ratio = pool_ratio > 0 ? pool_ratio : 1;
  return std::min(first, n / ratio + 1);
}

int64_t mla_partial_floats(int64_t rows, int64_t heads, int64_t cells) {
  // Cells are counted in blocks of 64, rounded up: 100 cells take 2 blocks.
  return (cells + 63) / 64 * rows * heads * 514;
}

bool GlmCaches::allocate(const CacheGeometry& g, uint64_t context, int32_t sequences, std::string& error) {
  // Allocating again replaces the earlier arrays, and a refused geometry leaves the object empty.
  release();
  if (sequences <= 0 || context == 0 || (g.kda_layers == 0 && g.mla_layers == 0)) {
    error = "glm5next: cache alloc with an empty geometry";
    return false;
  }
  geometry_ = g;
  context_ = context;
  sequences_ = sequences;
  const int64_t H = g.kda_heads, dk = g.kda_head_dim;
  const int64_t ctx = static_cast<int64_t>(context);
  // A context shorter than one pool still gets one block, so that the pooled array is not sized
  // zero.
  const int64_t blocks =
      g.pool_ratio > 0 && context / static_cast<uint64_t>(g.pool_ratio) != 0 ? ctx / g.pool_ratio : 1;
  state_block_ = dk * H * dk;
  conv_block_ = std::max<int64_t>(g.conv_width - 1, 0) * dk * H * 3;
  latent_block_ = static_cast<int64_t>(g.latent_width) * ctx;
  drafter_block_ = static_cast<int64_t>(g.latent_width) * ctx;
  pooled_block_ = static_cast<int64_t>(g.index_dim) * blocks;
  pending_block_ = std::max<int64_t>(g.pool_ratio - 1, 0) * g.index_dim * 2;
  struct Array {
    float** out;
    int64_t floats;
    const char* name;
    bool skip_empty;
  };
  const int64_t n = sequences;
  const Array arrays[] = {
      {&state_, n * g.kda_layers * state_block_, "KDA state", false},
      {&conv_, n * g.kda_layers * conv_block_, "KDA conv", false},
      {&latent_, n * g.mla_layers * latent_block_, "MLA latent", false},
      {&drafter_, n * g.nextn_layers * drafter_block_, "drafter latent", true},
      {&pooled_, n * g.indexed_layers * pooled_block_, "indexer pooled keys", false},
      {&pending_, n * g.indexed_layers * pending_block_, "indexer pending rows", true},
  };
  uint64_t total = 0;
  for (const Array& a : arrays) {
    // A skipped array stays null, and its accessor then returns null for all layers.
    if (a.skip_empty && a.floats == 0) continue;
    void* p = nullptr;
    if (cudaMalloc(&p, static_cast<size_t>(a.floats) * 4) != cudaSuccess) {
      cudaGetLastError();
      error = std::string("out of device memory for the ") + a.name + " cache";
      release();
      return false;
    }
    *a.out = static_cast<float*>(p);
    total += static_cast<uint64_t>(a.floats) * 4;
  }
  total_bytes_ = total;
  const size_t state_bytes = static_cast<size_t>(arrays[0].floats) * 4;
  const size_t conv_bytes = static_cast<size_t>(arrays[1].floats) * 4;
  // Position 0 of the drafter's latents is never written (no hidden row comes before it) yet
  // the cells the drafter reads include it: it starts as zeros, not as whatever the card held.
  const size_t drafter_bytes = static_cast<size_t>(arrays[3].floats) * 4;
  if ((drafter_ != nullptr && drafter_bytes != 0 && cudaMemset(drafter_, 0, drafter_bytes) != cudaSuccess) ||
      (state_ != nullptr && cudaMemset(state_, 0, state_bytes) != cudaSuccess) ||
      (conv_ != nullptr && conv_bytes != 0 && cudaMemset(conv_, 0, conv_bytes) != cudaSuccess)) {
    cudaGetLastError();
    error = "out of device memory for the KDA state cache";
    release();
    return false;
  }
  return true;
}

void GlmCaches::release() {
  // Nulling each pointer is what lets allocate, its failure paths and the destructor all call
  // this.
  for (float** p : {&state_, &conv_, &latent_, &drafter_, &pooled_, &pending_}) {
    if (*p != nullptr) cudaFree(*p);
    *p = nullptr;
  }
  context_ = 0;
  sequences_ = 0;
  total_bytes_ = 0;
}

void GlmCaches::reset_sequence(int32_t s, cudaStream_t stream) {
  if (state_ == nullptr || s < 0 || s >= sequences_) return;
  const size_t layers = static_cast<size_t>(geometry_.kda_layers);
  // The layers of one sequence lie side by side, so one fill from layer 0 covers them. It is
  // queued, and takes effect before work queued later on the same stream.
  bool ok = cudaMemsetAsync(kda_state(s, 0), 0, layers * static_cast<size_t>(state_block_) * 4, stream) ==
            cudaSuccess;
  if (conv_block_ != 0 && conv_ != nullptr)
    ok = cudaMemsetAsync(kda_conv(s, 0), 0, layers * static_cast<size_t>(conv_block_) * 4, stream) ==
             cudaSuccess &&
         ok;
  if (!ok)
    platform::log_warning("trevik glm5next caches", "reset of sequence %d did not run: %s", s,
                          cudaGetErrorString(cudaGetLastError()));
}

// Each pair spans all layers of the sequence in one run. An array that is absent or has an empty
// block adds no entry, so the list's length depends on the geometry.
std::vector<std::pair<float*, int64_t>> GlmCaches::state_regions(int32_t s) const {
  std::vector<std::pair<float*, int64_t>> out;
  if (s < 0 || s >= sequences_) return out;
  if (geometry_.kda_layers != 0 && state_ != nullptr)
    out.emplace_back(kda_state(s, 0), geometry_.kda_layers * state_block_);
  if (conv_block_ != 0 && conv_ != nullptr)
    out.emplace_back(kda_conv(s, 0), geometry_.kda_layers * conv_block_);
  if (geometry_.indexed_layers != 0 && pending_block_ != 0 && pending_ != nullptr)
    out.emplace_back(pending_rows(s, 0), geometry_.indexed_layers * pending_block_);
  return out;
}

}  // namespace trevik::models::glm5next
