// A plain double-precision forward pass of a whole deepseek41 pack, written from the model's
// formulas and rounded where the engine rounds (q8_1 inputs of every quantized product, 16-bit
// cache rows, or FP8 window rows and FP4 compressed rows): the embedding rows in four streams, each layer's hyper-connection halves,
// attention (over the window and, on layers with a compress ratio of 1 or 2, the compressed rows
// of the layer's group: all of them up to 512, past that the 512 its indexer layer selects), router, shared and routed
// experts, and the head, with greedy draws. An Engram layer first adds its rows: each token's
// n-gram row ids by the multiplicative XOR hash of its mapped ids, the IQ4_NL table rows they
// name, their product with the layer's `engram_kv.weight` (a value row and four keys) from the
// q8_1 grid, and per stream h_s + sigmoid(dot(norm(h_s) x gate, norm(k_s)) / sqrt(n)) x v.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/deepseek41/reference.h"

namespace trevik::testing_support::deepseek41 {

class ForwardRef {
 public:
  // Reads the pack's tensors and experts; false with the reason.
  bool open(const std::string& path, std::string& error);
  // Feeds the prompt, then draws `new_tokens` greedily; the drawn ids, and per drawn id the
  // logits it was drawn from.
  std::vector<int32_t> generate(const std::vector<int32_t>& prompt, int new_tokens, std::vector<Vec>* logits);
  // The next position's logits for `token` (the tokens so far stay in the caches).
  Vec feed(int32_t token) { return step(token); }
  // The same for a ready row of the model's width in place of a token's embedding row (a
  // picture's): its position holds no token, so an n-gram that reaches it is padded from there.
  Vec feed_row(const float* row) { return step(-1, row); }
  // Empties the caches (and the place in `follow`, and the near ties met): the next token is at
  // position 0.
  void restart();

  // Following the engine's side of near ties (TieBook: q8_1 codes and scales, f16 cache cells
  // and index keys, the routers' last picks; the FP8 and FP4 cells of the 8-bit form are not
  // followed). `feed_near` is `feed` held to the engine's logits `got` of that position: when
  // they lie more than `bound` apart, the position is replayed with near ties met in it taken to
  // their other side, one more at a time (closest first), each kept that brings the logits
  // nearer the engine's; the taken ties stay in the book for the positions after it.
  // `step_near` does so for any steps `run` makes from the current state (their last logits held
  // to `got`; the ties of their last position are the candidates). A search by the logits alone finds a position's ties one by one: it finds few
  // where several met in one step were taken the other way (each q8_1 stage after them turns a
  // difference into code steps of its own, so no single one brings the logits nearer).
  Vec feed_near(int32_t token, const float* got, double bound);
  Vec step_near(const std::function<Vec(ForwardRef&)>& run, const float* got, double bound);
  // The near ties met since the restart, and the ties taken the other way by the follows since
  // the pass was opened.
  int64_t ties_met() const { return ties_.counted; }
  int64_t ties_taken() const { return ties_taken_; }
  // Those taken by the follows, by the kind of the stage that took them (the name's last word;
  // "ffn_out" for the searches by a layer's output row, "logits" for those by the logits).
  const std::map<std::string, int64_t>& ties_taken_by_kind() const { return taken_kinds_; }
  // The caches, the tie book and the place in `follow`, saved and put back.
  struct State {
    struct Layer {
      std::vector<Vec> window, rows, keys;
      Vec state_a, state_b;
    };
    std::vector<int32_t> fed;
    std::vector<Layer> layers;
    TieBook ties;
    size_t follow_at = 0;
  };
  State save() const;
  void load(const State& state);
  // Goes on after the tokens of `history` as if their caches held these rows: every layer's
  // window rows zero, each compressor layer L's compressed rows `rows[L]` and index keys
  // `keys[L]` (values on the f16 grid; empty for other layers), the compress states zero.
  void resume(const std::vector<int32_t>& history, const std::vector<std::vector<Vec>>& rows,
              const std::vector<std::vector<Vec>>& keys);
  // When set, called with each indexer layer's selection of the compressed rows (which it may
  // replace) when the layer scored its rows (more than 512 visible).
  std::function<void(int layer, std::vector<int32_t>& selection)> on_select;
  // The cache form of every layer: 16-bit rows (the default) or, with fp8, FP8 window rows and
  // FP4 compressed rows. Empties the caches.
  void set_fp8_cache(bool fp8);

  // The rows of a run's stages by name, in the order a step computes them: per layer L
  // "layer L engram_kv" and "engram_out" (the four streams after the Engram add) on an Engram
  // layer, "layer L in", "in_norm", "attn_coef", "kv_row", "cmp_row" (when a compressed row is
  // finished), "lat", "q", "attn", "mid", "attn_out",
  // "hc_mid", "ffn_coef", "ffn_in_norm", "route_gap", "route_ids", "route_w", "shexp_act" (the
  // shared expert's SwiGLU row, before its q8_1 rounding), "shexp_out",
  // "ffn_out", "x"; then "hc_out", "result_norm" and "logits".
  using Stages = std::vector<std::pair<std::string, Vec>>;
  // When set, each step appends its stages' rows.
  Stages* trace = nullptr;
  // When set, the pass continues from another run's rows: after each of its stages but
  // "route_gap", "shexp_out" and "logits" it takes the next row of that name from `follow` in
  // place of its own, so that each stage is compared on the other run's inputs. In the 8-bit
  // form "kv_exact" and "cmp_exact" (the rows before their cache rounding) are traced only.
  const Stages* follow = nullptr;
  // When set with `follow`, only the stages of these kinds (the name's last word: "kv_row",
  // "cmp_row", ...) take the other run's rows; the rest run on the pass's own.
  const std::vector<std::string>* follow_only = nullptr;
  // When set with `follow`, the pass keeps its own rows but takes the other run's side of the
  // near ties it meets: a value of a row the products read on its q8_1 grid ("in_norm", "attn",
  // "mid", "ffn_in_norm", "shexp_act", "result_norm") within TieBook::kWindow of the row's largest from its own
  // whose grid value differs (first the largest of each block whose grid values differ: the
  // codes are the values over its float largest / 127), an f16 cache cell ("kv_row", "cmp_row")
  // whose value before its rounding lies within the window (over the row's largest) of the
  // midpoint next to the engine's cell, the query latent's block scale and codes ("lat") whose
  // float step or value over the step lies so near the f16 midpoint or half step next to the
  // engine's (the margins the tie book takes), a router's picks where its last pick leads the
  // first left out by 1e-4 or less; each counted in
  // ties_taken(). Every other difference stays: the pass's run is its own but for the roundings
  // that lie within a float sum's difference of a midpoint. The routed experts' codes (each
  // pick's input grid and its SwiGLU row's, which no stage reads back) are taken to the engine's
  // side by the layer's output row "ffn_out", whole follows too: where the pass's row lies more
  // than 1e-6 of its largest from the engine's, the ties met in the routed experts are taken the
  // other way one at a time, closest first, each kept that brings the row nearer. (With
  // `follow_only` as well, the kinds it lists are taken whole.)
  bool ties_only = false;
  // When set, each layer's attention runs in the prompt path's batched form of the 16-bit cache
  // (AttentionRef::batched), as a prompt read whose chunks reach the batched bound runs it; a
  // follow with `ties_only` then also takes the engine's side of the near codes of its stages:
  // "in_norm" on the MMQ grid and on BF16, "tc_lat", "tc_attn" and "tc_mid" on the MMQ grid, and
  // the f16 queries of "tc_q" (their float times the scale within TieBook::kWindow of the row's
  // largest from the midpoint of the two cells).
  bool batched_attention = false;
  // When set with `follow` and `ties_only`, for a follow that holds no rows of the FFN half but
  // its output row "ffn_out" (a batched read's): the search by that row takes the engine's side
  // of every near code of the FFN half (its input's grid, the shared expert's and the routed
  // experts'), not only the routed experts'.
  bool follow_ffn_ties = false;
  // When set, the routed experts read their input rows and SwiGLU rows on the grid of the prompt
  // path's MMQ launches (mmq_q8_1_row: one grid of a row for all its picks), as a prompt read
  // that runs its experts through them does.
  bool mmq_experts = false;
  // With `mmq_experts`, the picks (layer, expert) it names run on the CPU pool instead, on the
  // row's q8_1 grid of their own as a window's CPU picks do.
  std::function<bool(int layer, int expert)> mmq_cpu;
  // Lossy routing, when `tail_skip` is above 0 and `held` is set: each row's picks ranked
  // `tail_skip` or lower whose expert `held` (layer, expert) denies are dropped; `dropped` counts
  // the picks dropped so far.
  int tail_skip = 0;
  std::function<bool(int layer, int expert)> held;
  int64_t dropped = 0;

 private:
  struct Layer {
    AttentionRef attention;
    std::vector<float> hc_fn[2], hc_scale[2], hc_base[2];
    std::vector<float> attn_norm, ffn_norm, router, bias;
    std::vector<uint8_t> sh_gate, sh_up, sh_down;
    std::vector<std::vector<uint8_t>> experts;  // whole blobs
    // An indexer layer (a ratio, at 2, 8, 14, 20, 24, 28, 32 or 36): its level and weights.
    int group = -1;  // the compressor layer whose rows a layer with a ratio reads
    bool indexes = false;
    IndexerRef indexer;
    double limit = 0, shared_limit = 0;
  };
  // The next position's logits for `token`, or for `row` when one is given.
  Vec step(int32_t token, const float* row = nullptr);
  // The table row ids of the token at position pos = the history's size - 1 for Engram slot k.
  std::vector<uint64_t> engram_ids(int k) const;
  // The Engram add of slot k on the streams of the last token fed.
  void engram_add(int k, std::vector<float>& x, const std::function<void(const std::string&, Vec&)>& stage);

  struct EngramLayer {
    int layer = 0;
    std::vector<uint8_t> kv;  // Q8_0 rows: 5 x 5120 of K values
    std::vector<float> gate;
  };
  std::vector<int32_t> fed_;  // the tokens fed since the restart
  TieBook ties_;
  int64_t ties_taken_ = 0;
  std::map<std::string, int64_t> taken_kinds_;
  double route_gap_ = 0;
  bool take_route_ = false;
  template <class Row>
  void take_ties(const std::string& kind, const Vec& engine, Row& v, const Vec* unrounded);
  // When following (whole, or with `ties_only`): the engine's side of the routed experts' near
  // ties, found by the engine's row `name` of the layer's output (`out`, the pass's own, which
  // `routed` makes again with the book as it stands; the book's rows and ties from `rows_before`
  // and `met_before` on are the routed experts').
  void follow_routed_ties(const std::string& name, Vec& out, const std::function<Vec()>& routed, int64_t rows_before,
                          size_t met_before);
  std::vector<EngramLayer> engram_;
  int ngram_ = 0, heads_ = 0, pad_ = 0;
  std::vector<int32_t> token_map_;
  std::vector<uint64_t> multipliers_, head_sizes_;
  std::vector<int64_t> head_offsets_;
  std::vector<uint8_t> table_;
  uint64_t table_rows_ = 0;

  int n_ = 5120, vocab_ = 0, experts_ = 0, k_ = 0, ffn_ = 0, shared_ffn_ = 0;
  double eps_ = 1e-6, hc_eps_ = 1e-6, scale_ = 1.0;
  int iterations_ = 20;
  size_t follow_at_ = 0;
  // The last indexer layer's selection in this step (the ratio layers after it attend over it)
  // and the level-1 layer's candidate blocks.
  std::vector<int32_t> selection_, blocks_;
  bool selected_ = false;
  std::vector<uint8_t> embedding_, head_;
  std::vector<float> out_norm_;
  uint32_t embedding_type_ = 8;
  std::vector<Layer> layers_;
};

}  // namespace trevik::testing_support::deepseek41
