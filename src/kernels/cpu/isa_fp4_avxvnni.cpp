// NVFP4 and MXFP4 rows, AVX-VNNI build (-mavx2 -mfma -mf16c -mavxvnni).

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernels/cpu/fp4.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avxvnni {

#define FP4_DOT_MODE 1
#include "kernels/cpu/isa_fp4_avx2.inc.h"
#undef FP4_DOT_MODE

}  // namespace trevik::kernels::cpu::avxvnni
