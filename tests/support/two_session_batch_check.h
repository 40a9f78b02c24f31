// The batch self-check over two loaded sessions of a family, as its end-to-end tests run it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/self_checks.h"

namespace trevik::test {

// One round of the batch self-check over two sessions, on the shortest prompt its rounds take
// (ids spread over the vocabulary): each of the three batch windows must be identical to the
// sessions' solo windows.
inline void expect_two_session_batch_check_passes(model::ModelSession* const* sessions, int64_t vocab) {
  std::vector<int32_t> prompt(static_cast<size_t>(model::batch_check_prompt_ids(2)));
  for (size_t i = 0; i < prompt.size(); ++i)
    prompt[i] = static_cast<int32_t>((73 * static_cast<int64_t>(i) + 29) % vocab);
  model::BatchCheck check;
  const model::Result checked = model::check_batch(sessions, 2, prompt, 1, vocab, check);
  ASSERT_TRUE(checked.ok()) << checked.message;
  EXPECT_EQ(check.report,
            "round 0, session x rows: 0x1 1x3: identical\n"
            "round 0, session x rows: 1x2 0x2: identical\n"
            "round 0, session x rows: 0x1 1x3: identical\n");
  EXPECT_EQ(model::batch_check_verdict(check), "batch check: 6 windows compared, 0 differ: PASSED\n");
}

}  // namespace trevik::test
