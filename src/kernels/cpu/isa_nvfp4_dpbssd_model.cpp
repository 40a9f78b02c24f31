// NVFP4 rows of the AVX-VNNI-INT8 source built for plain AVX2 with a portable
// signed-by-signed byte dot product. It runs on any AVX2 processor and must
// give the bits of the AVX2 build; the real AVX-VNNI-INT8 build differs only
// in that one instruction.

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kernels/cpu/fp4.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::dpbssd_model {

#define FP4_DOT_MODE 3
#include "kernels/cpu/isa_fp4_avx2.inc.h"
#undef FP4_DOT_MODE

}  // namespace trevik::kernels::cpu::dpbssd_model
