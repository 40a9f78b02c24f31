// The stage start of a prompt split over one stage card, adapted after each split read: the
// measured times of the read fit a pipeline model of the two cards (the main card runs its layers
// of every chunk, the stage its layers of each chunk once the main card has handed it over and the
// stage is done with the one before; at the end the main card reads the stage's layers of the
// kept chunk), and the start moves to the stage size the model finds clearly faster.
#pragma once

#include <cstdint>

namespace trevik::core {

struct pool_rate_model {
  int32_t layers = 0;       // the model's layer count
  int32_t least_start = 1;  // the lowest layer the stage may start at
  int32_t current = 0;      // the stage's first layer; at or past `layers`: the split is off
  bool enabled = false;

  // The model's total milliseconds for a read of `chunks` stage chunks (and the kept one) with
  // `stage_layers` layers on the stage, the main card taking `main_ms` and the stage `stage_ms`
  // per layer and chunk.
  static double predict(int32_t layers, int32_t stage_layers, int64_t chunks, double main_ms, double stage_ms);

  // After a split read whose stage started at `stage_first` and ran `chunks` chunks, taking
  // `stage_ms` of the read's `total_ms`: true when the start moved. Nothing changes unless the
  // model is enabled, the stage ran more than 3 chunks over at least one layer and both times
  // are positive.
  bool update(int32_t stage_first, int64_t chunks, double total_ms, double stage_ms);
};

}  // namespace trevik::core
