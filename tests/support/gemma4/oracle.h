// A plain CPU forward pass of a gemma4 pack as packgen describes it, for checking the
// engine's tokens and logits: weights decoded with the CPU block decoders, sums in double, and
// the engine's roundings where they change results: bf16 product input rows, fp16 or E4M3 cache
// rows (and fp16 keys derived from the cached values of a layer whose keys are its values), q8_1
// expert input and activation rows. One conversation, one token a step.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/gemma4/gemma4_pack.h"

namespace trevik::test {

class Gemma4Oracle {
 public:
  Gemma4Oracle(const Gemma4Shape& shape, const tools::packgen::PackSpec& spec, bool fp8_cache);
  // Runs one token at the next position and returns its logits (after the soft cap). With
  // `prompt_path`, the token is read as the engine's prompt path reads a piece of more than 16
  // rows: FP8 rows (one scale a row) into the attention and dense products (NVFP4 rows into an
  // NVFP4 dense block, MXFP8 rows into MXFP8 experts), fp16 queries and one online softmax over
  // the whole key range.
  std::vector<double> step(int32_t token, bool prompt_path = false);
  // The same for a row of the model's width in place of a token's embedding (a picture's row).
  // The rows of one picture attend to each other both ways in sliding layers, which one row at a
  // time does not follow: exact for a model of one layer, whose caches come from its inputs.
  std::vector<double> step_row(const std::vector<float>& row, bool prompt_path);
  // Forgets the conversation.
  void reset();
  int64_t position() const { return position_; }
  // The smallest gap between the last expert picked and the first left out over the routers of
  // the last step, in logits (infinite without routed experts).
  double route_margin() const { return route_margin_; }

  // A rounding of the last step whose input lay within `kTieMargin` (relative) of the midpoint
  // between two codes: float sums in another order than these double ones may round it the other
  // way. `site` counts the rounded rows of a step in the order the pass rounds them, `element`
  // is the value's place in its row.
  struct Tie {
    int32_t site = 0, element = 0;
    bool operator==(const Tie&) const = default;
  };
  static constexpr double kTieMargin = 2e-5;
  const std::vector<Tie>& ties() const { return ties_; }
  // The next step rounds these values to the other neighbouring code (only ties take effect).
  void flip_next(std::vector<Tie> flips) { flips_ = std::move(flips); }

 private:
  struct Matrix {
    int64_t rows = 0, cols = 0;
    std::vector<float> w;  // rows x cols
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
  struct Model {
    std::vector<float> embd, output_norm;
    Matrix output;
    std::vector<Layer> layers;
  };
  struct Cache {
    std::vector<std::vector<double>> keys, values;  // per position: kv_heads x head_dim
  };

  std::vector<float> floats(const std::string& name) const;
  Matrix matrix(const std::string& name, int64_t rows, int64_t cols) const;
  std::vector<Expert> experts(int32_t layer) const;
  std::vector<double> attention(const Layer& w, Cache& c, const std::vector<double>& in);
  std::vector<double> moe(const Layer& w, const std::vector<double>& x);
  std::vector<double> run(bool prompt_path);
  // bf16 rows and q8_1 blocks of a window step, noting their ties and rounding the flipped ones
  // the other way.
  std::vector<double> bf16_site(std::vector<double> x);
  std::vector<double> q8_1_site(const std::vector<double>& x);
  // The rounding r of x between the neighbouring codes lo < hi, noted as a tie and turned the
  // other way where flipped.
  double tie_round(int32_t site, size_t i, double x, double r, double lo, double hi);
  bool flipped(int32_t site, int32_t element) const;

  Gemma4Shape shape_;
  const tools::packgen::PackSpec* spec_;
  bool fp8_;
  bool prompt_ = false;  // the step being run reads as the prompt path
  std::shared_ptr<const Model> model_;
  std::vector<Cache> caches_;
  std::vector<double> x_;
  int64_t position_ = 0;
  double route_margin_ = 0;
  int32_t site_ = 0;
  std::vector<Tie> ties_, flips_;
};

// One window step checked against the engine's logits of that step. Where the logits lie
// further than `tolerance` from the engine's, the step runs again with a tied rounding of it
// turned the other way, one at a time, keeping the turn that brings the logits nearest the
// engine's; at most `max_flips` turns a step. The forward pass goes on from the run kept, and
// `flips` (when given) counts the turns kept.
std::vector<double> step_near(Gemma4Oracle& oracle, int32_t token, const std::vector<float>& engine,
                              double tolerance, int32_t max_flips = 3, int32_t* flips = nullptr);

}  // namespace trevik::test
