// A plain CPU model of the DSpark drafter's block and of the first step of its Markov head,
// written from the drafter's formulas and nothing of the engine: the target's four features of
// each context position fused and normed, the context keys and values of its three layers, the
// block of 8 rows (the token's normed embedding, then the mask row) through the layers with
// their attention over the context and the block, the final norm, and the first draft's exact
// head logits. It rounds where the engine stores rounded values (BF16 activations into the block
// products, FP16 keys and values, 8-bit activation blocks into the Q8 products) and sums in
// double. The weights are given as values (the products as the engine holds them).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trevik::test {

struct DsparkRefLayer {
  // Row-major [rows][columns] values: query 3072 x 2304, key and value 1024 x 2304, output
  // 2304 x 3072, gate and up F x 2304, down 2304 x F.
  std::vector<double> q, k, v, o, gate, up, down;
  // The context projections (1024 x 2304) as 32-value blocks: int8 codes and one scale a block.
  std::vector<int8_t> k_ctx_codes, v_ctx_codes;
  std::vector<double> k_ctx_scales, v_ctx_scales;
  std::vector<double> attn_norm, post_norm, feature_norm;  // 2304
  std::vector<double> q_norm, k_norm, k_ctx_norm;          // 128
  bool windowed = false;
};

struct DsparkRefWeights {
  std::array<DsparkRefLayer, 3> layers;
  int64_t ff = 0;
  int64_t window = 0;
  double rope_base = 1e6;
  double eps = 1e-6;
  std::array<double, 16> fuse_raw{};  // 4 rows of 4, before their softmax
  std::vector<double> mask, final_norm, markov_norm;  // 2304
  std::vector<double> embedding;       // [vocabulary][2304] (BF16 values)
  std::vector<double> embedding_norm;  // 2304
  // The Markov head: token rows [vocabulary][256], recurrent weight [768][5120], its bias 768,
  // output weight [2304][256] and bias 2304.
  std::vector<double> markov_rows, rnn, rnn_bias, out_w, out_bias;
  // The target head as 32-value blocks of its rows (Q8_0): codes [vocabulary][2304], scales.
  std::vector<int8_t> head_codes;
  std::vector<double> head_scales;
  int32_t vocab = 0;
  double softcap = 30.0;
};

class DsparkReference {
 public:
  explicit DsparkReference(const DsparkRefWeights& w) : w_(w) {}
  // The features (4 rows of 2304: three visits and the final normed state) of one position.
  void commit(const std::array<std::vector<double>, 4>& features, int64_t position);
  // The block after `token` at position p: its 8 rows after the final norm.
  std::vector<std::vector<double>> block(int32_t token, int64_t p);
  // The exact (softcapped) head logits of the first draft of the last block.
  std::vector<double> first_draft_logits() const;

 private:
  struct Cell {
    std::vector<double> k, v;  // 1024 each, FP16 values
  };
  const DsparkRefWeights& w_;
  std::array<std::vector<std::pair<int64_t, Cell>>, 3> context_;
  std::vector<double> last_ring_row_;  // the fused Markov feature of the newest position
  std::vector<std::vector<double>> final_;
  int32_t token_ = 0;
};

}  // namespace trevik::test
