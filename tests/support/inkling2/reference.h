// A plain CPU forward of a small inkling2 pack, written from the model's formulas and nothing
// of the engine: it reads the pack's tensors itself, runs one token at a time with its own
// caches and block plan, and quantises where the engine's products do (the Q8_0 weights against
// Q8_1 activation blocks, the FP16 key and value caches, the LM head rounded from BF16 to Q8_0).
// Sums run in double precision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trevik::test {

class Inkling2Reference {
 public:
  // Opens the pack; null with the reason.
  static std::unique_ptr<Inkling2Reference> open(const std::string& path, std::string& error);
  ~Inkling2Reference();

  // Runs the token at the next position and returns its logits (vocabulary wide).
  std::vector<double> step(int32_t token);
  // State `id` of the looped forward as the last step left it (0 the embedded row), or null.
  const std::vector<double>* state(int id) const;
  // The FFN input row of visit `visit` in the last step, or null.
  const std::vector<double>* ffn_input(int visit) const;
  // The output of one routed expert of a layer for the FFN input row f.
  std::vector<double> expert_output(int layer, int expert, const std::vector<double>& f) const;
  int64_t position() const { return position_; }
  int32_t vocab() const { return vocab_; }

  struct Impl;

 private:
  Inkling2Reference() = default;
  std::unique_ptr<Impl> impl_;
  int64_t position_ = 0;
  int32_t vocab_ = 0;
};

// The index of the largest value and the gap to the second largest.
int32_t argmax(const std::vector<double>& v, double* gap = nullptr);

}  // namespace trevik::test
