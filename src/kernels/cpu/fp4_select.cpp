// FP4 width checks and the selectors of the AVX2-family builds.

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/fp4.h"

namespace trevik::kernels::cpu {

// Both counts must be multiples of 64 and at most 16384: 96 fails because 96 % 64 is 32, while
// 16384 itself passes. A count of 0 also passes, which mxfp4_rows_ok refuses.
bool nvfp4_rows_ok(int a, int b) { return a % 64 == 0 && b % 64 == 0 && a <= 16384 && b <= 16384; }

bool mxfp4_rows_ok(int a, int b) { return a > 0 && b > 0 && a % 64 == 0 && b % 64 == 0 && a <= 16384 && b <= 16384; }

// Answers for the binary, not the processor: the value is fixed at compile time, so
// nvfp4_build_for combines it with the CPU flag.
bool have_avx_vnni_int8_build() {
#if defined(TREVIK_HAVE_AVXVNNIINT8)
  return true;
#else
  return false;
#endif
}

// Hands out a table of entry points that lives as long as the process, or null when the build was
// not compiled in, so the result needs a null check. The processor is not probed here; running
// these routines on one without AVX-VNNI-INT8 would raise an illegal instruction.
const Nvfp4BuildRoutines* nvfp4_avx_vnni_int8_routines() {
#if defined(TREVIK_HAVE_AVXVNNIINT8)
  static const Nvfp4BuildRoutines r{avxvnniint8::nvfp4_avx2::job_rows, avxvnniint8::nvfp4_avx2::gu_rows,
                                    avxvnniint8::nvfp4_avx2::last_pack_bytes};
  return &r;
#else
  return nullptr;
#endif
}

// The INT8 build needs both the processor flag and the compiled code; if either is missing, the
// choice falls to has_avx_vnni alone. For example, (true, false) gives avx2 in a binary without
// that build.
Fp4Build nvfp4_build_for(bool has_avx_vnni_int8, bool has_avx_vnni) {
  if (has_avx_vnni_int8 && have_avx_vnni_int8_build()) return Fp4Build::avx_vnni_int8;
  return has_avx_vnni ? Fp4Build::avx_vnni : Fp4Build::avx2;
}

Fp4Build mxfp4_build_for(bool has_avx_vnni) { return has_avx_vnni ? Fp4Build::avx_vnni : Fp4Build::avx2; }

// The static is initialized once, even under concurrent first calls, so plain rows and gate/up
// rows take the same build for the whole process.
Fp4Build nvfp4_avx2_build() {
  // The AVX-VNNI probe runs only when AVX-VNNI-INT8 is absent.
  static const Fp4Build b = [] {
    const bool int8 = cpu_has_avx_vnni_int8();
    return nvfp4_build_for(int8, !int8 && cpu_has_avx_vnni());
  }();
  return b;
}

Fp4Build mxfp4_avx2_build() {
  static const Fp4Build b = mxfp4_build_for(cpu_has_avx_vnni());
  return b;
}

void nvfp4_rows_avx2(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
                     int n_cols, float* const* outs, int row_begin, int row_end) {
  switch (nvfp4_avx2_build()) {
#if defined(TREVIK_HAVE_AVXVNNIINT8)
    // Compiled only with the macro. Without it nvfp4_build_for cannot return this value, so
    // default still stands for avx2 alone.
    case Fp4Build::avx_vnni_int8:
      avxvnniint8::nvfp4_avx2::job_rows(weights, row_stride, n_in, scale, acts, n_cols, outs, row_begin, row_end);
      return;
#endif
    case Fp4Build::avx_vnni:
      avxvnni::nvfp4_avx2::job_rows(weights, row_stride, n_in, scale, acts, n_cols, outs, row_begin, row_end);
      return;
    default:
      avx2::nvfp4_avx2::job_rows(weights, row_stride, n_in, scale, acts, n_cols, outs, row_begin, row_end);
      return;
  }
}

void nvfp4_gate_up_avx2(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                        float gate_scale, float up_scale, const GateUpParams* params, const void* const* acts,
                        int n_cols, float* const* outs, int row_begin, int row_end) {
  switch (nvfp4_avx2_build()) {
#if defined(TREVIK_HAVE_AVXVNNIINT8)
    case Fp4Build::avx_vnni_int8:
      avxvnniint8::nvfp4_avx2::gu_rows(weights, row_stride, up_offset, n_in, gate_scale, up_scale, params, acts,
                                       n_cols, outs, row_begin, row_end);
      return;
#endif
    case Fp4Build::avx_vnni:
      avxvnni::nvfp4_avx2::gu_rows(weights, row_stride, up_offset, n_in, gate_scale, up_scale, params, acts, n_cols,
                                   outs, row_begin, row_end);
      return;
    default:
      avx2::nvfp4_avx2::gu_rows(weights, row_stride, up_offset, n_in, gate_scale, up_scale, params, acts, n_cols,
                                outs, row_begin, row_end);
      return;
  }
}

void mxfp4_rows_avx2(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
                     float* const* outs, int row_begin, int row_end) {
  // Two branches cover every case, since mxfp4_build_for returns nothing but avx_vnni or avx2.
  if (mxfp4_avx2_build() == Fp4Build::avx_vnni) {
    avxvnni::mxfp4_avx2::job_rows(weights, row_stride, n_in, acts, n_cols, outs, row_begin, row_end);
  } else {
    avx2::mxfp4_avx2::job_rows(weights, row_stride, n_in, acts, n_cols, outs, row_begin, row_end);
  }
}

void mxfp4_gate_up_avx2(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                        const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
                        int row_begin, int row_end) {
  if (mxfp4_avx2_build() == Fp4Build::avx_vnni) {
    avxvnni::mxfp4_avx2::gu_rows(weights, row_stride, up_offset, n_in, params, acts, n_cols, outs, row_begin,
                                 row_end);
  } else {
    avx2::mxfp4_avx2::gu_rows(weights, row_stride, up_offset, n_in, params, acts, n_cols, outs, row_begin, row_end);
  }
}

}  // namespace trevik::kernels::cpu
