// The random tiny pack that the window, spilled and generate tests read: seeded random tensors,
// the smallest expert width (32), the weights conditioned as test::condition_random_weights
// gives them and the attention as test::condition_attention gives it, and for the generate tests
// the head sharpened too. Describing it costs more CPU
// than the test that reads it, and CTest runs every test in a process of its own: each process
// copies the pack the first process of this build wrote (test::pack_copy).
#pragma once

#include <string>

#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/pack_copy.h"

namespace trevik::models::inkling2::testing_packs {

inline tools::packgen::PackSpec random_pack_spec(bool sharp) {
  test::Inkling2PackSpec spec;
  spec.random_tensors = true;
  spec.expert_ff = 32;  // the smallest expert width: a quarter of the experts bytes to write
  tools::packgen::PackSpec pack = test::inkling2_pack_spec(spec);
  test::condition_random_weights(pack);
  test::condition_attention(pack);
  if (sharp) test::sharpen_head(pack);
  return pack;
}

// Writes the pack at `at` (`sharp`: with the sharpened head); false with the reason.
inline bool copy_random_pack(const std::string& at, bool sharp, std::string& error) {
  tools::packgen::PackSpec described;
  return test::pack_copy(
      sharp ? "inkling2-random-ff32-sharp" : "inkling2-random-ff32",
      [&]() -> const tools::packgen::PackSpec& {
        described = random_pack_spec(sharp);
        return described;
      },
      at, error);
}

}  // namespace trevik::models::inkling2::testing_packs
