// Settings every test program makes for itself and for the programs it starts, before main:
// each test program's generated path table (cmake/test_paths.cmake) includes this header.
#pragma once

#include <cstdlib>

namespace trevik::test_process {

// A card's preparation for the prompt path warms cuBLAS up with the largest product shapes a
// prompt takes; on the CUDA stand-in those products really run (over a hundred billion
// multiply-adds a card), so the tests leave the warm-up out unless their environment already
// names a setting. The warm-up's own test turns it back on where it looks at it.
inline const bool kCublasWarmupOff = ::setenv("TREVIK_CUBLAS_WARMUP", "0", 0) == 0;

}  // namespace trevik::test_process
