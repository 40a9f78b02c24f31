// The session drafter of an inkling2 session. Without drafter weights in the pack the drafter
// reads no visit, marks nothing and drafts nothing: every draft is refused (code 1).
#pragma once

#include <cstdint>

#include "model/model_records.h"

namespace trevik::models::inkling2 {

// The drafter's data part: what a session keeps for its drafts.
struct DraftState {
  bool active = false;  // drafter weights were loaded for this session
  int64_t position_limit = 0;
};

class Drafter {
 public:
  // The drafter's feature slot read at visit `visit`, or -1 when it reads none.
  int32_t target_layer(int32_t visit) const {
    (void)visit;
    return -1;
  }
  // The window of `rows` rows from `position` changed the target's states there.
  void mark_dirty(int64_t position, int32_t rows) {
    (void)position;
    (void)rows;
  }
  bool active() const { return state_.active; }
  uint64_t device_bytes() const { return 0; }
  uint64_t cell_bytes(uint64_t positions) const {
    (void)positions;
    return 0;
  }
  model::Result draft() const { return {model::Result::kRefused, "inkling2: this model has no drafter"}; }

 private:
  DraftState state_;
};

}  // namespace trevik::models::inkling2
