// A plain CPU forward pass of a qwen35 pack described by a packgen spec, for checking the
// engine's tokens and logits: weights decoded with the CPU block decoders, sums in double, and
// the engine's roundings where they change results (bf16 residual rows, 8-bit product inputs
// in blocks of 32, fp16 K/V cells). Text positions only; dense feed-forward layers only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/qwen35/qwen35_pack.h"

namespace trevik::test {

class Qwen35Oracle {
 public:
  Qwen35Oracle(const Qwen35Shape& shape, const tools::packgen::PackSpec& spec);
  // Runs one token at the next position and returns its logits.
  std::vector<double> step(int32_t token);
  // Forgets the conversation.
  void reset();
  int64_t position() const { return position_; }
  // The final normalized hidden row of the last step (the MTP head's input).
  std::vector<double> hidden() const;
  // The MTP head (shapes with an MTP head): one row at `position` pairing a hidden row with the
  // embedding of the next token; keeps its K and V at `position` (dropping later rows) and, with
  // `hidden_out`, returns the head's logits and its normalized output row.
  std::vector<double> mtp_row(const std::vector<double>& hidden, int32_t next_token, int64_t position,
                              std::vector<double>* hidden_out);
  void mtp_reset();
  // The block drafter's context cell (K, then V; kv_heads x 128 values each, fp16-rounded) of the
  // last step's position, from its first target layer's output (shapes with a block drafter whose
  // one target layer is the last layer).
  void block_cell(std::vector<double>& k, std::vector<double>& v) const;
  // The MTP head's K and V cell at a position (kv_heads x head_dim values each, fp16-rounded).
  const std::vector<double>& mtp_key(int64_t position) const { return mtp_state_.keys.at(static_cast<size_t>(position)); }
  const std::vector<double>& mtp_value(int64_t position) const {
    return mtp_state_.values.at(static_cast<size_t>(position));
  }

 private:
  struct Matrix {
    int64_t rows = 0, cols = 0;
    std::vector<float> w;  // rows x cols
  };
  struct LayerW {
    bool attention = false;
    std::vector<float> attn_norm, post_norm, q_norm, k_norm;
    Matrix q, k, v, o, qkv, gate, out, ffn_gate, ffn_up, ffn_down;
    std::vector<float> alpha, beta;  // dt_rank x embd (bf16 values)
    std::vector<float> dt_bias, ssm_a, conv, ssm_norm;
  };
  struct Model {
    std::vector<float> embd, output_norm;
    Matrix output;
    std::vector<LayerW> layers;
    // the MTP head
    std::vector<float> mtp_embed_norm, mtp_hidden_norm, mtp_norm;
    Matrix mtp_fc;
    LayerW mtp;
    // the block drafter's context path
    Matrix bd_fc, bd_k, bd_v;
    std::vector<float> bd_hidden_norm, bd_k_norm;
  };
  struct LayerState {
    std::vector<std::vector<double>> keys, values;  // per position: kv_heads x head_dim
    std::vector<double> state;                      // value heads x 128 x 128, [h][i][j]
    std::vector<double> history;                    // channels x 3, oldest first
  };

  std::vector<float> floats(const std::string& name) const;
  Matrix matrix(const std::string& name, int64_t rows, int64_t cols) const;
  std::vector<double> product(const Matrix& m, const std::vector<double>& x) const;
  std::vector<double> norm(const std::vector<double>& x, const std::vector<float>& w) const;
  void add_rounded(const std::vector<double>& y);
  void attention(const LayerW& w, LayerState& s);
  void gdn(const LayerW& w, LayerState& s);
  void ffn(const LayerW& w);
  LayerW attention_layer(const std::string& prefix) const;

  Qwen35Shape shape_;
  const tools::packgen::PackSpec* spec_;
  std::shared_ptr<const Model> model_;
  std::vector<LayerState> states_;
  LayerState mtp_state_;
  std::vector<double> resid_;
  int64_t position_ = 0;
  double eps_ = 1e-6;
};

// Rounds to the nearest bf16 (ties to even) and back.
double bf16_round(double x);
// The 8-bit block quantization of product inputs: blocks of 32 with scale amax / 127.
std::vector<double> q8_round(const std::vector<double>& x);

}  // namespace trevik::test
