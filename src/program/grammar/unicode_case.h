// Letter case of code points (Unicode Character Database 15.0), as the inkling2
// pre-tokenizer reads it.
#pragma once

#include <cstdint>

namespace trevik::program::grammar {

// One run of consecutive code points with one case: 1 uppercase or titlecase,
// 2 lowercase, 0 none. The generated list is sorted and starts at U+0000.
struct UnicodeCaseRun {
  uint32_t start;
  uint8_t letter_case;
};
extern const UnicodeCaseRun unicode_case_runs[];
extern const unsigned unicode_case_run_count;

// The case of a code point from the runs: 1, 2 or 0 (no case, or outside U+0000..U+10FFFF).
uint8_t unicode_case(int32_t code_point);

}  // namespace trevik::program::grammar
