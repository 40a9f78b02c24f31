// Loading a hy4flash model for the family's tests the way the engine's start does: the model's
// plan with its sessions, the weights copied, then finish_load.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "models/hy4flash/model.h"
#include "pack/weight_loader.h"
#include "platform/gpu/gpu_cards.h"

namespace trevik::test {

// Two cards, CUDA 0 and 1, in `mode` (split or peer).
inline void hy4_two_cards(model::LoadRequest& q, int32_t mode) {
  q.gpus.mode = mode;
  for (int i = 0; i < 2; ++i) {
    core::GpuCardEntry e;
    e.cuda = i;
    q.gpus.cards.push_back(e);
  }
}

// Plans `q` on `m` into `sessions`, copies the weights and finishes the load; what the load wrote
// to stderr goes to `log`. The first failing step's result.
inline model::Result hy4_load(models::hy4flash::Hy4Model& m, const model::LoadRequest& q,
                              model::SessionList& sessions, std::string& log) {
  core::LoadPlan plan;
  testing::internal::CaptureStderr();
  model::Result r = m.plan(q, plan, sessions);
  if (r.code == 0) {
    std::string error;
    pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
    if (!pack::load_weights(*loader, plan, error)) r = {2, error};
  }
  if (r.code == 0) r = m.finish_load(q, sessions);
  log = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace trevik::test
