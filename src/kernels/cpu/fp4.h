#pragma once

// NVFP4 and MXFP4 weight rows against Q8_0 activation rows: plain job rows
// and gate/up rows combined by the layer's gate activation.
//
// Builds: AVX-512 (one per format), and one AVX2 source per format compiled
// for AVX2 and AVX-VNNI, plus AVX-VNNI-INT8 for NVFP4. Every MXFP4 build
// gives the same bits; the NVFP4 builds of the AVX2 family give the same
// bits and differ from the AVX-512 build only in the association of the
// final sum of the 16 lane accumulators.

#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace trevik::kernels::cpu {

struct GateUpParams {
  float limit;         // > 0: clamp of the SwiGLU inputs
  float gate_softcap;  // > 0: soft-capped SwiGLU
  float up_softcap;    // > 0 (with gate_softcap): cap of the up value
  bool gelu;           // GELU (tanh form) gate
};

// act(g, u): GELU, else soft-capped SwiGLU, else (clamped) SwiGLU. Each
// instruction-set build compiles its own copy (internal linkage), so no
// build's code stands in for another's; the C library's tanhf and expf give
// every build the same results.
static inline float fp4_gate_up(float g, float u, const GateUpParams& p) {
  if (p.gelu) {
    float t = ((g * 0.044715f) * g) * g + g;
    t = t * 0.7978846f;
    return ((tanhf(t) + 1.0f) * (g * 0.5f)) * u;
  }
  if (p.gate_softcap > 0.0f) {
    if (p.up_softcap > 0.0f) u = tanhf(u / p.up_softcap) * p.up_softcap;
    return ((tanhf(g / p.gate_softcap) * p.gate_softcap) * (1.0f / (expf(-g) + 1.0f))) * u;
  }
  if (p.limit > 0.0f) {
    g = fminf(g, p.limit);
    u = fmaxf(fminf(u, p.limit), -p.limit);
  }
  return (g / (expf(-g) + 1.0f)) * u;
}

// Width checks of the layer's two widths.
bool nvfp4_rows_ok(int a, int b);
bool mxfp4_rows_ok(int a, int b);

// Entries. weights: row 0 of the matrix (gate rows for gate/up); acts:
// n_cols Q8_0 rows of n_in values; outs: n_cols float rows indexed by row.
void nvfp4_rows_avx512(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
                       int n_cols, float* const* outs, int row_begin, int row_end);
void nvfp4_gate_up_avx512(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                          float gate_scale, float up_scale, const GateUpParams* params, const void* const* acts,
                          int n_cols, float* const* outs, int row_begin, int row_end);
void nvfp4_rows_avx2(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
                     int n_cols, float* const* outs, int row_begin, int row_end);
void nvfp4_gate_up_avx2(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                        float gate_scale, float up_scale, const GateUpParams* params, const void* const* acts,
                        int n_cols, float* const* outs, int row_begin, int row_end);
void mxfp4_rows_avx512(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
                       float* const* outs, int row_begin, int row_end);
void mxfp4_gate_up_avx512(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                          const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
                          int row_begin, int row_end);
void mxfp4_rows_avx2(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
                     float* const* outs, int row_begin, int row_end);
void mxfp4_gate_up_avx2(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                        const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
                        int row_begin, int row_end);

// Which build of the AVX2 family a selector runs (chosen once per process).
enum class Fp4Build : int { avx2 = 0, avx_vnni = 1, avx_vnni_int8 = 2 };
Fp4Build nvfp4_avx2_build();
Fp4Build mxfp4_avx2_build();
// The choice the selectors make from the given probe answers. Without an
// AVX-VNNI-INT8 unit in this binary the NVFP4 choice falls back to AVX-VNNI
// or AVX2.
Fp4Build nvfp4_build_for(bool has_avx_vnni_int8, bool has_avx_vnni);
Fp4Build mxfp4_build_for(bool has_avx_vnni);
// Whether this binary holds the AVX-VNNI-INT8 build.
bool have_avx_vnni_int8_build();

// The routines of the AVX-VNNI-INT8 build, or null when this binary lacks it.
struct Nvfp4BuildRoutines {
  void (*job_rows)(const void*, std::uint64_t, int, float, const void* const*, int, float* const*, int, int);
  void (*gu_rows)(const void*, std::uint64_t, std::uint64_t, int, float, float, const GateUpParams*,
                  const void* const*, int, float* const*, int, int);
  std::size_t (*last_pack_bytes)();
};
const Nvfp4BuildRoutines* nvfp4_avx_vnni_int8_routines();

// Thread-local activation scratch of each build, in bytes: room for 8
// columns of 16384 values.
inline constexpr std::size_t nvfp4_avx2_scratch_bytes = 256 * 8 * 160;
inline constexpr std::size_t mxfp4_avx2_scratch_bytes = 256 * 8 * 160;
inline constexpr std::size_t nvfp4_avx512_scratch_bytes = 256 * 8 * 192;
inline constexpr std::size_t mxfp4_avx512_scratch_bytes = 256 * 8 * 192;

// The builds' own routines (tests and the selectors call them directly).
#define TREVIK_FP4_AVX2_FAMILY_DECLS                                                                                   \
  namespace nvfp4_avx2 {                                                                                               \
  void job_rows(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,        \
                int n_cols, float* const* outs, int row_begin, int row_end);                                           \
  void gu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in, float gate_scale,    \
               float up_scale, const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,  \
               int row_begin, int row_end);                                                                            \
  /* Bytes the last pack of this thread wrote into its scratch. */                                                     \
  std::size_t last_pack_bytes();                                                                                       \
  }

#define TREVIK_MXFP4_AVX2_FAMILY_DECLS                                                                                 \
  namespace mxfp4_avx2 {                                                                                               \
  void job_rows(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,         \
                float* const* outs, int row_begin, int row_end);                                                       \
  void gu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,                      \
               const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs, int row_begin,   \
               int row_end);                                                                                           \
  std::size_t last_pack_bytes();                                                                                       \
  }

namespace avx2 {
TREVIK_FP4_AVX2_FAMILY_DECLS
TREVIK_MXFP4_AVX2_FAMILY_DECLS
}  // namespace avx2
namespace avxvnni {
TREVIK_FP4_AVX2_FAMILY_DECLS
TREVIK_MXFP4_AVX2_FAMILY_DECLS
}  // namespace avxvnni
namespace avxvnniint8 {
TREVIK_FP4_AVX2_FAMILY_DECLS
}  // namespace avxvnniint8
// The AVX-VNNI-INT8 source built for AVX2 with a portable form of the
// signed-by-signed byte dot product: it checks that build's algorithm on
// processors without the instruction.
namespace dpbssd_model {
TREVIK_FP4_AVX2_FAMILY_DECLS
}  // namespace dpbssd_model

#undef TREVIK_FP4_AVX2_FAMILY_DECLS
#undef TREVIK_MXFP4_AVX2_FAMILY_DECLS

namespace avx512 {
namespace nvfp4_avx512 {
std::size_t last_pack_bytes();
}
namespace mxfp4_avx512 {
std::size_t last_pack_bytes();
}
}  // namespace avx512

}  // namespace trevik::kernels::cpu
