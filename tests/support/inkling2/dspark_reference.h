// A plain CPU model of the DSpark drafter's block and of the first step of its Markov head,
// written from the drafter's formulas and nothing of the engine: the target's four features of
// each context position fused and normed, the context keys and values of its three layers, the
// block of 8 rows (the token's normed embedding, then the mask row) through the layers with
// their attention over the context and the block, the final norm, and the first draft's exact
// head logits. It rounds where the engine stores rounded values (BF16 activations into the block
// products, FP16 keys and values, FP16 queries and probabilities in the attention, 8-bit
// activation blocks into the Q8 products) and sums in double. The weights are given as values
// (the products as the engine holds them).
//
// Following a block the engine drafted (`follow`): the engine sums in float, so a value this
// model rounds within that float error of a midpoint may have gone the other way there, and one
// BF16 step of an attention output moves a block row by some 1e-3 of its largest value. The model
// keeps a book of those near decisions, row by row, and takes the engine's side of them where the
// engine's own values say which it took: a cache cell it stored that is the other rounding of a
// near value is taken as stored; a block row whose cells of the next layer (or, after the last
// layer, whose residual row) stand apart from the engine's is read again from the layer before
// with one near decision of that row turned at a time, each kept where it brings the row nearer
// by 0.7.
// Only the row is read again (its attention over the cells already settled, its output, FFN and
// the next layer's keys and values): the other rows see it through its cells alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace trevik::test {

// A product's weights: row-major [rows][columns] values, each a group scale times a code (exact
// in float), and the tensor's global scale, which multiplies each row's sum.
struct DsparkRefProduct {
  std::vector<float> values;
  double scale = 1;
};

struct DsparkRefLayer {
  // Query 3072 x 2304, key and value 1024 x 2304, output 2304 x 3072, gate and up F x 2304,
  // down 2304 x F.
  DsparkRefProduct q, k, v, o, gate, up, down;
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
  // What the engine left of a block: each layer's FP16 key and value cells (1,024 values each)
  // by position, context and block rows alike, and the block's 8 residual rows after the last
  // layer (before the final norm; empty: not seen).
  struct Seen {
    std::array<std::map<int64_t, std::array<std::vector<double>, 2>>, 3> cells;
    std::vector<std::vector<double>> hidden;
  };
  // The near decisions of a row that the search turns, at most (the turn that explains a row
  // has come at the 29th, among some 170 near decisions).
  static constexpr int kMaxTrials = 64;

  explicit DsparkReference(const DsparkRefWeights& w) : w_(w) {}
  // The engine's values that the next commits and block follow (null: none, the model reads on
  // its own). The object must outlive them.
  void follow(const Seen* seen) { seen_ = seen; }
  // The features (4 rows of 2304: three visits and the final normed state) of one position.
  void commit(const std::array<std::vector<double>, 4>& features, int64_t position);
  // The block after `token` at position p: its 8 rows after the final norm.
  std::vector<std::vector<double>> block(int32_t token, int64_t p);
  // The exact (softcapped) head logits of the first draft of the last block.
  std::vector<double> first_draft_logits() const;

  // Following the engine, over the commits and the last block: the cache cells taken as the
  // engine stored them (near ties), the cells that differ from this model's rounding otherwise
  // (0 when the model followed every row), the decisions turned and the rows read again.
  int64_t cells_taken() const;
  int64_t cells_apart() const;
  int64_t decisions_turned() const { return static_cast<int64_t>(turned_.size()); }
  int64_t rows_reread() const { return rows_reread_; }
  // The largest distance of a block row's residual after the last layer from the engine's,
  // relative to the row's largest value (0 without a seen residual).
  double hidden_apart() const;

 private:
  struct Cell {
    std::vector<double> k, v;  // 1024 each, FP16 values
  };
  // A near decision: its key (stage, layer, row, index) and its distance from the midpoint
  // relative to the largest value of its row.
  struct Near {
    int64_t key = 0;
    double margin = 0;
  };
  // A block row's work in one layer.
  struct RowWork {
    std::vector<double> q;  // the normed, rotated query
    Cell cell;
    int64_t apart = 0, taken = 0;  // cells apart from the engine's, and taken as it stored them
    std::vector<double> out;  // the attention output
    std::vector<Near> near_front, near_back;  // the norm's decisions; the attention's and the rest
  };
  double round_at(double x, bool bf16, double row_max, int64_t key, std::vector<Near>* near) const;
  void take_cells(Cell& c, int layer, int64_t position, int64_t& apart, int64_t& taken);
  void front(int l, const std::vector<int>& rows);
  void attention(int l, int r);
  void back(int l, const std::vector<int>& rows);
  // Reads row r of layer l again from its attention (l >= 0) through the front of layer l + 1,
  // or only the front of layer l (from_layer_front).
  void reread(int l, int r, bool from_layer_front);
  // How far row r stands from the engine after layer l's back (the next layer's cells apart, or
  // the residual's distance after the last layer).
  double distance(int l, int r) const;
  void search(int l, int r, bool from_layer_front);

  const DsparkRefWeights& w_;
  const Seen* seen_ = nullptr;
  std::array<std::vector<std::pair<int64_t, Cell>>, 3> context_;
  std::vector<double> last_ring_row_;  // the fused Markov feature of the newest position
  std::vector<std::vector<double>> final_;
  int32_t token_ = 0;
  int64_t position_ = 0;
  // The block's rows: the residual entering each layer (and after the last), each layer's work.
  std::array<std::vector<std::vector<double>>, 4> hidden_;
  std::array<std::vector<RowWork>, 3> work_;
  std::set<int64_t> turned_;
  int64_t context_taken_ = 0, context_apart_ = 0, rows_reread_ = 0;
};

}  // namespace trevik::test
