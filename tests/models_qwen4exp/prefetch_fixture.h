// What the tests of the prompt chunk's expert prefetch share: a 2048-wide model of gated-delta-net
// layers with MoE feed-forwards (BF16 hyper-connection matrices, routers and shared gates, Q8_0
// dense matrices, an S8 token table, planar Q2_0 expert blobs), its blobs served from RAM, and its
// geometry.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/quiet_expert_source.h"
#include "models/qwen4exp/geometry.h"
#include "pack/dense_index.h"
#include "prefill/kernels/prefill_kernels.h"

namespace trevik::models::qwen4exp::testing_support::prefetch {

namespace q = trevik::models::qwen4exp;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// The 2048-wide shape with 32 gated-delta-net value heads of 128, MoE layers of 6 routed experts
// of 512 (planar Q2_0 blobs), 2 picks a token; an 8-row token table.
constexpr int W = 2048, HC = 4 * W, KH = 16, V = 32, D = 128, C = 2 * KH * D + V * D, VW = V * D, F = 512,
              kRows = 8, kExperts = 6, kPicks = 2;

inline uint16_t bf_bits(float f) {
  const __nv_bfloat16 b = __float2bfloat16_rn(f);
  uint16_t v;
  std::memcpy(&v, &b, 2);
  return v;
}
inline double bf_value(uint16_t v) {
  __nv_bfloat16 b;
  std::memcpy(&b, &v, 2);
  return __bfloat162float(b);
}

// The model's tensors on the card, entered by name.
struct Weights {
  trevik::pack::DenseTensors dense;
  std::vector<std::unique_ptr<Dev<uint8_t>>> bytes;
  std::mt19937 rng{11};
  std::uniform_real_distribution<float> u{-1.0f, 1.0f};

  trevik::pack::DenseTensor& put(const std::string& name, const void* data, size_t n) {
    std::vector<uint8_t> v(n);
    std::memcpy(v.data(), data, n);
    bytes.push_back(std::make_unique<Dev<uint8_t>>(v));
    trevik::pack::DenseTensor& t = dense.entries[name];
    t.address = reinterpret_cast<uint64_t>(bytes.back()->p);
    t.bytes = n;
    return t;
  }
  void f32(const std::string& name, size_t n, double a, double b) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(a + b * u(rng));
    trevik::pack::DenseTensor& t = put(name, v.data(), n * 4);
    t.ne0 = static_cast<int64_t>(n);
    t.ne1 = 1;
  }
  // BF16 rows x cols of values up to `scale`; their values.
  std::vector<double> bf16(const std::string& name, int rows, int cols, double scale) {
    std::vector<uint16_t> v(static_cast<size_t>(rows) * cols);
    std::vector<double> d(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = bf_bits(static_cast<float>(scale * u(rng)));
      d[i] = bf_value(v[i]);
    }
    trevik::pack::DenseTensor& t = put(name, v.data(), v.size() * 2);
    t.form = 1;
    t.ne0 = cols;
    t.ne1 = rows;
    return d;
  }
  // Q8_0 rows x cols, multiplied natively.
  void q8(const std::string& name, int rows, int cols) {
    const int blocks = cols / 32;
    std::vector<uint8_t> b(static_cast<size_t>(rows) * blocks * 34);
    const float base = 1.0f / (127.0f * std::sqrt(static_cast<float>(cols)));
    for (size_t at = 0; at < b.size(); at += 34) {
      const __half s = __float2half(base * (0.5f + 0.5f * (u(rng) + 1.0f)));
      std::memcpy(&b[at], &s, 2);
      for (int i = 0; i < 32; ++i) b[at + 2 + i] = static_cast<uint8_t>(static_cast<int>(rng() % 255) - 127);
    }
    trevik::pack::DenseTensor& t = put(name, b.data(), b.size());
    t.alt_address = t.address;
    t.alt_form = 8;
    t.ne0 = cols;
    t.ne1 = rows;
  }
};

// A planar Q2_0 blob of random codes with f16 scales near 1/64, one per 64 values.
inline std::vector<uint8_t> make_blob(uint32_t seed) {
  const int64_t codes = (2 * F * W + W * F) / 4;
  std::vector<uint8_t> b(
      static_cast<size_t>(trevik::prefill::blob_bytes(trevik::prefill::current_geometry())), 0);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mag(0.5f, 1.5f);
  for (int64_t i = 0; i < codes; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  for (int64_t g = 0; g < codes / 16; ++g) {
    const __half h = __float2half((rng() & 1 ? 1.0f : -1.0f) * mag(rng) / 64.0f);
    std::memcpy(&b[static_cast<size_t>(codes + 2 * g)], &h, 2);
  }
  return b;
}

// `layers` gated-delta-net layers, each with a MoE feed-forward; BF16 hyper-connection matrices,
// routers and shared gates, Q8_0 dense matrices, an S8 token table; every layer's own blobs.
struct Model {
  Weights w;
  std::vector<std::vector<double>> routers;              // per layer, experts x W
  std::vector<std::vector<std::vector<uint8_t>>> blobs;  // per layer and expert
  std::vector<float> state0;                             // every layer's initial state and history
  explicit Model(int layers) {
    const int rank = static_cast<int>(trevik::prefill::current_geometry().rank);
    for (int l = 0; l < layers; ++l) {
      const std::string blk = "blk." + std::to_string(l) + ".";
      for (const char* half : {"hc_attn_", "hc_ffn_"}) {
        const std::string p = blk + half;
        w.f32(p + "norm.weight", HC, 1.0, 0.2);
        w.bf16(p + "down.weight", rank, HC, 0.02);
        w.bf16(p + "up.weight", HC, rank, 0.1);
        w.bf16(p + "inject.weight", 4, HC, 0.01);
      }
      w.q8(blk + "attn_qkv.weight", C, W);
      w.q8(blk + "attn_gate.weight", VW, W);
      w.q8(blk + "ssm_out.weight", W, VW);
      w.bf16(blk + "ssm_alpha.weight", V, W, 0.03);
      w.bf16(blk + "ssm_beta.weight", V, W, 0.03);
      w.f32(blk + "ssm_conv1d.weight", static_cast<size_t>(4) * C, 0.0, 0.6);
      w.f32(blk + "ssm_norm.weight", D, 1.0, 0.3);
      w.f32(blk + "ssm_dt.bias", V, 0.0, 0.5);
      w.f32(blk + "ssm_a", V, -1.0, 0.5);
      routers.push_back(w.bf16(blk + "ffn_gate_inp.weight", kExperts, W, 0.05));
      w.bf16(blk + "ffn_gate_inp_shexp.weight", 1, W, 0.05);
      w.q8(blk + "ffn_gate_shexp.weight", F, W);
      w.q8(blk + "ffn_up_shexp.weight", F, W);
      w.q8(blk + "ffn_down_shexp.weight", W, F);
      blobs.emplace_back();
      for (int e = 0; e < kExperts; ++e) blobs.back().push_back(make_blob(1000u * (l + 1) + e));
    }
    // The S8 token table: values (code - 128) / 64.
    std::vector<uint8_t> table(static_cast<size_t>(kRows) * W);
    for (auto& b : table) b = static_cast<uint8_t>(w.rng());
    const size_t codes = table.size();
    table.resize(codes + static_cast<size_t>(kRows) * W / 64 * 4);
    for (size_t at = codes; at < table.size(); at += 4) {
      const float scale = 1.0f / 64.0f;
      std::memcpy(table.data() + at, &scale, 4);
    }
    trevik::pack::DenseTensor& e = w.put("token_embd.weight", table.data(), table.size());
    e.ne0 = W;
    e.ne1 = kRows;
    e.code_bits = 8;
    e.bias = -128;
    e.group = 64;
    e.code_plane_bytes = codes;
    e.scale_plane_bytes = table.size() - codes;
    const size_t per_layer = static_cast<size_t>(D) * V * D + 3 * static_cast<size_t>(C);
    state0.resize(per_layer * static_cast<size_t>(layers));
    for (size_t i = 0; i < state0.size(); ++i)
      state0[i] = (i % per_layer < static_cast<size_t>(D) * V * D ? 0.05f : 0.5f) * w.u(w.rng);
  }
};

// Every blob in RAM.
class BlobSource : public trevik::test::QuietExpertSource {
 public:
  const Model* model = nullptr;
  const void* blob(int64_t l, int64_t e) override { return peek(l, e); }
  const void* peek(int64_t l, int64_t e) const override {
    return model->blobs[static_cast<size_t>(l)][static_cast<size_t>(e)].data();
  }
};

inline q::ModelGeometry geometry(int layers) {
  q::ModelGeometry g;
  g.hidden = W;
  g.layers = layers;
  g.attn_interval = 4;
  g.gdn_value_heads = V;
  g.conv_channels = C;
  g.gdn_value_width = VW;
  g.hc_rank = trevik::prefill::current_geometry().rank;
  g.experts = kExperts;
  g.experts_used = kPicks;
  g.expert_width = F;
  g.gate_silu = true;
  return g;
}
}  // namespace trevik::models::qwen4exp::testing_support::prefetch
