// The drafters' launch state: inside a stretch of a block's work (a stage, a tail, a batched pass,
// an intake pass) the calling thread's launches may go out with programmatic dependent launch,
// none of them held plain; the thread's earlier state comes back when the stretch ends, also
// when a launcher throws.
#pragma once

#include "trevik/kernels/launch_dependent.h"

namespace trevik::models::inkling2 {

class DependentLaunches {
 public:
  DependentLaunches() : saved_(kernels::pdl_save()) { kernels::pdl_restore(kernels::PdlSaved{true, 0}); }
  ~DependentLaunches() { kernels::pdl_restore(saved_); }
  DependentLaunches(const DependentLaunches&) = delete;
  DependentLaunches& operator=(const DependentLaunches&) = delete;

 private:
  kernels::PdlSaved saved_;
};

}  // namespace trevik::models::inkling2
