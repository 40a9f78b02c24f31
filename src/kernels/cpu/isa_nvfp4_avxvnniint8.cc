// NVFP4 rows, AVX-VNNI-INT8 build. GCC 12 has no -mavxvnniint8, so CMake
// compiles this unit with clang (16 or newer) when one is installed.

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernels/cpu/fp4.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avxvnniint8 {

#define FP4_DOT_MODE 2
#include "kernels/cpu/isa_fp4_avx2.inc.h"
#undef FP4_DOT_MODE

}  // namespace trevik::kernels::cpu::avxvnniint8
