// A plain CPU forward pass of a glm5next pack, for checking the engine's greedy ids and logits:
// weights decoded from the pack file, sums in double, and the engine's roundings where they move
// results (each Q8_0 product's input rows quantized to 8-bit blocks of 32 with an fp16 scale).
// The indexer is not modelled: the packs it is meant for choose every completed pool (a top-k of
// at least every pool the conversation fills), so each row attends all positions up to its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::test {

class GlmOracle {
 public:
  // Reads the pack; false with the reader's text.
  bool open(const std::string& path, std::string& error);
  // Runs one token at the next position and returns its logits.
  std::vector<double> step(int32_t token);
  void reset();
  int64_t position() const { return position_; }

 private:
  struct Tensor {
    int32_t type = 0;
    std::vector<uint64_t> shape;
    std::vector<uint8_t> bytes;
  };
  const Tensor& tensor(const std::string& name) const;
  const Tensor& layer(int32_t i, const std::string& name) const;
  std::vector<double> f32(const Tensor& t) const;
  // y (N) = W (N rows of K) x; Q8_0 weights take x quantized to q8_1 blocks, fp32 weights x as is.
  std::vector<double> product(const Tensor& w, const std::vector<double>& x, int64_t K, int64_t N,
                              uint64_t at = 0) const;
  std::vector<double> product(const uint8_t* w, const std::vector<double>& x, int64_t K, int64_t N) const;
  void kda(int32_t i, int32_t j, const std::vector<double>& x, std::vector<double>& out);
  void mla(int32_t i, int32_t j, const std::vector<double>& x, std::vector<double>& out);
  void ffn(int32_t i, const std::vector<double>& x, std::vector<double>& out);

  struct Geometry {
    int32_t blocks = 0, nextn = 0, dense = 0, E = 0, V = 0, H = 0, kl = 0, vl = 0, Qr = 0, R = 0, dk = 0, K = 0;
    int32_t X = 0, U = 0, F = 0, ff = 0, shared = 0, sinkhorn = 0;
    double scale = 0, hc_eps = 0, rms_eps = 0;
    std::vector<int32_t> kinds;
  } g_;
  std::vector<std::pair<std::string, Tensor>> tensors_;
  std::vector<std::vector<uint8_t>> experts_;  // per main layer: X blobs back to back (empty: none)
  uint64_t blob_ = 0;
  int64_t up_offset_ = 0, down_offset_ = 0;
  int64_t position_ = 0;
  std::vector<std::vector<double>> state_, conv_;    // per KDA ordinal
  std::vector<std::vector<std::vector<double>>> latent_;  // per MLA ordinal, per position
};

}  // namespace trevik::test
