// The launch-state guard of the DFlash 2 drafter's device sequences: dependent launch on with
// one launch still plain, the caller's state back when the sequence ends (on every path).
#pragma once

#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::qwen4exp {

class LaunchGuard {
 public:
  LaunchGuard() : saved_(kernels::pdl_save()) {
    kernels::pdl_state().allowed = true;
    kernels::pdl_state().plain_left = 1;
  }
  ~LaunchGuard() { kernels::pdl_restore(saved_); }
  LaunchGuard(const LaunchGuard&) = delete;
  LaunchGuard& operator=(const LaunchGuard&) = delete;

 private:
  kernels::PdlSaved saved_;
};

}  // namespace trevik::models::qwen4exp
