// Entries of the IQ row kernels: the choice of the instruction-set build, the
// per-thread kernel variant and the activation epilogues.

#include <cmath>
#include <cstdint>

#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_rows.h"

namespace trevik::kernels::cpu {

namespace {

// Each entry keeps its own answer, asked once per process.
bool vnni_for_rows() {
  static const bool vnni = cpu_has_avx_vnni();
  return vnni;
}
bool vnni_for_gu_rows() {
  static const bool vnni = cpu_has_avx_vnni();
  return vnni;
}
bool vnni_for_block_rows() {
  static const bool vnni = cpu_has_avx_vnni();
  return vnni;
}
bool vnni_for_iq4nl() {
  static const bool vnni = cpu_has_avx_vnni();
  return vnni;
}
bool vnni_for_iq1() {
  static const bool vnni = cpu_has_avx_vnni();
  return vnni;
}

}  // namespace

// ---------------------------------------------------------------- variant choice

CoreVariantMode core_variant_mode(const CpuidReader& r) {
  // The order of the tests matters: leaf 0 reports the highest basic leaf in eax, so leaf 0x1A is
  // read only after the second test shows that it exists.
  const CpuidRegs leaf0 = r.cpuid(0, 0);
  if (leaf0.ebx != 0x756E6547u) return CoreVariantMode::all_variant0;
  if (leaf0.eax < 0x1Au) return CoreVariantMode::all_variant1;
  if ((r.cpuid(7, 0).edx >> 15) & 1u) return CoreVariantMode::per_thread;
  // The top byte of eax decides: 0x20000001 shifts down to 0x20 and gives variant 0, while
  // 0x40000001 gives 0x40 and variant 1.
  if (((r.cpuid(0x1A, 0).eax >> 24) & 0xFFu) == 0x20u) return CoreVariantMode::all_variant0;
  return CoreVariantMode::all_variant1;
}

// Fixed modes return without touching the thread state. In per_thread mode the stored variant is
// reused, so after a thread moves to another core the answer can lag behind by up to 63 calls.
int core_variant_step(CoreVariantMode mode, CoreVariantThread& thread, const CpuidReader& r) {
  if (mode == CoreVariantMode::all_variant1) return 1;
  if (mode == CoreVariantMode::all_variant0) return 0;
  if (--thread.countdown >= 0) return thread.variant;
  // One CPUID read serves 64 calls: the next 63 count down from 62 to 0 and return the stored
  // variant, and the one that reaches -1 reads again.
  thread.countdown = 63;
  thread.variant = ((r.cpuid(0x1A, 0).eax >> 24) & 0xFFu) == 0x20u ? 0 : 1;
  return thread.variant;
}

// The mode is settled once per process, while the countdown and variant belong to the calling
// thread and so need no lock.
int cpu_core_variant() {
  static const CoreVariantMode mode = core_variant_mode(hardware_cpuid());
  thread_local CoreVariantThread thread;
  return core_variant_step(mode, thread, hardware_cpuid());
}

// ---------------------------------------------------------------- AVX2 / AVX-VNNI entries

bool iq256_serves(std::uint32_t type) {
  // Unsigned wrap-around turns each test into a range check: 16 to 18 and 21 to 23 pass. Type 5
  // gives 5 - 16u, a huge number, and fails; type 19 gives 3 in the first test and wraps in the
  // second.
  return type - 16u <= 2u || type - 21u <= 2u;
}

void iq256_rows(std::uint32_t type, const void* weights, std::uint64_t row_stride, int n,
                const void* const* acts, int n_tokens, float* const* outputs, int row_start, int row_end) {
  if (vnni_for_rows()) {
    // Only these three types ask for the core variant; the others pass 0 and leave the thread's
    // countdown alone. By iq256_row_pass, 6 remaining tokens are one pass in variant 0 but passes
    // of 4 and 2 in variant 1.
    const int variant = (type == 18 || type == 21 || type == 22) ? cpu_core_variant() : 0;
    avxvnni::iq_job_rows(variant, type, weights, row_stride, n, acts, n_tokens, outputs, row_start, row_end);
    return;
  }
  avx2::iq_job_rows(0, type, weights, row_stride, n, acts, n_tokens, outputs, row_start, row_end);
}

void iq256_block_rows(std::uint32_t type, const void* weights, std::uint64_t row_stride, int n,
                      const void* const* acts, int n_tokens, float* const* outputs, int row_start,
                      int row_end) {
  if (vnni_for_block_rows()) {
    avxvnni::iq_block_rows(cpu_core_variant(), type, weights, row_stride, n, acts, n_tokens, outputs,
                           row_start, row_end);
    return;
  }
  avx2::iq_block_rows(0, type, weights, row_stride, n, acts, n_tokens, outputs, row_start, row_end);
}

void iq256_gu_rows(std::uint32_t type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                   int n, const void* const* acts, int n_tokens, float* const* outputs, int row_start,
                   int row_end) {
  if (vnni_for_gu_rows()) {
    avxvnni::iq_gu_rows(cpu_core_variant(), type, weights, row_stride, up_offset, n, acts, n_tokens, outputs,
                        row_start, row_end);
    return;
  }
  avx2::iq_gu_rows(0, type, weights, row_stride, up_offset, n, acts, n_tokens, outputs, row_start, row_end);
}

// With multiples of 32 the bound 2080 makes 2048 the longest row accepted, the piece length
// iq4_nl_vec_dot uses.
bool iq4nl256_row_ok(int n) {
  return n > 0 && n % 32 == 0 && n < 2080;
}

void iq4nl256_down_rows(const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                        int n_tokens, float* const* outputs, int first_row, int end_row) {
  if (vnni_for_iq4nl()) {
    avxvnni::iq4nl_down_rows(weights, row_stride, n, acts, n_tokens, outputs, first_row, end_row);
    return;
  }
  avx2::iq4nl_down_rows(weights, row_stride, n, acts, n_tokens, outputs, first_row, end_row);
}

// iq256_serves refuses both of these types; they go through iq1_rows, whose driver takes no core
// variant.
bool is_iq1(int type) {
  return type == 19 || type == 29;
}

void iq1_rows(int type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
              int n_tokens, float* const* outputs, int row_start, int row_end) {
  if (vnni_for_iq1()) {
    avxvnni::iq1_driver(type, weights, row_stride, n, acts, n_tokens, outputs, row_start, row_end);
    return;
  }
  avx2::iq1_driver(type, weights, row_stride, n, acts, n_tokens, outputs, row_start, row_end);
}

void quantize_row_q8_K_avx2(const float* x, void* y, std::int64_t n) {
  avx2::quantize_row_q8_K(x, y, n);
}

// ---------------------------------------------------------------- AVX-512 entries

void quantize_q8_K_avx512(const float* x, void* y, std::int64_t n) {
  avx512::quantize_q8_K(x, y, n);
}

// Types 19 and 23 are left out: 19 has its own entry, iq1s512_rows. The gate/up list below drops
// 29 as well.
bool iq512_serves(ggml_type type) {
  return type == 16 || type == 17 || type == 18 || type == 21 || type == 22 || type == 29;
}
bool iq512_gu_serves(ggml_type type) {
  return type == 16 || type == 17 || type == 18 || type == 21 || type == 22;
}
bool iq512_row_ok(int n_in) {
  return n_in > 0 && n_in % 256 == 0;
}

void iq512_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n_in,
                const void* const* act, int n_tokens, float* const* outputs, int row_begin, int row_end) {
  avx512::iq_rows(0, type, weights, row_stride, n_in, act, n_tokens, outputs, row_begin, row_end);
}

void iq1s512_rows(const void* weights, std::uint64_t row_stride, int n_in, const void* const* act,
                  int n_tokens, float* const* outputs, int row_begin, int row_end) {
  avx512::iq_rows(0, 19, weights, row_stride, n_in, act, n_tokens, outputs, row_begin, row_end);
}

// Kind 1 picks the second plain-row form, which takes the tokens 4 at a time.
void iq512_split_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n_in,
                      const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                      int row_end) {
  avx512::iq_rows(1, type, weights, row_stride, n_in, act, n_tokens, outputs, row_begin, row_end);
}

void iq512_swiglu_rows(ggml_type type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                       int n_in, float gate_scale, float up_scale, bool use_scales, float limit,
                       const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                       int row_end) {
  avx512::iq_gu_rows(true, type, weights, row_stride, up_offset, n_in, gate_scale, up_scale, use_scales,
                     limit, act, n_tokens, outputs, row_begin, row_end);
}

void iq1s512_swiglu_rows(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                         float gate_scale, float up_scale, bool use_scales, float limit,
                         const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                         int row_end) {
  avx512::iq_gu_rows(true, 19, weights, row_stride, up_offset, n_in, gate_scale, up_scale, use_scales, limit,
                     act, n_tokens, outputs, row_begin, row_end);
}

// The scales, flag and limit are neutral fillers: the leading false selects the plain SiLU
// product, which uses neither scaling nor clamping.
void iq512_gu_rows(ggml_type type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                   int n_in, const void* const* act, int n_tokens, float* const* outputs, int row_begin,
                   int row_end) {
  avx512::iq_gu_rows(false, type, weights, row_stride, up_offset, n_in, 1.0f, 1.0f, false, 0.0f, act,
                     n_tokens, outputs, row_begin, row_end);
}

// ---------------------------------------------------------------- single-row products

namespace {
// Runs the multi-row entry for one row and one activation, with s as the output row. A row stride
// of 0 is enough because row 0 is the only one in the range.
template <std::uint32_t Type>
void iq256_vec_dot(int n, float* s, const void* vx, const void* vy) {
  float* out[1] = {s};
  const void* act[1] = {vy};
  iq256_rows(Type, vx, 0, n, act, 1, out, 0, 1);
}
template <int Type>
void iq1_vec_dot(int n, float* s, const void* vx, const void* vy) {
  float* out[1] = {s};
  const void* act[1] = {vy};
  iq1_rows(Type, vx, 0, n, act, 1, out, 0, 1);
}
}  // namespace

// The unnamed arguments are ignored here and in the wrappers that follow, so a call yields one
// product whatever count is passed. vx holds the weights and vy the activation.
void iq2_xxs_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                     int) {
  iq256_vec_dot<16>(n, s, vx, vy);
}
void iq2_xs_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                    int) {
  iq256_vec_dot<17>(n, s, vx, vy);
}
void iq3_xxs_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                     int) {
  iq256_vec_dot<18>(n, s, vx, vy);
}
void iq3_s_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                   int) {
  iq256_vec_dot<21>(n, s, vx, vy);
}
void iq2_s_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                   int) {
  iq256_vec_dot<22>(n, s, vx, vy);
}
void iq4_xs_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                    int) {
  iq256_vec_dot<23>(n, s, vx, vy);
}
void iq1_s_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                   int) {
  iq1_vec_dot<19>(n, s, vx, vy);
}
void iq1_m_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                   int) {
  iq1_vec_dot<29>(n, s, vx, vy);
}
// IQ4_NL rows longer than the down-row body takes are summed in pieces of
// 2048 values.
void iq4_nl_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t,
                    int) {
  float sum = 0.0f;
  // n is rounded down to whole blocks of 32, so n = 5000 covers 4992 values in pieces of 2048,
  // 2048 and 896. Below 32 the loop never runs and the result is 0.
  for (int done = 0; done < n / 32 * 32; done += 2048) {
    const int len = n / 32 * 32 - done < 2048 ? n / 32 * 32 - done : 2048;
    float part = 0.0f;
    float* out[1] = {&part};
    // Offsets count blocks, not values: 32 values take 34 bytes of activation and 18 of weights,
    // so the second piece starts at bytes 2176 and 1152.
    const void* act[1] = {static_cast<const std::uint8_t*>(vy) + done / 32 * 34};
    iq4nl256_down_rows(static_cast<const std::uint8_t*>(vx) + done / 32 * 18, 0, len, act, 1, out, 0, 1);
    sum = sum + part;
  }
  *s = sum;
}

// ---------------------------------------------------------------- epilogues

float silu_product(float g, float u) {
  // For a finite g far below zero, exp(-g) overflows to infinity and g / s gives -0, not a NaN.
  // For large positive g, s is 1 and the gate passes unchanged.
  const float e = std::exp(-g);
  const float s = e + 1.0f;
  const float q = g / s;
  return q * u;
}

float swiglu_epilogue(float g, float u, float gate_scale, float up_scale, bool use_scales, float limit) {
  if (use_scales) {
    g = gate_scale * g;
    u = up_scale * u;
  }
  // The limit applies to already scaled values, and 0 or less turns it off. The gate is capped
  // only from above: with gate_scale 2 and limit 6, g = 4 becomes 8 and then 6, but g = -4 stays
  // at -8. The up value is held on both sides. A NaN becomes the limit, since fmin returns its
  // other argument.
  if (limit > 0.0f) {
    g = std::fmin(g, limit);
    u = std::fmax(std::fmin(u, limit), -limit);
  }
  return silu_product(g, u);
}

}  // namespace trevik::kernels::cpu
