// Speculative-decoding kernels of the tree and block drafters: candidate lists to a draft path
// or a draft tree of up to 32 nodes (with a low-rank transition score between consecutive
// tokens), speculative verification of the tree against the target's logits, and the
// compaction of the accepted path's K/V rows and recurrent state.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

constexpr int kTreeNodes = 32;
constexpr int kMaxCandidates = 64;

// How the path walk picks a candidate at each position.
struct CandidateDraw {
  float temperature = 0.0f;  // 0 or less: greedy
  uint64_t seed = 0;
  uint64_t offset = 0;         // counter base
  int32_t* ids_out = nullptr;  // optional: per position the k candidate ids
  float* probs_out = nullptr;  // optional: per position the k draw probabilities
};

struct DraftTree {
  int32_t tok[kTreeNodes];
  int32_t parent[kTreeNodes];  // -1 for node 0
  int32_t depth[kTreeNodes];
  uint32_t mask[kTreeNodes];  // the node and its ancestors
  float edge_p[kTreeNodes];   // probability among its siblings' candidates
  int32_t n_nodes;
};

struct TreeVerifyOut {
  int32_t node[kTreeNodes];  // node visited at each step
  int32_t tok[kTreeNodes];   // token emitted at each step
  int32_t count;             // tokens emitted
};

struct TreePath {
  int32_t node[kTreeNodes];  // node of each path position, increasing; node[0] = 0
  int32_t len;
};

struct KvCompactPlan {
  uint64_t base[128];       // device addresses of the K/V arrays
  uint64_t stride[128];     // bytes per position
  uint32_t row_bytes[128];  // bytes moved per position
  int32_t count;
  // Moves the rows of the accepted path's nodes to consecutive positions from `start`.
  void compact_tree_kv(int64_t start, const TreePath& path, cudaStream_t stream) const;
};

// The weights of the optional per-position arrays a and b: 1 when absent.
void candidate_path(const float* cand, int stride, int k, const float* h, const __nv_bfloat16* u,
                    const __nv_bfloat16* v, int rank, const int32_t* root, int steps, int32_t* path_ids,
                    float* path_conf, const CandidateDraw* draw, cudaStream_t stream,
                    const float* a = nullptr, const float* b = nullptr, float* scratch = nullptr);

// `slots` greedy paths in one launch; the strides step the candidate lists, h rows, root and
// outputs from one slot to the next.
void candidate_path_slots(const float* cand, int stride, int k, const float* h, const __nv_bfloat16* u,
                          const __nv_bfloat16* v, int rank, const int32_t* root, int steps, int32_t* path_ids,
                          float* path_conf, cudaStream_t stream, const float* a, const float* b, int slots,
                          int64_t cand_slot_stride, int64_t h_slot_stride, int64_t root_slot_stride,
                          int64_t out_slot_stride);

inline int64_t candidate_pairs_size(int k, int steps) {
  return static_cast<int64_t>(steps) * k * k;
}

void candidate_tree(const float* cand, int stride, int top, const float* h, const __nv_bfloat16* u,
                    const __nv_bfloat16* v, int rank, const int32_t* root, int steps, int n_nodes,
                    DraftTree* tree, cudaStream_t stream, const float* a = nullptr, const float* b = nullptr);

// Verifies the tree against one row of logits per node; temperature 0 or less verifies
// greedily (a child is accepted only when it is its node's argmax).
void tree_verify_sample(const float* logits, int vocab, int n_nodes, const DraftTree* tree,
                        const int32_t* node_tok, float temperature, uint64_t seed, uint64_t offset,
                        TreeVerifyOut* out, cudaStream_t stream);

// Moves the recurrent-state rows (and the optional per-node rows) of the path's nodes into
// place; `path` is in device memory.
void compact_tree_rec(float* rows, int width, float* s1, float* s2, float* s3, float* s4, int n_layers,
                      int layer_nodes, int w1, int w2, const TreePath* path, cudaStream_t stream);

}  // namespace trevik::kernels
