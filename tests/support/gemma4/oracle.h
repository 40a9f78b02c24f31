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

  Gemma4Shape shape_;
  const tools::packgen::PackSpec* spec_;
  bool fp8_;
  bool prompt_ = false;  // the step being run reads as the prompt path
  std::shared_ptr<const Model> model_;
  std::vector<Cache> caches_;
  std::vector<double> x_;
  int64_t position_ = 0;
  double route_margin_ = 0;
};

}  // namespace trevik::test
