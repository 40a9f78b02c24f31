// Engram rows: the host hash that turns a window of token ids into rows of the hashed n-gram
// table, and the kernel that mixes a token's projected Engram rows into its four residual streams.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

namespace trevik::models::deepseek41 {

// The model's Engram hash parameters (read-only after load).
struct Engram {
  int32_t ngram = 0;       // N, the longest n-gram
  int32_t heads = 0;       // H, heads per n-gram size
  int32_t pad_token = 0;
  std::vector<int32_t> token_map;    // Engram id per vocabulary token, negative when unmapped
  std::vector<uint64_t> multipliers;  // N per Engram layer
  std::vector<uint64_t> vocab_sizes;  // (N - 1) x H per Engram layer
  std::vector<int64_t> offsets;       // (N - 1) x H per Engram layer: first table row of each head

  // Table row ids of n tokens (first at position pos; hist the N - 1 ids before it, or null at
  // position 0): per token (N - 1) x H ids, n-gram size k + 1 before head h at (k - 1) x H + h.
  // Writes nothing for unusable arguments.
  void hash_ids(int layer, const int32_t* tokens, int n, int64_t pos, const int32_t* hist, int32_t* out) const;
};

struct EngramShape {
  int32_t n_embd = 0;
  float eps = 1e-20f;
};

// x holds each token's 5 x n_embd projected values: a value row v, then one key row k_s per
// residual stream s. Stream s of the token (h_s, n_embd values) becomes
//   h_s + sigmoid(dot(norm(h_s) x gate_w, norm(k_s)) / sqrt(n_embd)) x v
// with norm(y) = y x rsqrt(mean(y^2) + eps). `extra` is not read. One block of 256 threads per
// token and stream; "deepseek41 engram_apply: n_embd" unless n_embd is a positive multiple of 4.
// With the null stream the call waits for the device's default stream.
void engram_apply(const float* x, const float* gate_w, const float* extra, int n, const EngramShape& shape, float* h,
                  cudaStream_t stream);

}  // namespace trevik::models::deepseek41
