// A plain CPU reference of the DFly2 drafter: one block forward over an anchor row and mask rows
// against given target cache rows, and one position step (the correction MLP, the confidence
// head and the top-1 head row). Written from the drafter's structure, in double precision over
// the weights in the forms the engine stores them (F32 norms, BF16 kv_b, Q8_0 and Q4_0
// projections, read back as bytes), keeping the engine's fixed storage points: every activation
// entering a Q8_0 or Q4_0 product is rounded to 8-bit blocks of 32 with a half scale, and the
// block's own cache cells are F16.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trevik::test {

struct DflyRefShape {
  int width = 0, heads = 0, q_rank = 0, ffn = 0, correction = 0, layers = 0;
  double eps = 1e-5, theta = 10000000.0;
};

class DflyReference {
 public:
  DflyReference(const DflyRefShape& shape, std::map<std::string, std::vector<uint8_t>> tensors)
      : s_(shape), t_(std::move(tensors)) {}

  // The final-normed rows (count + 1 rows of width values): row 0 fuses the anchor's embedding with
  // the target's hidden row, rows 1..count are mask rows; cells[layer] holds the target cells the
  // block attends (576 values each), the block's rows rotate at p0 ...
  std::vector<double> block(const std::vector<float>& anchor_emb, const std::vector<float>& mask_emb,
                            const std::vector<float>& hidden, int count,
                            const std::vector<std::vector<std::vector<double>>>& cells, int64_t p0,
                            bool fp8 = false) const;

  struct Step {
    double score = 0;    // sigmoid of the confidence logit plus its bias
    int32_t token = -1;  // best head row
    double margin = 0;   // its logit minus the second best
    int32_t second = -1;  // the second best row
  };
  // Position step of final row `z_row` with the previous token's embedding over a Q8_0 head.
  Step position(const std::vector<double>& z_row, const std::vector<float>& token_emb, const uint8_t* lm_head,
                int head_rows) const;

  // The engine's final rows of the same block (count + 1 rows of width floats) and its own cells
  // (count + 1 rows of 576 values, as block_cells holds them after the target's), read after the
  // engine ran it: a one-layer block then takes the engine's side of the half-way roundings it
  // meets. A row's 8-bit codes within Hy4Reference::kInputTieWindow code steps of the midpoint of
  // two codes, its half scales within kCodeTieWindow of themselves and its half block sums within
  // 5e-7 of the block's absolute sum of the midpoint of two halves are tried on the other side,
  // best first, each kept while it halves the squared distance of the row's final row from the
  // engine's (counted in `rounding_ties`), unless the row already lies within 1e-6 of the engine's
  // in root mean square; a cell value whose F16 (or, in the FP8 form, BF16) rounding lies within
  // kCellTieWindow of itself of the midpoint and whose other neighbour the engine's cell holds
  // takes it (counted in `cell_ties`). The engine's values are float sums a few roundings from the
  // reference's double ones (a normed row of 2048 float squares lies about ten roundings of a
  // block's largest value from the double one), far inside the windows.
  const std::vector<float>* follow_rows = nullptr;
  const std::vector<double>* follow_cells = nullptr;
  mutable int64_t rounding_ties = 0, cell_ties = 0;

  // When set, `block` appends each row's intermediate values under their names ("fused", "qa",
  // "kv", "q", "q_latent", "o_latent", "v", "attn_out", "mid", "ffn_out", "cell": the block row's own cache cell).
  mutable std::map<std::string, std::vector<double>>* taps = nullptr;

 private:
  const std::vector<uint8_t>& w(const std::string& name) const { return t_.at(name); }
  std::vector<double> f32(const std::string& name) const;
  DflyRefShape s_;
  std::map<std::string, std::vector<uint8_t>> t_;
};

}  // namespace trevik::test
