// A plain CPU forward pass of a glm5next pack, for checking the engine's greedy ids and logits:
// weights decoded from the pack file, sums in double, and the engine's roundings where they move
// results (each Q8_0 product's input rows quantized to 8-bit blocks of 32 as the narrow or, for
// steps inside a wide window, the wide product quantizes them).
// The indexer is not modelled: the packs it is meant for choose every completed pool (a top-k of
// at least every pool the conversation fills), so each row attends all positions up to its own.
// The next-n block runs beside the stack: every step from position 1 on writes its latent of that
// position (from the previous position's hidden row and the step's token), and `draft` guesses
// the token after the next one; the block attends the cells the stack's row before it attended,
// positions 0 to q - 1, and its latent of position 0 stays zero (no hidden row comes before it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/follow_engine.h"

namespace trevik::test {

class GlmOracle {
 public:
  // Reads the pack; false with the reader's text.
  bool open(const std::string& path, std::string& error);
  // Runs one token at the next position and returns its logits.
  std::vector<double> step(int32_t token);
  // The next-n block's logits for the position after the next one, given the next token; the
  // stack must have stepped at least once.
  std::vector<double> draft(int32_t token);
  // The stack's collapsed hidden row of a stepped position (before the output norm).
  const std::vector<double>& hidden(int64_t position) const { return hidden_.at(static_cast<size_t>(position)); }
  // Replaces that row for the next-n block (which reads it at the next step and draft), so that
  // the block can be checked on the very hidden rows another forward produced.
  void use_hidden(int64_t position, std::vector<double> row) { hidden_.at(static_cast<size_t>(position)) = std::move(row); }
  // Steps the engine runs inside a window of 9 rows or more: the packed dense products and the
  // main layers' routed experts take the wide product's 8-bit input blocks (the next-n block's
  // experts and the head keep the narrow ones).
  void set_wide(bool wide) { wide_ = wide; }
  // Where the reference came closest to a tie in rounding a product's input to 8 bits (the
  // distance of x / d from the nearest half step, and the position), for failure messages: the
  // engine's float rows differ from the reference's double ones by rounding, so a tie closer
  // than that may round the other way in the engine and move every later logit.
  std::string closest_tie() const;
  // An 8-bit code whose x / d lies within kTieWindow of |x / d| from a half step is a near tie:
  // the engine's float row, a few float roundings away from the reference's double one, may
  // round it the other way. (2e-6 is about 32 roundings of a float.) So is a narrow block's
  // scale that close to the midpoint of two fp16 values, and a router whose last pick leads the
  // first expert left out by that share of its score. Every near tie since the
  // last reset is numbered in the order met; `flip` rounds that one to the other side in the
  // next replay of the same steps, so that a test can take the engine's side of it.
  static constexpr double kTieWindow = 2e-6;
  const std::vector<NearTie>& near_ties() const { return near_; }
  void flip(int64_t index);
  int64_t flipped() const { return static_cast<int64_t>(flips_.size()); }
  int64_t flip_index(int64_t k) const { return flips_.at(static_cast<size_t>(k)); }
  // Routed expert e of main layer i on one row x (E values): down(silu(gate x) * up x), each
  // product's input rounded to 8-bit blocks as the wide (or narrow) product does.
  std::vector<double> expert(int32_t i, int32_t e, const std::vector<double>& x, bool wide) const;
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
  // `wide`: the input blocks of the wide-window product, else those of the narrow one.
  std::vector<double> product(const uint8_t* w, const std::vector<double>& x, int64_t K, int64_t N, bool wide) const;
  void kda(int32_t i, int32_t j, const std::vector<double>& x, std::vector<double>& out);
  void mla(int32_t i, int32_t j, const std::vector<double>& x, std::vector<double>& out);
  // MLA of layer i at position q over `cache`: the row's latent written at q, positions 0 to
  // q (self) or 0 to q - 1 attended.
  void mla_at(int32_t i, const std::vector<double>& x, std::vector<std::vector<double>>& cache, int64_t q, bool self,
              std::vector<double>& out);
  std::vector<double> embedding(int32_t token) const;
  // The logits of a collapsed, normed row.
  std::vector<double> head(const std::vector<double>& x) const;
  // round(t), or its other side for a flipped near tie (counting the near ties as met).
  int32_t code(float t) const;
  // d rounded to fp16, or to the other fp16 neighbour for a flipped near tie.
  float half_scale(float d) const;
  // Counts a near tie of `margin` (over the values' size) when within kTieWindow; true when it is
  // to be taken to its other side.
  bool tie(double margin) const;
  // The next-n block at position q from the hidden row of q - 1 and the token at q.
  std::vector<double> drafter_block(const std::vector<double>& hidden, int32_t token, int64_t q);
  void ffn(int32_t i, const std::vector<double>& x, std::vector<double>& out);

  struct Geometry {
    int32_t blocks = 0, nextn = 0, dense = 0, E = 0, V = 0, H = 0, kl = 0, vl = 0, Qr = 0, R = 0, dk = 0, K = 0;
    int32_t X = 0, U = 0, F = 0, ff = 0, shared = 0, sinkhorn = 0;
    double scale = 0, hc_eps = 0, rms_eps = 0;
    std::vector<int32_t> kinds;
  } g_;
  // The pack's weights, read once and shared by copies of the oracle (a test replays steps from a
  // copy).
  struct Weights {
    std::vector<std::pair<std::string, Tensor>> tensors;
    std::vector<std::vector<uint8_t>> experts;  // per main layer: X blobs back to back (empty: none)
  };
  std::shared_ptr<const Weights> w_;
  uint64_t blob_ = 0;
  int64_t up_offset_ = 0, down_offset_ = 0;
  int64_t position_ = 0;
  bool wide_ = false;
  struct Tie {
    double margin = 1.0;
    int64_t position = -1;
  };
  mutable Tie tie_;
  mutable int64_t ties_ = 0;
  mutable std::vector<NearTie> near_;
  std::vector<int64_t> flips_;  // sorted
  std::vector<std::vector<double>> state_, conv_;    // per KDA ordinal
  std::vector<std::vector<std::vector<double>>> latent_;  // per MLA ordinal, per position
  std::vector<std::vector<double>> hidden_;                // per position: the stack's collapsed rows
  std::vector<std::vector<double>> drafter_latent_;        // per position
};

}  // namespace trevik::test
