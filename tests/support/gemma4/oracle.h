// A plain CPU forward pass of a gemma4 pack as packgen describes it, for checking the
// engine's tokens and logits: weights decoded with the CPU block decoders, sums in double, and
// every rounding the engine makes: bf16 window product rows, fp16 or E4M3 cache rows (and fp16
// keys derived from the cached values of a layer whose keys are its values), q8_1 expert input
// and activation rows, and on the prompt path FP8 product rows, fp16 queries and attention
// weights, NVFP4 rows (one term into the dense block, two into and out of NVFP4 experts) and
// MXFP8 rows. One conversation, one token a step; after a step, the assistant drafter's steps
// over the conversation's caches.
//
// Each rounding is a decision between two neighbouring codes. The engine sums in float where
// these sums are double, so a value that lies within float error of the midpoint between two
// codes may round the other way there. Such decisions are noted (`near`), and a step may be run
// again with some of them turned to the other code (`turn_next`): `step_as` below follows the
// engine through them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/gemma4/gemma4_pack.h"

namespace trevik::test {

class Gemma4Oracle {
 public:
  Gemma4Oracle(const Gemma4Shape& shape, const tools::packgen::PackSpec& spec, bool fp8_cache);
  // Runs one token at the next position and returns its logits (after the soft cap). With
  // `prompt_path`, the token is read as the engine's prompt path reads a piece of more than 16
  // rows: FP8 rows (one scale a row) into the attention and dense products (NVFP4 rows into an
  // NVFP4 dense block, MXFP8 rows into MXFP8 experts, two-term NVFP4 rows into NVFP4 experts),
  // fp16 queries and one online softmax over the whole key range.
  std::vector<double> step(int32_t token, bool prompt_path = false);
  // The same for a row of the model's width in place of a token's embedding (a picture's row).
  // The rows of one picture attend to each other both ways in sliding layers, which one row at a
  // time does not follow: exact for a model of one layer, whose caches come from its inputs.
  std::vector<double> step_row(const std::vector<float>& row, bool prompt_path);
  // The first position of the prompt piece that the next prompt-path steps belong to (0 after
  // a reset): a prompt row's attention reads its keys in the tiles of its block of the piece.
  void set_piece(int64_t first) { piece_ = first; }
  // Forgets the conversation.
  void reset();
  int64_t position() const { return position_; }
  // The smallest gap between the last expert picked and the first left out over the routers of
  // the last step, in logits (infinite without routed experts).
  double route_margin() const { return route_margin_; }

  // The assistant drafter's steps after the last step (at position p - 1): `draft_begin` hands it
  // that step's final normed hidden row; each `draft_step` reads a token (the one at p, then each
  // draft), queries at p over its main layers' caches up to p - 1 and returns the head's logits
  // (no soft cap), its bf16 rows decided as the main steps' are (`near`, `turn_next`), and leaves
  // the row it hands on to the next step in `draft_row`. The main conversation is left as it was.
  void draft_begin() { draft_row_ = hidden_; }
  std::vector<double> draft_step(int32_t token);
  const std::vector<double>& draft_row() const { return draft_row_; }

  // One expert of a layer on an expert input row (the router's normed row times the layer's
  // expert input norm, as the engine holds it): its output row, the input and hidden rows
  // rounded as the prompt path's (or a window's) expert products round them.
  std::vector<double> expert_row(int32_t layer, int32_t expert, const std::vector<double>& in, bool prompt_path);

  // The cache row of a layer at a position as the engine stores it: a sliding layer's keys
  // (rotated) and then its values, a layer whose keys are its values its normed values.
  std::vector<double> stored_row(int32_t layer, int64_t position) const;

  // A rounding decision of the last step: its place in the step's order of decisions, the layer
  // (-1: the head), what was rounded, and the input's distance from the midpoint between the two
  // codes, relative to the larger of its magnitude and its row's root mean square.
  struct Decision {
    int64_t index = 0;
    int32_t layer = 0;
    const char* what = "";
    double margin = 1;
    double step = 0;  // the distance between the two codes over the row's magnitude
  };
  // Float sums of the engine part from these double ones by a few units in the 7th digit, and
  // after a few layers (the CPU pool's experts among them) by up to some in the 6th (8e-6 of a
  // row's magnitude measured); a decision nearer than this to a midpoint may go either way there.
  static constexpr double kNoise = 1e-5;
  // The last step's decisions nearer than `kNoise` to a midpoint, and the nearest of all.
  const std::vector<Decision>& near() const { return near_; }
  const Decision& closest() const { return closest_; }
  // That one in words, for failure messages.
  std::string closest_tie() const;
  // The next step rounds these decisions (by `index`, among its near ones) to the other code.
  void turn_next(std::vector<int64_t> turns) { turns_ = std::move(turns); }
  // The next step takes these cache values (decision index, value) where they lie within float
  // error of its own unrounded ones.
  void adopt_next(std::vector<std::pair<int64_t, double>> values) { adopt_ = std::move(values); }
  // Called after each layer of the next steps with the layer's index: true ends the step there,
  // with no logits (a search that keeps only the better runs drops a run once it cannot be).
  void end_early_after(std::function<bool(int32_t layer)> check) { end_early_ = std::move(check); }
  // With `keep`, each later step keeps its state at the start of every layer but the first (off:
  // forgets them). A copy of such a state (`layer_start`) runs the rest of its step with
  // `step_from`: with turns and taken values from its `decisions()` on, the step ends as it would
  // run whole with them (the decisions before come out the same).
  void keep_layer_starts(bool keep);
  const Gemma4Oracle* layer_start(int32_t layer) const;  // null when none was kept
  int64_t decisions() const { return decisions_; }
  std::vector<double> step_from(int32_t layer) { return run(prompt_, layer); }
  // The decision that rounded a value of the last step's stored row of a layer.
  int64_t row_decision(int32_t layer, size_t element) const {
    return row_decisions_.at(static_cast<size_t>(layer)).at(element);
  }

 private:
  struct Matrix {
    int64_t rows = 0, cols = 0;
    std::vector<float> w;  // rows x cols
    double scale = 1;      // every product's (an NVFP4 expert matrix's tensor scale)
  };
  struct Expert {
    Matrix gate, up, down;
  };
  struct Layer {
    bool sliding = true, shared_kv = false;
    int32_t kv_heads = 0, head_dim = 0, rope_pairs = 0, window = 0;
    double rope_base = 0;
    std::vector<float> attn_norm, q_norm, k_norm, post_attention_norm, ffn_norm, post_ffw_norm;
    double layer_scalar = 1;
    Matrix q, k, v, o, gate, up, down;
    std::vector<float> post_ffw_norm_1, post_ffw_norm_2, pre_ffw_norm_2;
    Matrix router;
    std::vector<Expert> experts;
    int32_t expert_type = 40;
  };
  // A drafter layer: the main layer whose cache it reads, its own norms and products.
  struct DraftLayer {
    int32_t main = 0;
    std::vector<float> attn_norm, q_norm, post_attention_norm, ffn_norm, post_ffw_norm;
    double layer_scalar = 1;
    Matrix q, o, gate, up, down;
  };
  struct Model {
    std::vector<float> embd, output_norm;
    Matrix output;
    std::vector<Layer> layers;
    Matrix pre_proj, post_proj, draft_head;  // the assistant's, when the shape has one
    std::vector<float> draft_norm;
    std::vector<DraftLayer> draft_layers;
  };
  struct Cache {
    std::vector<std::vector<double>> keys, values;  // per position: kv_heads x head_dim
  };

  std::vector<float> floats(const std::string& name) const;
  Matrix matrix(const std::string& name, int64_t rows, int64_t cols) const;
  std::vector<Expert> experts(int32_t layer) const;
  std::vector<double> attention(const Layer& w, Cache& c, const std::vector<double>& in);
  // The rotation of a head row of layer w for a position; the first key a row at p reads.
  static void rotate(std::vector<double>& h, const Layer& w, int64_t pos);
  static int64_t first_key(const Layer& w, int64_t p);
  // The keys of positions first .. end - 1 derived from a cache's values (fp16, as a window
  // derives them), for a layer whose keys are its values.
  std::vector<std::vector<double>> derived_keys(const Layer& w, const Cache& c, int64_t first, int64_t end);
  // One head's attention output for the rotated query qh of KV group g over a cache's keys
  // first_key(w, p) .. p: those `derived` covers from there on, the rest the cache's own.
  std::vector<double> head_read(const Layer& w, const Cache& c, const std::vector<double>& qh, int32_t g, int64_t p,
                                const std::vector<std::vector<double>>& derived);
  std::vector<double> moe(const Layer& w, const std::vector<double>& x);
  std::vector<double> expert_input(const Layer& w, std::vector<double> in);
  std::vector<double> expert_out(const Layer& w, int32_t expert, const std::vector<double>& in);
  std::vector<double> run(bool prompt_path, int32_t first_layer = 0);
  // One decision: x rounds to the code r; `other` is the neighbouring code on x's other side
  // (equal to r when there is none). Below the magnitude `floor` (the row's root mean square) a
  // margin is taken relative to it.
  double decide(double x, double r, double other, double floor, const char* what);
  // The rounded rows.
  std::vector<double> bf16_row(std::vector<double> x);
  std::vector<double> half_row(std::vector<double> x, const char* what);
  std::vector<double> cache_row(std::vector<double> x);
  std::vector<double> q8_1_row(const std::vector<double>& x);
  std::vector<double> fp8_row(std::vector<double> x);
  std::vector<double> mxfp8_row(std::vector<double> x);
  std::vector<double> fp4_row(std::vector<double> x);
  std::vector<double> fp4_two_row(std::vector<double> x);

  Gemma4Shape shape_;
  const tools::packgen::PackSpec* spec_;
  bool fp8_;
  bool prompt_ = false;  // the step being run reads as the prompt path
  std::shared_ptr<const Model> model_;
  std::vector<Cache> caches_;
  std::vector<double> x_;
  std::vector<double> hidden_;     // the last step's final normed hidden row
  std::vector<double> draft_row_;  // the drafter's row for its next step
  int64_t position_ = 0;
  int64_t piece_ = 0;
  double route_margin_ = 0;
  int32_t layer_ = 0;
  int64_t decisions_ = 0;
  std::vector<Decision> near_;
  Decision closest_;
  std::vector<int64_t> turns_;
  std::vector<std::pair<int64_t, double>> adopt_;
  std::vector<std::vector<int64_t>> row_decisions_;  // per layer: the last step's stored row
  std::function<bool(int32_t)> end_early_;
  bool keep_starts_ = false;
  std::vector<std::shared_ptr<const Gemma4Oracle>> starts_;  // [l - 1]: the state at layer l's start
};

// One drafter step run as the engine ran it: where the engine's logits (`logits`) lie further than
// a tenth of `logit_bound` from the reference's, or the row it hands on (`row`) further than a
// tenth of `row_bound`, the step runs again with near decisions (`Gemma4Oracle::kNoise`) turned the other way, one at a
// time, the 256 nearest to a midpoint (in parts of the distance between their codes), keeping
// the one that brings both nearest (in parts of their bounds); up to `max_turns` a step. `report` (when given) receives the turns kept and the
// distances left.
struct DraftAs {
  std::vector<Gemma4Oracle::Decision> turned;
  double logits = 0, row = 0;  // the largest distances left
};
std::vector<double> draft_as(Gemma4Oracle& oracle, int32_t token, const std::vector<float>& logits,
                             const std::vector<float>& row, double logit_bound, double row_bound,
                             int32_t max_turns = 3, DraftAs* report = nullptr);

// One step run as the engine ran it. `rows`, when given, holds per layer the engine's cache row of
// the step's position (as `stored_row` gives it); `logits`, when given, the engine's logits of
// the step. Where the rows differ from the engine's, or the logits lie further than `tolerance`
// from them, the step runs again: with the engine's rounding of the lowest differing layer's few
// differing values where it lies within float error of them, else with one near decision turned
// that the differing row reads (those nearest a midpoint first), keeping what leaves the fewest
// differing row values and then the nearest logits; up to `max_turns` decisions a step. The pass
// goes on from the run kept; `report` (when given) receives the decisions taken the engine's way
// and what still differs.
struct StepAs {
  std::vector<Gemma4Oracle::Decision> turned;
  int64_t left = 0;
  std::string what;  // the first values still differing
};
std::vector<double> step_as(Gemma4Oracle& oracle, int32_t token, bool prompt_path,
                            const std::vector<std::vector<double>>* rows, const std::vector<float>* logits,
                            double tolerance, int32_t max_turns = 3, StepAs* report = nullptr);

}  // namespace trevik::test
