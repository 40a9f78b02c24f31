// The EXL3 and FP4 AVX-512 row kernels built over a portable form of their
// 512-bit instructions (AVX2, FMA and F16C only), so that processors without
// AVX-512 check those kernels' algorithms against the other builds.
// Compiled with -mavx2 -mfma -mf16c.

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/cpu/exl3.h"
#include "kernels/cpu/fp4.h"
#include "kernels/cpu/isa_avx512_model.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avx512_model {

namespace {
#include "kernels/cpu/isa_avx512_model.inc.h"
}  // namespace

// ---------------------------------------------------------------- EXL3

namespace {

// Indexed by k2 like the tables in kernel_tables, whose one-time initialiser fills it. Read it
// through kernel_gather, since before that initialiser has run the entries are still zero.
Exl3Avx512Gather model_gather[17];

// The first call builds the tables of every supported k2 at once; later calls only index.
// Initialisation of a function-local static runs once even when threads race here, and the losers
// wait for it. k2 is not range-checked and must lie in 0 to 16.
const Exl3Avx512Table* kernel_tables(int k2) {
  static Exl3Avx512Table tables[17];
  static const bool built = [] {
    for (int k = 2; k <= 16; ++k) {
      // Supported values are 2 to 8 and then 10, 12, 14 and 16. Slots 0, 1, 9, 11, 13 and 15 are
      // never built and stay zero.
      if (k > 8 && k % 2 != 0) continue;
      Exl3TableRecord records[16];
      std::int32_t w = 0;
      // The order matters: the gather build takes the records and the window size w that the first
      // call produces, and the short circuit skips it when that call fails. Either failure ends
      // the process, so no kernel sees a half-built table.
      if (!exl3_build_records(k, records, &w) || !exl3_build_gather(k, records, w, &model_gather[k])) std::abort();
      for (int p = 0; p < 16; ++p) {
        // Copies the 16 records field by field into the layout the kernels read: 64 bytes each of
        // control and shift, 8 of offset.
        std::memcpy(tables[k].records[p].control, records[p].control, 64);
        std::memcpy(tables[k].records[p].shift, records[p].shift, 64);
        std::memcpy(tables[k].records[p].offset, records[p].offset, 8);
      }
      tables[k].window_size = w;
    }
    return true;
  }();
  (void)built;
  return &tables[k2];
}

// The call is made only for its side effect: it guarantees model_gather is filled before an
// address in it is handed out.
const Exl3Avx512Gather* kernel_gather(int k2) {
  (void)kernel_tables(k2);
  return &model_gather[k2];
}

#include "kernels/cpu/isa_exl3_avx512.inc.h"

}  // namespace

void exl3_rows(int k2, const void* weights, int n_in, const Exl3PreparedInput* const* inputs, int tokens,
               float* const* outputs, int row_begin, int row_end) {
  rows_by_window(k2, weights, n_in, inputs, tokens, outputs, row_begin, row_end);
}

// ---------------------------------------------------------------- FP4

#include "kernels/cpu/isa_fp4_avx512.inc.h"

// Splits the columns into passes of at most 8, so 19 columns run as 8, 8 and 3. The switch turns
// the run-time width into a constant because CALL uses it as a template argument. The expansion
// reads n_cols, acts and outs from the enclosing function and declares a and o, the pointer arrays
// advanced to the current pass, for CALL to use. With n_cols at zero or below, nothing is called.
#define TREVIK_PASSES(CALL)                                \
  for (int k = 0; 8 * k < n_cols; ++k) {                   \
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8; \
    const void* const* a = acts + 8 * k;                   \
    float* const* o = outs + 8 * k;                        \
    switch (n) {                                           \
      case 1: CALL(1); break;                              \
      case 2: CALL(2); break;                              \
      case 3: CALL(3); break;                              \
      case 4: CALL(4); break;                              \
      case 5: CALL(5); break;                              \
      case 6: CALL(6); break;                              \
      case 7: CALL(7); break;                              \
      default: CALL(8); break;                             \
    }                                                      \
  }

void nvfp4_rows(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
                int n_cols, float* const* outs, int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
// The names a and o exist only inside the TREVIK_PASSES expansion. The macro is undefined after
// use so that the next function can define its own argument list under the same name.
#define TREVIK_CALL(NN) nvfp4_avx512::job_tile<NN>(w, row_stride, n_in, scale, a, o, row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

// Takes the same passes as nvfp4_rows, but each tile also receives up_offset, both scales and
// params, which are forwarded unread.
void nvfp4_gate_up(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in, float gate_scale,
                   float up_scale, const GateUpParams* params, const void* const* acts, int n_cols,
                   float* const* outs, int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
#define TREVIK_CALL(NN) \
  nvfp4_avx512::gu_tile<NN>(w, row_stride, up_offset, n_in, gate_scale, up_scale, params, a, o, row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

void mxfp4_rows(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
                float* const* outs, int row_begin, int row_end) {
  // An empty row range returns before any tile is entered; the column test alone would be covered
  // by the loop in TREVIK_PASSES.
  if (n_cols <= 0 || row_begin >= row_end) return;
  const auto* w = static_cast<const std::uint8_t*>(weights);
#define TREVIK_CALL(NN) mxfp4_avx512::job_tile<NN>(w, row_stride, n_in, a, o, row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

void mxfp4_gate_up(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                   const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
                   int row_begin, int row_end) {
  if (n_cols <= 0 || row_begin >= row_end) return;
  const auto* w = static_cast<const std::uint8_t*>(weights);
#define TREVIK_CALL(NN) mxfp4_avx512::gu_tile<NN>(w, row_stride, up_offset, n_in, params, a, o, row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

#undef TREVIK_PASSES

// ---------------------------------------------------------------- Q2_0

namespace {
namespace q2_0_model {

// The byte dot-accumulate (VPDPBUSD) into zeroed lanes: lane l adds the four products of
// unsigned bytes of u with signed bytes of v, without saturation.
inline __m256i u8s8_lanes(__m256i u, __m256i v) {
  // Sums are kept in 32 bits because four products reach at most 4 x 255 x 128 = 130560 in
  // magnitude. A 16-bit pair sum could not hold them: 255 x 127 x 2 = 64770 already exceeds 32767.
  alignas(32) std::int32_t acc[8] = {};
  alignas(32) std::uint8_t ub[32];
  alignas(32) std::int8_t vb[32];
  std::memcpy(ub, &u, 32);
  std::memcpy(vb, &v, 32);
  for (int l = 0; l < 8; ++l)
    for (int k = 0; k < 4; ++k) acc[l] += static_cast<std::int32_t>(ub[4 * l + k]) * vb[4 * l + k];
  __m256i r;
  std::memcpy(&r, acc, 32);
  return r;
}

#include "kernels/cpu/isa_rows.inc.h"
//
#include "kernels/cpu/isa_q2_0_groups.inc.h"
//
#include "kernels/cpu/isa_q2_0_avx512.inc.h"

}  // namespace q2_0_model
}  // namespace

// Runs the 512-bit Q2_0 rows from q2_0_model, the namespace that holds the u8s8_lanes written out
// in plain loops above.
void q2_0_rows(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
               int n_act, float* const* outs, int start, int end) {
  q2_0_model::q2_0_rows512_impl(weights, row_stride, nb, acts, n_act, outs, start, end);
}

// The grouped counterpart of q2_0_rows, with the same arguments, taken from the same namespace and
// so built beside the same non-saturating byte product.
void q2_0_groups_vnni(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                      int n_act, float* const* outs, int start, int end) {
  q2_0_model::q2_0_groups_impl(weights, row_stride, nb, acts, n_act, outs, start, end);
}

}  // namespace trevik::kernels::cpu::avx512_model
