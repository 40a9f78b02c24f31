// The CPU expert pool's row functions and the choice of kernel behind them.

#include "kernels/cpu/expert_job.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/fp4.h"
#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/mxfp8.h"
#include "kernels/cpu/quant_rows.h"
#include "platform/log.h"

namespace trevik::kernels::cpu {

namespace {

bool is_exl3_type(ggml_type t) { return exl3_bits_x2(t) != 0; }

bool is_plain(const GateActivation& a) {
  return !(a.limit > 0.0f) && !(a.gate_softcap > 0.0f) && !(a.up_softcap > 0.0f) && a.gelu == 0;
}

bool no_softcap(const GateActivation& a) { return !(a.gate_softcap > 0.0f) && !(a.up_softcap > 0.0f); }

// A type that quant_rows serves for this call. (At the AVX-512 level the
// frame's AVX-512 build gives each activation the bits of the AVX-512
// per-row product, as the AVX2 build does of the AVX2 one.)
bool quant_type(ggml_type t, int n_act, CpuLevels l) {
  if (!l.avx2 || n_act < 2) return false;
  return (t >= type_id::Q2_K && t <= type_id::Q6_K) || t == type_id::Q5_0 || t == type_id::Q5_1 ||
         t == type_id::Q8_0;
}

bool is_iq_high(ggml_type t) {
  return t == type_id::IQ2_XXS || t == type_id::IQ2_XS || t == type_id::IQ3_XXS || t == type_id::IQ3_S ||
         t == type_id::IQ2_S;
}

bool positive_256(std::int64_t n) { return n > 0 && n % 256 == 0; }

int exl3_level(CpuLevels l) { return l.avx512 ? 2 : (l.avx2 ? 1 : 0); }

// The three floats of an NVFP4 scale tail (gate, up, down); 1 without one.
struct TailScales {
  float gate = 1.0f, up = 1.0f, down = 1.0f;
};
TailScales tail_scales(const ActivationFormat& f, const void* blob) {
  TailScales s;
  if (f.tail_bytes == 0 || is_exl3_type(f.gate_type)) return s;
  const auto* t = static_cast<const std::uint8_t*>(blob) + f.blob_bytes - 16;
  std::memcpy(&s.gate, t, 4);
  std::memcpy(&s.up, t + 4, 4);
  std::memcpy(&s.down, t + 8, 4);
  return s;
}

GateUpParams gate_up_params(const GateActivation& a) {
  return GateUpParams{a.limit, a.gate_softcap, a.up_softcap, a.gelu != 0};
}

// The plain SiLU gate.
constexpr GateActivation silu_gate{0.0f, 0.0f, 0.0f, 0};

// ---------------------------------------------------------------- loops

using RowKernel = void (*)(ggml_type type, const void* weights, std::uint64_t row_stride, int n,
                           const void* const* acts, int n_act, float* const* outs, int start, int end);

RowKernel single_row_kernel(ggml_type t);

void per_row(const ActivationFormat& f, const std::uint8_t* weights, const void* const* acts, int n_act,
             float* const* outs, int start, int end, float scale) {
  const VecDotFn dot = cpu_type_traits(f.down_type)->vec_dot;
  const int n = static_cast<int>(f.n_ff);
  // One activation: the row kernel over the whole range where there is one.
  if (n_act == 1 && f.tail_bytes == 0) {
    if (const RowKernel k = single_row_kernel(f.down_type)) {
      k(f.down_type, weights, f.down_row_bytes, n, acts, 1, outs, start, end);
      return;
    }
  }
  for (int i = start; i < end; ++i) {
    for (int j = 0; j < n_act; ++j) {
      float s = 0.0f;
      dot(n, &s, 0, weights + static_cast<std::uint64_t>(i) * f.down_row_bytes, 0, acts[j], 0, 1);
      outs[j][i] = f.tail_bytes != 0 ? s * scale : s;
    }
  }
}

void traits_gu_rows(const ActivationFormat& f, const std::uint8_t* blob, const void* const* acts, int n_act,
                    float* const* outs, int start, int end, float gate_scale, float up_scale) {
  const VecDotFn dg = cpu_type_traits(f.gate_type)->vec_dot;
  const VecDotFn du = cpu_type_traits(f.up_type)->vec_dot;
  const int n = static_cast<int>(f.n_in);
  for (int i = start; i < end; ++i) {
    for (int j = 0; j < n_act; ++j) {
      float g = 0.0f, u = 0.0f;
      dg(n, &g, 0, blob + static_cast<std::uint64_t>(i) * f.gate_row_bytes, 0, acts[j], 0, 1);
      du(n, &u, 0, blob + f.up_offset + static_cast<std::uint64_t>(i) * f.up_row_bytes, 0, acts[j], 0, 1);
      if (f.tail_bytes != 0) {
        g = g * gate_scale;
        u = u * up_scale;
      }
      outs[j][i] = gate_activation(g, u, f.activation);
    }
  }
}

// The frame at this processor's level: its AVX-512 build or the AVX2 one.
void level_quant_rows(ggml_type t, const void* w, std::uint64_t s, int n, const void* const* a, int k,
                      float* const* o, int b, int e) {
  if (cpu_has_avx512())
    avx512::quant_rows(t, w, s, n, a, k, o, b, e);
  else
    quant_rows(t, w, s, n, a, k, o, b, e);
}

void k_quant_rows(ggml_type t, const void* w, std::uint64_t s, int n, const void* const* a, int k, float* const* o,
                  int b, int e) {
  level_quant_rows(t, w, s, n, a, k, o, b, e);
}
void k_quant_rows_avx2(ggml_type t, const void* w, std::uint64_t s, int n, const void* const* a, int k,
                       float* const* o, int b, int e) {
  quant_rows(t, w, s, n, a, k, o, b, e);
}
void k_iq512_split(ggml_type t, const void* w, std::uint64_t s, int n, const void* const* a, int k, float* const* o,
                   int b, int e) {
  iq512_split_rows(t, w, s, n, a, k, o, b, e);
}
void k_iq256_block(ggml_type t, const void* w, std::uint64_t s, int n, const void* const* a, int k, float* const* o,
                   int b, int e) {
  iq256_block_rows(static_cast<std::uint32_t>(t), w, s, n, a, k, o, b, e);
}
void k_iq256_or_iq1(ggml_type t, const void* w, std::uint64_t s, int n, const void* const* a, int k, float* const* o,
                    int b, int e) {
  if (is_iq1(t)) {
    iq1_rows(t, w, s, n, a, k, o, b, e);
  } else {
    iq256_rows(static_cast<std::uint32_t>(t), w, s, n, a, k, o, b, e);
  }
}

// The frame's build for a call of n_act activations: the level's, except
// at the AVX-512 level Q5_1 from three activations on, which keeps the AVX2
// build it took there before the frame had an AVX-512 one (from five
// activations on the two builds give NaNs of other bits).
RowKernel frame_kernel(ggml_type t, int n_act, CpuLevels l) {
  const bool avx2 = t == type_id::Q5_1 && n_act >= 3;
  return l.avx512 && avx2 ? k_quant_rows_avx2 : k_quant_rows;
}

// The single-row product of an IQ type served by iq256_rows, or null.
VecDotFn iq256_single_row(ggml_type t) {
  switch (t) {
    case type_id::IQ2_XXS: return iq2_xxs_vec_dot;
    case type_id::IQ2_XS: return iq2_xs_vec_dot;
    case type_id::IQ3_XXS: return iq3_xxs_vec_dot;
    case type_id::IQ3_S: return iq3_s_vec_dot;
    case type_id::IQ2_S: return iq2_s_vec_dot;
    case type_id::IQ4_XS: return iq4_xs_vec_dot;
    default: return nullptr;
  }
}

// The row kernel whose one-activation form is the type's single-row product
// at this level (the type-traits vec_dot), or null: for one activation it
// gives the bits of that product on every row of a range, without a call per
// row.
RowKernel single_row_kernel(ggml_type t) {
  const CpuTypeTraits* traits = cpu_type_traits(t);
  const VecDotFn dot = traits != nullptr ? traits->vec_dot : nullptr;
  if (dot == nullptr) return nullptr;
  if (dot == iq256_single_row(t)) return k_iq256_or_iq1;
  // The frame's build at each level gives, for one activation, the bits of
  // that level's type-traits entry, the one `dot` is (on AVX2 processors
  // Q4_K's pair walk only up to the bits of NaNs).
  if (quant_single_row(t) != nullptr) return k_quant_rows;
  return nullptr;
}

// Gate rows into outs, up rows of the same 64-row chunk into a stack block,
// then the gate activation `a` in place. Groups: up to `group` activations,
// except that with `tail_group` the last group takes everything once at most
// that many remain.
void split_gu_rows(RowKernel gate_kernel, RowKernel up_kernel, const ActivationFormat& f, const std::uint8_t* blob,
                   const void* const* acts, int n_act, float* const* outs, int start, int end, int group,
                   int tail_group, const GateActivation& a) {
  float temp[8][64];
  float* tp[8];
  for (int j = 0; j < 8; ++j) tp[j] = temp[j];
  const int n = static_cast<int>(f.n_in);
  // Gate and up of one type: gate row c and up row c side by side, two
  // streams n_ff rows apart.
  const bool frame = gate_kernel == up_kernel && (gate_kernel == k_quant_rows || gate_kernel == k_quant_rows_avx2);
  const bool two = frame && f.gate_type == f.up_type && f.gate_row_bytes == f.up_row_bytes;
  const bool avx512 = gate_kernel == k_quant_rows && cpu_has_avx512();
  const auto pair_rows = avx512 ? avx512::quant_rows_two : quant_rows_two;
  for (int j0 = 0; j0 < n_act;) {
    const int left = n_act - j0;
    const int k = left <= tail_group ? left : (left < group ? left : group);
    for (int c0 = start; c0 < end; c0 += 64) {
      const int c1 = end - c0 < 64 ? end : c0 + 64;
      const std::uint8_t* up = blob + f.up_offset + static_cast<std::uint64_t>(c0) * f.up_row_bytes;
      // The last group of a call of more, one activation alone, in the
      // AVX-512 frame: walked as a call's last activation.
      const bool lone = avx512 && j0 > 0 && k == 1;
      if (two) {
        float* gp[8];
        for (int j = 0; j < k; ++j) gp[j] = outs[j0 + j] + c0;
        const std::uint8_t* gate = blob + static_cast<std::uint64_t>(c0) * f.gate_row_bytes;
        if (lone)
          avx512::quant_rows_two_lone(f.gate_type, gate, up, f.gate_row_bytes, n, acts[j0], gp[0], tp[0], c1 - c0);
        else
          pair_rows(f.gate_type, gate, up, f.gate_row_bytes, n, acts + j0, k, gp, tp, c1 - c0);
      } else if (lone) {
        avx512::quant_rows_lone(f.gate_type, blob, f.gate_row_bytes, n, acts[j0], outs[j0], c0, c1);
        avx512::quant_rows_lone(f.up_type, up, f.up_row_bytes, n, acts[j0], tp[0], 0, c1 - c0);
      } else {
        gate_kernel(f.gate_type, blob, f.gate_row_bytes, n, acts + j0, k, outs + j0, c0, c1);
        up_kernel(f.up_type, up, f.up_row_bytes, n, acts + j0, k, tp, 0, c1 - c0);
      }
      for (int j = 0; j < k; ++j) gate_activation_rows(a, outs[j0 + j] + c0, temp[j], outs[j0 + j] + c0, c1 - c0);
    }
    j0 += k;
  }
}

// Prepared MXFP8 activations, shared by the job rows and the gate/up rows.
std::vector<float>& mxfp8_buffer() {
  thread_local std::vector<float> buffer;
  return buffer;
}

struct AlignedDeleter {
  void operator()(float* p) const { ::operator delete(p, std::align_val_t{32}); }
};

float* mxfp8_up_block() {
  thread_local std::unique_ptr<float, AlignedDeleter> block;
  if (!block) {
    block.reset(static_cast<float*>(::operator new(8 * 2304 * sizeof(float), std::align_val_t{32})));
    std::memset(block.get(), 0, 8 * 2304 * sizeof(float));
  }
  return block.get();
}

const float* const* prepare_mxfp8(int P, const void* const* acts, int k) {
  const std::size_t c = static_cast<std::size_t>(P / 128) * 144;
  std::vector<float>& buf = mxfp8_buffer();
  if (buf.size() < k * c) buf.resize(8 * c);
  thread_local const float* prepared[8];
  for (int j = 0; j < k; ++j) {
    mxfp8_prepare_activation(P, acts[j], buf.data() + j * c);
    prepared[j] = buf.data() + j * c;
  }
  return prepared;
}

void mxfp8_job(const ActivationFormat& f, const std::uint8_t* weights, const void* const* acts, int n_act,
               float* const* outs, int start, int end) {
  const int P = static_cast<int>(f.n_ff_padded);
  for (int j0 = 0; j0 < n_act; j0 += 8) {
    const int k = n_act - j0 < 8 ? n_act - j0 : 8;
    const float* const* prepared = prepare_mxfp8(P, acts + j0, k);
    mxfp8_rows(P, weights, f.down_row_bytes, prepared, k, outs + j0, start, end);
  }
}

void mxfp8_gu(const ActivationFormat& f, const std::uint8_t* blob, const void* const* acts, int n_act,
              float* const* outs, int start, int end) {
  const int n = static_cast<int>(f.n_in);
  float* up = mxfp8_up_block();
  float* slots[8];
  for (int j = 0; j < 8; ++j) slots[j] = up + 2304 * j;
  for (int j0 = 0; j0 < n_act; j0 += 8) {
    const int k = n_act - j0 < 8 ? n_act - j0 : 8;
    const float* const* prepared = prepare_mxfp8(n, acts + j0, k);
    if (f.gate_row_bytes == f.up_row_bytes) {
      // Gate row c and up row c side by side: two streams n_ff rows apart.
      float* gp[8];
      float* up_rows[8];
      for (int j = 0; j < k; ++j) {
        gp[j] = outs[j0 + j] + start;
        up_rows[j] = slots[j] + start;
      }
      const std::uint64_t first = static_cast<std::uint64_t>(start) * f.gate_row_bytes;
      mxfp8_rows_two(n, blob + first, blob + f.up_offset + first, f.gate_row_bytes, prepared, k, gp, up_rows,
                     end - start);
    } else {
      mxfp8_rows(n, blob, f.gate_row_bytes, prepared, k, outs + j0, start, end);
      mxfp8_rows(n, blob + f.up_offset, f.up_row_bytes, prepared, k, slots, start, end);
    }
    for (int j = 0; j < k; ++j)
      gate_activation_rows(f.activation, outs[j0 + j] + start, slots[j] + start, outs[j0 + j] + start, end - start);
  }
}

}  // namespace

// ---------------------------------------------------------------- public helpers

float gate_activation(float g, float u, const GateActivation& a) {
  if (a.gelu != 0) {
    float t = ((g * 0.044715f) * g) * g + g;
    t = t * 0.7978846f;
    const float x = (std::tanh(t) + 1.0f) * (g * 0.5f);
    return x * u;
  }
  if (a.gate_softcap > 0.0f) {
    if (a.up_softcap > 0.0f) u = std::tanh(u / a.up_softcap) * a.up_softcap;
    const float x = (std::tanh(g / a.gate_softcap) * a.gate_softcap) * (1.0f / (std::exp(-g) + 1.0f));
    return x * u;
  }
  if (a.limit > 0.0f) {
    g = std::fmin(g, a.limit);
    u = std::fmax(std::fmin(u, a.limit), -a.limit);
  }
  return (g / (std::exp(-g) + 1.0f)) * u;
}

void gate_activation_rows(const GateActivation& a, const float* g, const float* u, float* out, int n) {
  if (a.gelu != 0 || a.gate_softcap > 0.0f) {
    for (int i = 0; i < n; ++i) out[i] = gate_activation(g[i], u[i], a);
    return;
  }
  constexpr int piece = 64;
  float x[piece], y[piece], e[piece];
  for (int i0 = 0; i0 < n; i0 += piece) {
    const int m = n - i0 < piece ? n - i0 : piece;
    for (int i = 0; i < m; ++i) {
      float gi = g[i0 + i], ui = u[i0 + i];
      if (a.limit > 0.0f) {
        gi = std::fmin(gi, a.limit);
        ui = std::fmax(std::fmin(ui, a.limit), -a.limit);
      }
      x[i] = gi;
      y[i] = ui;
      e[i] = std::exp(-gi);
    }
    for (int i = 0; i < m; ++i) out[i0 + i] = (x[i] / (e[i] + 1.0f)) * y[i];
  }
}

bool check_native_gate_activation(const ActivationFormat& format, std::string* error) {
  if (!is_exl3_type(format.gate_type)) return true;
  if (format.activation.gelu != 0 || format.activation.gate_softcap > 0.0f || format.activation.up_softcap > 0.0f) {
    if (error != nullptr) *error = "native experts: the EXL3 types take no GELU gate or SwiGLU softcap";
    return false;
  }
  return true;
}

CpuLevels current_cpu_levels() { return CpuLevels{cpu_has_avx512(), cpu_has_avx2(), cpu_has_avx_vnni()}; }

const char* expert_route_name(ExpertRoute r) {
  switch (r) {
    case ExpertRoute::exl3: return "exl3";
    case ExpertRoute::per_row: return "per_row";
    case ExpertRoute::traits_gu_rows: return "traits_gu_rows";
    case ExpertRoute::quant_rows: return "quant_rows";
    case ExpertRoute::quant_gu_rows: return "quant_gu_rows";
    case ExpertRoute::mxfp8: return "mxfp8";
    case ExpertRoute::mxfp8_gu_rows: return "mxfp8_gu_rows";
    case ExpertRoute::iq4nl256: return "iq4nl256";
    case ExpertRoute::nvfp4_avx512: return "nvfp4_avx512";
    case ExpertRoute::nvfp4_avx2: return "nvfp4_avx2";
    case ExpertRoute::mxfp4_avx512: return "mxfp4_avx512";
    case ExpertRoute::mxfp4_avx2: return "mxfp4_avx2";
    case ExpertRoute::iq1s512: return "iq1s512";
    case ExpertRoute::iq512_rows: return "iq512_rows";
    case ExpertRoute::iq1_rows: return "iq1_rows";
    case ExpertRoute::iq256_rows: return "iq256_rows";
    case ExpertRoute::iq512_gu_fused: return "iq512_gu_fused";
    case ExpertRoute::iq256_gu_fused: return "iq256_gu_fused";
    case ExpertRoute::iq256_gu_split: return "iq256_gu_split";
    case ExpertRoute::iq512_swiglu: return "iq512_swiglu";
    case ExpertRoute::iq1s512_swiglu: return "iq1s512_swiglu";
    case ExpertRoute::mixed_iq512: return "mixed_iq512";
    case ExpertRoute::mixed_iq256: return "mixed_iq256";
    case ExpertRoute::exl3_refused: return "exl3_refused";
  }
  return "?";
}

// ---------------------------------------------------------------- choice

ExpertRoute native_job_route(const ActivationFormat& f, int n_act, CpuLevels l) {
  using R = ExpertRoute;
  const ggml_type D = f.down_type;
  const auto n_ff = static_cast<int>(f.n_ff), n_in = static_cast<int>(f.n_in);
  const bool avx2_only = l.avx2 && !l.avx512;
  if (is_exl3_type(D)) return R::exl3;
  switch (D) {
    case type_id::IQ4_NL: return l.avx2 && iq4nl256_row_ok(n_ff) ? R::iq4nl256 : R::per_row;
    case type_id::MXFP8: return R::mxfp8;
    case type_id::NVFP4:
      if (l.avx512 && nvfp4_rows_ok(n_in, n_ff)) return R::nvfp4_avx512;
      if (avx2_only && nvfp4_rows_ok(n_in, n_ff)) return R::nvfp4_avx2;
      return R::per_row;
    case type_id::MXFP4:
      // The AVX2 rows give the AVX-512 rows' bits; for one token they ran
      // faster on an AVX-512 processor too.
      if (l.avx512 && n_act >= 2 && mxfp4_rows_ok(n_in, n_ff)) return R::mxfp4_avx512;
      if (l.avx2 && nvfp4_rows_ok(n_in, n_ff)) return R::mxfp4_avx2;
      if (l.avx512 && mxfp4_rows_ok(n_in, n_ff)) return R::mxfp4_avx512;
      return R::per_row;
    case type_id::IQ1_S:
      if (l.avx512 && iq512_row_ok(n_ff)) return R::iq1s512;
      if (avx2_only && (n_act >= 2 || l.avx_vnni) && iq512_row_ok(n_ff)) return R::iq1_rows;
      return R::per_row;
    case type_id::IQ1_M:
      if (l.avx512 && iq512_row_ok(n_ff)) return R::iq512_rows;
      if (avx2_only && (n_act >= 2 || l.avx_vnni) && iq512_row_ok(n_ff)) return R::iq1_rows;
      return R::per_row;
    case type_id::IQ4_XS:
      // IQ4_XS has no AVX-512 rows: there too the AVX2 job rows, which give
      // each row and token the bits of its single-row product.
      return l.avx2 && n_act >= 2 && positive_256(n_ff) ? R::iq256_rows : R::per_row;
    case type_id::Q2_0: return R::per_row;
    default: break;
  }
  if (is_iq_high(D)) {
    // One token too: the rows give each row the bits of the level's
    // single-row product, without a call per row.
    if (l.avx512 && iq512_row_ok(n_ff)) return R::iq512_rows;
    if (avx2_only && n_act >= 2 && positive_256(n_ff)) return R::iq256_rows;
    return R::per_row;
  }
  return quant_type(D, n_act, l) ? R::quant_rows : R::per_row;
}

ExpertRoute native_gu_route(const ActivationFormat& f, int n_act, CpuLevels l) {
  using R = ExpertRoute;
  const ggml_type G = f.gate_type, U = f.up_type;
  const GateActivation& a = f.activation;
  const auto n_in = static_cast<int>(f.n_in), n_ff = static_cast<int>(f.n_ff);
  const bool plain = is_plain(a), tail = f.tail_bytes != 0, avx2_only = l.avx2 && !l.avx512;
  if (is_exl3_type(G)) return plain ? R::exl3 : R::exl3_refused;
  if (G != U) {
    if (plain && !tail && l.avx512 && iq512_gu_serves(G) && iq512_gu_serves(U)) return R::mixed_iq512;
    if (plain && !tail && avx2_only && iq256_serves(static_cast<std::uint32_t>(G)) &&
        iq256_serves(static_cast<std::uint32_t>(U)))
      return R::mixed_iq256;
    auto iq256_or_1 = [](ggml_type t) { return iq256_serves(static_cast<std::uint32_t>(t)) || is_iq1(t); };
    if (avx2_only && !tail && positive_256(n_in) && iq256_or_1(G) && iq256_or_1(U) &&
        (n_act >= 2 || (l.avx_vnni && is_iq1(G) && is_iq1(U))))
      return R::iq256_gu_split;
    if (!tail && quant_type(G, n_act, l) && quant_type(U, n_act, l)) return R::quant_gu_rows;
    return R::traits_gu_rows;
  }
  if (is_iq_high(G)) {
    if (plain && l.avx512) return R::iq512_gu_fused;
    if (plain && avx2_only) return R::iq256_gu_fused;
    if (avx2_only && n_act >= 2 && positive_256(n_in)) return R::iq256_gu_split;
    if (l.avx512 && no_softcap(a) && a.gelu == 0 &&
        (n_act >= 2 || G == type_id::IQ2_XXS || G == type_id::IQ2_XS) && iq512_row_ok(n_in))
      return R::iq512_swiglu;
    return R::traits_gu_rows;
  }
  switch (G) {
    case type_id::IQ4_XS:
      if (plain && avx2_only) return R::iq256_gu_fused;
      // With AVX-512 as well: the split rows give the bits of the per-row
      // products (gate and up by the AVX2 job rows, then act(g, u)).
      if (l.avx2 && n_act >= 2 && positive_256(n_in)) return R::iq256_gu_split;
      return R::traits_gu_rows;
    case type_id::IQ1_S:
    case type_id::IQ1_M:
      if (avx2_only && (n_act >= 2 || l.avx_vnni) && iq512_row_ok(n_in)) return R::iq256_gu_split;
      if (l.avx512 && no_softcap(a) && a.gelu == 0 && iq512_row_ok(n_in))
        return G == type_id::IQ1_S ? R::iq1s512_swiglu : R::iq512_swiglu;
      return R::traits_gu_rows;
    case type_id::MXFP8: return n_ff <= 2304 ? R::mxfp8_gu_rows : R::traits_gu_rows;
    case type_id::NVFP4:
      if (l.avx512 && nvfp4_rows_ok(n_in, n_ff)) return R::nvfp4_avx512;
      if (avx2_only && nvfp4_rows_ok(n_in, n_ff)) return R::nvfp4_avx2;
      return R::traits_gu_rows;
    case type_id::MXFP4:
      if (l.avx512 && mxfp4_rows_ok(n_in, n_ff)) return R::mxfp4_avx512;
      if (l.avx2 && nvfp4_rows_ok(n_in, n_ff)) return R::mxfp4_avx2;
      return R::traits_gu_rows;
    case type_id::IQ4_NL:
    case type_id::Q2_0: return R::traits_gu_rows;
    default: break;
  }
  return quant_type(G, n_act, l) ? R::quant_gu_rows : R::traits_gu_rows;
}

// ---------------------------------------------------------------- row functions

void native_job_rows(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                     float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  const CpuLevels l = current_cpu_levels();
  const auto* b = static_cast<const std::uint8_t*>(blob);
  const std::uint8_t* w = b + f.down_offset;
  const std::uint64_t stride = f.down_row_bytes;
  const int n = static_cast<int>(f.n_ff);
  const TailScales ts = tail_scales(f, blob);
  switch (native_job_route(f, n_act, l)) {
    case ExpertRoute::exl3:
      exl3_down_rows(exl3_level(l), f, blob, reinterpret_cast<const float* const*>(acts), n_act, outs, start, end);
      return;
    case ExpertRoute::iq4nl256: iq4nl256_down_rows(w, stride, n, acts, n_act, outs, start, end); return;
    case ExpertRoute::mxfp8: mxfp8_job(f, w, acts, n_act, outs, start, end); return;
    case ExpertRoute::quant_rows:
      frame_kernel(f.down_type, n_act, l)(f.down_type, w, stride, n, acts, n_act, outs, start, end);
      return;
    case ExpertRoute::nvfp4_avx512: nvfp4_rows_avx512(w, stride, n, ts.down, acts, n_act, outs, start, end); return;
    case ExpertRoute::nvfp4_avx2: nvfp4_rows_avx2(w, stride, n, ts.down, acts, n_act, outs, start, end); return;
    case ExpertRoute::mxfp4_avx512: mxfp4_rows_avx512(w, stride, n, acts, n_act, outs, start, end); return;
    case ExpertRoute::mxfp4_avx2: mxfp4_rows_avx2(w, stride, n, acts, n_act, outs, start, end); return;
    case ExpertRoute::iq1s512: iq1s512_rows(w, stride, n, acts, n_act, outs, start, end); return;
    case ExpertRoute::iq512_rows: iq512_rows(f.down_type, w, stride, n, acts, n_act, outs, start, end); return;
    case ExpertRoute::iq1_rows: iq1_rows(f.down_type, w, stride, n, acts, n_act, outs, start, end); return;
    case ExpertRoute::iq256_rows:
      iq256_rows(static_cast<std::uint32_t>(f.down_type), w, stride, n, acts, n_act, outs, start, end);
      return;
    default: per_row(f, w, acts, n_act, outs, start, end, ts.down); return;
  }
}

void native_gu_rows(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                    float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  const CpuLevels l = current_cpu_levels();
  const auto* b = static_cast<const std::uint8_t*>(blob);
  const int n = static_cast<int>(f.n_in);
  const TailScales ts = tail_scales(f, blob);
  const bool tail = f.tail_bytes != 0;
  const GateActivation& a = f.activation;
  switch (native_gu_route(f, n_act, l)) {
    case ExpertRoute::exl3_refused:
      platform::log_error("trevik", "native_gu_rows: the EXL3 types take no GELU gate, SwiGLU softcap or limit");
      std::abort();
    case ExpertRoute::exl3:
      exl3_gu_rows(exl3_level(l), f, blob, reinterpret_cast<const float* const*>(acts), n_act, outs, start, end);
      return;
    case ExpertRoute::mixed_iq512:
      split_gu_rows(k_iq512_split, k_iq512_split, f, b, acts, n_act, outs, start, end, 8, 0, silu_gate);
      return;
    case ExpertRoute::mixed_iq256:
      split_gu_rows(k_iq256_block, k_iq256_block, f, b, acts, n_act, outs, start, end, 8, 0, silu_gate);
      return;
    case ExpertRoute::iq256_gu_split:
      split_gu_rows(k_iq256_or_iq1, k_iq256_or_iq1, f, b, acts, n_act, outs, start, end, 4, 6, a);
      return;
    case ExpertRoute::quant_gu_rows:
      split_gu_rows(frame_kernel(f.gate_type, n_act, l), frame_kernel(f.up_type, n_act, l), f, b, acts, n_act, outs,
                    start, end, 8, 0, a);
      return;
    case ExpertRoute::iq512_gu_fused:
      iq512_gu_rows(f.gate_type, b, f.gate_row_bytes, f.up_offset, n, acts, n_act, outs, start, end);
      return;
    case ExpertRoute::iq256_gu_fused:
      iq256_gu_rows(static_cast<std::uint32_t>(f.gate_type), b, f.gate_row_bytes, f.up_offset, n, acts, n_act, outs,
                    start, end);
      return;
    case ExpertRoute::iq512_swiglu:
      iq512_swiglu_rows(f.gate_type, b, f.gate_row_bytes, f.up_offset, n, ts.gate, ts.up, tail, a.limit, acts, n_act,
                        outs, start, end);
      return;
    case ExpertRoute::iq1s512_swiglu:
      iq1s512_swiglu_rows(b, f.gate_row_bytes, f.up_offset, n, ts.gate, ts.up, tail, a.limit, acts, n_act, outs,
                          start, end);
      return;
    case ExpertRoute::mxfp8_gu_rows: mxfp8_gu(f, b, acts, n_act, outs, start, end); return;
    case ExpertRoute::nvfp4_avx512: {
      const GateUpParams p = gate_up_params(a);
      nvfp4_gate_up_avx512(b, f.gate_row_bytes, f.up_offset, n, ts.gate, ts.up, &p, acts, n_act, outs, start, end);
      return;
    }
    case ExpertRoute::nvfp4_avx2: {
      const GateUpParams p = gate_up_params(a);
      nvfp4_gate_up_avx2(b, f.gate_row_bytes, f.up_offset, n, ts.gate, ts.up, &p, acts, n_act, outs, start, end);
      return;
    }
    case ExpertRoute::mxfp4_avx512: {
      const GateUpParams p = gate_up_params(a);
      mxfp4_gate_up_avx512(b, f.gate_row_bytes, f.up_offset, n, &p, acts, n_act, outs, start, end);
      return;
    }
    case ExpertRoute::mxfp4_avx2: {
      const GateUpParams p = gate_up_params(a);
      mxfp4_gate_up_avx2(b, f.gate_row_bytes, f.up_offset, n, &p, acts, n_act, outs, start, end);
      return;
    }
    default: {
      const RowKernel kg = n_act == 1 && !tail ? single_row_kernel(f.gate_type) : nullptr;
      const RowKernel ku = kg != nullptr ? single_row_kernel(f.up_type) : nullptr;
      if (ku != nullptr) {
        split_gu_rows(kg, ku, f, b, acts, 1, outs, start, end, 8, 0, a);
        return;
      }
      traits_gu_rows(f, b, acts, n_act, outs, start, end, ts.gate, ts.up);
      return;
    }
  }
}

// ---------------------------------------------------------------- kernels of a route

namespace {

void job_vec_dot(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act, float* const* outs,
                 int start, int end) {
  const VecDotFn dot = cpu_type_traits(f.down_type)->vec_dot;
  const auto* w = static_cast<const std::uint8_t*>(blob) + f.down_offset;
  const float scale = tail_scales(f, blob).down;
  const int n = static_cast<int>(f.n_ff);
  for (int i = start; i < end; ++i) {
    for (int j = 0; j < n_act; ++j) {
      float s = 0.0f;
      dot(n, &s, 0, w + static_cast<std::uint64_t>(i) * f.down_row_bytes, 0, acts[j], 0, 1);
      outs[j][i] = f.tail_bytes != 0 ? s * scale : s;
    }
  }
}

template <RowKernel K>
void job_with(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act, float* const* outs,
              int start, int end) {
  K(f.down_type, static_cast<const std::uint8_t*>(blob) + f.down_offset, f.down_row_bytes, static_cast<int>(f.n_ff),
    acts, n_act, outs, start, end);
}

void job_nvfp4_avx2(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                    float* const* outs, int start, int end) {
  nvfp4_rows_avx2(static_cast<const std::uint8_t*>(blob) + f.down_offset, f.down_row_bytes, static_cast<int>(f.n_ff),
                  tail_scales(f, blob).down, acts, n_act, outs, start, end);
}

void job_mxfp4_avx2(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                    float* const* outs, int start, int end) {
  mxfp4_rows_avx2(static_cast<const std::uint8_t*>(blob) + f.down_offset, f.down_row_bytes, static_cast<int>(f.n_ff),
                  acts, n_act, outs, start, end);
}

// Each token alone through the route, 64 rows at a time: the rows of a
// piece stay in the caches for the tokens after the first.
template <ExpertRowsFn Route>
void token_passes(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act, float* const* outs,
                  int start, int end) {
  for (int c0 = start; c0 < end; c0 += 64) {
    const int c1 = end - c0 < 64 ? end : c0 + 64;
    for (int j = 0; j < n_act; ++j) Route(f, blob, acts + j, 1, outs + j, c0, c1);
  }
}

void gu_vec_dot(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act, float* const* outs,
                int start, int end) {
  const TailScales ts = tail_scales(f, blob);
  traits_gu_rows(f, static_cast<const std::uint8_t*>(blob), acts, n_act, outs, start, end, ts.gate, ts.up);
}

template <RowKernel K>
void gu_split_with(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                   float* const* outs, int start, int end) {
  split_gu_rows(K, K, f, static_cast<const std::uint8_t*>(blob), acts, n_act, outs, start, end, 8, 0, f.activation);
}

void gu_exl3_rows8(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                   float* const* outs, int start, int end) {
  exl3_gu_rows8(1, f, blob, reinterpret_cast<const float* const*>(acts), n_act, outs, start, end);
}

void job_iq1s512(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act, float* const* outs,
                 int start, int end) {
  iq1s512_rows(static_cast<const std::uint8_t*>(blob) + f.down_offset, f.down_row_bytes, static_cast<int>(f.n_ff),
               acts, n_act, outs, start, end);
}

void job_iq512(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act, float* const* outs,
               int start, int end) {
  iq512_rows(f.down_type, static_cast<const std::uint8_t*>(blob) + f.down_offset, f.down_row_bytes,
             static_cast<int>(f.n_ff), acts, n_act, outs, start, end);
}

// Whether the frame type's route at n_act activations gives every row and
// token the bits of the per-row product at this level: Q4_K only for one
// token at the AVX-512 level (not through the AVX2 pair walk, nor for
// several tokens), Q5_K only for one token, Q5_1 up to two; weights with
// infinite or NaN scales give NaNs of other bits elsewhere.
bool frame_keeps_single_row(ggml_type t, int n_act) {
  if (t == type_id::Q4_K) return n_act == 1 && cpu_has_avx512();
  if (t == type_id::Q5_K) return n_act == 1;
  if (t == type_id::Q5_1) return n_act <= 2;
  return true;
}

void job_mxfp4_avx512(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                      float* const* outs, int start, int end) {
  mxfp4_rows_avx512(static_cast<const std::uint8_t*>(blob) + f.down_offset, f.down_row_bytes,
                    static_cast<int>(f.n_ff), acts, n_act, outs, start, end);
}

void gu_mxfp4_avx512(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                     float* const* outs, int start, int end) {
  const GateUpParams p = gate_up_params(f.activation);
  mxfp4_gate_up_avx512(blob, f.gate_row_bytes, f.up_offset, static_cast<int>(f.n_in), &p, acts, n_act, outs, start,
                       end);
}

void gu_nvfp4_avx2(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                   float* const* outs, int start, int end) {
  const TailScales ts = tail_scales(f, blob);
  const GateUpParams p = gate_up_params(f.activation);
  nvfp4_gate_up_avx2(blob, f.gate_row_bytes, f.up_offset, static_cast<int>(f.n_in), ts.gate, ts.up, &p, acts, n_act,
                     outs, start, end);
}

void gu_mxfp4_avx2(const ActivationFormat& f, const void* blob, const void* const* acts, int n_act,
                   float* const* outs, int start, int end) {
  const GateUpParams p = gate_up_params(f.activation);
  mxfp4_gate_up_avx2(blob, f.gate_row_bytes, f.up_offset, static_cast<int>(f.n_in), &p, acts, n_act, outs, start,
                     end);
}

}  // namespace

// At each level, beside the route: the per-row products where the route
// gives their bits; the AVX2 builds of the frame, of the IQ job rows and of
// the MXFP4 rows beside their AVX-512 routes (and the AVX-512 ones beside
// AVX2 routes on AVX-512 processors); the per-row products beside the
// AVX-512 IQ job rows of one token; tokens one at a time. Left out, as they
// differ from the routes: the per-row products beside the frame rows of the
// types frame_keeps_single_row names (weights with infinite or NaN scales,
// whose NaNs come out with other bits), the AVX2 frame beside Q4_K's per-row
// products of one token at the AVX-512 level, the split and per-row IQ
// gate/up rows beside the fused ones, the AVX2 NVFP4 rows beside the AVX-512
// ones, and tokens one at a time through the frame types' rows.
std::vector<ExpertKernel> job_kernels(const ActivationFormat& f, int n_act) {
  std::vector<ExpertKernel> k{{"route", native_job_rows}};
  const ggml_type D = f.down_type;
  const CpuLevels l = current_cpu_levels();
  if (!l.avx2 || is_exl3_type(D)) return k;
  const int n_ff = static_cast<int>(f.n_ff), n_in = static_cast<int>(f.n_in);
  const bool frame = quant_single_row(D) != nullptr;
  if (!frame || frame_keeps_single_row(D, n_act)) k.push_back({"vec_dot", job_vec_dot});
  if (frame && !l.avx512) k.push_back({"quant_rows", job_with<k_quant_rows>});
  if (frame && l.avx512 && (D != type_id::Q4_K || n_act >= 2))
    k.push_back({"quant_rows_avx2", job_with<k_quant_rows_avx2>});
  if (iq256_serves(static_cast<std::uint32_t>(D)) && positive_256(n_ff))
    k.push_back({"iq256_rows", job_with<k_iq256_or_iq1>});
  if (is_iq1(D) && iq512_row_ok(n_ff)) k.push_back({"iq1_rows", job_with<k_iq256_or_iq1>});
  if (l.avx512 && D == type_id::IQ1_S && iq512_row_ok(n_ff)) k.push_back({"iq1s512_rows", job_iq1s512});
  if (l.avx512 && D != type_id::IQ1_S && iq512_serves(D) && iq512_row_ok(n_ff))
    k.push_back({"iq512_rows", job_iq512});
  if (!l.avx512 && D == type_id::NVFP4 && nvfp4_rows_ok(n_in, n_ff)) k.push_back({"nvfp4_avx2", job_nvfp4_avx2});
  if (D == type_id::MXFP4 && nvfp4_rows_ok(n_in, n_ff)) k.push_back({"mxfp4_avx2", job_mxfp4_avx2});
  if (l.avx512 && D == type_id::MXFP4 && mxfp4_rows_ok(n_in, n_ff)) k.push_back({"mxfp4_avx512", job_mxfp4_avx512});
  if (n_act >= 2 && !frame) k.push_back({"token_passes", token_passes<native_job_rows>});
  return k;
}

std::vector<ExpertKernel> gu_kernels(const ActivationFormat& f, int n_act) {
  std::vector<ExpertKernel> k{{"route", native_gu_rows}};
  const CpuLevels l = current_cpu_levels();
  if (!l.avx2) return k;
  const ggml_type G = f.gate_type, U = f.up_type;
  const int n_in = static_cast<int>(f.n_in), n_ff = static_cast<int>(f.n_ff);
  const bool plain = is_plain(f.activation), tail = f.tail_bytes != 0;
  if (is_exl3_type(G)) {
    if (plain && n_act <= 8) k.push_back({"exl3_rows8", gu_exl3_rows8});
    return k;
  }
  const bool frame = quant_single_row(G) != nullptr && quant_single_row(U) != nullptr;
  const auto iq256 = [](ggml_type t) { return iq256_serves(static_cast<std::uint32_t>(t)); };
  // The routes of plain IQ layers that fuse gate and up, at this level.
  const bool fused = plain && (l.avx512 ? iq512_gu_serves(G) && iq512_gu_serves(U) : iq256(G) && iq256(U));
  if (!frame && !fused) k.push_back({"vec_dot", gu_vec_dot});
  if (frame && frame_keeps_single_row(G, n_act) && frame_keeps_single_row(U, n_act))
    k.push_back({"vec_dot", gu_vec_dot});
  if (!tail && frame && !l.avx512) k.push_back({"split_quant_rows", gu_split_with<k_quant_rows>});
  if (!tail && frame && l.avx512 && ((G != type_id::Q4_K && U != type_id::Q4_K) || n_act >= 2))
    k.push_back({"split_quant_rows_avx2", gu_split_with<k_quant_rows_avx2>});
  if (!fused && !tail && positive_256(n_in) && iq256(G) && iq256(U))
    k.push_back({"split_iq256_rows", gu_split_with<k_iq256_or_iq1>});
  // The AVX2 fused rows' own sums (the block-row order) through the
  // block-row tiles, gate and up rows of a chunk apart, then act(g, u).
  if (fused && !l.avx512 && G == U && !tail && positive_256(n_in))
    k.push_back({"split_iq256_block", gu_split_with<k_iq256_block>});
  if (!tail && is_iq1(G) && is_iq1(U) && iq512_row_ok(n_in))
    k.push_back({"split_iq1_rows", gu_split_with<k_iq256_or_iq1>});
  if (!l.avx512 && G == type_id::NVFP4 && nvfp4_rows_ok(n_in, n_ff)) k.push_back({"nvfp4_avx2", gu_nvfp4_avx2});
  if (G == type_id::MXFP4 && nvfp4_rows_ok(n_in, n_ff)) k.push_back({"mxfp4_avx2", gu_mxfp4_avx2});
  if (l.avx512 && G == type_id::MXFP4 && mxfp4_rows_ok(n_in, n_ff)) k.push_back({"mxfp4_avx512", gu_mxfp4_avx512});
  if (n_act >= 2 && !frame) k.push_back({"token_passes", token_passes<native_gu_rows>});
  return k;
}

}  // namespace trevik::kernels::cpu
