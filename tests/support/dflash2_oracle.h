// One drafted block of the DFlash 2 drafter's CPU model as an Oracle of follow_engine: the block
// after `anchor` at `position` over a copy of `rings`, its steps' logits each over its engine
// row's largest (`scales`); the near roundings the engine's side leaves (BF16 and FP16 values,
// the attention's FP16 weights inside the kernel, which no capture holds) are its near ties, and
// a flip turns one to the other code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/support/dflash2_model.h"
#include "tests/support/follow_engine.h"

namespace trevik::test {

struct Dflash2BlockOracle {
  testing_support::Dflash2Model* model = nullptr;
  const testing_support::Dflash2Model::Rings* rings = nullptr;
  int32_t anchor = 0;
  int64_t position = 0;
  std::vector<double> scales;
  std::vector<NearTie> met;
  std::vector<int64_t> flips, order;
  testing_support::Dflash2Model::Draft last;

  std::vector<double> run() {
    testing_support::Dflash2Model::Rings r = *rings;
    model->turns = order;
    last = model->draft(r, anchor, position);
    model->turns.clear();
    met.clear();
    for (const testing_support::Dflash2Model::Decision& d : model->near)
      met.push_back({d.index, d.margin, d.row});
    std::vector<double> rows;
    for (size_t s = 0; s < last.logits.size(); ++s)
      for (const double v : last.logits[s]) rows.push_back(v / scales.at(s));
    return rows;
  }
  const std::vector<NearTie>& near_ties() const { return met; }
  void flip(int64_t index) { add_flip(flips, order, index); }
  int64_t flipped() const { return static_cast<int64_t>(order.size()); }
  int64_t flip_index(int64_t k) const { return order.at(static_cast<size_t>(k)); }
};

}  // namespace trevik::test
