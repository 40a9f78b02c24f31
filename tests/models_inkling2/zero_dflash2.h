// A DFlash 2 model read, unbound, from the tiny pack with zero drafter tensors: what the drafter's
// state and refusal tests need, with no block to run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pack/load_plan.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/dflash2_model.h"
#include "models/inkling2/pack.h"
#include "tests/models_inkling2/dflash2_pack.h"

namespace trevik::models::inkling2::drafter_test {

// Writes the pack at `path` (`vocab` tokens, a drafter of window `window`), reads it into `pack`
// and loads its drafter into `model` without the draft vocabulary.
inline void load_zero_dflash2(const std::string& path, int64_t vocab, int64_t window, InklingPack& pack,
                              std::unique_ptr<Df2Model>& model) {
  std::string error;
  ASSERT_TRUE(test::write_inkling2_pack(test::df2_pack(vocab, false, window), path, error)) << error;
  ASSERT_TRUE(InklingPack::read(path, pack, error)) << error;
  draft_vocab_option() = "none";
  core::LoadPlan plan;
  testing::internal::CaptureStderr();
  const model::Result loaded = Df2Model::load(pack, plan, 0, 0, model);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.code, 0) << loaded.message;
}

}  // namespace trevik::models::inkling2::drafter_test
