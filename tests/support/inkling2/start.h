// Starting an inkling2 model for the family's tests the way the engine does (the adapter's
// start_model), with what the start logged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "platform/gpu/gpu_cards.h"

namespace trevik::test {

// `path` on one card, a context of 8192.
inline model::LoadRequest inkling2_request(const std::string& path, int32_t slots = 1) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = 8192;
  r.slots = slots;
  r.gpus.cards.push_back(core::GpuCardEntry{});
  return r;
}

// `path` on two cards, CUDA 0 and 1, in gpu mode `mode`, one slot and a context of 8192.
inline model::LoadRequest inkling2_two_card_request(const std::string& path, int32_t mode) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = 8192;
  r.slots = 1;
  r.gpus.mode = mode;
  r.gpus.cards.resize(2);
  r.gpus.cards[1].cuda = 1;
  return r;
}

// Starts `r` into `loaded`; what the start wrote to stderr goes to `log`.
inline model::Result inkling2_start(const model::LoadRequest& r, model::LoadedSessions& loaded, std::string& log) {
  testing::internal::CaptureStderr();
  const model::Result result = models::inkling2::Adapter().start_model(r, loaded);
  log = testing::internal::GetCapturedStderr();
  return result;
}

}  // namespace trevik::test
