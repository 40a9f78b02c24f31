// A small DFlash 2 drafter pack for the family's tests: a "dflash2" section of BF16 tensors (some
// stored again as Q8_0 blocks or NVFP4 planes), its meta object and the plain CPU model of the
// same weights. 2 layers by default, blocks of 4, 1 key/value head of 128, rank 32, top_k 8,
// window 16.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <cuda_fp16.h>

#include "../support/dflash2_model.h"
#include "../support/plane_refs.h"
#include "pack/json.h"

namespace trevik::test::dflash2_pack {

using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::Dflash2Model;
using testing_support::half_value;

inline constexpr int64_t kE = 256, kV = 512;

// Q8_0 blocks of a rows x k matrix and their dequantized values.
inline void q8_0(const std::vector<float>& x, std::vector<uint8_t>& bytes, std::vector<float>& values) {
  bytes.assign(x.size() / 32 * 34, 0);
  values.resize(x.size());
  for (size_t b = 0; b < x.size() / 32; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + static_cast<size_t>(i)]));
    const __half d = __float2half_rn(amax / 127.0f);
    uint16_t dbits;
    std::memcpy(&dbits, &d, 2);
    const float dv = half_value(dbits);
    std::memcpy(bytes.data() + b * 34, &dbits, 2);
    for (int i = 0; i < 32; ++i) {
      const float v = x[b * 32 + static_cast<size_t>(i)];
      const int q = dv == 0 ? 0 : static_cast<int>(std::lround(v / dv));
      const auto c = static_cast<int8_t>(std::clamp(q, -127, 127));
      bytes[b * 34 + 2 + static_cast<size_t>(i)] = static_cast<uint8_t>(c);
      values[b * 32 + static_cast<size_t>(i)] = dv * c;
    }
  }
}

// The drafter's tiny pack: a "dflash2" section of BF16 tensors, its meta and the CPU model of
// the same weights. 2 layers, blocks of 4, 2 query heads and 1 key/value head of 128, target
// layers 0 and 2 of a 4-layer target 256 wide, ff 256, groups of 64 channels, rank 32, top_k 8,
// window 16.
// The pack's shape: the tiny default, or a wider one.
struct PackShape {
  int64_t E = kE, V = kV, layers = 2, heads = 2, ff = 256, group = 64;
  int32_t block = 4;  // rows of a draft block: the anchor and block - 1 drafts
  std::vector<int32_t> targets = {0, 2};
};

struct Pack {
  Dflash2Model m;
  std::vector<uint8_t> section;
  std::map<std::string, std::string> settings;           // member -> JSON text
  std::map<std::string, std::map<std::string, std::string>> tensors;  // name -> member -> JSON text
  std::mt19937 rng{7};

  std::vector<float> add(const std::string& name, int64_t n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    while (section.size() % 16 != 0) section.push_back(0);
    tensors[name] = {{"offset", std::to_string(section.size())}, {"bytes", std::to_string(2 * n)}};
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) {
      const uint16_t b = bf16_rn(u(rng));
      x = bf16_value(b);
      section.push_back(static_cast<uint8_t>(b & 0xff));
      section.push_back(static_cast<uint8_t>(b >> 8));
    }
    return v;
  }
  std::vector<float> matrix(const std::string& name, int64_t rows, int64_t cols, float gain = 1.0f) {
    const float a = gain * std::sqrt(3.0f / static_cast<float>(cols));
    return add(name, rows * cols, -a, a);
  }

  Pack() : Pack(PackShape{}) {}
  explicit Pack(const PackShape& shape) {
    Dflash2Model& d = m;
    d.E = shape.E;
    d.T = static_cast<int64_t>(shape.targets.size());
    d.V = shape.V;
    d.block = shape.block;
    d.heads = shape.heads;
    d.kv_heads = 1;
    d.ff = shape.ff;
    d.group = shape.group;
    d.rank = 32;
    d.top_k = 8;
    d.window = 16;
    d.ring = 16 + 64;
    d.mask = 5;
    d.causal = false;
    d.eps = 1e-6;
    d.theta = 10000.0;
    std::string targets = "[";
    for (size_t i = 0; i < shape.targets.size(); ++i)
      targets += (i ? ", " : "") + std::to_string(shape.targets[i]);
    settings = {{"layers", std::to_string(shape.layers)},
                {"block", std::to_string(shape.block)},
                {"mask_token_id", "5"},
                {"window", "16"}, {"heads", std::to_string(shape.heads)}, {"kv_heads", "1"},
                {"head_dim", "128"}, {"ff", std::to_string(shape.ff)}, {"conv_group", std::to_string(shape.group)},
                {"rank", "32"}, {"top_k", "8"}, {"causal", "false"}, {"rope_theta", "10000"}, {"eps", "1e-06"},
                {"target_layers", targets + "]"}};
    const int64_t E = d.E, G = E / d.group;
    d.fc = matrix("fc.weight", E, d.L());
    d.hidden_norm = add("hidden_norm.weight", E, 0.8f, 1.2f);
    d.final_norm = add("norm.weight", E, 0.8f, 1.2f);
    d.selector = matrix("candidate_selector.hidden_projection.weight", d.rank, E);
    d.pred = add("candidate_selector.predecessor_codebook", d.V * d.rank, -0.5f, 0.5f);
    d.succ = add("candidate_selector.successor_codebook", d.V * d.rank, -0.5f, 0.5f);
    for (int64_t l = 0; l < shape.layers; ++l) {
      testing_support::Dflash2ModelLayer y;
      const std::string p = "layers." + std::to_string(l) + ".";
      y.q = matrix(p + "self_attn.q_proj.weight", d.qw(), E);
      y.k = matrix(p + "self_attn.k_proj.weight", d.kvw(), E);
      y.v = matrix(p + "self_attn.v_proj.weight", d.kvw(), E);
      y.o = matrix(p + "self_attn.o_proj.weight", E, d.qw(), 0.5f);
      y.gate = matrix(p + "mlp.gate_proj.weight", d.ff, E);
      y.up = matrix(p + "mlp.up_proj.weight", d.ff, E);
      y.down = matrix(p + "mlp.down_proj.weight", E, d.ff, 0.5f);
      y.conv_a = matrix(p + "attention_conv.kernel_projection.weight", 4 * G, E, 0.1f);
      y.conv_m = matrix(p + "mlp_conv.kernel_projection.weight", 4 * G, E, 0.1f);
      y.in_norm = add(p + "input_layernorm.weight", E, 0.8f, 1.2f);
      y.post_norm = add(p + "post_attention_layernorm.weight", E, 0.8f, 1.2f);
      y.q_norm = add(p + "self_attn.q_norm.weight", 128, 0.8f, 1.2f);
      y.k_norm = add(p + "self_attn.k_norm.weight", 128, 0.8f, 1.2f);
      y.base_a = add(p + "attention_conv.base_kernel", 4 * E, -0.3f, 0.3f);
      y.base_m = add(p + "mlp_conv.base_kernel", 4 * E, -0.3f, 0.3f);
      // The first tap of each convolution near 1, so the block's own row dominates.
      for (int64_t i = 0; i < E; ++i) {
        y.base_a[static_cast<size_t>(i)] += 1.0f;
        y.base_m[static_cast<size_t>(i)] += 1.0f;
        y.base_a[static_cast<size_t>(2 * E + i)] += 1.0f;
        y.base_m[static_cast<size_t>(2 * E + i)] += 1.0f;
      }
      for (const std::string& b : {p + "attention_conv.base_kernel", p + "mlp_conv.base_kernel"}) {
        const auto& v = b == p + "attention_conv.base_kernel" ? y.base_a : y.base_m;
        const size_t off = std::stoul(tensors[b]["offset"]);
        for (size_t i = 0; i < v.size(); ++i) {
          const uint16_t bits = bf16_rn(v[i]);
          section[off + 2 * i] = static_cast<uint8_t>(bits & 0xff);
          section[off + 2 * i + 1] = static_cast<uint8_t>(bits >> 8);
        }
      }
      for (auto* v : {&y.base_a, &y.base_m})
        for (float& x : *v) x = bf16_value(bf16_rn(x));
      d.layers.push_back(y);
    }
  }

  // Stores a matrix again as Q8_0 blocks or NVFP4 planes at the section's end; `values` takes
  // the values the new form holds.
  void requantize(const std::string& name, int64_t rows, int64_t cols, bool nvfp4, std::vector<float>& values) {
    std::vector<uint8_t> bytes;
    std::vector<float> coded;
    float gs = 1.0f;
    if (nvfp4)
      bytes = testing_support::nvfp4_planes_ref(values, rows, cols, gs, &coded);
    else
      q8_0(values, bytes, coded);
    values = coded;
    while (section.size() % 16 != 0) section.push_back(0);
    auto& t = tensors[name];
    t["offset"] = std::to_string(section.size());
    t["bytes"] = std::to_string(bytes.size());
    t["type"] = nvfp4 ? "\"NVFP4_PLANES\"" : "\"Q8_0\"";
    if (nvfp4) {
      char text[64];
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(gs));
      t["scale"] = text;
    }
    section.insert(section.end(), bytes.begin(), bytes.end());
  }

  std::string meta_text() const {
    std::string s = "{\"dflash2\": {";
    for (const auto& [k, v] : settings) s += "\"" + k + "\": " + v + ", ";
    s += "\"tensors\": {";
    bool first = true;
    for (const auto& [name, members] : tensors) {
      s += std::string(first ? "" : ", ") + "\"" + name + "\": {";
      bool inner = true;
      for (const auto& [k, v] : members) {
        s += std::string(inner ? "" : ", ") + "\"" + k + "\": " + v;
        inner = false;
      }
      s += "}";
      first = false;
    }
    return s + "}}}";
  }
  pack::JsonValue meta() const {
    pack::JsonValue v;
    std::string error;
    const std::string text = meta_text();
    EXPECT_TRUE(pack::parse_json(text.data(), text.size(), v, error)) << error;
    return v;
  }
};


}  // namespace trevik::test::dflash2_pack
