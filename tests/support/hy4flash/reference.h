// A plain CPU forward pass of a hy4flash pack with layers, written from the model's structure and
// not from the engine's forward: the embedding into four hyper-connection streams, per layer the
// Engram rows (hashed bigram and trigram rows of the FP8 table, normed per head, projected to
// four keys and a value and gated into each stream), the plain stream mixes (sigmoid pre and
// post weights, identity residual), the latent attention (low-rank query, absorbed keys, a
// sliding window, the whole prefix or the indexer's choice, one sink logit a head, the value
// expansion, the sigmoid output gate and the output norm), the dense FFN or the routed experts in
// their latent space with the shared expert, and the output head's pre-mix, norm and product.
// Indexed layers attend their whole prefix while a row has at most the kept number of complete
// pooled blocks before its own, and past that the best-scoring pooled blocks (keys pooled from 4
// positions, F16) and the row's own block.
// It runs one token row at a time in double precision over the pack's weights, read by its own
// reader, and keeps the engine's fixed storage points: every activation that enters a Q8_0
// product is rounded to 8-bit blocks of 32 (d = amax / 127, kept as a half for a window's q8_1
// products, as a float for a prompt chunk's MMQ products and for the per-head products), latent
// cache cells take the F16, F32 or FP8 form of
// the --kv choice, the BF16 output head is rounded to Q8_0 blocks as the engine stores it, and
// the router's float32 rows are cut to BF16 as the engine keeps them. The routed picks a prompt
// chunk's CPU share computes may be read on the CPU expert pool's own 8-bit blocks
// (`pool_experts`).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/hy4flash/pack_reader.h"

namespace trevik::test {

class Hy4Reference {
 public:
  // Reads the weights the forward pass needs; false with the reason.
  bool open(const std::string& pack_path, std::string& error);
  // The latent cache cells as the engine's --kv choice keeps them: "" F16, "f32" F32, "fp8" FP8
  // E4M3 latent groups of 128 with power-of-two scales and BF16 rotary keys in indexed layers
  // (window layers F16). Set before the first `step`.
  void set_kv(const std::string& kv) { kv_ = kv; }
  // Runs the next token row at position `positions()` and returns its logits; empty (with
  // `error`) past the positions the reference models.
  std::vector<double> step(int32_t token, std::string& error);
  // A picture row: `row` (n_embd values) in place of a token's embedding, no Engram token, and
  // its three rotary positions (time, height, width); text rows take (p, p, p), p =
  // `next_text_position`.
  std::vector<double> step_row(const std::vector<float>& row, const std::array<int64_t, 3>& rotary,
                               std::string& error);
  // 1 + the largest rotary position so far (0 before the first row).
  int64_t next_text_position() const;
  int64_t positions() const { return pos_; }
  // The smallest gap seen between the last routed pick and the first left-out expert of any row
  // (selection scores, which sum the sigmoid score and the bias); below a few parts in a million
  // the engine's float scores may order them the other way.
  double route_margin() const { return route_margin_; }
  // The smallest gap seen between the last kept pooled block and the first left out, over the
  // largest score of that row (1e300 before any selection): a near tie may be kept the other way
  // by the engine's float scores.
  double index_margin() const { return index_margin_; }
  int64_t vocab() const { return hp_.n_vocab; }
  // The latent cache cell of `layer` at `position`: 512 latent values, then the 64 rotary keys,
  // as the cell format keeps them.
  std::vector<double> cell(int layer, int64_t position) const {
    const Cell& c = cells_.at(size_t(layer)).at(size_t(position));
    std::vector<double> v = c.latent;
    v.insert(v.end(), c.rope.begin(), c.rope.end());
    return v;
  }
  // The engine's F16 latent cache cells of `layer` (per position, as `cell` gives them), read
  // after the engine ran the same rows: where the reference's value of a cell lies within
  // kCellTieWindow of |value| from the midpoint of two F16 values and the engine's cell holds the
  // other of the two, the reference takes the engine's side of that tie (the engine's float sums
  // are a few float roundings from the reference's double ones; 2e-6 is about 32 of them).
  static constexpr double kCellTieWindow = 2e-6;
  void follow_cells(int layer, std::vector<std::vector<double>> cells) {
    if (engine_cells_.size() <= size_t(layer)) engine_cells_.resize(size_t(layer) + 1);
    engine_cells_[size_t(layer)] = std::move(cells);
  }
  // The cell values taken to the engine's side so far.
  int64_t cell_ties() const { return cell_ties_; }
  // The engine's head value products of `layer` (per position, the heads' 256 values each, as
  // the "attn_kqv-" dump keeps them), read after the engine ran the same rows: where a head's
  // latent attention value lies within kCodeTieWindow of |value / d| from the midpoint of two
  // 8-bit codes of the value expansion's input, the reference takes the code whose product lies
  // nearer the engine's row. One code step moves that row by the block's scale times a column of
  // the value matrix, thousands of times the float roundings that part the two sums, so the
  // engine's side is plain; 2e-6 is the cells' window.
  static constexpr double kCodeTieWindow = 2e-6;
  void follow_values(int layer, std::vector<std::vector<double>> rows) {
    if (engine_values_.size() <= size_t(layer)) engine_values_.resize(size_t(layer) + 1);
    engine_values_[size_t(layer)] = std::move(rows);
  }
  // The latent codes taken to the engine's side so far.
  int64_t code_ties() const { return code_ties_; }
  // A prompt chunk's tensor-core attention (`set_prompt_rows`) rounds the scaled query values
  // and each weight to halves (the weights are summed as they are). Where a scaled query value
  // lies within kQueryTieWindow of itself from the midpoint of two halves, or a weight within
  // kWeightTieWindow of itself, the reference takes the half whose head value row lies nearer the
  // engine's, when the other half moves the head's latent output by more than kTieEffectFloor of
  // its largest value (a smaller move is float noise either way, and the value row could not
  // tell the two apart). The engine's query values are float sums a few roundings from the
  // reference's (2e-6 is the cells' window); its weights are fast float exponentials of float
  // scores of a few units (1e-5 covers their roundings many times over). One half step moves a
  // query value or a weight by 2^-11 of itself; 1e-5 of the output is a hundred float roundings.
  static constexpr double kQueryTieWindow = 2e-6;
  static constexpr double kWeightTieWindow = 1e-5;
  static constexpr double kTieEffectFloor = 1e-5;
  // The tensor-core query values and weights taken to the engine's side so far.
  int64_t query_ties() const { return query_ties_; }
  int64_t weight_ties() const { return weight_ties_; }
  // The engine's attention outputs of `layer` (per position, the normed rows of the "attn_out-"
  // dump), read after the engine ran the same rows: where a gated value lies within
  // kOutputTieWindow code steps of the midpoint of two codes of the output product's input, or a
  // block's scale within kCodeTieWindow of |d| from the midpoint of two halves, the reference takes
  // the side whose normed product lies nearer the engine's row. The gated values are a few float
  // roundings of the block's largest from the double ones, so the window counts code steps (a
  // ten-thousandth of one is about 64 roundings of a block's largest value).
  static constexpr double kOutputTieWindow = 1e-4;
  void follow_outputs(int layer, std::vector<std::vector<double>> rows) {
    if (engine_outputs_.size() <= size_t(layer)) engine_outputs_.resize(size_t(layer) + 1);
    engine_outputs_[size_t(layer)] = std::move(rows);
  }
  // The output product's codes and scales taken to the engine's side so far.
  int64_t output_ties() const { return output_ties_; }
  // The engine's FFN outputs of `layer` (per position, the normed rows of the "ffn_out-" dump),
  // read after the engine ran the same rows: the half-way codes and scales of the dense FFN's
  // input and of its down product's input, of the routed up product's input and of the shared
  // expert's down product's input are taken to the side whose normed output lies nearer the
  // engine's row, as the attention outputs' are.
  // The routed layers' FFN input (the routed down product's and the shared expert's) is followed
  // the same way, its codes within kInputTieWindow code steps of a midpoint: a normed row of up to
  // 3072 float squares and a float reciprocal square root lies up to about ten roundings of a
  // block's largest value from the double one (1.4e-4 code steps measured at width 3072); 4e-4 of
  // a step is about 26 of them.
  static constexpr double kInputTieWindow = 4e-4;
  void follow_ffn_outputs(int layer, std::vector<std::vector<double>> rows) {
    if (engine_ffn_outputs_.size() <= size_t(layer)) engine_ffn_outputs_.resize(size_t(layer) + 1);
    engine_ffn_outputs_[size_t(layer)] = std::move(rows);
  }
  // The FFN products' codes and scales taken to the engine's side so far.
  int64_t ffn_ties() const { return ffn_ties_; }
  // The attention's input codes (one row of codes that the query, latent, gate and indexer key
  // products all read) are followed against the engine's F16 cell of the row (`follow_cells`):
  // where a value lies within kInputTieWindow code steps of the midpoint of two codes, or a
  // block's half scale within kCodeTieWindow of itself of the midpoint of two halves, the side
  // whose normed latent lies nearer the engine's cell is kept. The input is a normed row of the
  // model's width, a few float roundings of a block's largest value from the double one, as the
  // routed layers' FFN input is. One half step of a block's scale moved the latent by up to 5e-5
  // of its largest value at width 2048 and turned 96 of the cell's 576 F16 values: the cell's 512
  // latent values tell the two sides apart many times over its own roundings.
  int64_t input_ties() const { return input_ties_; }
  // The picks `on` names (pack layer, expert, position) run on the CPU expert pool, as a prompt
  // chunk's CPU share computes them: the pick reads the latent row through the pool's own 8-bit
  // blocks (`pool_q80`: quants x times the float 127 / amax rounded to even, the scale amax / 127
  // kept as a half) and rounds its hidden row to them again for the down product, where the card's
  // picks take the products' own codes. Set before the first `step`.
  void pool_experts(std::function<bool(int layer, int expert, int64_t position)> on) { pool_ = std::move(on); }
  // The engine's routed weighted sums of `layer` (per position, the expert latent values of
  // "moe_latent_out"), read after the engine ran the same rows: where a value of the picks' latent
  // input (the card's codes or the pool's) or of a pick's hidden row lies within kOutputTieWindow
  // code steps of the midpoint of two codes, or a block's half scale within kCodeTieWindow of
  // itself of the midpoint of two halves, the reference takes the side whose weighted sum lies
  // nearer the engine's row. The engine's latent inputs are float sums of 256 products and its
  // hidden values float sums and a float exponential, a few roundings of a block's largest value
  // from the double ones, as the attention outputs' values are; one code step moves a sum by a
  // block's scale times a column of the next product, thousands of such roundings.
  void follow_latents(int layer, std::vector<std::vector<double>> rows) {
    if (engine_latents_.size() <= size_t(layer)) engine_latents_.resize(size_t(layer) + 1);
    engine_latents_[size_t(layer)] = std::move(rows);
  }
  // The routed experts' codes and scales taken to the engine's side so far, and how many of the
  // picks read so far ran on the pool.
  int64_t latent_ties() const { return latent_ties_; }
  int64_t pool_picks() const { return pool_picks_; }
  // The first `rows` positions are read as one prompt chunk of 9 or more rows, whose weight
  // products are the MMQ ones: their activation codes keep float scales (d = 1 / (127 / amax))
  // where the window's q8_1 products keep half ones; layers of heads in sixteens attend F16 and
  // FP8 cells on the tensor cores (half queries and weights). Set before the first `step`.
  void set_prompt_rows(int64_t rows) { prompt_rows_ = rows; }
  // With `keep_taps`, `step` keeps the row's intermediate values under the names of the engine's
  // diagnostic dumps ("attn_norm-0", "attn_kqv-0", "l_out-1", "result_norm" ...).
  bool keep_taps = false;
  std::map<std::string, std::vector<double>> taps;

 private:
  struct Tensor {
    uint32_t type = 0;
    std::vector<uint64_t> shape;
    std::vector<uint8_t> bytes;
    std::vector<double> f;  // float32 tensors as doubles
  };
  struct Cell {
    std::vector<double> latent, rope;  // F16 values
  };
  const Tensor& t(const std::string& name) const;
  const Tensor& lt(int layer, const char* name) const;
  std::vector<double> forward(const std::vector<double>& row, int32_t token, const std::array<int64_t, 3>& rotary,
                              std::string& error);
  std::vector<double> attention(int layer, const std::vector<double>& x);
  // An activation row's 8-bit codes and block scales.
  struct Codes {
    std::vector<int> q;
    std::vector<double> d;
  };
  // The indexer of an indexed layer for the current row (its input `x` and the input's codes):
  // pools the block the row completes and returns the cells the row attends (empty: its whole
  // prefix).
  std::vector<int64_t> index_cells(int layer, const std::vector<double>& x, const Codes& input,
                                   const std::vector<double>& qa_normed);
  // The Engram rows of the current token added into the streams (W x 4 values).
  void engram(int layer, int32_t token, std::vector<double>& streams) const;
  std::vector<double> dense_ffn(int layer, const std::vector<double>& x);
  // The engine's FFN output row of `layer` at the current position, if followed.
  const std::vector<double>* engine_ffn_row(int layer) const {
    const size_t l = static_cast<size_t>(layer), p = static_cast<size_t>(pos_);
    if (l >= engine_ffn_outputs_.size() || p >= engine_ffn_outputs_[l].size()) return nullptr;
    const std::vector<double>& row = engine_ffn_outputs_[l][p];
    return row.size() == static_cast<size_t>(hp_.n_embd) ? &row : nullptr;
  }
  std::vector<double> moe_ffn(int layer, const std::vector<double>& x);
  // The routed and shared experts of `layer` on the input row `x` read through its codes `xq`.
  std::vector<double> moe_codes(int layer, const std::vector<double>& x, const Codes& xq);

  models::hy4flash::Hy4Params hp_;
  std::map<std::string, Tensor> tensors_;
  std::vector<uint8_t> experts_;          // the "experts" section
  std::vector<std::vector<Cell>> cells_;  // per layer, per position
  struct Indexer {
    std::vector<std::vector<double>> values, gates;  // per position
    std::vector<std::vector<double>> keys;           // per pooled block, F16 values
  };
  std::vector<Indexer> indexers_;  // per layer
  std::vector<uint8_t> engram_table_;
  std::vector<int32_t> history_;  // the token of every position so far
  std::vector<std::array<int64_t, 3>> rot_;  // the rotary positions of every position so far
  int64_t pos_ = 0;
  double route_margin_ = 1e300, index_margin_ = 1e300;
  std::string kv_;
  std::vector<std::vector<std::vector<double>>> engine_cells_;  // per layer, per position
  int64_t cell_ties_ = 0;
  std::vector<std::vector<std::vector<double>>> engine_values_;  // per layer, per position
  int64_t code_ties_ = 0;
  int64_t weight_ties_ = 0;
  int64_t query_ties_ = 0;
  std::vector<std::vector<std::vector<double>>> engine_outputs_;  // per layer, per position
  int64_t output_ties_ = 0;
  std::vector<std::vector<std::vector<double>>> engine_ffn_outputs_;  // per layer, per position
  int64_t ffn_ties_ = 0;
  int64_t input_ties_ = 0;
  std::function<bool(int, int, int64_t)> pool_;
  std::vector<std::vector<std::vector<double>>> engine_latents_;  // per layer, per position
  int64_t latent_ties_ = 0;
  int64_t pool_picks_ = 0;
  int64_t prompt_rows_ = 0;
  bool half_scales_ = true;  // the current row's q8_1 products keep half scales
};

}  // namespace trevik::test
