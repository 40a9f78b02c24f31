// A plain CPU forward pass of a hy4flash pack whose layer tensors are all zero (the tiny example
// pack and the test packs without random layers), written from the model's structure and not
// from the engine's forward: with zero weights every block of a layer adds nothing, the plain
// hyper-connection mix keeps each stream as it is, so the four streams carry the token's
// embedding to the output head, whose positive pre-mix weights the RMS norm takes out. The next
// token's logits then depend on the last token only: output_norm x rms_norm(embedding) times
// the output head as the engine stores it (Q8_0 blocks rounded from the BF16 rows), with the
// head row quantized as 8-bit blocks of 32 the way the engine's product reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::test {

class ZeroLayerReference {
 public:
  // Reads the embedding, the output norm and head from the pack; false with the reason.
  bool open(const std::string& pack_path, std::string& error);
  std::vector<double> logits(int32_t token) const;
  // The greedy next token after `token`; `margin` gets the gap to the runner-up over the
  // largest logit's size (a gap below a few parts in a million is a near tie).
  int32_t greedy(int32_t token, double* margin = nullptr) const;

 private:
  int64_t width_ = 0, vocab_ = 0;
  std::vector<float> embedding_;  // vocab x width
  std::vector<float> norm_;
  std::vector<uint8_t> head_;  // vocab rows of width / 32 Q8_0 blocks
};

}  // namespace trevik::test
