// The AVX-VNNI build of the Q2_0 groups: the AVX2 design with the 256-bit
// byte dot-accumulate. Compiled with -mavx2 -mfma -mf16c -mavxvnni.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/cpu/isa.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avxvnni {

namespace {

inline __m256i u8s8_lanes(__m256i u, __m256i v) { return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), u, v); }

#include "kernels/cpu/isa_rows.inc.h"
//
#include "kernels/cpu/isa_q2_0_groups.inc.h"

}  // namespace

void q2_0_groups(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                 int n_act, float* const* outs, int start, int end) {
  q2_0_groups_impl(weights, row_stride, nb, acts, n_act, outs, start, end);
}

}  // namespace trevik::kernels::cpu::avxvnni
