// The glm5next session caches: per KDA layer a recurrent state matrix per head and the short
// convolution's last rows, per MLA layer one latent row per position with the indexer's pooled
// keys and the rows of the incomplete pool, and the next-n block's latent rows. The shape is
// derived from the geometry once and sized for a fixed context and sequence count.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trevik::models::glm5next {

struct GlmGeometry;

// The cache shape of a geometry (also what the model hands the session factory).
struct GlmCacheShape {
  int32_t kda_layers = 0;
  int32_t mla_layers = 0;
  int32_t indexed_layers = 0;  // equal to mla_layers
  int32_t kda_heads = 0;
  int32_t kda_head_dim = 0;
  int32_t conv_width = 0;
  int32_t latent_width = 0;
  int32_t index_dim = 0;
  int32_t pool_ratio = 0;
  int32_t nextn_layers = 0;
  int64_t state_floats = 0;
  int64_t conv_floats = 0;
  int64_t latent_floats = 0;          // per cached position
  int64_t drafter_latent_floats = 0;  // per cached position
  int64_t pooled_floats = 0;          // per pool of positions
  int64_t pending_floats = 0;

  static GlmCacheShape from_geometry(const GlmGeometry& g);
  // Device bytes of N sessions' caches at context C (0 for N <= 0).
  uint64_t session_bytes(uint64_t context, int32_t sessions) const;
};

using CacheGeometry = GlmCacheShape;

// Pooled rows held for a prefix of n positions.
int64_t pooled_blocks_held(uint64_t context, int64_t n, int32_t pool_ratio);
// Floats of the sparse attention's partial buffer for a window.
int64_t mla_partial_floats(int64_t rows, int64_t heads, int64_t cells);

class GlmCaches {
 public:
  GlmCaches() = default;
  ~GlmCaches() { release(); }
  GlmCaches(const GlmCaches&) = delete;
  GlmCaches& operator=(const GlmCaches&) = delete;

  bool allocate(const CacheGeometry& geometry, uint64_t context, int32_t sequences, std::string& error);
  void release();
  // Zeroes sequence s's KDA states and conv windows on the stream; a failure only warns.
  void reset_sequence(int32_t s, cudaStream_t stream);
  // The recurrent state of sequence s that positions do not index: KDA states, conv windows,
  // pending pool rows (those that exist), as {pointer, floats}.
  std::vector<std::pair<float*, int64_t>> state_regions(int32_t s) const;

  float* kda_state(int32_t s, int32_t l) const {
    return at(state_, state_block_, geometry_.kda_layers, s, l);
  }
  float* kda_conv(int32_t s, int32_t l) const { return at(conv_, conv_block_, geometry_.kda_layers, s, l); }
  float* mla_latent(int32_t s, int32_t l) const {
    return at(latent_, latent_block_, geometry_.mla_layers, s, l);
  }
  float* drafter_latent(int32_t s, int32_t l) const {
    return at(drafter_, drafter_block_, geometry_.nextn_layers, s, l);
  }
  float* pooled_keys(int32_t s, int32_t l) const {
    return at(pooled_, pooled_block_, geometry_.indexed_layers, s, l);
  }
  float* pending_rows(int32_t s, int32_t l) const {
    return at(pending_, pending_block_, geometry_.indexed_layers, s, l);
  }

  const CacheGeometry& geometry() const { return geometry_; }
  uint64_t context() const { return context_; }
  int32_t sequences() const { return sequences_; }
  uint64_t total_bytes() const { return total_bytes_; }

 private:
  static float* at(float* base, int64_t block, int32_t layers, int32_t s, int32_t l) {
    if (base == nullptr) return nullptr;
    return base + (static_cast<int64_t>(layers) * s + l) * block;
  }

  float* state_ = nullptr;
  float* conv_ = nullptr;
  float* latent_ = nullptr;
  float* drafter_ = nullptr;
  float* pooled_ = nullptr;
  float* pending_ = nullptr;
  CacheGeometry geometry_;
  uint64_t context_ = 0;
  int32_t sequences_ = 0;
  uint64_t total_bytes_ = 0;
  int64_t state_block_ = 0, conv_block_ = 0, latent_block_ = 0, drafter_block_ = 0, pooled_block_ = 0,
          pending_block_ = 0;
};

}  // namespace trevik::models::glm5next
