// Which routed experts in the top slots of a card's expert cache (its tail) move down before the
// tail is given away, and into whose slots: one layer at a time, the hottest tail experts take
// the slots of the coldest lower experts that can be fetched again from RAM.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::models::qwen4exp::serve {

// One planned move of a layer: the tail expert takes the target expert's slot; `from_ram` is 1
// when the tail slot no longer holds a valid copy (the expert is fetched from its RAM copy).
struct TailMove {
  int32_t tail_expert = 0;
  int32_t target_expert = 0;
  int32_t tail_slot = 0;
  int32_t target_slot = 0;
  int32_t from_ram = 0;
};

// The plan of one layer of `experts` experts: `scores` the decayed routing counts, `slots` the
// cache slot of each expert (-1: none), `has_ram` nonzero for experts whose blob is in host RAM,
// `marked` (may be null) nonzero for experts whose tail slot holds no valid copy, `tail_start`
// the first tail slot. Appends the moves and answers the routed experts found in the tail
// (whether or not they can move).
int64_t tail_move_plan(const float* scores, const int32_t* slots, const uint8_t* has_ram, const uint8_t* marked,
                       int64_t experts, int64_t tail_start, std::vector<TailMove>& moves);

}  // namespace trevik::models::qwen4exp::serve
