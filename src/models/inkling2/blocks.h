// The block order of the looped forward: for every visit, which state the layer reads and
// writes, which saved states its mix reads and which states of the previous loop pass its
// controllers read; and the cut of that plan into per-card segments for a layer split.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/inkling2/pack.h"

namespace trevik::models::inkling2 {

// State ids: 0 the embedded input; 1 the loop's input; 2 and 3 the boundary between the two
// loop blocks (even and odd passes); 4 the end of a pass followed by another; 5 the end of the
// last pass; 6 and 7 the running partial state inside a residual block.
inline constexpr int kStateCount = 8;
inline constexpr int kMaxMixStates = 6;

struct ForwardStep {
  int32_t visit = 0;
  uint8_t read_state = 0;
  uint8_t write_state = 0;
  int32_t mix_count = 0;
  uint8_t mix_states[kMaxMixStates] = {};
  uint8_t loop_flag = 0;       // on visits of loop pass 1 and later
  uint8_t prev_mid_state = 0;  // with loop_flag: the middle boundary pass p - 1 wrote
  uint8_t prev_end_state = 0;  // with loop_flag: 4
};

// One run of consecutive steps on one card.
struct CardSegment {
  int32_t card = 0;
  uint64_t first = 0;
  uint64_t end = 0;
  bool last = false;                  // ends the forward and runs the output mix
  std::vector<uint8_t> needs;         // states copied onto the card first, in first-use order
  std::vector<uint8_t> pass_changes;  // per step: 1 when it starts a new loop pass on the card
};

struct ForwardBlocks {
  std::vector<ForwardStep> steps;
  uint8_t final_state = 6;
  int32_t final_count = 0;
  uint8_t final_reads[kMaxMixStates] = {};

  // Builds the plan of a prelude block, two loop blocks and a coda block; false with the
  // reason otherwise.
  static bool plan(const InklingGeometry& g, ForwardBlocks& out, std::string& error);
  // The per-card segments of a built plan for the card of each layer.
  static std::vector<CardSegment> segments(const InklingGeometry& g, const ForwardBlocks& blocks,
                                           const std::vector<int32_t>& card_of_layer);
  // Card crossings of a forward whose layers from `split` on run on the second card.
  static int32_t handoffs(const InklingGeometry& g, int32_t split);
};

}  // namespace trevik::models::inkling2
