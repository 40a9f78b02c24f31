// The chunk layer step of the prompt reader on a one-layer dense model of the 2048-wide shape
// (a gated-delta-net mixer of 32 value heads and a dense feed-forward, BF16 hyper-connection
// matrices, Q8_0 dense matrices multiplied natively): a prompt read in one chunk, in chunks of one
// token and with chunk boundaries inside the prompt against a forward pass in double that applies
// the same steps and rounds where the engine's buffers round; and the layer step's refusals.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "../kernels_ple/ple_model.h"
#include "../ngram_ple/ple_fixture.h"
#include "../support/quiet_expert_source.h"
#include "pack/expert_layout.h"
#include "prefill/kernels/prefill_kernels.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/reference.h"
#include "kernels/dense/cvec.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "models/qwen4exp/state/native_state.h"
#include "ngram/ple_rows.h"
#include "ngram/ple_table.h"
#include "pack/dense_index.h"
#include "tests/models_qwen4exp/prompt_attention_model.h"

namespace qwen4exp_prefill_layer_test {

namespace q = trevik::models::qwen4exp;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// R: the hyper-connection rank of the 2048-wide copy the tests run by default (the FP8 form's
// copy has rank 256; a model takes the rank of the copy it is built under).
constexpr int W = 2048, HC = 4 * W, R = 320, KH = 16, V = 32, D = 128, C = 2 * KH * D + V * D, VW = V * D,
              F = 512, T = 5, kRows = 8, kExperts = 6, kPicks = 2;
// The attention layer's shape: 16 query heads and 2 key/value heads of 256, an indexer of 4 heads
// of 256, 64 rotary dimensions, 64 cells.
constexpr int HQ = 16, HK = 2, DH = 256, HI = 4, DI = 256, kCells = 64;

double bf(double x) {  // round to bfloat16, nearest even
  const float f = static_cast<float>(x);
  return static_cast<double>(__bfloat162float(__float2bfloat16_rn(f)));
}
double hf(double x) { return static_cast<double>(__half2float(__float2half_rn(static_cast<float>(x)))); }
uint16_t bf_bits(float f) {
  const __nv_bfloat16 b = __float2bfloat16_rn(f);
  uint16_t v;
  std::memcpy(&v, &b, 2);
  return v;
}
// A float to E4M3, nearest with ties to the even code, saturating at 448 (the card's conversion).
uint8_t e4m3_code(float x) {
  const uint8_t sign = std::signbit(x) ? 0x80 : 0;
  const float a = std::fabs(x);
  if (a >= 448.0f) return sign | 0x7e;
  const int e = std::max(std::ilogb(a), -6);  // below 2^-6 the subnormal step 2^-9
  const int q = static_cast<int>(std::nearbyint(std::ldexp(a, 3 - e)));  // 8..16 (0..8 subnormal)
  const int code = e == -6 && q < 8 ? q : ((e + 7) << 3) + q - 8;
  return static_cast<uint8_t>(sign | std::min(code, 0x7e));
}
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }
double softplus(double x) { return x > 20 ? x : std::log1p(std::exp(x)); }

// A dense test model's tensors on the card, entered by name.
struct Weights : trevik::test::prompt_attention_model::CardTensors {
  std::mt19937 rng{7};
  std::uniform_real_distribution<float> u{-1.0f, 1.0f};

  // F32 values a + b u.
  std::vector<double> f32(const std::string& name, size_t n, double a, double b) {
    std::vector<float> v(n);
    std::vector<double> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = v[i] = static_cast<float>(a + b * u(rng));
    trevik::pack::DenseTensor& t = put(name, v.data(), n * 4);
    t.ne0 = static_cast<int64_t>(n);
    t.ne1 = 1;
    return d;
  }
  // BF16 rows x cols of scale u.
  std::vector<double> bf16(const std::string& name, int rows, int cols, double scale) {
    std::vector<uint16_t> v(static_cast<size_t>(rows) * cols);
    std::vector<double> d(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = bf_bits(static_cast<float>(scale * u(rng)));
      d[i] = __bfloat162float(*reinterpret_cast<const __nv_bfloat16*>(&v[i]));
    }
    trevik::pack::DenseTensor& t = put(name, v.data(), v.size() * 2);
    t.form = 1;
    t.ne0 = cols;
    t.ne1 = rows;
    return d;
  }
  // An int8 copy of rows x cols (the pack's dense_i8 form: the codes, then one f32 scale per row
  // at the next 16-byte boundary) and its values.
  std::vector<double> i8(const std::string& name, int rows, int cols) {
    const size_t codes = static_cast<size_t>(rows) * cols, at = (codes + 15) / 16 * 16;
    std::vector<uint8_t> b(at + static_cast<size_t>(rows) * 4);
    std::vector<double> d(codes);
    const float base = 1.0f / (127.0f * std::sqrt(static_cast<float>(cols)));
    for (int r = 0; r < rows; ++r) {
      const float scale = base * (0.5f + 0.5f * (u(rng) + 1.0f));
      std::memcpy(&b[at + static_cast<size_t>(r) * 4], &scale, 4);
      for (int c = 0; c < cols; ++c) {
        const auto code = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
        b[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(code);
        d[static_cast<size_t>(r) * cols + c] = static_cast<double>(scale) * code;
      }
    }
    trevik::pack::DenseTensor& t = put(name + ".i8", b.data(), b.size());
    const uint64_t address = t.address;
    dense.entries.erase(name + ".i8");
    trevik::pack::DenseTensor& e = dense.entries[name];
    e.i8_address = address;
    e.i8_bytes = b.size();
    e.ne0 = cols;
    e.ne1 = rows;
    return d;
  }
  // FP8 rows x cols as the pack's hc_fp8 table holds them (E4M3 codes at the address, one BF16
  // scale per row at the second address) with values of up to about `scale`, and their values.
  std::vector<double> fp8(const std::string& name, int rows, int cols, double scale) {
    std::vector<uint8_t> codes(static_cast<size_t>(rows) * cols);
    std::vector<uint16_t> scales(static_cast<size_t>(rows));
    std::vector<double> d(codes.size());
    // Codes of values spread evenly over (-448, 448), drawn from a table of 4096 of them.
    static const std::vector<uint8_t> spread = [] {
      std::vector<uint8_t> v(4096);
      for (int i = 0; i < 4096; ++i) v[static_cast<size_t>(i)] = e4m3_code(448.0f * ((i + 0.5f) / 2048.0f - 1.0f));
      return v;
    }();
    double value[256];
    for (int c = 0; c < 256; ++c) value[c] = trevik::testing_support::e4m3_value(static_cast<uint8_t>(c));
    for (int r = 0; r < rows; ++r) {
      scales[static_cast<size_t>(r)] = bf_bits(static_cast<float>(scale / 448.0 * (0.75 + 0.25 * u(rng))));
      const double row_scale = __bfloat162float(*reinterpret_cast<const __nv_bfloat16*>(&scales[static_cast<size_t>(r)]));
      for (int c = 0; c < cols; ++c) {
        const size_t at = static_cast<size_t>(r) * cols + c;
        codes[at] = spread[rng() & 4095];
        d[at] = row_scale * value[codes[at]];
      }
    }
    const uint64_t scales_at = put(name + ".scales", scales.data(), scales.size() * 2).address;
    dense.entries.erase(name + ".scales");
    trevik::pack::DenseTensor& t = put(name, codes.data(), codes.size());
    t.second_address = scales_at;
    t.ne0 = cols;
    t.ne1 = rows;
    return d;
  }
  // Q8_0 rows x cols (fp16 scale, 32 codes a block) served natively, and the values the card's
  // dequantisation gives (scale x code rounded to fp16).
  std::vector<double> q8(const std::string& name, int rows, int cols) {
    const int blocks = cols / 32;
    std::vector<uint8_t> b(static_cast<size_t>(rows) * blocks * 34);
    std::vector<double> d(static_cast<size_t>(rows) * cols);
    const float base = 1.0f / (127.0f * std::sqrt(static_cast<float>(cols)));
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < blocks; ++k) {
        uint8_t* blk = &b[(static_cast<size_t>(r) * blocks + k) * 34];
        const __half s = __float2half(base * (0.5f + 0.5f * (u(rng) + 1.0f)));
        std::memcpy(blk, &s, 2);
        for (int i = 0; i < 32; ++i) {
          const auto code = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
          blk[2 + i] = static_cast<uint8_t>(code);
          d[static_cast<size_t>(r) * cols + k * 32 + i] = hf(__half2float(s) * static_cast<float>(code));
        }
      }
    trevik::pack::DenseTensor& t = put(name, b.data(), b.size());
    t.alt_address = t.address;
    t.alt_form = 8;
    t.ne0 = cols;
    t.ne1 = rows;
    return d;
  }
};

// y[t][o] = sum_i x[t][i] w[o][i].
std::vector<double> product(const std::vector<double>& x, const std::vector<double>& w, int n, int in, int out) {
  std::vector<double> y(static_cast<size_t>(n) * out, 0.0);
  for (int t = 0; t < n; ++t)
    for (int o = 0; o < out; ++o) {
      double acc = 0;
      const double* a = &x[static_cast<size_t>(t) * in];
      const double* b = &w[static_cast<size_t>(o) * in];
      for (int i = 0; i < in; ++i) acc += a[i] * b[i];
      y[static_cast<size_t>(t) * out + o] = acc;
    }
  return y;
}
template <class Fn>
std::vector<double> map(std::vector<double> v, Fn fn) {
  for (double& x : v) x = fn(x);
  return v;
}

// Rows of `cols` values as an int8 plane holds them: per row the codes of 127 / max |value|,
// each standing for code x max / 127.
std::vector<double> q8_rows(const std::vector<double>& x, int cols) {
  std::vector<double> q(x.size());
  for (size_t r = 0; r < x.size() / cols; ++r) {
    double amax = 0;
    for (int c = 0; c < cols; ++c) amax = std::max(amax, std::fabs(x[r * cols + c]));
    const float scale = static_cast<float>(amax) / 127.0f, inv = amax == 0 ? 0.0f : 127.0f / static_cast<float>(amax);
    for (int c = 0; c < cols; ++c) {
      const float code = std::min(127.0f, std::max(-127.0f, std::nearbyint(static_cast<float>(x[r * cols + c]) * inv)));
      q[r * cols + c] = static_cast<double>(code) * scale;
    }
  }
  return q;
}

// Rows of `cols` values as an E4M3 plane holds them: per row the scale max |value| / 448 (f32)
// and codes of value x (1 / scale), each standing for code x scale.
std::vector<double> fp8_rows(const std::vector<double>& x, int cols) {
  std::vector<double> q(x.size());
  for (size_t r = 0; r < x.size() / cols; ++r) {
    float amax = 0;
    for (int c = 0; c < cols; ++c) amax = std::max(amax, std::fabs(static_cast<float>(x[r * cols + c])));
    const float scale = amax / 448.0f, inv = scale == 0 ? 0.0f : 1.0f / scale;
    for (int c = 0; c < cols; ++c)
      q[r * cols + c] = static_cast<double>(scale) *
                        trevik::testing_support::e4m3_value(e4m3_code(static_cast<float>(x[r * cols + c]) * inv));
  }
  return q;
}

struct HcHalf {
  std::vector<double> norm, down, up, inject;
};

// A routed expert's planar Q2_0 blob (2-bit codes standing for code - 1, four a byte, gate/up rows
// interleaved then down, one f16 scale per 64 values) and its values.
struct Blob {
  std::vector<uint8_t> bytes;
  std::vector<double> gate_up, down;  // 2F x W, W x F
  // The factors of a blob's scale record: gate rows, up rows and the SwiGLU's result.
  double factor[3] = {1.0, 1.0, 1.0};
};
Blob make_blob(uint32_t seed) {
  const int64_t gu = 2 * F * W / 4, dn = W * F / 4;
  Blob b;
  b.bytes.assign(static_cast<size_t>(trevik::prefill::blob_bytes(trevik::prefill::current_geometry())), 0);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mag(0.5f, 1.5f);
  for (int64_t i = 0; i < gu + dn; ++i) b.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  for (int64_t g = 0; g < (gu + dn) / 16; ++g) {
    const __half h = __float2half((rng() & 1 ? 1.0f : -1.0f) * mag(rng) / 64.0f);
    std::memcpy(&b.bytes[static_cast<size_t>(gu + dn + 2 * g)], &h, 2);
  }
  b.gate_up.resize(static_cast<size_t>(4 * gu));
  b.down.resize(static_cast<size_t>(4 * dn));
  for (int64_t i = 0; i < gu + dn; ++i) {
    __half h;
    std::memcpy(&h, &b.bytes[static_cast<size_t>(gu + dn + 2 * (i / 16))], 2);
    const double scale = __half2float(h);
    for (int k = 0; k < 4; ++k) {
      const double v = scale * (((b.bytes[static_cast<size_t>(i)] >> (2 * k)) & 3) - 1);
      (i < gu ? b.gate_up[static_cast<size_t>(4 * i + k)] : b.down[static_cast<size_t>(4 * (i - gu) + k)]) = v;
    }
  }
  return b;
}

// A routed expert as a layer of the layout table holds it: the gate rows (F of W values) at 0,
// the up rows at `up_at`, the down rows (W of F values) at `down_at`, all Q8_0 (34-byte blocks of
// an f16 scale and 32 codes) except the up rows when `up_q5` (22-byte Q5_0 blocks: an f16 scale,
// 32 fifth bits, then 16 bytes of two 4-bit codes each, a value being (code - 16) x scale). The
// Q5_0 blocks hold the same code in both halves of a byte and all fifth bits equal, so a value is
// the same whichever half of the block it is read from. Values of the planar blob's size (about
// 1.5 / 64 x 127 / 64 at most).
Blob make_layout_blob(uint32_t seed, uint64_t up_at, uint64_t down_at, uint64_t bytes, bool up_q5 = false) {
  Blob b;
  b.bytes.assign(static_cast<size_t>(bytes), 0);
  b.gate_up.resize(static_cast<size_t>(2 * F) * W);
  b.down.resize(static_cast<size_t>(W) * F);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mag(0.5f, 1.5f);
  const uint64_t at[3] = {0, up_at, down_at};
  // Part p's row r, column c: its value lands at gate/up row 2r (gate) or 2r + 1 (up), or down row r.
  for (int p = 0; p < 3; ++p) {
    const int rows = p < 2 ? F : W, cols = p < 2 ? W : F;
    const bool q5 = p == 1 && up_q5;
    const size_t block = q5 ? 22 : 34;
    uint8_t* part = b.bytes.data() + at[p];
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < cols / 32; ++k) {
        uint8_t* blk = part + (static_cast<size_t>(r) * (cols / 32) + k) * block;
        const float unit = q5 ? 127.0f / 16.0f : 1.0f;
        const __half sc = __float2half((rng() & 1 ? 1.0f : -1.0f) * unit * mag(rng) / (64.0f * 64.0f));
        std::memcpy(blk, &sc, 2);
        const uint32_t high = rng() & 1 ? 0xFFFFFFFFu : 0u;
        if (q5) std::memcpy(blk + 2, &high, 4);
        for (int i = 0; i < 32; ++i) {
          int code = 0;
          if (q5) {
            const int n = static_cast<int>(rng() % 16);
            if (i < 16) blk[6 + i] = static_cast<uint8_t>(n | n << 4);
            code = (i < 16 ? n : blk[6 + i - 16] & 15) + (high ? 16 : 0) - 16;
          } else {
            code = static_cast<int>(rng() % 255) - 127;
            blk[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(code));
          }
          const double v = static_cast<double>(__half2float(sc)) * code;
          const size_t c = static_cast<size_t>(k) * 32 + i;
          if (p < 2)
            b.gate_up[static_cast<size_t>(2 * r + p) * W + c] = v;
          else
            b.down[static_cast<size_t>(r) * F + c] = v;
        }
      }
  }
  return b;
}

// A routed expert of NVFP4 parts as the layout row `row` holds them: gate, up and down rows of
// NVFP4 blocks from normal values, then the scale record's three factors (gate rows, up rows,
// the SwiGLU's result), which bring the parts to the planar blob's sizes (about 0.02).
Blob make_nvfp4_blob(uint32_t seed, const trevik::kernels::cpu::ActivationFormat& row) {
  namespace ref = trevik::kernels::cpu::reference;
  Blob b;
  b.bytes.assign(static_cast<size_t>(row.blob_bytes), 0);
  b.gate_up.resize(static_cast<size_t>(2 * F) * W);
  b.down.resize(static_cast<size_t>(W) * F);
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  const uint64_t at[3] = {0, row.up_offset, row.down_offset};
  for (int p = 0; p < 3; ++p) {
    const int rows = p < 2 ? F : W, cols = p < 2 ? W : F;
    std::vector<float> w(static_cast<size_t>(rows) * cols);
    for (float& v : w) v = n(rng);
    ref::nvfp4_from_float(w.data(), b.bytes.data() + at[p], static_cast<int64_t>(w.size()));
    ref::nvfp4_to_float(b.bytes.data() + at[p], w.data(), static_cast<int64_t>(w.size()));
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double v = w[static_cast<size_t>(r) * cols + c];
        if (p < 2)
          b.gate_up[static_cast<size_t>(2 * r + p) * W + c] = v;
        else
          b.down[static_cast<size_t>(r) * F + c] = v;
      }
  }
  const float factors[3] = {0.015f + 0.001f * static_cast<float>(seed % 5), 0.02f - 0.001f * static_cast<float>(seed % 3),
                            0.018f + 0.002f * static_cast<float>(seed % 4)};
  std::memcpy(b.bytes.data() + (row.blob_bytes - row.tail_bytes), factors, sizeof factors);
  for (int k = 0; k < 3; ++k) b.factor[k] = factors[k];
  return b;
}

// The pack's experts, every one in RAM.
class BlobSource : public trevik::test::QuietExpertSource {
 public:
  const std::vector<Blob>* blobs = nullptr;
  const void* blob(int64_t, int64_t e) override { return (*blobs)[static_cast<size_t>(e)].bytes.data(); }
  const void* peek(int64_t, int64_t e) const override { return (*blobs)[static_cast<size_t>(e)].bytes.data(); }
};

// One layer of a test model: a gated-delta-net or an attention mixer, and a dense feed-forward
// or a MoE layer (a router, a shared expert and 6 routed experts, 2 picks a token).
struct Layer {
  HcHalf hc[2];
  std::vector<double> qkv, gate, out, alpha, beta, conv, ssm_norm, dt, a, ffn_gate, ffn_up, ffn_down;
  bool moe = false, int8 = false, attn = false, fp8 = false;
  std::vector<double> router, shared_gate;
  std::vector<Blob> blobs;
  std::vector<double> wq, wk, wv, wo, q_norm, k_norm, idx_q, idx_k, iq_norm, ik_norm;
  // `rank`: the hyper-connection rank; `fp8_hc`: the hyper-connection down and up matrices as
  // FP8 rows (the pack's hc_fp8 table) whatever the dense matrices' form.
  Layer(Weights& w, int layer, bool with_experts, bool int8_copies, bool attention, int rank, bool fp8_hc)
      : moe(with_experts), int8(int8_copies), attn(attention), fp8(fp8_hc) {
    const std::string blk = "blk." + std::to_string(layer) + ".";
    // The dense matrices as int8 copies (the pack's dense_i8 section) or natively as Q8_0.
    auto dense_matrix = [&](const std::string& name, int rows, int cols) {
      return int8 ? w.i8(name, rows, cols) : w.q8(name, rows, cols);
    };
    const std::string prefix[2] = {blk + "hc_attn_", blk + "hc_ffn_"};
    for (int h = 0; h < 2; ++h) {
      const std::string p = prefix[h];
      hc[h].norm = w.f32(p + "norm.weight", HC, 1.0, 0.2);
      hc[h].down = fp8 ? w.fp8(p + "down.weight", rank, HC, 0.02)
                   : int8 ? w.i8(p + "down.weight", rank, HC) : w.bf16(p + "down.weight", rank, HC, 0.02);
      hc[h].up = fp8 ? w.fp8(p + "up.weight", HC, rank, 0.1)
                 : int8 ? w.i8(p + "up.weight", HC, rank) : w.bf16(p + "up.weight", HC, rank, 0.1);
      hc[h].inject = w.bf16(p + "inject.weight", 4, HC, 0.01);
    }
    if (attn) {
      wq = dense_matrix(blk + "attn_q.weight", HQ * 2 * DH, W);
      wk = dense_matrix(blk + "attn_k.weight", HK * DH, W);
      wv = dense_matrix(blk + "attn_v.weight", HK * DH, W);
      wo = dense_matrix(blk + "attn_output.weight", W, HQ * DH);
      q_norm = w.f32(blk + "attn_q_norm.weight", DH, 1.0, 0.3);
      k_norm = w.f32(blk + "attn_k_norm.weight", DH, 1.0, 0.3);
      idx_q = w.bf16(blk + "indexer.q_proj.weight", HI * DI, W, 0.02);
      idx_k = w.bf16(blk + "indexer.k_proj.weight", DI, W, 0.02);
      iq_norm = w.f32(blk + "indexer.q_norm.weight", DI, 1.0, 0.3);
      ik_norm = w.f32(blk + "indexer.k_norm.weight", DI, 1.0, 0.3);
    }
    if (!attn) {
    qkv = dense_matrix(blk + "attn_qkv.weight", C, W);
    gate = dense_matrix(blk + "attn_gate.weight", VW, W);
    out = dense_matrix(blk + "ssm_out.weight", W, VW);
    alpha = w.bf16(blk + "ssm_alpha.weight", V, W, 0.03);
    beta = w.bf16(blk + "ssm_beta.weight", V, W, 0.03);
    conv = w.f32(blk + "ssm_conv1d.weight", static_cast<size_t>(4) * C, 0.0, 0.6);
    ssm_norm = w.f32(blk + "ssm_norm.weight", D, 1.0, 0.3);
    dt = w.f32(blk + "ssm_dt.bias", V, 0.0, 0.5);
    a = w.f32(blk + "ssm_a", V, -1.0, 0.5);
    }
    if (moe) {
      router = w.bf16(blk + "ffn_gate_inp.weight", kExperts, W, 0.05);
      shared_gate = w.bf16(blk + "ffn_gate_inp_shexp.weight", 1, W, 0.05);
      ffn_gate = w.q8(blk + "ffn_gate_shexp.weight", F, W);
      ffn_up = w.q8(blk + "ffn_up_shexp.weight", F, W);
      ffn_down = w.q8(blk + "ffn_down_shexp.weight", W, F);
      for (int e = 0; e < kExperts; ++e) blobs.push_back(make_blob(900u + e));
    } else {
      ffn_gate = dense_matrix(blk + "ffn_gate.weight", F, W);
      ffn_up = dense_matrix(blk + "ffn_up.weight", F, W);
      ffn_down = dense_matrix(blk + "ffn_down.weight", W, F);
    }
  }
};

// The test model: its layers over one dense table, the token embedding and the first
// gated-delta-net layer's initial state.
struct Model {
  Weights w;
  std::vector<Layer> layers;
  std::vector<double> embedding;  // kRows x W
  std::vector<float> state0;      // the gated-delta-net layer's initial state and convolution history
  bool moe = false, int8 = false, attn = false, fp8 = false;
  int rank = static_cast<int>(trevik::prefill::current_geometry().rank);  // the copy the model is built under
  int64_t attn_interval = 4;
  // One layer: a gated-delta-net or an attention mixer.
  explicit Model(bool with_experts = false, bool int8_copies = false, bool attention = false)
      : Model(std::vector<bool>{attention}, with_experts, int8_copies) {}
  // A layer per entry, an attention layer where the entry is set (every `attn_interval`-th).
  Model(const std::vector<bool>& attention, bool with_experts, bool int8_copies, bool fp8_hc = false)
      : moe(with_experts), int8(int8_copies), fp8(fp8_hc) {
    for (size_t l = 0; l < attention.size(); ++l) {
      layers.emplace_back(w, static_cast<int>(l), with_experts, int8_copies, attention[l], rank, fp8_hc);
      attn = attn || attention[l];
    }
    if (attn) attn_interval = attention.size() == 1 ? 1 : 2;
    for (const uint8_t code : w.s8_token_table(kRows, W, w.rng)) embedding.push_back((code - 128) / 64.0);
    state0.resize(static_cast<size_t>(D) * V * D + 3 * static_cast<size_t>(C));
    for (size_t i = 0; i < state0.size(); ++i) state0[i] = (i < static_cast<size_t>(D) * V * D ? 0.05f : 0.5f) * w.u(w.rng);
  }
};

// The forward pass in double over the whole prompt, rounding where the engine's buffers hold
// 16-bit values: the streams (bf16), the down product's input and the SiLU rows (bf16), the
// sublayer input (f16 for the native products, bf16 for the BF16 ones), the native products'
// outputs (bf16), the mixer's output (bf16, then f16) and the SwiGLU rows (f16).
struct Forward {
  std::vector<double> streams;  // T x 4W
  std::vector<double> state;    // the layer's state then its convolution history
  std::vector<int> picks;       // a MoE layer's two experts of each token
  std::vector<double> keys, values;  // an attention layer's stored cells (f16), T x 2 x 256
};

// RMS norm of each head of `width` values (weights w), then the rotary turn of its first 64 values
// as 32 pairs (i, i + 32) at position p, angle p base^(-i / 32) with the engine's base 1e7.
void norm_rope(double* head, int width, const std::vector<double>& w, int p) {
  double sq = 0;
  for (int i = 0; i < width; ++i) sq += head[i] * head[i];
  const double r = 1.0 / std::sqrt(1e-6 + sq / width);
  for (int i = 0; i < width; ++i) head[i] *= r * w[static_cast<size_t>(i)];
  for (int i = 0; i < 32; ++i) {
    const double theta = p * std::pow(1e7, -i / 32.0), c = std::cos(theta), sn = std::sin(theta);
    const double a = head[i], b = head[i + 32];
    head[i] = c * a - sn * b;
    head[i + 32] = sn * a + c * b;
  }
}

// The attention mixer in double over a fresh session: the projections of the f16 rows, the keys'
// and queries' norms and rotary, the keys and values stored as f16, causal softmax attention of
// each query head over its key/value head (every cell is selected: the prompt holds fewer cells
// than the indexer keeps), the gate, the f16 output rows and their output projection (bf16).
std::vector<double> attention_forward(const Layer& m, const std::vector<double>& x, Forward& f) {
  const std::vector<double> xh = m.int8 ? q8_rows(map(x, hf), W) : map(x, hf);
  // The layer step keeps 16-bit K/V layers' projections, normalised keys and queries in bf16.
  std::vector<double> qg = map(product(xh, m.wq, T, W, HQ * 2 * DH), bf);
  std::vector<double> k = map(product(xh, m.wk, T, W, HK * DH), bf);
  const std::vector<double> v = map(product(xh, m.wv, T, W, HK * DH), bf);
  std::vector<double> q(static_cast<size_t>(T) * HQ * DH);
  for (int t = 0; t < T; ++t) {
    for (int h = 0; h < HK; ++h) norm_rope(&k[(static_cast<size_t>(t) * HK + h) * DH], DH, m.k_norm, t);
    for (int h = 0; h < HQ; ++h) {
      double* qh = &q[(static_cast<size_t>(t) * HQ + h) * DH];
      std::copy_n(&qg[(static_cast<size_t>(t) * HQ + h) * 2 * DH], DH, qh);
      norm_rope(qh, DH, m.q_norm, t);
    }
  }
  k = map(k, bf);
  q = map(q, bf);
  f.keys = map(k, hf);
  f.values = map(v, hf);
  std::vector<double> out(static_cast<size_t>(T) * HQ * DH);
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < HQ; ++h) {
      const int g = h / (HQ / HK);
      const double* qh = &q[(static_cast<size_t>(t) * HQ + h) * DH];
      std::vector<double> sc(static_cast<size_t>(t) + 1);
      double top = -1e300;
      for (int j = 0; j <= t; ++j) {
        double dot = 0;
        for (int d = 0; d < DH; ++d) dot += qh[d] * f.keys[(static_cast<size_t>(j) * HK + g) * DH + d];
        sc[static_cast<size_t>(j)] = dot / 16.0;
        top = std::max(top, sc[static_cast<size_t>(j)]);
      }
      double sum = 0;
      for (double& e : sc) sum += (e = std::exp(e - top));
      for (int d = 0; d < DH; ++d) {
        double acc = 0;
        for (int j = 0; j <= t; ++j) acc += sc[static_cast<size_t>(j)] * f.values[(static_cast<size_t>(j) * HK + g) * DH + d];
        const double gate = qg[(static_cast<size_t>(t) * HQ + h) * 2 * DH + DH + d];
        out[(static_cast<size_t>(t) * HQ + h) * DH + d] = hf(acc / sum * sigmoid(gate));
      }
    }
  return map(product(m.int8 ? q8_rows(out, HQ * DH) : out, m.wo, T, HQ * DH, W), bf);
}

// `steer`: a control vector's row of layer 0, added to every stream after the layer.
// `at_layer`, when given, changes the streams at the start of each layer (layer, streams).
Forward forward(const Model& M, const std::vector<int>& ids, const std::vector<float>* steer = nullptr,
                const std::function<void(int, std::vector<double>&)>& at_layer = {}) {
  Forward f;
  f.streams.resize(static_cast<size_t>(T) * HC);
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < HC; ++i)
      f.streams[static_cast<size_t>(t) * HC + i] = M.embedding[static_cast<size_t>(ids[t]) * W + i % W];
  std::vector<double> coef(static_cast<size_t>(T) * 4);
  // The read of one half: the sublayer input (f32), and the write coefficients into `coef`.
  auto read = [&](const HcHalf& h) {
    std::vector<double> normed(static_cast<size_t>(T) * HC), normed_bf(normed.size()), rstd(static_cast<size_t>(T) * 4);
    for (int t = 0; t < T; ++t)
      for (int s = 0; s < 4; ++s) {
        const double* x = &f.streams[static_cast<size_t>(t) * HC + static_cast<size_t>(s) * W];
        double sq = 0;
        for (int c = 0; c < W; ++c) sq += x[c] * x[c];
        const double rs = 1.0 / std::sqrt(1e-6 + sq / W);
        rstd[static_cast<size_t>(t) * 4 + s] = rs;
        for (int c = 0; c < W; ++c) {
          const size_t at = static_cast<size_t>(t) * HC + static_cast<size_t>(s) * W + c;
          normed[at] = rs * x[c] * h.norm[static_cast<size_t>(s) * W + c];
          normed_bf[at] = bf(normed[at]);
        }
      }
    const std::vector<double> inj = product(normed, h.inject, T, HC, 4);
    std::copy(inj.begin(), inj.end(), coef.begin());
    const int R = M.rank;
    std::vector<double> low;
    if (M.fp8) {
      // The FP8 form reads the down product's input and the SiLU rows (not rounded to bf16
      // first) through E4M3 planes.
      low = fp8_rows(map(product(fp8_rows(normed, HC), h.down, T, HC, R), [](double v) { return silu(0.25 * v); }), R);
    } else {
      // The int8 form reads the down product's input and the SiLU rows through int8 planes.
      low = map(product(M.int8 ? q8_rows(normed, HC) : normed_bf, h.down, T, HC, R),
                [](double v) { return bf(silu(0.25 * v)); });
      if (M.int8) low = q8_rows(low, R);
    }
    const std::vector<double> up = product(low, h.up, T, R, HC);
    std::vector<double> x(static_cast<size_t>(T) * W, 0.0);
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < W; ++c) {
        double acc = 0;
        for (int s = 0; s < 4; ++s) {
          const size_t at = static_cast<size_t>(t) * HC + static_cast<size_t>(s) * W + c;
          acc += h.norm[static_cast<size_t>(s) * W + c] * rstd[static_cast<size_t>(t) * 4 + s] * f.streams[at] *
                 sigmoid(up[at]);
        }
        x[static_cast<size_t>(t) * W + c] = 0.25 * acc;
      }
    return x;
  };
  auto write = [&](const std::vector<double>& y) {
    for (int t = 0; t < T; ++t)
      for (int s = 0; s < 4; ++s) {
        const double p = 2.0 * sigmoid(0.25 * coef[static_cast<size_t>(t) * 4 + s]);
        for (int c = 0; c < W; ++c) {
          double& h = f.streams[static_cast<size_t>(t) * HC + static_cast<size_t>(s) * W + c];
          h = bf(h + p * y[static_cast<size_t>(t) * W + c]);
        }
      }
  };
  for (const Layer& m : M.layers) {
  if (at_layer) at_layer(static_cast<int>(&m - M.layers.data()), f.streams);
  // The mixer.
  const std::vector<double> x = read(m.hc[0]);
  if (m.attn) {
    write(attention_forward(m, x, f));
  } else {
  // The products' input: the f16 rows, through an int8 plane in the int8 form.
  const std::vector<double> xh = m.int8 ? q8_rows(map(x, hf), W) : map(x, hf), xb = map(x, bf);
  const std::vector<double> qkv = map(product(xh, m.qkv, T, W, C), bf);
  const std::vector<double> z = map(product(xh, m.gate, T, W, VW), bf);
  const std::vector<double> al = product(xb, m.alpha, T, W, V), be = product(xb, m.beta, T, W, V);
  f.state.assign(M.state0.begin(), M.state0.end());
  double* S = f.state.data();
  const double* hist = f.state.data() + static_cast<size_t>(D) * V * D;
  std::vector<double> conv(static_cast<size_t>(T) * C);
  auto raw = [&](int t, int c) { return t >= 0 ? qkv[static_cast<size_t>(t) * C + c] : hist[3 * c + (t + 3)]; };
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < C; ++c) {
      const double* cw = &m.conv[4 * static_cast<size_t>(c)];
      const double v = cw[0] * raw(t - 3, c) + cw[1] * raw(t - 2, c) + cw[2] * raw(t - 1, c) + cw[3] * raw(t, c);
      conv[static_cast<size_t>(t) * C + c] = silu(v);
    }
  std::vector<double> last(static_cast<size_t>(3) * C);
  for (int c = 0; c < C; ++c)
    for (int e = 0; e < 3; ++e) last[3 * static_cast<size_t>(c) + e] = raw(T - 3 + e, c);
  for (int t = 0; t < T; ++t)
    for (int b = 0; b < 2 * KH; ++b) {
      double s = 0;
      for (int i = 0; i < D; ++i) s += std::pow(conv[static_cast<size_t>(t) * C + b * D + i], 2);
      for (int i = 0; i < D; ++i) conv[static_cast<size_t>(t) * C + b * D + i] /= std::sqrt(s + 1e-6);
    }
  std::vector<double> y(static_cast<size_t>(T) * VW);
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < V; ++h) {
      const double* qv = &conv[static_cast<size_t>(t) * C + (h % KH) * D];
      const double* kv = &conv[static_cast<size_t>(t) * C + (KH + h % KH) * D];
      const double* vv = &conv[static_cast<size_t>(t) * C + 2 * KH * D + h * D];
      const double g = softplus(al[static_cast<size_t>(t) * V + h] + m.dt[h]) * m.a[h];
      const double decay = std::exp(g), bt = sigmoid(be[static_cast<size_t>(t) * V + h]);
      std::vector<double> o(D);
      double ss = 0;
      for (int j = 0; j < D; ++j) {
        double kS = 0;
        for (int i = 0; i < D; ++i) kS += S[(static_cast<size_t>(i) * V + h) * D + j] * kv[i];
        const double uu = bt * (vv[j] - decay * kS);
        double acc = 0;
        for (int i = 0; i < D; ++i) {
          double& s = S[(static_cast<size_t>(i) * V + h) * D + j];
          s = decay * s + kv[i] * uu;
          acc += s * qv[i];
        }
        o[j] = acc / std::sqrt(128.0);
        ss += o[j] * o[j];
      }
      const double rr = 1.0 / std::sqrt(ss / D + 1e-6);
      for (int j = 0; j < D; ++j) {
        const size_t at = static_cast<size_t>(t) * VW + static_cast<size_t>(h) * D + j;
        y[at] = o[j] * rr * m.ssm_norm[j] * silu(z[at]);  // the gate z sigmoid(z)
        if (!m.int8) y[at] = hf(bf(y[at]));
      }
    }
  std::copy(last.begin(), last.end(), f.state.begin() + static_cast<std::ptrdiff_t>(D) * V * D);
  if (m.int8) y = q8_rows(y, VW);
  write(map(product(y, m.out, T, VW, W), bf));
  }
  // The feed-forward: the dense one, or the shared expert of a MoE layer.
  const std::vector<double> x1 = read(m.hc[1]);
  const std::vector<double> x2 = m.int8 ? q8_rows(map(x1, hf), W) : map(x1, hf);
  const std::vector<double> gv = map(product(x2, m.ffn_gate, T, W, F), bf), uv = map(product(x2, m.ffn_up, T, W, F), bf);
  std::vector<double> mid(gv.size());
  for (size_t i = 0; i < mid.size(); ++i) mid[i] = m.int8 ? silu(gv[i]) * uv[i] : hf(silu(gv[i]) * uv[i]);
  if (m.int8) mid = q8_rows(mid, F);
  std::vector<double> ffn = map(product(mid, m.ffn_down, T, F, W), bf);
  if (m.moe) {
    // The router over the bf16 rows, the two largest logits' softmax weights, each pick's
    // SwiGLU rows in f16 from the f16 rows, and the combine with the gated shared rows in bf16.
    const std::vector<double> x1b = map(x1, bf);
    const std::vector<double> logits = product(x1b, m.router, T, W, kExperts);
    const std::vector<double> sg = product(x1b, m.shared_gate, T, W, 1);
    for (int t = 0; t < T; ++t) {
      std::vector<int> order(kExperts);
      for (int e = 0; e < kExperts; ++e) order[e] = e;
      const double* lt = &logits[static_cast<size_t>(t) * kExperts];
      std::sort(order.begin(), order.end(), [&](int a, int b) { return lt[a] > lt[b]; });
      f.picks.push_back(order[0]);
      f.picks.push_back(order[1]);
      const double e1 = std::exp(lt[order[1]] - lt[order[0]]);
      const double wts[2] = {1.0 / (1.0 + e1), e1 / (1.0 + e1)};
      std::vector<double> acc(W, 0.0);
      for (int j = 0; j < kPicks; ++j) {
        const Blob& b = m.blobs[static_cast<size_t>(order[j])];
        std::vector<double> s(F);
        for (int q = 0; q < F; ++q) {
          double g = 0, u = 0;
          for (int c = 0; c < W; ++c) {
            const double xv = hf(x1[static_cast<size_t>(t) * W + c]);  // the experts read the f16 rows
            g += b.gate_up[static_cast<size_t>(2 * q) * W + c] * xv;
            u += b.gate_up[static_cast<size_t>(2 * q + 1) * W + c] * xv;
          }
          s[q] = hf(silu(g * b.factor[0]) * u * b.factor[1] * b.factor[2]);
        }
        for (int r = 0; r < W; ++r) {
          double y = 0;
          for (int q = 0; q < F; ++q) y += b.down[static_cast<size_t>(r) * F + q] * s[q];
          acc[r] += wts[j] * y;
        }
      }
      const double gate = sigmoid(sg[static_cast<size_t>(t)]);
      for (int r = 0; r < W; ++r)
        ffn[static_cast<size_t>(t) * W + r] = bf(acc[r] + gate * ffn[static_cast<size_t>(t) * W + r]);
    }
  }
  write(ffn);
  }
  if (steer)
    for (size_t i = 0; i < f.streams.size(); ++i) f.streams[i] = bf(f.streams[i] + (*steer)[i % W]);
  return f;
}

// One read of the prompt through a fresh prompt reader set up for chunks of `chunk` tokens.
struct Read {
  std::vector<float> rows;   // T x 4W, the final streams
  std::vector<float> state;  // the layer's state after the read
  std::vector<std::pair<int64_t, int64_t>> chunks;
  std::vector<int32_t> route_counts;  // a MoE layer's picks of each expert
  std::vector<float> keys, values;    // an attention layer's stored cells, T x 2 x 256
  q::PrefillStats stats;
  std::vector<int> cards;  // each stage's card, the final rows' stage last
  std::string error;
  bool ok = false;
};

q::ModelGeometry test_geometry() {
  q::ModelGeometry g;
  g.hidden = W;
  g.layers = 1;
  g.gdn_value_heads = V;
  g.conv_channels = C;
  g.gdn_value_width = VW;
  g.hc_rank = trevik::prefill::current_geometry().rank;
  g.experts = 0;
  g.expert_width = F;
  g.gate_silu = true;
  g.heads = HQ;
  g.kv_heads = HK;
  g.head_width = DH;
  g.indexer_heads = HI;
  g.indexer_width = DI;
  return g;
}

// Whether the reads below run the routed experts of MMQ layers on the MMQ products (the
// reader's default) or on the dequantise path.
bool g_mmq_experts = true;

Read read_prompt(const trevik::pack::DenseTensors& dense, const std::vector<float>& state0, const std::vector<int>& ids,
                 int64_t chunk, int64_t cap, bool with_state = true, const std::vector<Blob>* blobs = nullptr,
                 int64_t layers = 1, bool ple = false, int64_t attn_interval = 4, bool attention = false,
                 const std::function<void(q::NativeState&)>& bind = {}, int64_t split = 0) {
  // With `split` the layers [0, split) are read by a stage on card 0 and the rest by a second
  // stage on card 1, each over its own session's layers, the rows handed over between them.
  Read out;
  q::ModelGeometry g = test_geometry();
  g.layers = layers;
  g.attn_interval = attn_interval;
  BlobSource source;
  source.blobs = blobs;
  if (blobs) {
    g.experts = kExperts;
    g.experts_used = kPicks;
  }
  const q::StateGeometry rows_geometry = q::state_geometry_from(g, kRows);
  Dev<float> state(state0);
  q::NativeState session;
  session.gdn_states = with_state ? state.p : nullptr;
  session.gdn_first = 0;
  session.gdn_count = 1;
  // A session with per-layer embeddings whose table never opened and whose weights are not bound.
  static trevik::ngram::PleTable unopened;
  if (ple) session.ple_table = &unopened;
  // An attention session: the layer's 16-bit cells kept whole on the card.
  std::unique_ptr<Dev<uint8_t>> session_block;
  const int64_t first_end = split > 0 ? split : layers;
  if (attention) {
    session_block = std::make_unique<Dev<uint8_t>>(
        static_cast<size_t>(q::native_session_bytes(rows_geometry, kCells, 4, 0, first_end)));
    EXPECT_GT(q::NativeState::carve(rows_geometry, kCells, 4, session_block->p, session, 0, first_end), 0u);
    for (q::QsaLayerState& layer : session.qsa_layers) layer.reset_ring(rows_geometry, nullptr);
    // Its gated-delta-net layer (when it has one) starts from the model's state.
    if (session.gdn_count > 0) {
      EXPECT_EQ(cudaSuccess, cudaMemcpy(session.gdn_states, state0.data(), state0.size() * 4, cudaMemcpyHostToDevice));
    }
  }
  if (bind) bind(session);
  // The second stage's session holds the attention layers of its range, on card 1.
  q::NativeState last_session;
  std::unique_ptr<Dev<uint8_t>> last_block;
  cudaStream_t last_stream = nullptr;
  if (split > 0) {
    EXPECT_EQ(cudaSuccess, cudaSetDevice(1));
    EXPECT_EQ(cudaSuccess, cudaStreamCreate(&last_stream));
    last_block = std::make_unique<Dev<uint8_t>>(
        static_cast<size_t>(q::native_session_bytes(rows_geometry, kCells, 4, split, layers)));
    EXPECT_GT(q::NativeState::carve(rows_geometry, kCells, 4, last_block->p, last_session, split, layers), 0u);
    for (q::QsaLayerState& layer : last_session.qsa_layers) layer.reset_ring(rows_geometry, nullptr);
    EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
  }
  q::NativeState& attention_session = split > 0 ? last_session : session;
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  {
    q::Prefill last;  // destroyed after the stage that hands rows to it
    q::Prefill p;
    p.set_layer_range(0, split > 0 ? split : -1, split > 0 ? &last : nullptr);
    EXPECT_TRUE(p.check_layer_range(g.layers, out.error)) << out.error;
    p.first_chunk_cap = cap;
    p.mmq_experts = g_mmq_experts;
    q::Prefill& final_stage = split > 0 ? last : p;
    bool last_ok = true;
    if (split > 0) {
      last.set_layer_range(split, -1, nullptr);
      EXPECT_TRUE(last.check_layer_range(g.layers, out.error)) << out.error;
      last.mmq_experts = g_mmq_experts;
      EXPECT_EQ(cudaSuccess, cudaSetDevice(1));
      last_ok = last.setup(&dense, &g, &last_session, blobs ? &source : nullptr, nullptr, chunk, last_stream,
                           out.error);
      EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
    }
    out.ok = last_ok && p.setup(&dense, &g, &session, blobs ? &source : nullptr, nullptr, chunk, stream, out.error);
    // A whole-model reader takes the device bytes its measuring pass counts.
    if (out.ok && split == 0 && g_mmq_experts) {
      EXPECT_EQ(p.laid_bytes(), q::prefill_chunk_bytes(g, session, chunk));
    }
    out.rows.resize(static_cast<size_t>(T) * HC);
    final_stage.rows_hook = [&](const float* d, int64_t n, int64_t pos, std::string&) {
      out.chunks.emplace_back(n, pos);
      return cudaMemcpy(out.rows.data() + pos * HC, d, static_cast<size_t>(n) * HC * 4, cudaMemcpyDeviceToHost) ==
             cudaSuccess;
    };
    std::vector<int64_t> id64(ids.begin(), ids.end());
    if (blobs) p.reset_route_counts();
    out.ok = out.ok && p.run(id64.data(), static_cast<int64_t>(ids.size()), 0, out.error);
    int64_t most = 0;
    if (blobs && out.ok) {
      EXPECT_TRUE(p.take_route_counts(out.route_counts, most));
    }
    out.stats = final_stage.stats();
    out.cards.push_back(p.state().device);
    if (split > 0) out.cards.push_back(last.state().device);
    p.stop();
    last.stop();
    if (attention && !attention_session.qsa_layers.empty()) {
      // The stored cells in logical order: cell c, head h at row (block_table[c / 4] x 2 + h) x 4 + c % 4.
      const q::QsaLayerState& layer = attention_session.qsa_layers.front();
      std::vector<int32_t> table(static_cast<size_t>(layer.blocks));
      EXPECT_EQ(cudaSuccess, cudaMemcpy(table.data(), layer.ring_table, table.size() * 4, cudaMemcpyDeviceToHost));
      const size_t rows = static_cast<size_t>(layer.blocks) * HK * 4;
      std::vector<uint16_t> k16(rows * DH), v16(rows * DH);
      EXPECT_EQ(cudaSuccess, cudaMemcpy(k16.data(), layer.k_half, k16.size() * 2, cudaMemcpyDeviceToHost));
      EXPECT_EQ(cudaSuccess, cudaMemcpy(v16.data(), layer.v_half, v16.size() * 2, cudaMemcpyDeviceToHost));
      for (int c = 0; c < static_cast<int>(ids.size()); ++c)
        for (int h = 0; h < HK; ++h) {
          const size_t row = (static_cast<size_t>(table[static_cast<size_t>(c / 4)]) * HK + h) * 4 + c % 4;
          for (int d = 0; d < DH; ++d) {
            out.keys.push_back(trevik::testing_support::half_value(k16[row * DH + d]));
            out.values.push_back(trevik::testing_support::half_value(v16[row * DH + d]));
          }
        }
    }
  }
  out.state.resize(state0.size());
  const void* final_state = attention && session.gdn_count > 0 ? session.gdn_states : state.p;
  EXPECT_EQ(cudaSuccess, cudaMemcpy(out.state.data(), final_state, out.state.size() * 4, cudaMemcpyDeviceToHost));
  cudaStreamDestroy(stream);
  if (last_stream) cudaStreamDestroy(last_stream);
  return out;
}

// The 2048-wide copy of rank 320 (1) by default; the FP8 form runs the one of rank 256 (2).
struct GeometryScope {
  explicit GeometryScope(int copy = 1) { trevik::kernels::set_native_geometry(copy); }
  ~GeometryScope() { trevik::kernels::set_native_geometry(0); }
};

struct Plan {
  int64_t chunk, cap;
  std::vector<std::pair<int64_t, int64_t>> chunks;
  int64_t split = 0;  // the first layer of a second stage on card 1; 0: one stage
};

// Each plan's read against the forward pass: the final streams, the layer's recurrent state and
// its convolution history; with experts also the routing counts.
// The per-layer embeddings of a session at width 2048: a Q8_0 table of 16 rows of 128 values a
// token (each head's small vocabulary after the other's), read by the keys of each token's n-gram
// with the two ids before it; the key (4 x 2048 rows) and value (2048 rows) weights in BF16, the
// three norms and the convolution (F16), and the PLE history the session starts from.
struct PleRig {
  trevik::ngram::PleHash hash;
  ple_test::GgufWriter writer;
  trevik::ngram::PleTable table;
  std::string error;      // why the table did not open
  ple_model::Inputs pin;  // the block's weights and starting history in the kernels' model
  std::vector<__nv_bfloat16> key, value;
  std::unique_ptr<Dev<__nv_bfloat16>> key_d, value_d;
  std::unique_ptr<Dev<float>> nk_d, nq_d, nc_d, history_d;
  std::unique_ptr<Dev<uint16_t>> conv_d;
  std::array<int32_t, 2> before{11, 6};  // the session's two ids before the prompt

  static std::vector<__nv_bfloat16> bf16_rows(size_t n, float scale, uint32_t seed) {
    std::mt19937 r(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<__nv_bfloat16> v(n);
    for (auto& x : v) x = __float2bfloat16_rn(scale * u(r));
    return v;
  }
  // `width`: the values of each of a token's 16 table rows (128 for the model's width);
  // `weights`: the block's weights too, else the table alone.
  // `cache_rows`: the table's rows are read from the disk through a reader with a row cache of
  // that many rows (0: held in memory).
  explicit PleRig(int width = 128, bool weights = true, uint64_t cache_rows = 0) {
    hash.multipliers[0] = 0x9E3779B97F4A7C15ull;
    hash.multipliers[1] = 0xC2B2AE3D27D4EB4Full;
    hash.multipliers[2] = 0x165667B19E3779F9ull;
    uint64_t rows = 0;
    for (int h = 0; h < 16; ++h) {
      hash.head_vocab_sizes[h] = 17 + 3 * h;
      hash.head_offsets[h] = rows;
      rows += hash.head_vocab_sizes[h];
    }
    hash.eos_token_id = 2;
    // Q8_0 blocks of random codes with scales near 2^-7.
    const size_t row_bytes = static_cast<size_t>(width) / 32 * 34;
    ple_test::Tensor rows_t{"per_layer_token_embd.weight", {static_cast<uint64_t>(width), rows}, 8,
                            std::vector<uint8_t>(rows * row_bytes)};
    std::mt19937 pr(80);
    for (auto& b : rows_t.bytes) b = static_cast<uint8_t>(pr());
    for (size_t b = 0; b < rows_t.bytes.size(); b += 34) rows_t.bytes[b + 1] = static_cast<uint8_t>(0x20 + pr() % 4);
    trevik::ngram::PleOpenOptions o;
    o.hash = hash;
    o.mode = cache_rows > 0 ? 0 : 1;
    o.cache_rows = cache_rows;
    if (!table.open(writer.write("ple.gguf", {}, {rows_t}), error, o) && error.empty()) error = "the table did not open";
    if (!weights) return;
    key = bf16_rows(4 * static_cast<size_t>(W) * W, 0.02f, 90);
    value = bf16_rows(static_cast<size_t>(W) * W, 0.02f, 91);
    std::mt19937 mr(92);
    pin = ple_model::make(1, 1, mr);
    for (float& v : pin.nk) v += 1.0f;
    for (float& v : pin.nq) v += 1.0f;
    for (float& v : pin.nc) v += 1.0f;
    key_d = std::make_unique<Dev<__nv_bfloat16>>(key);
    value_d = std::make_unique<Dev<__nv_bfloat16>>(value);
    nk_d = std::make_unique<Dev<float>>(pin.nk);
    nq_d = std::make_unique<Dev<float>>(pin.nq);
    nc_d = std::make_unique<Dev<float>>(pin.nc);
    history_d = std::make_unique<Dev<float>>(pin.history);
    conv_d = std::make_unique<Dev<uint16_t>>(pin.conv);
  }
  bool opened() const { return error.empty() && table.ready(); }
  // The session's PLE binding, its history reset to the rig's.
  void bind(q::NativeState& s) {
    EXPECT_EQ(cudaSuccess, cudaMemcpy(history_d->p, pin.history.data(), pin.history.size() * 4, cudaMemcpyHostToDevice));
    s.ple_table = &table;
    s.ple_params = hash;
    s.ple_state_view = history_d->p;
    s.token_hist = before;
    s.ple_key = key_d->p;
    s.ple_key_type = 30;
    s.ple_value = value_d->p;
    s.ple_norm_key = nk_d->p;
    s.ple_norm_query = nq_d->p;
    s.ple_norm_conv = nc_d->p;
    s.ple_conv1d = conv_d->p;
  }
  // The block on the prompt's streams (T x 4W, bf16 values): each token's 16 rows by its n-gram
  // keys, their key and value products in double, the post-ops of the kernels' model advancing
  // `history`, and the streams rounded to bf16 again as the engine narrows them.
  void apply(const std::vector<int>& ids, std::vector<double>& streams, std::vector<double>& history) {
    const int n = static_cast<int>(ids.size());
    std::vector<trevik::ngram::PleRowKey> keys(static_cast<size_t>(n));
    for (int t = 0; t < n; ++t) {
      const int32_t tok = ids[static_cast<size_t>(t)];
      const int32_t pair[2] = {t >= 2 ? ids[static_cast<size_t>(t - 2)] : before[static_cast<size_t>(t)],
                               t >= 1 ? ids[static_cast<size_t>(t - 1)] : before[1]};
      trevik::ngram::ple_hash_rows(&tok, pair, 1, hash, &keys[static_cast<size_t>(t)]);
    }
    std::vector<float> rows(static_cast<size_t>(n) * W);
    std::string why;
    ASSERT_TRUE(table.gather_rows(keys.data(), n, rows.data(), why)) << why;
    pin.keys.clear(), pin.values.clear();
    for (int t = 0; t < n; ++t) {
      const float* v = rows.data() + static_cast<size_t>(t) * W;
      for (size_t r = 0; r < 5 * static_cast<size_t>(W); ++r) {
        const __nv_bfloat16* w = r < 4 * static_cast<size_t>(W) ? &key[r * W] : &value[(r - 4 * W) * W];
        double a = 0;
        for (int i = 0; i < W; ++i) a += static_cast<double>(__bfloat162float(w[i])) * v[i];
        (r < 4 * static_cast<size_t>(W) ? pin.keys : pin.values).push_back(static_cast<float>(a));
      }
    }
    ple_model::model_rows(pin, streams, history, 0, n, false, nullptr);
    for (double& x : streams) x = bf(x);
  }
};

void expect_reads_follow(const Model& m, const std::vector<Plan>& plans, const std::vector<float>* steer = nullptr,
                         PleRig* ple = nullptr) {
  // An int8 code that the two computations round either way moves a value by 1/127 of its row's
  // largest, where a bf16 flip moves it by 2^-8 of itself: the int8 form's mean error and state
  // error run about twice the native form's (8e-4 and 1.2e-3 here).
  const double mean_bound = m.int8 ? 1.2e-3 : 6e-4, state_bound = m.int8 ? 2e-3 : 1e-3;
  const std::vector<int> ids = {3, 0, 7, 5, 3};
  std::vector<double> ple_history;
  if (ple) ple_history.assign(ple->pin.history.begin(), ple->pin.history.end());
  const Forward ref = forward(m, ids, steer, [&](int layer, std::vector<double>& streams) {
    if (ple && layer == 1) ple->apply(ids, streams, ple_history);
  });
  for (const Plan& plan : plans) {
    SCOPED_TRACE("chunks of " + std::to_string(plan.chunk) + ", the first capped at " + std::to_string(plan.cap) +
                 (plan.split > 0 ? ", a second stage from layer " + std::to_string(plan.split) : ""));
    const Read r = read_prompt(m.w.dense, m.state0, ids, plan.chunk, plan.cap, true,
                               m.moe ? &m.layers[0].blobs : nullptr, static_cast<int64_t>(m.layers.size()), false,
                               m.attn_interval, m.attn,
                               [&](q::NativeState& s) {
                                 if (ple) ple->bind(s);
                               },
                               plan.split);
    ASSERT_TRUE(r.ok) << r.error;
    if (ple) {
      // The PLE history after the prompt: the last nine tokens' normalized gated values of each
      // channel, f32 from inputs that differ by layer 0's bf16 flips.
      std::vector<float> got(ple_history.size());
      ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), ple->history_d->p, got.size() * 4, cudaMemcpyDeviceToHost));
      double worst = 0;
      for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - ple_history[i]) / std::max(1.0, std::fabs(ple_history[i])));
      // The history's values are O(1) and computed in f32 from the same rows and weights: about
      // 6e-7 of max(|value|, 1) here; a token's row read by the wrong n-gram moves them by O(1).
      EXPECT_LT(worst, 1e-5) << "the PLE history";
      EXPECT_GT(r.stats.ple_ms, 0.0);
    }
    EXPECT_EQ(plan.chunks, r.chunks);
    EXPECT_EQ((plan.split > 0 ? std::vector<int>{0, 1} : std::vector<int>{0}), r.cards) << "each stage's card";
    // The streams are bf16 on both sides and every 16-bit buffer between them is rounded as the
    // engine rounds it; what remains are the values the two computations put on either side of
    // a rounding boundary (a bf16 product output, a stream sum), the fast logistic of the reads,
    // f32 sums and the chunked delta rule. A flip moves a stream by one step of its size, and a
    // value passes through two writes: 4 steps of max(|value|, 1/8) bound every value, and the
    // mean error stays below 6e-4 (about 2.5e-4 here, natively), where a misplaced row, token or
    // weight moves the streams by the layer's contribution, up to 0.35.
    double worst = 0, sum = 0;
    for (size_t i = 0; i < r.rows.size(); ++i) {
      const double v = std::max(std::fabs(ref.streams[i]), 0.125);
      const double step = std::ldexp(1.0, static_cast<int>(std::floor(std::log2(v))) - 7);
      const double e = std::fabs(r.rows[i] - ref.streams[i]);
      worst = std::max(worst, e / step);
      sum += e;
    }
    // The PLE block narrows the streams once more, and its gates carry layer 0's flips on to
    // values of the PLE value rows' size (up to about 1) whatever a stream's own size: there a
    // value stays within 10 steps (8.4 here) and the mean bound holds as it is (3.4e-4 here).
    EXPECT_LE(worst, ple ? 10.0 : 4.0) << "bf16 steps, the final streams";
    EXPECT_LT(sum / static_cast<double>(r.rows.size()), mean_bound) << "the mean error of the final streams";
    // The recurrent state is f32 from the same bf16 projections: the flips above and the chunked
    // delta rule's f32 arithmetic leave about 4e-4 on values of up to about 1.
    const size_t matrix = static_cast<size_t>(D) * V * D;
    double state = 0, hist = 0;
    const bool gdn = !ref.state.empty();
    for (size_t i = 0; i < matrix && gdn; ++i) state = std::max(state, std::fabs(r.state[i] - ref.state[i]));
    // The convolution history holds the last three tokens' bf16 projections: exact, or one step
    // where the projection's rounding flips. A projection sums 2048 products, so a small one
    // still carries the absolute error of a large one: steps of max(|value|, 1/16).
    for (size_t i = matrix; i < r.state.size() && gdn; ++i) {
      const double v = std::max(std::fabs(ref.state[i]), 0.0625);
      const double step = std::ldexp(1.0, static_cast<int>(std::floor(std::log2(v))) - 7);
      hist = std::max(hist, std::fabs(r.state[i] - ref.state[i]) / step);
    }
    if (gdn) {
      EXPECT_LT(state, state_bound) << "the recurrent state";
      EXPECT_LE(hist, 1.0) << "bf16 steps, the convolution history";
    }
    if (m.attn) {
      // The stored keys and values are the reference's bf16 rows (exact in f16): exact, or one
      // bf16 step (2^-7 of the value) where the two computations put a value on either side of a
      // rounding boundary; a projection of 2048 products carries the absolute error of a large
      // one, so steps of max(|value|, 1/16).
      ASSERT_EQ(ref.keys.size(), r.keys.size());
      double kv = 0;
      for (size_t i = 0; i < r.keys.size(); ++i)
        for (const auto& [got, want] : {std::pair{r.keys[i], ref.keys[i]}, std::pair{r.values[i], ref.values[i]}}) {
          const double v = std::max(std::fabs(want), 0.0625);
          const double step = std::ldexp(1.0, static_cast<int>(std::floor(std::log2(v))) - 7);
          kv = std::max(kv, std::fabs(got - want) / step);
        }
      // Behind an earlier layer the inputs themselves differ by that layer's flips, which the
      // keys' norm carries on: there each cell stays within one bf16 step of its row's largest
      // value, 2^-7 (about 6e-3 here; a misplaced cell, head or position moves it by the row's
      // size).
      double rel = 0;
      for (size_t row = 0; row < r.keys.size() / DH; ++row)
        for (const auto* pair : {&r.keys, &r.values}) {
          const std::vector<double>& want = pair == &r.keys ? ref.keys : ref.values;
          double top = 0;
          for (int d = 0; d < DH; ++d) top = std::max(top, std::fabs(want[row * DH + d]));
          for (int d = 0; d < DH; ++d) rel = std::max(rel, std::fabs((*pair)[row * DH + d] - want[row * DH + d]) / top);
        }
      EXPECT_LT(rel, 0x1p-7) << "the stored keys and values against their rows' largest";
      if (m.layers.size() == 1) {
        EXPECT_LE(kv, 1.0) << "bf16 steps, the stored keys and values";
      }

    }
    if (m.moe) {
      std::vector<int32_t> want(kExperts, 0);
      for (int e : ref.picks) ++want[static_cast<size_t>(e)];
      EXPECT_EQ(want, r.route_counts) << "each expert's picks over the prompt";
      // No expert is in the card's cache: each chunk copies the experts it routes to from RAM.
      EXPECT_EQ(0, r.stats.experts.experts_resident);
      EXPECT_GT(r.stats.experts.experts_streamed, 0);
    }
  }
}

// Chunks of 2: boundaries inside the prompt, the state carried from chunk to chunk, a last chunk
// of one row (the attention and control-vector tests also read the prompt in one chunk).
TEST(PrefillLayer, APromptReadInChunksFollowsTheForwardPass) {
  GeometryScope geometry;
  const Model m;
  expect_reads_follow(m, {Plan{2, 0, {{2, 0}, {2, 2}, {1, 4}}}});
}

// The MoE layer: the router and its shared gate in one thin product, the routing, the shared
// expert and the routed experts (planar Q2_0 blobs copied from RAM into the per-layer ring,
// dequantised and multiplied on the main card), combined into the layer's rows.
TEST(PrefillLayer, AMoeLayersRoutedAndSharedExpertsFollowTheForwardPass) {
  GeometryScope geometry;
  trevik::pack::clear_expert_layout(1);
  const Model m(true);
  expect_reads_follow(m, {Plan{2, 0, {{2, 0}, {2, 2}, {1, 4}}}});
}

// Reads the ids 3, 0, 7, 5, 3 in chunks of `chunk` on the dequantise path and on the MMQ products
// and holds the final streams of the two to each other. q8_1 rounds each value to 1/127 of its 32
// values' largest, twice (the input rows and the SwiGLU rows), against f16 rows on the other path;
// the experts' share of a stream then passes the same bf16 writes. That leaves up to 1.2e-2 of
// max(|value|, 1/8) (a bf16 step is 3.9e-3) and a mean of 2.7e-4, where a row sorted to the wrong
// position or expert, or a batch offset off by one, moves the streams by the experts'
// contribution (about 0.1 to 0.35). About 10% of the values differ at all: none would mean the
// dequantise path ran twice.
void expect_mmq_follows_dequant(const Model& m, int chunk) {
  const std::vector<int> ids = {3, 0, 7, 5, 3};
  struct Reset {
    ~Reset() { g_mmq_experts = true; }
  } reset;
  auto read = [&](bool mmq) {
    g_mmq_experts = mmq;
    return read_prompt(m.w.dense, m.state0, ids, chunk, 0, true, &m.layers[0].blobs, 1, false, m.attn_interval,
                       m.attn);
  };
  const Read dq = read(false), mq = read(true);
  ASSERT_TRUE(dq.ok) << dq.error;
  ASSERT_TRUE(mq.ok) << mq.error;
  EXPECT_EQ(dq.route_counts, mq.route_counts);
  double worst = 0, sum = 0;
  size_t differ = 0;
  for (size_t i = 0; i < dq.rows.size(); ++i) {
    const double e = std::fabs(mq.rows[i] - dq.rows[i]);
    worst = std::max(worst, e / std::max(std::fabs(static_cast<double>(dq.rows[i])), 0.125));
    sum += e;
    differ += e > 0 ? 1 : 0;
  }
  EXPECT_LT(worst, 2.5e-2) << "of max(|value|, 1/8), the final streams";
  EXPECT_LT(sum / static_cast<double>(dq.rows.size()), 5e-4) << "the mean difference of the final streams";
  EXPECT_GT(differ, dq.rows.size() / 50) << "values the two paths round differently";
}

// The routed experts on the MMQ products (the sorted rows quantized to q8_1, the Q2_0 blobs
// unpacked into the gather areas, one batch for the layer's experts, the SwiGLU rows quantized
// again for the down product) against the same read on the dequantise path (f16 rows times the
// blobs widened to f16), in chunks of 2, 2 and 1. (The read above holds the MMQ products, the
// reader's default, to the forward pass.)
TEST(PrefillLayer, TheMmqExpertsFollowTheDequantisedPath) {
  GeometryScope geometry;
  trevik::pack::clear_expert_layout(1);
  ASSERT_TRUE(q::mmq_prompt_path().any_layer);
  const Model m(true);
  expect_mmq_follows_dequant(m, 2);
}

// A MoE layer whose experts the layout table lists: on the MMQ products the blob's parts are
// copied into the gather areas as they are, gate rows then up rows, and the SwiGLU reads the two
// halves of each gate/up row; with Q5_0 up rows beside Q8_0 gate rows the gate/up product runs as
// two products of F outputs. Each read (one chunk: the planar tests take the chunk boundaries) is
// held to the forward pass like the planar blobs' read;
// with `against_dequant` also to the dequantise path of the same blobs (each part widened to f16,
// gate and up rows interleaved), as the planar test above does.
void expect_layout_experts_follow(const std::string& layout_line, bool up_q5, bool against_dequant) {
  GeometryScope geometry;
  struct Layout {
    ~Layout() { trevik::pack::clear_expert_layout(1); }
  } layout;
  std::string error;
  const auto& rows = trevik::pack::expert_layout().rows;
  // The blob size the line states is checked by the load: try the part sizes' sum.
  const uint64_t q8 = static_cast<uint64_t>(F) * W / 32 * 34, q5 = static_cast<uint64_t>(F) * W / 32 * 22;
  const uint64_t bytes = 2 * q8 + (up_q5 ? q5 : q8);
  const std::string text = "# experts v7\n0 " + layout_line.substr(0, 3) + " 0 " + std::to_string(bytes) + " " +
                           layout_line.substr(4) + "\n";
  ASSERT_TRUE(trevik::pack::load_expert_layout(text, 1, kExperts, error, W, F, 0)) << error;
  ASSERT_EQ(1u, rows.size());
  const trevik::kernels::cpu::ActivationFormat& row = rows[0];
  q::MmqLayer on;
  ASSERT_TRUE(q::layout_mmq_layer(row, W, F, on)) << "the layer runs on the MMQ products";
  EXPECT_EQ(up_q5 ? 6 : 8, on.up_type);
  ASSERT_TRUE(q::mmq_prompt_path().any_layer);
  Model m(true);
  for (int e = 0; e < kExperts; ++e)
    m.layers[0].blobs[static_cast<size_t>(e)] =
        make_layout_blob(700u + e, row.up_offset, row.down_offset, row.blob_bytes, up_q5);
  {
    SCOPED_TRACE("the forward pass");
    expect_reads_follow(m, {Plan{8, 0, {{5, 0}}}});
  }
  if (!against_dequant) return;
  // The planar blobs' bounds hold: the weights are exact on both paths (an f16 scale times a code
  // of 8 or 5 bits is exact in f16 too). Up rows read as gate rows, halves swapped or the up part
  // read in the gate's type move the streams by the experts' whole contribution (a swapped SwiGLU
  // read: 1.3 of max(|value|, 1/8), a mean of 3e-2).
  expect_mmq_follows_dequant(m, 8);
}

// Gate, up and down rows in Q8_0: one gate/up product of 2F outputs.
TEST(PrefillLayer, LayoutTableExpertsOnTheMmqProductsFollowTheForwardPass) {
  expect_layout_experts_follow("8 8 8", false, true);
}

// Q5_0 up rows beside Q8_0 gate rows: the gate/up product as two products (an up product read
// in the gate's type moves the streams by 127 bf16 steps against the bound of 4).
TEST(PrefillLayer, LayoutTableExpertsOfTwoGateUpTypesRunTwoProducts) {
  expect_layout_experts_follow("8 8 6", true, false);
}

// A layout-table layer whose SwiGLU is clamped (a limit of 7) runs on neither the MMQ products
// nor the dequantise path (both apply the plain SwiGLU): the read stops at its experts with the
// layer and its types named instead of combining rows of the wrong activation.
TEST(PrefillLayer, LayoutTableExpertsNoProductTakesAreRefused) {
  GeometryScope geometry;
  struct Layout {
    ~Layout() { trevik::pack::clear_expert_layout(1); }
  } layout;
  std::string error;
  const uint64_t q8 = static_cast<uint64_t>(F) * W / 32 * 34;
  const std::string text = "# experts v7\n0 8 8 0 " + std::to_string(3 * q8) + " 8\n";
  ASSERT_TRUE(trevik::pack::load_expert_layout(text, 1, kExperts, error, W, F, 7)) << error;
  const trevik::kernels::cpu::ActivationFormat& row = trevik::pack::expert_layout().rows[0];
  ASSERT_GT(row.activation.limit, 0.0f);
  Model m(true);
  for (int e = 0; e < kExperts; ++e)
    m.layers[0].blobs[static_cast<size_t>(e)] = make_layout_blob(700u + e, row.up_offset, row.down_offset, row.blob_bytes);
  for (const bool mmq : {true, false}) {
    SCOPED_TRACE(mmq ? "MMQ products on" : "MMQ products off");
    struct Reset {
      ~Reset() { g_mmq_experts = true; }
    } reset;
    g_mmq_experts = mmq;
    const Read r = read_prompt(m.w.dense, m.state0, {3, 0, 7}, 8, 0, true, &m.layers[0].blobs, 1, false,
                               m.attn_interval, m.attn);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("prefill: layer 0: no prompt product takes its experts (gate type 8, up type 8, down type 8)", r.error);
    EXPECT_TRUE(r.chunks.empty()) << "no chunk finished";
  }
}

// NVFP4 experts with their scale record, read in chunks of 2, 2 and 1 (every chunk under 1,024
// rows, so none takes the FP4 batches): the MMQ products read the blobs' parts, each blob's
// record copied beside them, and the SwiGLU scales the gate and up rows and its result by its
// factors. The read is held to the forward pass like the Q8_0 layout blobs' (the NVFP4 values
// are exact in f32 and the record's factors exact floats); a SwiGLU left without the record
// moves the streams by millions of bf16 steps, a result factor 10% off by 13 against the 4.
TEST(PrefillLayer, Nvfp4ExpertsOfShortChunksFollowTheForwardPass) {
  GeometryScope geometry;
  struct Layout {
    ~Layout() { trevik::pack::clear_expert_layout(1); }
  } layout;
  trevik::kernels::cpu::ActivationFormat f{};
  std::string error;
  ASSERT_TRUE(trevik::kernels::cpu::check_native_experts(40, 40, W, F, &f, &error, 0.0f)) << error;
  const std::string text = "# experts v7\n0 40 40 0 " + std::to_string(f.blob_bytes) + " 40\n";
  ASSERT_TRUE(trevik::pack::load_expert_layout(text, 1, kExperts, error, W, F, 0)) << error;
  const trevik::kernels::cpu::ActivationFormat& row = trevik::pack::expert_layout().rows[0];
  ASSERT_EQ(16u, row.tail_bytes) << "the scale record";
  q::MmqLayer on;
  ASSERT_TRUE(q::layout_mmq_layer(row, W, F, on)) << "the layer runs on the MMQ products";
  ASSERT_GE(on.scale_offset, 0);
  ASSERT_TRUE(q::mmq_prompt_path().any_layer);
  Model m(true);
  for (int e = 0; e < kExperts; ++e) m.layers[0].blobs[static_cast<size_t>(e)] = make_nvfp4_blob(800u + e, row);
  expect_reads_follow(m, {Plan{2, 0, {{2, 0}, {2, 2}, {1, 4}}}});
}

// The hyper-connection matrices as FP8 rows (a full-weight pack's hc_fp8 table): each half's read
// into an E4M3 plane, the FP8 down product, the SiLU rows through an E4M3 plane and the FP8 up
// product with the mix (the mixer's write fused with the feed-forward half's read); then the
// refusals of FP8 rows the step cannot read. The forward pass rounds both planes as the card
// does (f32 row scales of max / 448, E4M3 codes to nearest even), so what remains are the bf16
// flips the native form's bounds are stated for (4 steps, mean 6e-4, state 1e-3; here 2 steps,
// 1.9e-4 and 3.2e-4); down rows read with the wrong scales move the streams by 28 steps.
TEST(PrefillLayer, TheFp8HyperConnectionFormFollowsTheForwardPass) {
  GeometryScope geometry(2);
  const Model m({false}, false, false, true);
  ASSERT_EQ(256, m.rank);
  expect_reads_follow(m, {Plan{8, 0, {{5, 0}}}});
  struct Case {
    const char* what;
    std::function<void(trevik::pack::DenseTensors&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"up of rank 128", [](auto& t) { t.entries["blk.0.hc_attn_up.weight"].ne0 = 128; },
       "prefill: blk.0.hc_attn_up.weight is not FP8 rows of the hc shape (8192 rows of 256, 16-byte aligned)"},
      {"down's scales off a 16-byte boundary", [](auto& t) { t.entries["blk.0.hc_ffn_down.weight"].second_address += 2; },
       "prefill: blk.0.hc_ffn_down.weight is not FP8 rows of the hc shape (256 rows of 8192, 16-byte aligned)"},
  };
  const std::vector<int> ids = {3, 0, 7, 5, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trevik::pack::DenseTensors changed = m.w.dense;
    c.change(changed);
    const Read r = read_prompt(changed, m.state0, ids, 2, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(c.want, r.error);
    EXPECT_TRUE(r.chunks.empty()) << "no chunk finished";
  }
}

TEST(PrefillLayer, TheInt8FormFollowsTheForwardPass) {
  GeometryScope geometry;
  const Model m(false, true);
  expect_reads_follow(m, {Plan{2, 0, {{2, 0}, {2, 2}, {1, 4}}}});
}

// A control vector on layer 0: its row is added to each of the four streams after the layer's
// feed-forward write, which is then not fused with a next read.
TEST(PrefillLayer, AControlVectorSteersTheLayersStreams) {
  GeometryScope geometry;
  const Model m(false, true);
  std::vector<float> row(W);
  for (int i = 0; i < W; ++i) row[i] = 0.05f * static_cast<float>(i % 7 - 3);
  std::string error;
  ASSERT_TRUE(trevik::kernels::cvec_set(row, {1.0f}, 1, 0, 0, W, 4, error)) << error;
  expect_reads_follow(m, {Plan{8, 0, {{5, 0}}}}, &row);
  ASSERT_TRUE(trevik::kernels::cvec_set(row, {0.0f}, 1, 0, 0, W, 4, error)) << error;  // steers nothing
}

// An attention layer over a fresh session's 16-bit cells: the projections, the keys' and queries'
// norms and rotary, the K/V append, the indexer's keys and the block selection, the prompt
// attention, its gate and the output projection; the stored cells and the final streams.
TEST(PrefillLayer, AnAttentionLayerFollowsTheForwardPass) {
  GeometryScope geometry;
  const Model m(false, false, true);
  expect_reads_follow(m, {Plan{8, 0, {{5, 0}}}, Plan{2, 0, {{2, 0}, {2, 2}, {1, 4}}}});
}

// Two layers, a gated-delta-net layer and an attention layer: the first layer's feed-forward write
// fused with the second layer's read, each mixer's state found by its kind's count.
TEST(PrefillLayer, AGatedDeltaNetLayerThenAnAttentionLayerFollowTheForwardPass) {
  GeometryScope geometry;
  const Model m({false, true}, false, false);
  expect_reads_follow(m, {Plan{2, 0, {{2, 0}, {2, 2}, {1, 4}}}});
}

// The same two layers read by two stages of a layer split on two cards, the first chunk capped at
// one token: layer 0 on card 0 hands each chunk's four streams to layer 1 on card 1 (the other
// hand-off buffer for the next chunk, while the first stage reads it), whose session holds the
// attention cells; the rows and cells follow the forward pass as a one-card read does.
TEST(PrefillLayer, TwoStagesOnTwoCardsWithTheFirstChunkCappedFollowTheForwardPass) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  GeometryScope geometry;
  const Model m({false, true}, false, false);
  expect_reads_follow(m, {Plan{4, 1, {{1, 0}, {4, 1}}, 1}});
}

// Per-layer embeddings at layer 1 of a gated-delta-net layer then an attention layer: each chunk's
// rows gathered on a task by its tokens' n-grams (the first with the session's two ids before the
// prompt, later ones with the range's), landed before layer 1, their products and post-ops added
// to the streams after layer 0's unfused write; the PLE history the session carries on.
TEST(PrefillLayer, PerLayerEmbeddingRowsJoinTheStreamsAtLayerOne) {
  GeometryScope geometry;
  PleRig ple;
  ASSERT_TRUE(ple.opened()) << ple.error;
  const Model m({false, true}, false, false);
  expect_reads_follow(m, {Plan{3, 0, {{3, 0}, {2, 3}}}}, nullptr, &ple);
}

// The PLE look-ahead of a later range is armed only for a table read from the disk through a row
// cache, from a first token past 1 and over at least one token; arming again replaces it, and
// stopping the reader drops it.
TEST(PrefillLayer, ThePleLookAheadArmsOnlyForATableWithARowCache) {
  PleRig ram, disk(128, false, 4096);
  ASSERT_TRUE(ram.opened()) << ram.error;
  ASSERT_TRUE(disk.opened()) << disk.error;
  ASSERT_GT(disk.table.cache_capacity(), 32u);
  q::NativeState s;
  ram.bind(s);
  q::Prefill p;
  p.bind_state(&s);
  std::vector<int64_t> ids(40);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(3 * i % 17);
  p.ple_lookahead(ids.data(), 8, 5, 40);
  EXPECT_FALSE(p.ple_lookahead_armed()) << "rows in memory";
  s.ple_table = &disk.table;
  p.ple_lookahead(ids.data(), 8, 5, 40);
  EXPECT_TRUE(p.ple_lookahead_armed()) << "rows from the disk";
  p.ple_lookahead(ids.data(), 8, 1, 40);
  EXPECT_FALSE(p.ple_lookahead_armed()) << "a first token of 1";
  p.ple_lookahead(ids.data(), 8, 40, 40);
  EXPECT_FALSE(p.ple_lookahead_armed()) << "no token before the limit";
  p.ple_lookahead(ids.data(), 8, 5, 40);
  s.ple_value = nullptr;
  p.ple_lookahead(ids.data(), 8, 5, 40);
  EXPECT_FALSE(p.ple_lookahead_armed()) << "a PLE weight missing";
  s.ple_value = ram.value_d->p;
  p.ple_lookahead(ids.data(), 8, 5, 40);
  p.stop();
  EXPECT_FALSE(p.ple_lookahead_armed()) << "after stop";
}

// The layer step's refusals, each before the step's products run (the hyper-connection read of
// the mixer half runs for the mixer's own refusals): a missing tensor, an inject matrix of the
// wrong shape, down and up matrices of different forms, a mixer tensor missing, a dense matrix
// without GGUF blocks in a pack without int8 copies, a session without the layer's state, a
// session with per-layer embeddings at layer 1, an attention layer's missing tensor and missing
// cells, a lent block too small for the chunk's buffers,
// and a model whose shape the prompt kernels are not built for.
TEST(PrefillLayer, RefusesWhatTheStepCannotRead) {
  GeometryScope geometry;
  Weights w;
  for (const char* half : {"blk.0.hc_attn_", "blk.0.hc_ffn_"}) {
    const std::string p = half;
    w.f32(p + "norm.weight", HC, 1.0, 0.2);
    w.bf16(p + "down.weight", R, HC, 0.02);
    w.bf16(p + "up.weight", HC, R, 0.1);
    w.bf16(p + "inject.weight", 4, HC, 0.01);
  }
  // The mixer's tensors, enough for their lookups: each refusal below comes before they are read.
  const char* mixer[] = {"attn_qkv.weight", "attn_gate.weight", "ssm_out.weight", "ssm_alpha.weight", "ssm_beta.weight",
                         "ssm_conv1d.weight", "ssm_norm.weight", "ssm_dt.bias", "ssm_a"};
  for (const char* name : mixer) w.f32(std::string("blk.0.") + name, 64, 0.0, 1.0);
  const std::vector<float> state0(static_cast<size_t>(D) * V * D + 3 * static_cast<size_t>(C), 0.0f);
  // Rows supplied by the caller would skip the embedding; a table of one row keeps it cheap.
  {
    std::vector<uint8_t> table(static_cast<size_t>(W) + W / 64 * 4, 128);
    trevik::pack::DenseTensor& e = w.put("token_embd.weight", table.data(), table.size());
    e.ne0 = W;
    e.ne1 = 1;
    e.code_bits = 8;
    e.bias = -128;
    e.group = 64;
    e.code_plane_bytes = W;
    e.scale_plane_bytes = W / 16;
  }
  const std::vector<int> ids = {0, 0};
  trevik::pack::DenseTensors& d = w.dense;
  struct Case {
    const char* what;
    std::function<void(trevik::pack::DenseTensors&)> change;
    bool with_state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a missing hc tensor", [](auto& t) { t.entries.erase("blk.0.hc_attn_up.weight"); }, true,
       "blk.0.hc_attn_up.weight is missing"},
      {"an inject matrix of 3 rows", [](auto& t) { t.entries["blk.0.hc_attn_inject.weight"].ne1 = 3; }, true,
       "prefill: blk.0.hc_attn_inject.weight (with its norm) is not a resident, aligned BF16 tensor of the hc inject "
       "shape"},
      {"down with an int8 copy, up without", [](auto& t) { t.entries["blk.0.hc_attn_down.weight"].i8_address = 64; },
       true,
       "prefill: blk.0.hc_attn_down.weight and blk.0.hc_attn_up.weight are not both FP8 rows (hc_fp8), both int8 "
       "copies (dense_i8) or both BF16"},
      {"down in FP8 rows, up in BF16",
       [](auto& t) {
         auto& down = t.entries["blk.0.hc_attn_down.weight"];
         down.second_address = down.address;
       },
       true,
       "prefill: blk.0.hc_attn_down.weight and blk.0.hc_attn_up.weight are not both FP8 rows (hc_fp8), both int8 "
       "copies (dense_i8) or both BF16"},
      {"FP8 rows at rank 320",
       [](auto& t) {
         for (const char* name : {"blk.0.hc_attn_down.weight", "blk.0.hc_attn_up.weight"}) {
           auto& e = t.entries[name];
           e.second_address = e.address;
         }
       },
       true,
       "prefill: blk.0.hc_attn_down.weight and blk.0.hc_attn_up.weight are FP8 rows, which the prompt path reads at "
       "width 2048 and rank 256 only; the model is 2048 wide with rank 320"},
      {"no ssm_a", [](auto& t) { t.entries.erase("blk.0.ssm_a"); }, true, "blk.0.ssm_a is missing"},
      {"no session state", [](auto&) {}, false,
       "prefill: layer 0: the session holds no gated-delta-net state of the layer"},
      {"attn_qkv without GGUF blocks", [](auto&) {}, true,
       "prefill: blk.0.attn_qkv.weight has no GGUF blocks (the pack has no dense_i8 section)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trevik::pack::DenseTensors changed = d;
    c.change(changed);
    const Read r = read_prompt(changed, state0, ids, 2, 0, c.with_state);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(c.want, r.error);
    EXPECT_TRUE(r.chunks.empty()) << "no chunk finished";
    EXPECT_EQ(state0, r.state) << "the session's state is left as it was";
  }
  {
    SCOPED_TRACE("a session with per-layer embeddings, at layer 1");
    const Read r = read_prompt(d, state0, ids, 2, 0, true, nullptr, 2, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("prefill: layer 1 takes the session's per-layer-embedding rows, but its PLE weights or history are "
              "not all bound",
              r.error);
    EXPECT_TRUE(r.chunks.empty());
    // Bound weights over a table that never opened, then a table of rows too narrow for the model.
    PleRig rig, narrow(64, false);
    static trevik::ngram::PleTable unopened;
    const Read closed = read_prompt(d, state0, ids, 2, 0, true, nullptr, 2, false, 4, false, [&](q::NativeState& s) {
      rig.bind(s);
      s.ple_table = &unopened;
    });
    EXPECT_EQ("prefill: the session's PLE table is not ready", closed.error);
    ASSERT_TRUE(narrow.opened()) << narrow.error;
    const Read thin = read_prompt(d, state0, ids, 2, 0, true, nullptr, 2, false, 4, false,
                                  [&](q::NativeState& s) {
                                    rig.bind(s);
                                    s.ple_table = &narrow.table;
                                  });
    EXPECT_EQ("prefill: the PLE table's rows (16 x 64 values a token) are not the model's width 2048", thin.error);
    EXPECT_TRUE(closed.chunks.empty() && thin.chunks.empty());
    EXPECT_EQ(state0, thin.state) << "the session's state is left as it was";
  }
  {
    SCOPED_TRACE("an attention layer: a missing tensor, then a session without its cells");
    Read r = read_prompt(d, state0, ids, 2, 0, true, nullptr, 1, false, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("blk.0.attn_q.weight is missing", r.error);
    trevik::pack::DenseTensors with = d;
    for (const char* name : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_q_norm.weight",
                             "attn_k_norm.weight", "attn_output.weight", "indexer.q_proj.weight",
                             "indexer.k_proj.weight", "indexer.q_norm.weight", "indexer.k_norm.weight"})
      with.entries[std::string("blk.0.") + name] = d.entries.at("blk.0.ssm_a");
    r = read_prompt(with, state0, ids, 2, 0, true, nullptr, 1, false, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("prefill: layer 0: the session holds no attention state of the layer", r.error);
  }
  {
    SCOPED_TRACE("a lent block too small for the chunk's buffers");
    const q::ModelGeometry g = test_geometry();
    // The Gemm's workspaces fit at its front; the chunk's regions behind them do not.
    const uint64_t bytes = q::kGemmScratchBytes + (uint64_t{1} << 20);
    void* block = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&block, bytes));
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
    q::Prefill p;
    std::string error;
    EXPECT_FALSE(p.setup(&d, &g, nullptr, nullptr, nullptr, 2, stream, error, block, bytes));
    EXPECT_EQ("prefill: device buffers for a chunk of 2 tokens do not fit", error);
    p.stop();
    cudaStreamDestroy(stream);
    cudaFree(block);
  }
  {
    SCOPED_TRACE("a model the prompt kernels are not built for");
    q::ModelGeometry g = test_geometry();
    g.hidden = 2560;
    q::Prefill p;
    p.bind_model(&g, &d, nullptr);
    q::DeviceScratch scratch;
    std::string error;
    EXPECT_FALSE(p.setup_layers(2, scratch, error));
    EXPECT_EQ("prefill: the model is 2560 wide with a rank 320 hyper-connection read; the prompt kernels are built "
              "for 2048 and 320",
              error);
  }
}

}  // namespace qwen4exp_prefill_layer_test
