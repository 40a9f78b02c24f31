// The "inkling2v" vision projector of an inkling2 pack, as a GGUF for the pack's "vision/mmproj"
// section: the class-token tower at its one geometry (width 1024, 16 heads of 64, feed-forward
// 4096, patch 20, merge 2) with `blocks` blocks, a position table of side x side rows and an
// output of `projection_dim` (the model's width, 2304, for a projector the family loads).
// Weights are seeded random values at the scales of a trained tower (products of unit-scale
// rows stay near unit scale), or holes (`zero`) for loads that never encode.
#pragma once

#include <cstdint>
#include <string>

#include "tools/packgen/packgen.h"

namespace trevik::test {

struct Inkling2ProjectorSpec {
  int32_t blocks = 1;
  int32_t projection_dim = 2304;
  int32_t side = 2;  // of the position table
  std::string projector_type = "inkling2v";
  bool zero = false;
  uint64_t seed = 7;
};

tools::packgen::GgufSpec inkling2_projector_gguf(const Inkling2ProjectorSpec& p);

// Adds the projector to a pack as its "vision/mmproj" section.
void add_inkling2_projector(tools::packgen::PackSpec& pack, const Inkling2ProjectorSpec& p);

}  // namespace trevik::test
