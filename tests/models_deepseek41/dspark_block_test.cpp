// A whole DSpark block (inputs, three stages, head) against a plain double drafter written from
// the model's formulas, rounded where the engine rounds: the q8_1 grid of every quantized
// product's input (on the engine's side of the near ties, from the stages' captured blocks), the
// fp16 window rows, float rows between the kernels.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/scalar_numbers.h"
#include "models/deepseek41/dspark_capture.h"
#include "models/deepseek41/dspark_drafter.h"
#include "models/deepseek41/dspark_head.h"
#include "models/deepseek41/dspark_stages.h"
#include "models/deepseek41/dspark_windows.h"
#include "models/deepseek41/kernels/attn_mqa.h"
#include "models/deepseek41/kernels/attn_out.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/kernels/rope.h"
#include "tests/support/deepseek41/reference.h"
#include "tests/support/deepseek41/seeded.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;
using ref::Vec;
using kernels::cpu::float_to_half;
using kernels::cpu::half_to_float;

constexpr int W = 5120, F = 2304, KV = 512, H = 64, D = 512, R = 5, V = 512;
// Experts a stage keeps and experts whose bytes exist: the router's biases put every pick among
// the first kLive, so the others' slices are never read.
constexpr int kKept = 32, kLive = 4;

using testing_support::deepseek41::Rng;
using testing_support::deepseek41::floats;

// Q8_0 rows (n_out of n_in) of seeded quants under one scale that keeps products of unit rows
// near unit size.
std::vector<uint8_t> q8_0_matrix(int n_in, int n_out, uint64_t seed) {
  std::vector<uint8_t> b(static_cast<size_t>(n_in) / 32 * 34 * n_out);
  const uint16_t d = float_to_half(1.0f / (73.0f * std::sqrt(static_cast<float>(n_in))));
  Rng r{seed * 0x9e3779b97f4a7c15ull + 7};
  for (size_t k = 0; k < b.size(); k += 34) {
    std::memcpy(&b[k], &d, 2);
    for (size_t i = 0; i < 32; i += 8) {
      const uint64_t x = r.next();
      for (size_t j = 0; j < 8; ++j) {
        const int q = static_cast<int>((x >> (8 * j)) & 0xff) % 255 - 127;
        b[k + 2 + i + j] = static_cast<uint8_t>(static_cast<int8_t>(q));
      }
    }
  }
  return b;
}

// MXFP4 rows of seeded codes under the scale 2^(e - 128). Every seventh word of codes is zero
// (eight codes of value 0), so that words the products pass over sit beside words they sum, in
// each of a block's four places.
std::vector<uint8_t> mxfp4_matrix(int n_in, int n_out, int experts, uint8_t e, uint64_t seed) {
  std::vector<uint8_t> b(static_cast<size_t>(n_in) / 32 * 17 * n_out * experts);
  Rng r{seed * 0x9e3779b97f4a7c15ull + 3};
  for (size_t k = 0; k < b.size(); k += 17) {
    b[k] = e;
    const uint64_t x = r.next(), y = r.next();
    std::memcpy(&b[k + 1], &x, 8);
    std::memcpy(&b[k + 9], &y, 8);
    for (size_t w = 0; w < 4; ++w)
      if ((k / 17 * 4 + w) % 7 == 3) std::memset(&b[k + 1 + 4 * w], 0, 4);
  }
  return b;
}

// A row on the engine's q8_1 grid: quants and the f16 block scales.
struct Q8Row {
  std::vector<int8_t> q;
  std::vector<double> d;
  Vec values() const {
    Vec v(q.size());
    for (size_t i = 0; i < q.size(); ++i) v[i] = q[i] * d[i / 32];
    return v;
  }
};

// The engine's side of the near ties the reference's q8_1 roundings meet at one kind of product
// input. A code's margin is the distance of x / step from its half step, in steps, times the
// step over the row's largest value; a block scale's the distance of amax / 127 from its f16
// midpoint over it. Within kWindow the reference takes the engine's code or scale (`codes`,
// `scales`); beyond it, or two codes away, it keeps its own and counts the difference (`kept`).
struct Follow {
  static constexpr double kWindow = ref::TieBook::kWindow;
  int64_t codes = 0, scales = 0, kept = 0;
  double widest = 0;   // the largest margin taken
  double nearest = 1;  // the smallest margin kept
  void take(double margin) { widest = std::max(widest, margin); }
};

// The kinds of product input a stage rounds to q8_1, in the order of the captures' parts.
// (The head's input last, from the head's own buffer.)
enum Site { kAtAttnIn, kAtLatent, kAtHeads, kAtGrouped, kAtFfnIn, kAtExperts, kAtShared, kAtHead, kAtSites };
constexpr const char* kAtNames[kAtSites] = {"attention input",    "query latent",       "attention rows",
                                            "grouped projection", "feed-forward input", "routed SwiGLU",
                                            "shared SwiGLU",      "head input"};
using Follows = std::array<Follow, kAtSites>;

// Row r's blocks (of rows of `width` values) of a capture's part, or null without a capture.
const kernels::Q81Block* blocks_of(const DsparkStageCapture* c, Site site, int r, int width) {
  if (c == nullptr) return nullptr;
  const std::vector<kernels::Q81Block>* parts[kAtHead] = {&c->attn_in, &c->latent,  &c->heads, &c->grouped,
                                                          &c->ffn_in,  &c->experts, &c->shared};
  const std::vector<kernels::Q81Block>& v = *parts[site];
  EXPECT_GE(v.size(), static_cast<size_t>(r + 1) * static_cast<size_t>(width / 32)) << kAtNames[site];
  return v.data() + static_cast<size_t>(r) * static_cast<size_t>(width / 32);
}

// The reference's q8_1 grid of x; with the engine's blocks of the same row (`engine`), their side
// of each near tie, counted in `follow`.
Q8Row q8_1(const Vec& x, const kernels::Q81Block* engine = nullptr, Follow* follow = nullptr) {
  Q8Row r;
  r.q.assign(x.size(), 0);
  r.d.assign(x.size() / 32, 0.0);
  const double largest = ref::largest_of(x);
  for (size_t b = 0; b < x.size() / 32; ++b) {
    float amax = 0;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(static_cast<float>(x[b * 32 + i])));
    const kernels::Q81Block* e = engine == nullptr ? nullptr : engine + b;
    if (amax == 0) {
      if (e != nullptr && e->d != 0) ++follow->kept;
      continue;
    }
    const float d = amax / 127.0f;
    const uint16_t own = float_to_half(d);
    r.d[b] = half_to_float(own);
    if (e != nullptr && e->d != own) {
      const double other = half_to_float(e->d);
      const double margin = std::fabs(d - (r.d[b] + other) / 2) / d;
      if (std::abs(static_cast<int>(e->d) - static_cast<int>(own)) == 1 && margin <= Follow::kWindow) {
        r.d[b] = other;
        ++follow->scales;
        follow->take(margin);
      } else {
        ++follow->kept;
        follow->nearest = std::min(follow->nearest, margin);
      }
    }
    for (size_t i = 0; i < 32; ++i) {
      const double v = static_cast<float>(x[b * 32 + i]) / d;
      int q = static_cast<int>(std::clamp(std::trunc(v + (v < 0 ? -0.5 : 0.5)), -127.0, 127.0));
      if (e != nullptr && e->qs[i] != q) {
        const double f = std::fabs(v);
        const double margin = std::fabs(f - std::floor(f) - 0.5) * d / largest;
        if (std::abs(e->qs[i] - q) == 1 && margin <= Follow::kWindow) {
          q = e->qs[i];
          ++follow->codes;
          follow->take(margin);
        } else {
          ++follow->kept;
          follow->nearest = std::min(follow->nearest, margin);
        }
      }
      r.q[b * 32 + i] = static_cast<int8_t>(q);
    }
  }
  return r;
}

// Q8_0 rows times q8_1 rows: integer block sums, exact, then the two scales in double.
std::vector<Vec> q8_0_times(const std::vector<uint8_t>& m, int n_in, int n_out, const std::vector<Q8Row>& xs,
                            int in_at = 0) {
  std::vector<Vec> y(xs.size(), Vec(static_cast<size_t>(n_out)));
  const size_t row_bytes = static_cast<size_t>(n_in) / 32 * 34;
  for (int o = 0; o < n_out; ++o)
    for (size_t t = 0; t < xs.size(); ++t)
      y[t][static_cast<size_t>(o)] = ref::q8_0_q8_dot(m.data() + static_cast<size_t>(o) * row_bytes,
                                                      xs[t].q.data() + in_at, xs[t].d.data() + in_at / 32, n_in);
  return y;
}

// One MXFP4 row (n_in values) times a q8_1 row.
double mxfp4_dot(const uint8_t* row, const Q8Row& x, int n_in) {
  return ref::mxfp4_q8_dot(row, x.q.data(), x.d.data(), n_in);
}

Vec as_vec(const std::vector<float>& v) { return Vec(v.begin(), v.end()); }
std::vector<float> as_floats(const Vec& v) { return std::vector<float>(v.begin(), v.end()); }

double swiglu(double g, double u) {
  g = std::min(g, 10.0);
  u = std::clamp(u, -10.0, 10.0);
  return u * g / (1 + std::exp(-g));
}

// The host copies of one stage.
struct StageHost {
  std::vector<uint8_t> q_a, kv, sh_gate, sh_up, sh_down;
  std::vector<float> q_a_norm, kv_norm, sinks, attn_norm, ffn_norm, hc_fn[2], hc_scale[2], hc_base[2], router,
      bias;
};

struct Block {
  Vec hidden[R], normed[R];
  std::vector<int32_t> ids[3][R];
  double gap = 1e300;  // the smallest routing gap of any row
};

// A drafter of random weights at the fixed geometry, with its host copies. The three largest
// matrices (attn_q_b, attn_output_a, attn_output_b) and the routed experts are shared by the
// stages to keep the test's memory small; everything else is each stage's own.
struct BlockFixture {
  // The weights go to the drafter; `w` stays theirs.
  std::unique_ptr<DsparkWeights> owned = std::make_unique<DsparkWeights>();
  DsparkWeights& w = *owned;
  std::vector<uint8_t> fc;
  std::vector<float> enc_norm;
  DsparkMatrix output_matrix;
  std::array<StageHost, 3> st;
  std::vector<uint8_t> q_b, o_a, o_b, gate, up, down, output;
  std::vector<float> out_norm, conf;
  std::vector<uint16_t> w1, w2;
  std::vector<float> inv_freq = std::vector<float>(32);
  std::vector<float> anchor, mask;
  std::map<int64_t, std::vector<uint16_t>> context;  // position x 4 + stage -> fp16 window row
  int64_t position = 40, first_cached = 30;

  template <typename T>
  T* up_load(const std::vector<T>& v) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, v.size() * sizeof(T) + 16), cudaSuccess);
    EXPECT_EQ(cudaMemset(p, 0, v.size() * sizeof(T) + 16), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    w.allocations.push_back(p);
    return static_cast<T*>(p);
  }
  DsparkMatrix matrix(const std::vector<uint8_t>& b, int32_t type) { return {up_load(b), type, b.size()}; }

  BlockFixture() {
    q_b = q8_0_matrix(1280, H * D, 1);
    o_a = q8_0_matrix(4096, 8192, 2);
    o_b = q8_0_matrix(8192, W, 3);
    gate = mxfp4_matrix(W, F, kLive, 119, 4);
    up = mxfp4_matrix(W, F, kLive, 119, 5);
    down = mxfp4_matrix(F, W, kLive, 120, 6);
    const DsparkMatrix mq_b = matrix(q_b, 8), mo_a = matrix(o_a, 8), mo_b = matrix(o_b, 8);
    const DsparkMatrix mg = matrix(gate, 39), mu = matrix(up, 39), md = matrix(down, 39);
    for (int s = 0; s < 3; ++s) {
      StageHost& h = st[static_cast<size_t>(s)];
      DsparkStage& d = w.stages[static_cast<size_t>(s)];
      const uint64_t k = 100 + 40 * static_cast<uint64_t>(s);
      h.q_a = q8_0_matrix(W, 1280, k);
      h.kv = q8_0_matrix(W, KV, k + 1);
      h.sh_gate = q8_0_matrix(W, F, k + 2);
      h.sh_up = q8_0_matrix(W, F, k + 3);
      h.sh_down = q8_0_matrix(F, W, k + 4);
      h.q_a_norm = floats(1280, k + 5, 0.5f, 1.5f);
      h.kv_norm = floats(KV, k + 6, 0.5f, 1.5f);
      h.sinks = floats(H, k + 7, -1.0f, 1.0f);
      h.attn_norm = floats(W, k + 8, 0.5f, 1.5f);
      h.ffn_norm = floats(W, k + 9, 0.5f, 1.5f);
      for (int half = 0; half < 2; ++half) {
        h.hc_fn[half] = floats(24 * 4 * W, k + 10 + half, -0.02f, 0.02f);
        h.hc_scale[half] = floats(3, k + 12 + half, 0.5f, 1.5f);
        h.hc_base[half] = floats(24, k + 14 + half, -0.5f, 0.5f);
      }
      h.router = floats(static_cast<size_t>(kKept) * W, k + 16, -0.05f, 0.05f);
      h.bias.assign(kKept, 0.0f);
      for (int e = 0; e < kLive; ++e) h.bias[static_cast<size_t>(e)] = 50.0f;
      d.attn_q_a = matrix(h.q_a, 8);
      d.attn_q_b = mq_b;
      d.attn_kv = matrix(h.kv, 8);
      d.attn_output_a = mo_a;
      d.attn_output_b = mo_b;
      d.ffn_gate_shexp = matrix(h.sh_gate, 8);
      d.ffn_up_shexp = matrix(h.sh_up, 8);
      d.ffn_down_shexp = matrix(h.sh_down, 8);
      d.ffn_gate_exps = mg;
      d.ffn_up_exps = mu;
      d.ffn_down_exps = md;
      d.attn_q_a_norm = up_load(h.q_a_norm);
      d.attn_kv_a_norm = up_load(h.kv_norm);
      d.attn_sinks = up_load(h.sinks);
      d.attn_norm = up_load(h.attn_norm);
      d.ffn_norm = up_load(h.ffn_norm);
      d.hc_attn_fn = up_load(h.hc_fn[0]);
      d.hc_attn_scale = up_load(h.hc_scale[0]);
      d.hc_attn_base = up_load(h.hc_base[0]);
      d.hc_ffn_fn = up_load(h.hc_fn[1]);
      d.hc_ffn_scale = up_load(h.hc_scale[1]);
      d.hc_ffn_base = up_load(h.hc_base[1]);
      d.ffn_gate_inp = up_load(h.router);
      d.exp_probs_b = up_load(h.bias);
      d.selected = kKept;
      d.window_store = up_load(std::vector<uint16_t>(static_cast<size_t>(kDsparkRing) * KV, 0));
    }
    // The intake of one target layer's features.
    w.target_layers = {1};
    fc = q8_0_matrix(W, W, 14);
    w.fc = matrix(fc, 8);
    enc_norm = floats(W, 15, 0.5f, 1.5f);
    w.enc_output_norm = up_load(enc_norm);
    out_norm = floats(W, 7, 0.5f, 1.5f);
    w.output_norm = up_load(out_norm);
    conf = floats(W + 256, 8, -0.05f, 0.05f);
    w.conf_proj = up_load(conf);
    output = q8_0_matrix(W, V, 9);
    output_matrix = matrix(output, 8);
    w1.resize(static_cast<size_t>(V) * 256);
    w2.resize(static_cast<size_t>(V) * 256);
    const std::vector<float> a = floats(w1.size(), 10, -1.0f, 1.0f), b = floats(w2.size(), 11, -0.1f, 0.1f);
    for (size_t i = 0; i < w1.size(); ++i) {
      w1[i] = ref::bf16_bits(a[i]);
      w2[i] = ref::bf16_bits(b[i]);
    }
    w.markov_w1 = {up_load(w1), 30, w1.size() * 2};
    w.markov_w2 = {up_load(w2), 30, w2.size() * 2};
    rope_yarn_freqs(RopeYarnParams{}, inv_freq.data());
    anchor = floats(W, 12, -1.0f, 1.0f);
    mask = floats(W, 13, -1.0f, 1.0f);
  }

  // The plain drafter's block of `drafts` drafts; with the engine's captures of the block's
  // stages, on the engine's side of the near ties it meets, counted in `follows`.
  Block reference(int drafts, const std::vector<DsparkStageCapture>* engine = nullptr,
                  Follows* follows = nullptr) const {
    Block out;
    std::vector<float> x[R], mid[R];
    for (int r = 0; r < R; ++r) {
      const std::vector<float>& e = r == 0 ? anchor : mask;
      x[r].resize(4 * W);
      for (int s = 0; s < 4; ++s) std::copy(e.begin(), e.end(), x[r].begin() + s * W);
    }
    Vec attn_coef[R], ffn_coef[R];
    for (int s = 0; s < 3; ++s) {
      const StageHost& h = st[static_cast<size_t>(s)];
      const DsparkStageCapture* c = engine == nullptr ? nullptr : &(*engine)[static_cast<size_t>(s)];
      const auto follow = [&](Site site) { return follows == nullptr ? nullptr : &(*follows)[site]; };
      std::vector<Q8Row> in8(R);
      for (int r = 0; r < R; ++r) {
        attn_coef[r] = ref::hc_coefficients(x[r].data(), W, h.hc_fn[0].data(), h.hc_scale[0].data(),
                                            h.hc_base[0].data(), 1e-20, 1e-6, 20);
        const Vec pre = s == 0 ? Vec(x[r].begin(), x[r].begin() + W) : ref::hc_pre_mix(x[r].data(), W, ffn_coef[r].data());
        in8[static_cast<size_t>(r)] = q8_1(as_vec(as_floats(ref::rms_norm(pre.data(), W, h.attn_norm.data(), 1e-20))),
                                           blocks_of(c, kAtAttnIn, r, W), follow(kAtAttnIn));
      }
      // The block's own K/V rows and the query heads.
      const std::vector<Vec> kv = q8_0_times(h.kv, W, KV, in8);
      std::vector<Vec> keys;
      for (int64_t p = first_cached; p < position; ++p) {
        const std::vector<uint16_t>& c = context.at(p * 4 + s);
        Vec k(KV);
        for (int i = 0; i < KV; ++i) k[static_cast<size_t>(i)] = half_to_float(c[static_cast<size_t>(i)]);
        keys.push_back(k);
      }
      for (int r = 0; r < R; ++r) {
        Vec k = as_vec(as_floats(ref::rms_norm(kv[static_cast<size_t>(r)].data(), KV, h.kv_norm.data(), 1e-20)));
        ref::rope_turn(k.data(), KV, inv_freq.data(), static_cast<int32_t>(position + r));
        keys.push_back(as_vec(as_floats(k)));
      }
      const std::vector<Vec> lat = q8_0_times(h.q_a, W, 1280, in8);
      std::vector<Q8Row> lat8(R);
      for (int r = 0; r < R; ++r)
        lat8[static_cast<size_t>(r)] = q8_1(as_vec(as_floats(ref::rms_norm(lat[static_cast<size_t>(r)].data(), 1280,
                                                                            h.q_a_norm.data(), 1e-20))),
                                            blocks_of(c, kAtLatent, r, 1280), follow(kAtLatent));
      std::vector<Vec> q = q8_0_times(q_b, 1280, H * D, lat8);
      std::vector<Q8Row> attn8(R);
      for (int r = 0; r < R; ++r) {
        const int32_t pos = static_cast<int32_t>(position + r);
        Vec& qr = q[static_cast<size_t>(r)];
        Vec attn(static_cast<size_t>(H) * D, 0.0);
        for (int hd = 0; hd < H; ++hd) {
          double* qh = qr.data() + hd * D;
          ref::rope_turn(qh, D, inv_freq.data(), pos);
          std::vector<double> sc(keys.size());
          double mx = h.sinks[static_cast<size_t>(hd)];
          for (size_t j = 0; j < keys.size(); ++j) {
            double dot = 0;
            for (int i = 0; i < D; ++i) dot += static_cast<float>(qh[i]) * keys[j][static_cast<size_t>(i)];
            sc[j] = dot / std::sqrt(512.0);
            mx = std::max(mx, sc[j]);
          }
          double den = std::exp(h.sinks[static_cast<size_t>(hd)] - mx);
          double* o = attn.data() + hd * D;
          for (size_t j = 0; j < keys.size(); ++j) {
            const double e = std::exp(sc[j] - mx);
            den += e;
            for (int i = 0; i < D; ++i) o[i] += e * keys[j][static_cast<size_t>(i)];
          }
          for (int i = 0; i < D; ++i) o[i] /= den;
          ref::rope_turn(o, D, inv_freq.data(), pos, 1.0, true);
        }
        attn8[static_cast<size_t>(r)] = q8_1(as_vec(as_floats(attn)), blocks_of(c, kAtHeads, r, H * D), follow(kAtHeads));
      }
      // The grouped output projection, then attn_output_b.
      std::vector<Q8Row> mid8(R);
      {
        std::vector<Vec> m(R, Vec(8192));
        const size_t rb = 4096 / 32 * 34;
        for (int g = 0; g < 8; ++g) {
          const std::vector<uint8_t> part(o_a.begin() + static_cast<int64_t>(rb) * g * 1024,
                                          o_a.begin() + static_cast<int64_t>(rb) * (g + 1) * 1024);
          const std::vector<Vec> y = q8_0_times(part, 4096, 1024, attn8, g * 4096);
          for (int r = 0; r < R; ++r)
            std::copy(y[static_cast<size_t>(r)].begin(), y[static_cast<size_t>(r)].end(),
                      m[static_cast<size_t>(r)].begin() + g * 1024);
        }
        for (int r = 0; r < R; ++r)
          mid8[static_cast<size_t>(r)] =
              q8_1(as_vec(as_floats(m[static_cast<size_t>(r)])), blocks_of(c, kAtGrouped, r, 8192), follow(kAtGrouped));
      }
      const std::vector<Vec> ao = q8_0_times(o_b, 8192, W, mid8);
      std::vector<Q8Row> fin8(R);
      for (int r = 0; r < R; ++r) {
        const std::vector<float> a = as_floats(ao[static_cast<size_t>(r)]);
        mid[r] = as_floats(ref::hc_post_mix(a.data(), x[r].data(), W, attn_coef[r].data()));
        ffn_coef[r] = ref::hc_coefficients(mid[r].data(), W, h.hc_fn[1].data(), h.hc_scale[1].data(),
                                           h.hc_base[1].data(), 1e-20, 1e-6, 20);
        const Vec pre = ref::hc_pre_mix(mid[r].data(), W, attn_coef[r].data());
        const std::vector<float> fin = as_floats(ref::rms_norm(pre.data(), W, h.ffn_norm.data(), 1e-20));
        Vec weights, logits;
        double gap = 0;
        std::vector<int32_t>& ids = out.ids[s][r];
        ref::route_row(fin.data(), W, h.router.data(), h.bias.data(), kKept, 3, 1.5, ids, weights, logits, gap);
        out.gap = std::min(out.gap, gap);
        fin8[static_cast<size_t>(r)] = q8_1(as_vec(fin), blocks_of(c, kAtFfnIn, r, W), follow(kAtFfnIn));
        // The shared expert and, but for the last stage's undrafted rows, the routed experts.
        const Q8Row& xr = fin8[static_cast<size_t>(r)];
        const std::vector<Q8Row> one{xr};
        const Vec g = q8_0_times(h.sh_gate, W, F, one)[0], u = q8_0_times(h.sh_up, W, F, one)[0];
        Vec act(F);
        for (int j = 0; j < F; ++j) act[static_cast<size_t>(j)] = swiglu(g[static_cast<size_t>(j)], u[static_cast<size_t>(j)]);
        Vec y = q8_0_times(h.sh_down, F, W, {q8_1(as_vec(as_floats(act)), blocks_of(c, kAtShared, r, F), follow(kAtShared))})[0];
        if (s < 2 || r < drafts) {
          const size_t gate_row = W / 32 * 17, down_row = F / 32 * 17;
          for (size_t k = 0; k < ids.size(); ++k) {
            const int e = ids[k];
            if (e < 0 || e >= kLive) continue;  // the test fails on the ids
            Vec ea(F);
            for (int j = 0; j < F; ++j) {
              const size_t at = (static_cast<size_t>(e) * F + static_cast<size_t>(j)) * gate_row;
              ea[static_cast<size_t>(j)] =
                  static_cast<float>(swiglu(static_cast<float>(mxfp4_dot(gate.data() + at, xr, W)),
                                            static_cast<float>(mxfp4_dot(up.data() + at, xr, W))));
            }
            const Q8Row a8 = q8_1(ea, blocks_of(c, kAtExperts, r * 3 + static_cast<int>(k), F), follow(kAtExperts));
            for (int i = 0; i < W; ++i) {
              const size_t at = (static_cast<size_t>(e) * W + static_cast<size_t>(i)) * down_row;
              y[static_cast<size_t>(i)] += weights[k] * static_cast<float>(mxfp4_dot(down.data() + at, a8, F));
            }
          }
        }
        const std::vector<float> yf = as_floats(y);
        x[r] = as_floats(ref::hc_post_mix(yf.data(), mid[r].data(), W, ffn_coef[r].data()));
      }
    }
    for (int r = 0; r < R; ++r) {
      out.hidden[r] = as_vec(as_floats(ref::hc_pre_mix(x[r].data(), W, ffn_coef[r].data())));
      out.normed[r] = as_vec(as_floats(ref::rms_norm(out.hidden[r].data(), W, out_norm.data(), 1e-20)));
    }
    return out;
  }

  // The head's biased logits and confidence of a row with the final rows given, after `token`.
  // With the engine's blocks of the normed row, on their side of its near ties (`follow`), and
  // the logits before the bias in `plain` when given.
  void head(const Vec& hidden, const Vec& normed, int32_t token, Vec& biased, double& confidence,
            const kernels::Q81Block* engine = nullptr, Follow* follow = nullptr, Vec* plain = nullptr) const {
    biased = q8_0_times(output, W, V, {q8_1(normed, engine, follow)})[0];
    if (plain != nullptr) *plain = biased;
    const uint16_t* m = w1.data() + static_cast<size_t>(token) * 256;
    for (int v = 0; v < V; ++v) {
      double acc = 0;
      for (int k = 0; k < 256; ++k)
        acc += static_cast<double>(ref::bf16_float(w2[static_cast<size_t>(v) * 256 + k])) * ref::bf16_float(m[k]);
      biased[static_cast<size_t>(v)] += acc;
    }
    double z = 0;
    for (int i = 0; i < W; ++i) z += conf[static_cast<size_t>(i)] * hidden[static_cast<size_t>(i)];
    for (int k = 0; k < 256; ++k) z += conf[static_cast<size_t>(W + k)] * ref::bf16_float(m[k]);
    confidence = 1 / (1 + std::exp(-z));
  }
};

// What a block left in the drafter's buffers: the last stage's rows by name, the head's results.
struct Result {
  std::map<std::string, std::vector<float>> rows;
  std::vector<int> meta, ids, cand_ids;
  std::vector<float> cand_probs;
  const std::vector<float>& operator[](const std::string& name) const { return rows.at(name); }
};

Result grab(const DsparkStageBuffers& b, const DsparkHeadBuffers& hb) {
  Result r;
  const auto get = [&](const char* name, const void* p, size_t per_row, int rows = R) {
    std::vector<float>& v = r.rows[name];
    v.resize(per_row * static_cast<size_t>(rows));
    EXPECT_EQ(cudaMemcpy(v.data(), p, v.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  };
  get("A", b.streams[0], 4 * W);
  get("B", b.streams[1], 4 * W);
  get("attn_coef", b.attn_coef, 24);
  get("ffn_coef", b.ffn_coef[0], 24);
  get("kv", b.kv, KV);
  get("block_kv", b.block_kv, KV);
  get("lat", b.lat, 1280);
  get("q", b.q, H * D);
  get("attn", b.attn, H * D);
  get("mid", b.out_tmp, 8192);
  get("attn_out", b.attn_out, W);
  get("in", b.in, W);
  get("in_norm", b.in_norm, W);
  get("route_w", b.route_w, 3);
  get("gate_up", b.gate_up, F, R * 3);
  get("down", b.down, W, R * 3);
  get("sh_act", b.sh_act, F);
  get("shared", b.shared, W);
  get("moe_out", b.moe_out, W);
  get("hidden", b.hidden, W);
  get("normed", b.normed, W);
  r.ids.resize(R * 3);
  EXPECT_EQ(cudaMemcpy(r.ids.data(), b.route_ids, r.ids.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  r.meta.resize(kDsparkMetaWords);
  r.cand_ids.resize(R * kDsparkCandidates);
  r.cand_probs.resize(R * kDsparkCandidates);
  EXPECT_EQ(cudaMemcpy(r.meta.data(), b.meta, kDsparkMetaWords * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(r.cand_ids.data(), hb.cand_ids, r.cand_ids.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(cudaMemcpy(r.cand_probs.data(), hb.cand_probs, r.cand_probs.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  return r;
}

double rms(const Vec& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

// Row r (of `per_row` values) of an engine buffer.
Vec row_of(const std::vector<float>& v, int r, size_t per_row) {
  return Vec(v.begin() + static_cast<int64_t>(r * per_row), v.begin() + static_cast<int64_t>((r + 1) * per_row));
}

// The largest difference of `got` from `want`, over want's RMS.
double off(const Vec& got, const Vec& want) {
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  const double scale = rms(want);
  return scale == 0 ? worst : worst / scale;
}

// The last stage checked step by step from the engine's own inputs to each step, each within what
// float sums in another order allow (the engine and the reference then put a value on the same
// q8_1 code but where its float and double values straddle a code boundary).
void expect_last_stage_follows(const BlockFixture& f, const Result& e, int drafts) {
  const StageHost& h = f.st[2];
  // Products, norms and turns of float rows whose inputs are the engine's: 1e-5 of the row's
  // RMS covers float accumulation over up to 32,768 terms.
  constexpr double kTight = 1e-5;
  std::vector<Vec> keys;
  for (int64_t p = f.first_cached; p < f.position; ++p) {
    const std::vector<uint16_t>& c = f.context.at(p * 4 + 2);
    Vec k(KV);
    for (int i = 0; i < KV; ++i) k[static_cast<size_t>(i)] = half_to_float(c[static_cast<size_t>(i)]);
    keys.push_back(k);
  }
  for (int r = 0; r < R; ++r) {
    Vec k = ref::rms_norm(row_of(e["kv"], r, KV).data(), KV, h.kv_norm.data(), 1e-20);
    ref::rope_turn(k.data(), KV, f.inv_freq.data(), static_cast<int32_t>(f.position + r));
    EXPECT_LT(off(row_of(e["block_kv"], r, KV), k), kTight) << "block K/V row " << r;
    keys.push_back(row_of(e["block_kv"], r, KV));
  }
  for (int r = 0; r < R; ++r) {
    const int32_t pos = static_cast<int32_t>(f.position + r);
    Vec q = q8_0_times(f.q_b, 1280, H * D, {q8_1(row_of(e["lat"], r, 1280))})[0];
    for (int hd = 0; hd < H; ++hd) ref::rope_turn(q.data() + hd * D, D, f.inv_freq.data(), pos);
    EXPECT_LT(off(row_of(e["q"], r, H * D), q), kTight) << "query heads of row " << r;
    // Attention over the cached context and all five block rows, with each head's sink.
    const Vec eq = row_of(e["q"], r, H * D);
    Vec attn(static_cast<size_t>(H) * D, 0.0);
    for (int hd = 0; hd < H; ++hd) {
      std::vector<double> sc(keys.size());
      double mx = h.sinks[static_cast<size_t>(hd)];
      for (size_t j = 0; j < keys.size(); ++j) {
        double dot = 0;
        for (int i = 0; i < D; ++i) dot += eq[static_cast<size_t>(hd * D + i)] * keys[j][static_cast<size_t>(i)];
        sc[j] = dot / std::sqrt(512.0);
        mx = std::max(mx, sc[j]);
      }
      double den = std::exp(h.sinks[static_cast<size_t>(hd)] - mx);
      double* o = attn.data() + hd * D;
      for (size_t j = 0; j < keys.size(); ++j) {
        const double ex = std::exp(sc[j] - mx);
        den += ex;
        for (int i = 0; i < D; ++i) o[i] += ex * keys[j][static_cast<size_t>(i)];
      }
      for (int i = 0; i < D; ++i) o[i] /= den;
      ref::rope_turn(o, D, f.inv_freq.data(), pos, 1.0, true);
    }
    EXPECT_LT(off(row_of(e["attn"], r, H * D), attn), kTight) << "attention of row " << r;
    // The grouped projection from the engine's attention row, then attn_output_b.
    const Q8Row a8 = q8_1(row_of(e["attn"], r, H * D));
    Vec mid(8192);
    const size_t rb = 4096 / 32 * 34;
    for (int g = 0; g < 8; ++g) {
      const std::vector<uint8_t> part(f.o_a.begin() + static_cast<int64_t>(rb) * g * 1024,
                                      f.o_a.begin() + static_cast<int64_t>(rb) * (g + 1) * 1024);
      const Vec y = q8_0_times(part, 4096, 1024, {a8}, g * 4096)[0];
      std::copy(y.begin(), y.end(), mid.begin() + g * 1024);
    }
    EXPECT_LT(off(row_of(e["mid"], r, 8192), mid), kTight) << "grouped projection of row " << r;
    const Vec ao = q8_0_times(f.o_b, 8192, W, {q8_1(row_of(e["mid"], r, 8192))})[0];
    EXPECT_LT(off(row_of(e["attn_out"], r, W), ao), kTight) << "attention output of row " << r;

    // The feed-forward half from the engine's streams and coefficients.
    const std::vector<float> B(e["B"].begin() + static_cast<int64_t>(r) * 4 * W,
                               e["B"].begin() + static_cast<int64_t>(r + 1) * 4 * W);
    const Vec fc = ref::hc_coefficients(B.data(), W, h.hc_fn[1].data(), h.hc_scale[1].data(), h.hc_base[1].data(),
                                        1e-20, 1e-6, 20);
    const Vec efc = row_of(e["ffn_coef"], r, 24);
    EXPECT_LT(off(efc, fc), kTight) << "feed-forward coefficients of row " << r;
    const std::vector<double> ac = row_of(e["attn_coef"], r, 24);
    const Vec in = ref::hc_pre_mix(B.data(), W, ac.data());
    EXPECT_LT(off(row_of(e["in"], r, W), in), kTight) << "feed-forward input of row " << r;
    const Vec ein = row_of(e["in_norm"], r, W);
    EXPECT_LT(off(ein, ref::rms_norm(row_of(e["in"], r, W).data(), W, h.ffn_norm.data(), 1e-20)), kTight)
        << "feed-forward norm of row " << r;
    const std::vector<float> fin(ein.begin(), ein.end());
    std::vector<int32_t> ids;
    Vec weights, logits;
    double gap = 0;
    ref::route_row(fin.data(), W, h.router.data(), h.bias.data(), kKept, 3, 1.5, ids, weights, logits, gap);
    ASSERT_GT(gap, 1e-4) << "row " << r << " routes near a tie";
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(e.ids[static_cast<size_t>(r * 3 + k)], ids[static_cast<size_t>(k)]) << "pick " << k << " of row " << r;
      EXPECT_NEAR(e["route_w"][static_cast<size_t>(r * 3 + k)], weights[static_cast<size_t>(k)],
                  1e-5 * std::fabs(weights[static_cast<size_t>(k)]))
          << "weight " << k << " of row " << r;
    }
    const Q8Row x8 = q8_1(ein);
    const Vec g = q8_0_times(h.sh_gate, W, F, {x8})[0], u = q8_0_times(h.sh_up, W, F, {x8})[0];
    Vec act(F);
    for (int j = 0; j < F; ++j) act[static_cast<size_t>(j)] = swiglu(g[static_cast<size_t>(j)], u[static_cast<size_t>(j)]);
    EXPECT_LT(off(row_of(e["sh_act"], r, F), act), kTight) << "shared expert's SwiGLU of row " << r;
    const Vec sh = q8_0_times(h.sh_down, F, W, {q8_1(row_of(e["sh_act"], r, F))})[0];
    EXPECT_LT(off(row_of(e["shared"], r, W), sh), kTight) << "shared expert of row " << r;
    Vec moe = row_of(e["shared"], r, W);
    for (int k = 0; k < 3; ++k) {
      const int slot = r * 3 + k;
      const int ex = e.ids[static_cast<size_t>(slot)];
      const Vec down = row_of(e["down"], slot, W);
      if (r >= drafts) {
        // The last stage's undrafted rows: no expert ran, the down rows are zeros.
        EXPECT_EQ(rms(down), 0.0) << "row " << r << " ran its experts";
        continue;
      }
      ASSERT_TRUE(ex >= 0 && ex < kLive) << "pick " << k << " of row " << r;
      const size_t gate_row = W / 32 * 17, down_row = F / 32 * 17;
      Vec ea(F);
      for (int j = 0; j < F; ++j) {
        const size_t at = (static_cast<size_t>(ex) * F + static_cast<size_t>(j)) * gate_row;
        ea[static_cast<size_t>(j)] = swiglu(mxfp4_dot(f.gate.data() + at, x8, W), mxfp4_dot(f.up.data() + at, x8, W));
      }
      EXPECT_LT(off(row_of(e["gate_up"], slot, F), ea), kTight) << "expert gate and up of pick " << slot;
      const Q8Row a8e = q8_1(row_of(e["gate_up"], slot, F));
      Vec y(W);
      for (int i = 0; i < W; ++i) {
        const size_t at = (static_cast<size_t>(ex) * W + static_cast<size_t>(i)) * down_row;
        y[static_cast<size_t>(i)] = mxfp4_dot(f.down.data() + at, a8e, F);
      }
      EXPECT_LT(off(down, y), kTight) << "expert down of pick " << slot;
      for (int i = 0; i < W; ++i)
        moe[static_cast<size_t>(i)] += e["route_w"][static_cast<size_t>(slot)] * down[static_cast<size_t>(i)];
    }
    EXPECT_LT(off(row_of(e["moe_out"], r, W), moe), kTight) << "feed-forward output of row " << r;
    const std::vector<float> mo(e["moe_out"].begin() + static_cast<int64_t>(r) * W,
                                e["moe_out"].begin() + static_cast<int64_t>(r + 1) * W);
    const Vec A = ref::hc_post_mix(mo.data(), B.data(), W, efc.data());
    EXPECT_LT(off(row_of(e["A"], r, 4 * W), A), kTight) << "streams after row " << r;
    const std::vector<float> ea(e["A"].begin() + static_cast<int64_t>(r) * 4 * W,
                                e["A"].begin() + static_cast<int64_t>(r + 1) * 4 * W);
    const Vec hid = ref::hc_pre_mix(ea.data(), W, efc.data());
    EXPECT_LT(off(row_of(e["hidden"], r, W), hid), kTight) << "final row " << r;
    EXPECT_LT(off(row_of(e["normed"], r, W), ref::rms_norm(row_of(e["hidden"], r, W).data(), W, f.out_norm.data(), 1e-20)),
              kTight)
        << "final norm of row " << r;
  }
}

// A greedy block of 4 drafts anchored at 40 over the cached context 30..39: its last stage step
// by step, the whole block against the plain drafter, the head; then the same block's head
// sampled twice with one seed and once with another.
TEST(Ds41DsparkBlock, ABlockFollowsThePlainDrafter) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const auto fixture = std::make_unique<BlockFixture>();
  BlockFixture& f = *fixture;
  const int drafts = 4, token = 77;
  std::string err;
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::from_weights(std::move(f.owned), 0, 2, err);
  ASSERT_NE(d, nullptr) << err;
  DsparkDraft draft;
  EXPECT_FALSE(d->draft_begin(0, token, f.position, drafts, err));
  EXPECT_EQ(err, "dspark draft: the drafter has no rows of the main model");
  ASSERT_TRUE(d->set_model_rows(f.output_matrix, V, f.mask,
                                [&](int32_t t, std::vector<float>& row, std::string& e) {
                                  if (t != token) {
                                    e = "no row " + std::to_string(t);
                                    return false;
                                  }
                                  row = f.anchor;
                                  return true;
                                },
                                err))
      << err;
  EXPECT_FALSE(d->draft_end(draft, err));
  EXPECT_EQ(err, "dspark draft: no block was started");
  EXPECT_FALSE(d->draft_begin(2, token, f.position, drafts, err));
  EXPECT_EQ(err, "dspark draft: window out of range");
  EXPECT_FALSE(d->draft_begin(0, 5, f.position, drafts, err));
  EXPECT_EQ(err, "no row 5") << "the anchor row reader's own text";

  // The context: features of positions 30..39 taken into window 0; the reference reads the
  // rows the intake wrote.
  const std::vector<float> features = floats(10 * static_cast<size_t>(W), 21, -2.0f, 2.0f);
  ASSERT_TRUE(d->take_features(0, f.first_cached, 10, features.data(), err)) << err;
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  for (int s = 0; s < 3; ++s) {
    std::vector<uint16_t> store(static_cast<size_t>(kDsparkRing) * KV);
    ASSERT_EQ(cudaMemcpy(store.data(), d->window_store(s), store.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int64_t p = f.first_cached; p < f.position; ++p)
      f.context[p * 4 + s].assign(store.begin() + (p % kDsparkRing) * KV, store.begin() + (p % kDsparkRing + 1) * KV);
  }

  // The block's stages run plainly (a graph's replay gives the same bits) with their q8_1 inputs
  // captured for the reference to follow.
  std::vector<DsparkStageCapture> captured;
  d->set_graphs(false);
  dspark_stage_capture(&captured);
  const bool begun = d->draft_begin(0, token, f.position, drafts, err);
  dspark_stage_capture(nullptr);
  ASSERT_TRUE(begun) << err;
  ASSERT_TRUE(d->draft_end(draft, err)) << err;
  ASSERT_EQ(captured.size(), 3u);
  EXPECT_EQ(d->blocks(), 1);
  EXPECT_EQ(draft.drafts, drafts);
  EXPECT_EQ(draft.sampled, 0);
  EXPECT_EQ(draft.position, f.position);
  EXPECT_EQ(draft.token, token);
  const Result got = grab(d->stage_buffers(), d->head_buffers());
  EXPECT_EQ(got.meta[5], f.first_cached) << "the context's start";
  EXPECT_EQ(got.meta[10], f.position - f.first_cached) << "the context's length";
  for (int i = 0; i < drafts; ++i) EXPECT_EQ(draft.ids[i], got.meta[static_cast<size_t>(kDsparkMetaIds + i)]);
  expect_last_stage_follows(f, got, drafts);

  // The whole block from the same inputs, the reference on the engine's side of each near tie.
  // On its own roundings the reference parts from the engine where a value lies within float
  // roundings of a q8_1 half step (its double sums and the engine's float ones differ in the last
  // bits): the next product then differs by a code step times a weight row, and each later
  // rounding turns that into more code steps (measured: the final rows 1.1% to 1.8% of their
  // largest value apart). Taking the engine's codes and scales within the tie window (2e-6 of the
  // row's largest, about 16 float roundings; measured: 3 codes and a scale of the attention rows
  // and 2 codes of the feed-forward input, the widest 1.4e-7 from its midpoint, none kept beyond
  // the window), the two runs differ by float roundings only: the engine's float sums of up to
  // 32,768 terms and its approximate exponential and division (measured: the final rows within
  // 2.6e-7 of their largest value, before and after the output norm). The bound is 2e-6 of the
  // largest value, the tie window again. A 1% fault far exceeds it: routed expert 1's output
  // x 1.01 in stage 0 of the reference puts the final rows 1.0% to 1.4% of their largest apart,
  // head 7's value rows x 1.01 there 1.4% to 1.8%, expert 1's output x 1.01 in the engine's down
  // kernel 1.1% to 1.7% (and tens of thousands of codes at every kind of input kept beyond the
  // window). The last stage is held to 1e-5 step by step above.
  constexpr double kRowBound = 2e-6;
  Follows follows{};
  const Block want = f.reference(drafts, &captured, &follows);
  ASSERT_GT(want.gap, 1e-3) << "the fixture routes a row near a tie";
  for (int s = 0; s < 3; ++s)
    for (int r = 0; r < R; ++r)
      for (int32_t id : want.ids[s][r]) ASSERT_TRUE(id >= 0 && id < kLive) << s << " " << r;
  for (int r = 0; r < R; ++r) {
    const Vec hid = row_of(got["hidden"], r, W), nrm = row_of(got["normed"], r, W);
    double worst = 0, worst_n = 0;
    for (int i = 0; i < W; ++i) {
      worst = std::max(worst, std::fabs(hid[static_cast<size_t>(i)] - want.hidden[r][static_cast<size_t>(i)]));
      worst_n = std::max(worst_n, std::fabs(nrm[static_cast<size_t>(i)] - want.normed[r][static_cast<size_t>(i)]));
    }
    std::printf("row %d: final row off %.2e, normed %.2e of the largest\n", r,
                worst / ref::largest_of(want.hidden[r]), worst_n / ref::largest_of(want.normed[r]));
    EXPECT_LT(worst, kRowBound * ref::largest_of(want.hidden[r])) << "final row " << r;
    EXPECT_LT(worst_n, kRowBound * ref::largest_of(want.normed[r])) << "normed final row " << r;
  }

  // The head on the engine's final rows: each drafted token is the reference's argmax where the
  // lead over the runner-up exceeds the logits' float noise (1e-3), and the chain goes on from
  // the engine's token; the confidence within 1e-5 (a float dot of 5,376 terms, then a sigmoid).
  int32_t prev = token;
  int decided = 0;
  for (int i = 0; i < drafts; ++i) {
    Vec biased;
    double c = 0;
    f.head(row_of(got["hidden"], i, W), row_of(got["normed"], i, W), prev, biased, c);
    const int32_t drafted = got.meta[static_cast<size_t>(kDsparkMetaIds + i)];
    const auto best = std::max_element(biased.begin(), biased.end());
    double second = -1e300;
    for (size_t v = 0; v < biased.size(); ++v)
      if (v != static_cast<size_t>(best - biased.begin())) second = std::max(second, biased[v]);
    if (*best - second > 1e-3) {
      EXPECT_EQ(drafted, best - biased.begin()) << "draft " << i;
      ++decided;
    }
    EXPECT_NEAR(draft.conf[i], c, 1e-5) << "draft " << i;
    prev = drafted;
  }
  EXPECT_GE(decided, 3) << "too few drafts decided to test the head";

  // The head on the reference's final rows, on the engine's side of the near ties of its q8_1
  // input (the greedy head's blocks and logits, before the sampled heads below overwrite them),
  // after the engine's tokens: the logits within the rows' bound of the largest (one more float
  // sum of 5,120 terms; measured 1.1e-7), and each drafted token the reference's biased argmax
  // where the lead over the runner-up is at least ten bounds (measured: every draft, the smallest
  // lead 3.1e-2 of the largest logit). The planted faults above move the logits 1.6% to 2.2%.
  const DsparkHeadBuffers& hb = d->head_buffers();
  std::vector<kernels::Q81Block> head_q8(static_cast<size_t>(drafts) * W / 32);
  std::vector<float> logits(static_cast<size_t>(drafts) * V);
  ASSERT_EQ(cudaMemcpy(head_q8.data(), hb.q8, head_q8.size() * sizeof(kernels::Q81Block), cudaMemcpyDeviceToHost),
            cudaSuccess);
  ASSERT_EQ(cudaMemcpy(logits.data(), hb.logits, logits.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  prev = token;
  int close = 0;
  double logits_off = 0, smallest_gap = 1e300;
  for (int i = 0; i < drafts; ++i) {
    Vec biased, plain;
    double c = 0;
    f.head(want.hidden[i], want.normed[i], prev, biased, c, head_q8.data() + static_cast<size_t>(i) * W / 32,
           &follows[kAtHead], &plain);
    const double largest = ref::largest_of(plain);
    double worst = 0;
    for (int v = 0; v < V; ++v)
      worst = std::max(worst, std::fabs(logits[static_cast<size_t>(i * V + v)] - plain[static_cast<size_t>(v)]));
    logits_off = std::max(logits_off, worst / largest);
    EXPECT_LT(worst, kRowBound * largest) << "logits of draft " << i;
    const auto best = std::max_element(biased.begin(), biased.end());
    double second = -1e300;
    for (size_t v = 0; v < biased.size(); ++v)
      if (v != static_cast<size_t>(best - biased.begin())) second = std::max(second, biased[v]);
    const int32_t drafted = got.meta[static_cast<size_t>(kDsparkMetaIds + i)];
    smallest_gap = std::min(smallest_gap, (*best - second) / largest);
    if (*best - second >= 10 * kRowBound * largest)
      EXPECT_EQ(drafted, best - biased.begin()) << "draft " << i << " on the reference's rows";
    else
      ++close;
    prev = drafted;
  }
  std::printf("head: logits off %.2e of the largest, smallest top-two gap %.2e of it, %d of %d drafts closer than "
              "ten bounds\n",
              logits_off, smallest_gap, close, drafts);
  for (int site = 0; site < kAtSites; ++site) {
    const Follow& fl = follows[static_cast<size_t>(site)];
    EXPECT_EQ(fl.kept, 0) << "engine codes of the " << kAtNames[site] << " beyond the tie window";
    std::printf("%-20s codes taken %6lld, scales taken %3lld (widest margin %.2e), kept %lld (nearest %.2e)\n",
                kAtNames[site], static_cast<long long>(fl.codes), static_cast<long long>(fl.scales), fl.widest,
                static_cast<long long>(fl.kept), fl.nearest);
  }
  // (No pick is near a tie either: the smallest routing gap, 2.6e-2 of selection scores near 50
  // (their bias), is 5e-4 of a score, far above a router's tie window of 2e-5 of it.)
  std::printf("smallest routing gap %.2e\n", want.gap);
  EXPECT_LE(close, 1) << "too few drafts decided on the reference's rows";

  // Sampled (the head again on the block's final rows): one seed gives one block, candidates and
  // all; every drawn token is a candidate; another seed draws otherwise.
  const auto sampled = [&](uint64_t seed) {
    DsparkDrawMeta meta;
    meta.counter_base = f.position;
    meta.seed = seed;
    meta.top_k = 64;
    meta.min_keep = 1;
    meta.temperature = 4.0f;
    EXPECT_EQ(cudaMemcpy(const_cast<DsparkDrawMeta*>(hb.draw), &meta, sizeof(meta), cudaMemcpyHostToDevice),
              cudaSuccess);
    dspark_run_head(d->weights(), f.output_matrix, V, 5, true, hb, d->stream());
    EXPECT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
    return grab(d->stage_buffers(), hb);
  };
  const Result a = sampled(1234), b = sampled(1234), c = sampled(99);
  EXPECT_EQ(a.meta, b.meta);
  EXPECT_EQ(a.cand_ids, b.cand_ids);
  EXPECT_EQ(a.cand_probs, b.cand_probs);
  for (int i = 0; i < 5; ++i) {
    const auto first = a.cand_ids.begin() + i * kDsparkCandidates;
    EXPECT_NE(std::find(first, first + kDsparkCandidates, a.meta[static_cast<size_t>(kDsparkMetaIds + i)]),
              first + kDsparkCandidates)
        << "draft " << i << " is no candidate";
  }
  EXPECT_NE(std::vector<int>(a.meta.begin() + kDsparkMetaIds, a.meta.end()),
            std::vector<int>(c.meta.begin() + kDsparkMetaIds, c.meta.end()))
      << "another seed drew the same five tokens";
}

// A sampled block for a vocabulary past the draw's 262,144 logits is refused before anything
// runs (this drafter has no stage weights: a block that ran would fault); an anchor row that
// cannot be read fails the block in the reader's own words; neither leaves a block to end.
TEST(Ds41DsparkBlock, ASampledBlockPastTheLargestVocabularyIsRefused) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  auto weights = std::make_unique<DsparkWeights>();
  weights->target_layers = {1};
  std::string err;
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::from_weights(std::move(weights), 0, 1, err);
  ASSERT_NE(d, nullptr) << err;
  ASSERT_TRUE(d->set_model_rows(DsparkMatrix{}, 262145, std::vector<float>(W, 0.5f),
                                [](int32_t t, std::vector<float>& row, std::string& e) {
                                  if (t == 3) {
                                    e = "no row 3";
                                    return false;
                                  }
                                  row.assign(W, 1.0f);
                                  return true;
                                },
                                err))
      << err;
  DsparkDrawMeta meta;
  meta.temperature = 0.7f;
  EXPECT_FALSE(d->draft_begin(0, 1, 10, 3, err, &meta));
  EXPECT_EQ(err, "dspark draft: dspark_sample_row: vocab exceeds 262144");
  EXPECT_FALSE(d->draft_begin(0, 3, 10, 3, err, nullptr));
  EXPECT_EQ(err, "no row 3");
  DsparkDraft draft;
  EXPECT_FALSE(d->draft_end(draft, err));
  EXPECT_EQ(err, "dspark draft: no block was started");
  EXPECT_EQ(d->blocks(), 0);
}

}  // namespace
}  // namespace trevik::models::deepseek41
