// A MoE layer of a prompt chunk over the main card's dequantise-and-multiply products: the split
// of fixed routings, the sorted activations, every GPU expert's planar Q2_0 blob through the
// dequant pairs and Gemm, and the combine, against a double model of the layer.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_expert_products_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

float half_value(uint16_t h) { return trevik::testing_support::half_value(h); }
uint16_t half_bits(float f) {
  // Round to nearest even through the f32 bits (the values here are normal halves).
  uint32_t b;
  std::memcpy(&b, &f, 4);
  const uint32_t sign = (b >> 16) & 0x8000u;
  const int32_t exp = static_cast<int32_t>((b >> 23) & 0xFF) - 127 + 15;
  uint32_t mant = b & 0x7FFFFFu;
  uint32_t h = (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}
float bf16_value(uint16_t b) {
  const uint32_t w = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
uint16_t bf16_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

struct Geometry {
  Geometry() { trevik::kernels::set_native_geometry(1); }
  ~Geometry() { trevik::kernels::set_native_geometry(0); }
};

// A planar Q2_0 blob: 2-bit codes (value code - 1) four to a byte, gate/up then down, then one f16
// scale per 64 values; the expanded values in double.
struct Blob {
  std::vector<uint8_t> bytes;
  std::vector<double> gate_up, down;  // 2F x D (rows interleaved), D x F
};
Blob make_blob(const pf::Geometry& g, uint32_t seed) {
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

TEST(ExpertProducts, MoeLayerOnTheDequantPathMatchesADoubleModel) {
  Geometry geometry;
  const pf::Geometry g = pf::current_geometry();
  const int64_t D = g.width, F = g.ffn, T = 5, k = 2, E = 5;
  // Experts 0..4 with 2, 4, 2, 1 and 1 rows; expert 1 appears as both first and second pick.
  const std::vector<int32_t> ids = {0, 1, 1, 2, 2, 0, 3, 1, 1, 4};
  const std::vector<float> weights = {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f};
  q::ExpertSplitInputs in;
  in.experts = E;
  in.top_k = k;
  in.ids = ids.data();
  in.pairs = T * k;
  q::ExpertSplit split;
  std::string error;
  ASSERT_TRUE(q::route_experts(in, split, error)) << error;
  ASSERT_EQ(5u, split.gpu_experts.size());

  std::vector<Blob> blobs;
  std::vector<std::unique_ptr<Dev<uint8_t>>> dblobs;
  std::vector<const uint8_t*> blob_ptrs;
  for (int e = 0; e < E; ++e) {
    blobs.push_back(make_blob(g, 500u + e));
    dblobs.push_back(std::make_unique<Dev<uint8_t>>(blobs.back().bytes));
  }
  for (int32_t e : split.gpu_experts) blob_ptrs.push_back(dblobs[static_cast<size_t>(e)]->p);

  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<uint16_t> x(static_cast<size_t>(T * D)), shared(static_cast<size_t>(T * D));
  std::vector<float> gate(static_cast<size_t>(T));
  for (auto& v : x) v = half_bits(u(rng));
  for (auto& v : shared) v = bf16_bits(0.1f * u(rng));
  for (auto& v : gate) v = 2.0f * u(rng);

  const int64_t P = T * k;
  Dev<uint16_t> dx(x), dshared(shared), sorted(static_cast<size_t>(P * D)), swiglu(static_cast<size_t>(P * F));
  Dev<uint16_t> out(static_cast<size_t>(T * D));
  Dev<float> dgate(gate), dweights(weights), gate_up(static_cast<size_t>(P * 2 * F)), outputs(static_cast<size_t>(P * D));
  Dev<int32_t> dpos(split.pair_position), drow(split.position_row);
  std::vector<std::unique_ptr<Dev<uint16_t>>> pair_buffers;
  q::ExpertRows rows;
  for (auto& p : rows.pairs) {
    pair_buffers.push_back(std::make_unique<Dev<uint16_t>>(static_cast<size_t>(2 * F * D)));
    p.gate_up = pair_buffers.back()->p;
    pair_buffers.push_back(std::make_unique<Dev<uint16_t>>(static_cast<size_t>(D * F)));
    p.down = pair_buffers.back()->p;
  }
  rows.sorted_f16 = sorted.p;
  rows.gate_up = gate_up.p;
  rows.swiglu = swiglu.p;
  rows.outputs = outputs.p;

  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  Dev<uint8_t> ws(size_t(1 << 20));
  {
    pf::Gemm gemm;
    ASSERT_TRUE(gemm.init(stream, nullptr, 0, ws.p, 1 << 20, error)) << error;
    q::sort_activations(dx.p, drow.p, sorted.p, P, D, stream);
    q::run_gpu_dequant(gemm, split, blob_ptrs, rows, D, F, stream);
    pf::moe_combine(outputs.p, dpos.p, dweights.p, dshared.p, dgate.p, out.p, T, k, stream);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
    EXPECT_EQ(0, gemm.paths().gemm_ex) << "card 0: the pinned algorithm serves every width";
  }
  cudaStreamDestroy(stream);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i < 5 ? i : -1, rows.pairs[i].holds) << "expert i in pair i mod 8";

  const auto got = out.get();
  double worst = 0;
  for (int64_t t = 0; t < T; ++t) {
    std::vector<double> ref(static_cast<size_t>(D), 0.0);
    for (int64_t j = 0; j < k; ++j) {
      const Blob& b = blobs[static_cast<size_t>(ids[static_cast<size_t>(t * k + j)])];
      std::vector<double> s(static_cast<size_t>(F));
      for (int64_t f = 0; f < F; ++f) {
        double gv = 0, uv = 0;
        for (int64_t c = 0; c < D; ++c) {
          const double xv = half_value(x[static_cast<size_t>(t * D + c)]);
          gv += b.gate_up[static_cast<size_t>((2 * f) * D + c)] * xv;
          uv += b.gate_up[static_cast<size_t>((2 * f + 1) * D + c)] * xv;
        }
        s[static_cast<size_t>(f)] = gv / (1.0 + std::exp(-gv)) * uv;
      }
      for (int64_t r = 0; r < D; ++r) {
        double y = 0;
        for (int64_t f = 0; f < F; ++f) y += b.down[static_cast<size_t>(r * F + f)] * s[static_cast<size_t>(f)];
        ref[static_cast<size_t>(r)] += weights[static_cast<size_t>(t * k + j)] * y;
      }
    }
    const double sg = 1.0 / (1.0 + std::exp(-static_cast<double>(gate[static_cast<size_t>(t)])));
    double row_max = 0;
    for (int64_t r = 0; r < D; ++r) {
      ref[static_cast<size_t>(r)] += sg * bf16_value(shared[static_cast<size_t>(t * D + r)]);
      row_max = std::fmax(row_max, std::fabs(ref[static_cast<size_t>(r)]));
    }
    for (int64_t r = 0; r < D; ++r) {
      const double want = ref[static_cast<size_t>(r)], have = bf16_value(got[static_cast<size_t>(t * D + r)]);
      worst = std::fmax(worst, std::fabs(have - want) / row_max);
      // The bf16 output rounds by up to 2^-9 of the value, the f16 SwiGLU rows by 2^-11 each over
      // 512 terms and the f32 sums by far less: 8e-3 of the row's largest value holds them all.
      ASSERT_NEAR(want, have, 8e-3 * row_max) << "token " << t << " column " << r;
    }
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

}  // namespace qwen4exp_expert_products_test
