// What the prompt attention layer's tests share: dense tensors put on the card by name, and one
// attention layer with a dense feed-forward of the 2048-wide shape (16 query heads, 2 key/value
// heads of 256, an indexer of 4 heads of 256) over an 8-row S8 token table.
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

#include "models/qwen4exp/geometry.h"
#include "pack/dense_index.h"
#include "prefill/kernels/prefill_kernels.h"
#include "tests/support/device_vector.h"

namespace trevik::test::prompt_attention_model {

constexpr int W = 2048, HC = 4 * W, HQ = 16, HK = 2, DH = 256, HI = 4, DI = 256, F = 512, kRows = 8, kCells = 64;

// Tensors on the card by name: each put copies its bytes into an allocation of its own.
struct CardTensors {
  trevik::pack::DenseTensors dense;
  std::vector<std::unique_ptr<trevik::testing_support::DeviceVector<uint8_t>>> bytes;

  trevik::pack::DenseTensor& put(const std::string& name, const void* data, size_t n) {
    std::vector<uint8_t> v(n);
    std::memcpy(v.data(), data, n);
    bytes.push_back(std::make_unique<trevik::testing_support::DeviceVector<uint8_t>>(v));
    trevik::pack::DenseTensor& t = dense.entries[name];
    t.address = reinterpret_cast<uint64_t>(bytes.back()->p);
    t.bytes = n;
    return t;
  }
  // The S8 token table "token_embd.weight" of `rows` x `width` codes drawn from `rng`, values
  // (code - 128) / 64 (exact in bfloat16): the codes, then an f32 scale of 1/64 for each 64 of
  // them. Returns the codes.
  std::vector<uint8_t> s8_token_table(int rows, int width, std::mt19937& rng) {
    std::vector<uint8_t> table(static_cast<size_t>(rows) * width);
    for (auto& b : table) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> codes = table;
    table.resize(codes.size() + static_cast<size_t>(rows) * width / 64 * 4);
    for (size_t at = codes.size(); at < table.size(); at += 4) {
      const float scale = 1.0f / 64.0f;
      std::memcpy(table.data() + at, &scale, 4);
    }
    trevik::pack::DenseTensor& e = put("token_embd.weight", table.data(), table.size());
    e.ne0 = width;
    e.ne1 = rows;
    e.code_bits = 8;
    e.bias = -128;
    e.group = 64;
    e.code_plane_bytes = codes.size();
    e.scale_plane_bytes = table.size() - codes.size();
    return codes;
  }
};

// Random BF16 and F32 tensors, and dense matrices as Q8_0 blocks for the native products or as
// int8 copies (the pack's dense_i8 section), drawn from one generator in the order they are put.
struct Weights : CardTensors {
  std::mt19937 rng;
  std::uniform_real_distribution<float> u{-1.0f, 1.0f};

  explicit Weights(uint32_t seed) : rng(seed) {}

  // F32 values a + b u.
  std::vector<float> f32(const std::string& name, size_t n, float a, float b) {
    std::vector<float> v(n);
    for (float& x : v) x = a + b * u(rng);
    trevik::pack::DenseTensor& t = put(name, v.data(), n * 4);
    t.ne0 = static_cast<int64_t>(n);
    t.ne1 = 1;
    return v;
  }
  void bf16(const std::string& name, int rows, int cols, float scale) {
    std::vector<uint16_t> v(static_cast<size_t>(rows) * cols);
    for (uint16_t& x : v) {
      const __nv_bfloat16 b = __float2bfloat16_rn(scale * u(rng));
      std::memcpy(&x, &b, 2);
    }
    trevik::pack::DenseTensor& t = put(name, v.data(), v.size() * 2);
    t.form = 1;
    t.ne0 = cols;
    t.ne1 = rows;
  }
  void i8(const std::string& name, int rows, int cols) {
    const size_t codes = static_cast<size_t>(rows) * cols, at = (codes + 15) / 16 * 16;
    std::vector<uint8_t> b(at + static_cast<size_t>(rows) * 4);
    const float base = 1.0f / (127.0f * std::sqrt(static_cast<float>(cols)));
    for (int r = 0; r < rows; ++r) {
      const float scale = base * (1.0f + 0.5f * u(rng));
      std::memcpy(&b[at + static_cast<size_t>(r) * 4], &scale, 4);
    }
    for (size_t i = 0; i < codes; ++i) b[i] = static_cast<uint8_t>(static_cast<int>(rng() % 255) - 127);
    const uint64_t address = put(name + ".i8", b.data(), b.size()).address;
    dense.entries.erase(name + ".i8");
    trevik::pack::DenseTensor& e = dense.entries[name];
    e.i8_address = address;
    e.i8_bytes = b.size();
    e.ne0 = cols;
    e.ne1 = rows;
  }
  void q8(const std::string& name, int rows, int cols) {
    std::vector<uint8_t> b(static_cast<size_t>(rows) * cols / 32 * 34);
    const float base = 1.0f / (127.0f * std::sqrt(static_cast<float>(cols)));
    for (size_t at = 0; at < b.size(); at += 34) {
      const __half s = __float2half(base * (1.0f + 0.5f * u(rng)));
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

// The layer's tensors: its dense matrices natively multiplied or (the int8 pack) as int8 copies,
// the indexer projections then int8 copies as well. `hc_norm` is the spread of the two
// hyper-connection norms around 1.
struct Model {
  Weights w;
  std::vector<float> q_norm;
  Model(bool int8_pack, uint32_t seed, float hc_norm) : w(seed) {
    const int rank = static_cast<int>(trevik::prefill::current_geometry().rank);
    auto dense = [&](const std::string& name, int rows, int cols) {
      if (int8_pack)
        w.i8(name, rows, cols);
      else
        w.q8(name, rows, cols);
    };
    for (const std::string p : {"blk.0.hc_attn_", "blk.0.hc_ffn_"}) {
      w.f32(p + "norm.weight", HC, 1.0f, hc_norm);
      if (int8_pack) {
        w.i8(p + "down.weight", rank, HC);
        w.i8(p + "up.weight", HC, rank);
      } else {
        w.bf16(p + "down.weight", rank, HC, 0.02f);
        w.bf16(p + "up.weight", HC, rank, 0.1f);
      }
      w.bf16(p + "inject.weight", 4, HC, 0.01f);
    }
    dense("blk.0.attn_q.weight", HQ * 2 * DH, W);
    dense("blk.0.attn_k.weight", HK * DH, W);
    dense("blk.0.attn_v.weight", HK * DH, W);
    dense("blk.0.attn_output.weight", W, HQ * DH);
    q_norm = w.f32("blk.0.attn_q_norm.weight", DH, 1.0f, 0.3f);
    w.f32("blk.0.attn_k_norm.weight", DH, 1.0f, 0.3f);
    if (int8_pack) {
      w.i8("blk.0.indexer.q_proj.weight", HI * DI, W);
      w.i8("blk.0.indexer.k_proj.weight", DI, W);
    } else {
      w.bf16("blk.0.indexer.q_proj.weight", HI * DI, W, 0.02f);
      w.bf16("blk.0.indexer.k_proj.weight", DI, W, 0.02f);
    }
    w.f32("blk.0.indexer.q_norm.weight", DI, 1.0f, 0.3f);
    w.f32("blk.0.indexer.k_norm.weight", DI, 1.0f, 0.3f);
    dense("blk.0.ffn_gate.weight", F, W);
    dense("blk.0.ffn_up.weight", F, W);
    dense("blk.0.ffn_down.weight", W, F);
    w.s8_token_table(kRows, W, w.rng);
  }
};

// The model's geometry: one attention layer, no routed experts, the indexer's `top_k` cells a query.
inline models::qwen4exp::ModelGeometry geometry_of(int64_t top_k) {
  models::qwen4exp::ModelGeometry g;
  g.hidden = W;
  g.layers = 1;
  g.attn_interval = 1;
  g.gdn_value_heads = 32;
  g.conv_channels = 2 * 16 * 128 + 32 * 128;
  g.gdn_value_width = 32 * 128;
  g.hc_rank = trevik::prefill::current_geometry().rank;
  g.experts = 0;
  g.expert_width = F;
  g.gate_silu = true;
  g.heads = HQ;
  g.kv_heads = HK;
  g.head_width = DH;
  g.indexer_heads = HI;
  g.indexer_width = DI;
  g.indexer_top_k = top_k;
  return g;
}

}  // namespace trevik::test::prompt_attention_model
