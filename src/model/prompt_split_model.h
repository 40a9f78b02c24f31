// The pipeline model of a prompt read split over two cards: the main card runs
// the first layers of every chunk, a second stage the rest. After a read the
// measured times retune the layer at which the next read's second stage starts.
#pragma once

#include <cstdint>

namespace trevik::model {

struct PromptSplitModel {
  int32_t layers = 0;        // L
  int32_t lowest_start = 0;  // the earliest layer a second stage may start at
  int32_t start = 0;         // where the next read's second stage starts; L: none
  uint8_t on = 0;

  // Modelled seconds of a read of n chunks with k layers in the second stage.
  double time(int32_t k, double t1, double t2, int32_t n) const;
  // Fits the main card's per-layer time to a read that started its second stage
  // at `read_start`; true when the start layer changed.
  bool retune(int32_t read_start, int32_t chunks, double total_seconds, double stage_seconds);
};

}  // namespace trevik::model
