#pragma once

#include <cstdio>
#include <cstdlib>

namespace trevik::kernels {

// What a call into an instance set that the build left out does (the cuda flavour's
// TREVIK_LEAVE_OUT, which the test script uses for sets that did not change): it ends the process
// with a message naming the set and the option.
[[noreturn]] inline void left_out_instance(const char* set) {
  std::fprintf(stderr,
               "trevik: this build left out the %s kernel instances (TREVIK_LEAVE_OUT named \"%s\"); "
               "configure without it (-DTREVIK_LEAVE_OUT=) to run them\n",
               set, set);
  std::fflush(stderr);
  std::abort();
}

}  // namespace trevik::kernels
