// What the tests of a prompt chunk's MoE layer share: planar Q2_0 blobs and blobs in the CPU
// pool's layout with their values in double, a layer of fixed routings with its f16 inputs and
// shared expert rows, the double model its combined rows are held against, and blobs in host
// memory behind an expert source.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "../kernels_cpu_pool/pool_fixture.h"
#include "../support/device_vector.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "prefill/kernels/prefill_kernels.h"
#include "tests/support/quiet_expert_source.h"

namespace trevik::models::qwen4exp::testing_support::planar {

namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;

inline float half_value(uint16_t h) { return trevik::testing_support::half_value(h); }
inline uint16_t half_bits(float f) {
  // Round to nearest even through the f32 bits; the values here are at most 2 in magnitude, and
  // those below the smallest normal half become a signed zero (the draws of random inputs hit
  // such values now and then).
  uint32_t b;
  std::memcpy(&b, &f, 4);
  const uint32_t sign = (b >> 16) & 0x8000u;
  const int32_t exp = static_cast<int32_t>((b >> 23) & 0xFF) - 127 + 15;
  if (exp <= 0) return static_cast<uint16_t>(sign);
  uint32_t mant = b & 0x7FFFFFu;
  uint32_t h = (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}
inline float bf16_value(uint16_t b) {
  const uint32_t w = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
inline uint16_t bf16_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

// A planar Q2_0 blob: 2-bit codes (value code - 1) four to a byte, gate/up then down, then one f16
// scale per 64 values; the expanded values in double.
struct Blob {
  std::vector<uint8_t> bytes;
  std::vector<double> gate_up, down;  // 2F x D (rows interleaved), D x F
};
inline Blob make_blob(const pf::Geometry& g, uint32_t seed) {
  const int64_t gu_bytes = 2 * g.ffn * g.width / 4, down_bytes = g.width * g.ffn / 4;
  Blob b;
  b.bytes.assign(static_cast<size_t>(pf::blob_bytes(g)), 0);
  std::mt19937 rng(seed);
  for (int64_t i = 0; i < gu_bytes + down_bytes; ++i) b.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  std::uniform_real_distribution<float> mag(0.5f, 1.5f);
  for (int64_t s = 0; s < (gu_bytes + down_bytes) / 16; ++s) {
    const uint16_t h = half_bits((rng() & 1 ? 1.0f : -1.0f) * mag(rng) / 64.0f);
    b.bytes[static_cast<size_t>(gu_bytes + down_bytes + 2 * s)] = static_cast<uint8_t>(h);
    b.bytes[static_cast<size_t>(gu_bytes + down_bytes + 2 * s + 1)] = static_cast<uint8_t>(h >> 8);
  }
  b.gate_up.resize(static_cast<size_t>(4 * gu_bytes));
  b.down.resize(static_cast<size_t>(4 * down_bytes));
  for (int64_t i = 0; i < gu_bytes + down_bytes; ++i) {
    const uint8_t* sb = &b.bytes[static_cast<size_t>(gu_bytes + down_bytes + 2 * (i / 16))];
    const double scale = half_value(static_cast<uint16_t>(sb[0] | sb[1] << 8));
    for (int k = 0; k < 4; ++k) {
      const double v = scale * (((b.bytes[static_cast<size_t>(i)] >> (2 * k)) & 3) - 1);
      if (i < gu_bytes) {
        b.gate_up[static_cast<size_t>(4 * i + k)] = v;
      } else {
        b.down[static_cast<size_t>(4 * (i - gu_bytes) + k)] = v;
      }
    }
  }
  return b;
}

struct Layer {
  int64_t T = 0, k = 0, D = 0, F = 0;
  std::vector<int32_t> ids;
  std::vector<float> weights;
  std::vector<Blob> blobs;
  std::vector<uint16_t> x, shared;  // f16 inputs, bf16 shared expert rows
  std::vector<float> gate;
};

inline Layer make_layer(const pf::Geometry& g, std::vector<int32_t> ids, std::vector<float> weights, int experts,
                 int64_t k) {
  Layer L;
  L.D = g.width;
  L.F = g.ffn;
  L.k = k;
  L.T = static_cast<int64_t>(ids.size()) / k;
  L.ids = std::move(ids);
  L.weights = std::move(weights);
  for (int e = 0; e < experts; ++e) L.blobs.push_back(make_blob(g, 500u + e));
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  L.x.resize(static_cast<size_t>(L.T * L.D));
  L.shared.resize(L.x.size());
  L.gate.resize(static_cast<size_t>(L.T));
  for (auto& v : L.x) v = half_bits(u(rng));
  for (auto& v : L.shared) v = bf16_bits(0.1f * u(rng));
  for (auto& v : L.gate) v = 2.0f * u(rng);
  return L;
}

// The layer's combined rows against the double model: each token's weighted picks of
// down(silu(gate) x up) plus its gated shared row.
inline void expect_matches_model(const Layer& L, const std::vector<uint16_t>& got) {
  const int64_t D = L.D, F = L.F;
  for (int64_t t = 0; t < L.T; ++t) {
    std::vector<double> ref(static_cast<size_t>(D), 0.0);
    for (int64_t j = 0; j < L.k; ++j) {
      const Blob& b = L.blobs[static_cast<size_t>(L.ids[static_cast<size_t>(t * L.k + j)])];
      std::vector<double> s(static_cast<size_t>(F));
      for (int64_t f = 0; f < F; ++f) {
        double gv = 0, uv = 0;
        for (int64_t c = 0; c < D; ++c) {
          const double xv = half_value(L.x[static_cast<size_t>(t * D + c)]);
          gv += b.gate_up[static_cast<size_t>((2 * f) * D + c)] * xv;
          uv += b.gate_up[static_cast<size_t>((2 * f + 1) * D + c)] * xv;
        }
        s[static_cast<size_t>(f)] = gv / (1.0 + std::exp(-gv)) * uv;
      }
      for (int64_t r = 0; r < D; ++r) {
        double y = 0;
        for (int64_t f = 0; f < F; ++f) y += b.down[static_cast<size_t>(r * F + f)] * s[static_cast<size_t>(f)];
        ref[static_cast<size_t>(r)] += L.weights[static_cast<size_t>(t * L.k + j)] * y;
      }
    }
    const double sg = 1.0 / (1.0 + std::exp(-static_cast<double>(L.gate[static_cast<size_t>(t)])));
    double row_max = 0;
    for (int64_t r = 0; r < D; ++r) {
      ref[static_cast<size_t>(r)] += sg * bf16_value(L.shared[static_cast<size_t>(t * D + r)]);
      row_max = std::fmax(row_max, std::fabs(ref[static_cast<size_t>(r)]));
    }
    for (int64_t r = 0; r < D; ++r) {
      const double want = ref[static_cast<size_t>(r)], have = bf16_value(got[static_cast<size_t>(t * D + r)]);
      // The main card's path: the bf16 output rounds by up to 2^-9 of the value and the f16
      // SwiGLU rows by 2^-11 each. The peer's q8_1 activations and SwiGLU rows carry up to 2^-8 of
      // each row's largest value per term, which over the sums stays well inside 2e-2 of the
      // row's largest value; 2e-2 covers both paths.
      ASSERT_NEAR(want, have, 2e-2 * row_max) << "token " << t << " column " << r;
    }
  }
}

// A blob in the CPU pool's layout of `f` (gate rows, up rows, down rows in their block formats)
// with its values in double, gate and up rows interleaved as in the planar blobs.
inline Blob pool_blob(const cpu::ActivationFormat& f, uint32_t seed) {
  std::mt19937 rng(seed);
  Blob b;
  b.bytes = cpu::test::make_blob(f, rng);
  const int64_t D = f.n_in, F = f.n_ff;
  auto decode = [&](int32_t type, uint64_t offset, uint64_t row_bytes, int64_t rows, int64_t n) {
    std::vector<float> v(static_cast<size_t>(rows * n));
    for (int64_t r = 0; r < rows; ++r)
      cpu::block_formats[type].to_float(b.bytes.data() + offset + static_cast<uint64_t>(r) * row_bytes,
                                        v.data() + r * n, n);
    return v;
  };
  const std::vector<float> gate = decode(f.gate_type, 0, f.gate_row_bytes, F, D);
  const std::vector<float> up = decode(f.up_type, f.up_offset, f.up_row_bytes, F, D);
  const std::vector<float> down = decode(f.down_type, f.down_offset, f.down_row_bytes, D, F);
  b.gate_up.resize(static_cast<size_t>(2 * F * D));
  for (int64_t r = 0; r < F; ++r)
    for (int64_t c = 0; c < D; ++c) {
      b.gate_up[static_cast<size_t>(2 * r * D + c)] = gate[static_cast<size_t>(r * D + c)];
      b.gate_up[static_cast<size_t>((2 * r + 1) * D + c)] = up[static_cast<size_t>(r * D + c)];
    }
  b.down.assign(down.begin(), down.end());
  return b;
}

// Blobs in host memory: `in_ram` are held in RAM, the others only reachable through a read.
class BlobSource : public trevik::test::QuietExpertSource {
 public:
  std::vector<const std::vector<uint8_t>*> blobs;
  std::vector<bool> in_ram;
  uint64_t count = 0;
  const void* blob(int64_t, int64_t e) override {
    ++count;
    return blobs[static_cast<size_t>(e)]->data();
  }
  uint64_t lookups() const override { return count; }
  const void* peek(int64_t, int64_t e) const override {
    return in_ram[static_cast<size_t>(e)] ? blobs[static_cast<size_t>(e)]->data() : nullptr;
  }
};

}  // namespace trevik::models::qwen4exp::testing_support::planar
