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
#include <utility>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/mmq/mmq.h"
#include "prefill/peer_share.h"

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

struct Layer {
  int64_t T = 0, k = 0, D = 0, F = 0;
  std::vector<int32_t> ids;
  std::vector<float> weights;
  std::vector<Blob> blobs;
  std::vector<uint16_t> x, shared;  // f16 inputs, bf16 shared expert rows
  std::vector<float> gate;
};

Layer make_layer(const pf::Geometry& g, std::vector<int32_t> ids, std::vector<float> weights, int experts,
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
void expect_matches_model(const Layer& L, const std::vector<uint16_t>& got) {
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

// The chunk buffers of a layer on the main card.
struct Buffers {
  int64_t P;
  Dev<uint16_t> dx, dshared, sorted, swiglu, out;
  Dev<float> dx32, dgate, dweights, gate_up, outputs;
  Dev<int32_t> dpos, drow;
  std::vector<std::unique_ptr<Dev<uint16_t>>> pair_buffers;
  q::ExpertRows rows;
  static std::vector<float> widen(const std::vector<uint16_t>& x) {
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = half_value(x[i]);
    return out;
  }
  Buffers(const Layer& L, const q::ExpertSplit& split, int pairs)
      : P(L.T * L.k), dx(L.x), dshared(L.shared), sorted(static_cast<size_t>(P * L.D)),
        swiglu(static_cast<size_t>(P * L.F)), out(static_cast<size_t>(L.T * L.D)), dx32(widen(L.x)), dgate(L.gate),
        dweights(L.weights), gate_up(static_cast<size_t>(P * 2 * L.F)), outputs(static_cast<size_t>(P * L.D)),
        dpos(split.pair_position), drow(split.position_row) {
    for (int i = 0; i < pairs; ++i) {
      pair_buffers.push_back(std::make_unique<Dev<uint16_t>>(static_cast<size_t>(2 * L.F * L.D)));
      rows.pairs[i].gate_up = pair_buffers.back()->p;
      pair_buffers.push_back(std::make_unique<Dev<uint16_t>>(static_cast<size_t>(L.D * L.F)));
      rows.pairs[i].down = pair_buffers.back()->p;
    }
    rows.sorted_f16 = sorted.p;
    rows.gate_up = gate_up.p;
    rows.swiglu = swiglu.p;
    rows.outputs = outputs.p;
  }
};

TEST(ExpertProducts, MoeLayerOnTheDequantPathMatchesADoubleModel) {
  Geometry geometry;
  const pf::Geometry g = pf::current_geometry();
  // Experts 0..4 with 2, 4, 2, 1 and 1 rows; expert 1 appears as both first and second pick.
  const Layer L = make_layer(g, {0, 1, 1, 2, 2, 0, 3, 1, 1, 4},
                             {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f}, 5, 2);
  q::ExpertSplitInputs in;
  in.experts = 5;
  in.top_k = 2;
  in.ids = L.ids.data();
  in.pairs = L.T * L.k;
  q::ExpertSplit split;
  std::string error;
  ASSERT_TRUE(q::route_experts(in, split, error)) << error;
  ASSERT_EQ(5u, split.gpu_experts.size());
  std::vector<std::unique_ptr<Dev<uint8_t>>> dblobs;
  std::vector<const uint8_t*> blob_ptrs;
  for (const Blob& b : L.blobs) dblobs.push_back(std::make_unique<Dev<uint8_t>>(b.bytes));
  for (int32_t e : split.gpu_experts) blob_ptrs.push_back(dblobs[static_cast<size_t>(e)]->p);
  Buffers B(L, split, 8);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  Dev<uint8_t> ws(size_t(1 << 20));
  {
    pf::Gemm gemm;
    ASSERT_TRUE(gemm.init(stream, nullptr, 0, ws.p, 1 << 20, error)) << error;
    q::sort_activations(B.dx.p, B.drow.p, B.sorted.p, B.P, L.D, stream);
    q::run_gpu_dequant(gemm, split, blob_ptrs, B.rows, L.D, L.F, stream);
    pf::moe_combine(B.outputs.p, B.dpos.p, B.dweights.p, B.dshared.p, B.dgate.p, B.out.p, L.T, L.k, stream);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
    EXPECT_EQ(0, gemm.paths().gemm_ex) << "card 0: the pinned algorithm serves every width";
  }
  cudaStreamDestroy(stream);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i < 5 ? i : -1, B.rows.pairs[i].holds) << "expert i in pair i mod 8";
  expect_matches_model(L, B.out.get());
}

// The same layer split between the main card and a peer share on a second card: the peer tier
// holds experts 1 and 3, which the greedy pick hands over within the share's rows; their rows come
// back behind the GPU rows and the combine reads every pick at its sorted position.
TEST(ExpertProducts, MoeLayerWithAPeerShareMatchesADoubleModel) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  ASSERT_TRUE(pf::mmq::covers(42));
  const pf::Geometry g = pf::current_geometry();  // the flash widths: planar Q2_0 blobs on the peer
  const Layer L = make_layer(g, {0, 1, 2, 0, 3, 1, 0, 2}, {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f},
                             4, 2);
  q::ExpertSplitInputs in;
  in.experts = 4;
  in.top_k = 2;
  in.ids = L.ids.data();
  in.pairs = L.T * L.k;
  in.in_peer_tier = [](int32_t e) { return e == 1 || e == 3; };
  in.peer_pick = true;
  in.peer_capacity = L.T * L.k;
  q::ExpertSplit split;
  std::string error;
  ASSERT_TRUE(q::route_experts(in, split, error)) << error;
  ASSERT_EQ((std::vector<int32_t>{0, 2}), split.gpu_experts);
  ASSERT_EQ((std::vector<int32_t>{1, 3}), split.peer_experts);

  std::vector<std::unique_ptr<Dev<uint8_t>>> main_blobs, peer_blobs;
  std::vector<const uint8_t*> blob_ptrs;
  for (int32_t e : split.gpu_experts) {
    main_blobs.push_back(std::make_unique<Dev<uint8_t>>(L.blobs[static_cast<size_t>(e)].bytes));
    blob_ptrs.push_back(main_blobs.back()->p);
  }
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  std::vector<const uint8_t*> on_peer(4, nullptr);
  for (int32_t e : split.peer_experts) {
    peer_blobs.push_back(std::make_unique<Dev<uint8_t>>(L.blobs[static_cast<size_t>(e)].bytes));
    on_peer[static_cast<size_t>(e)] = peer_blobs.back()->p;
  }
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  const auto experts = q::peer_expert_list(split, [&](int32_t e) { return on_peer[static_cast<size_t>(e)]; }, L.T);
  ASSERT_EQ(2u, experts.size());
  EXPECT_TRUE(experts[0].new_group);
  EXPECT_FALSE(experts[1].new_group) << "3 rows within the 4-token launch budget";

  pf::PeerShare share;
  pf::PeerShare::Config config;
  config.width = static_cast<uint64_t>(L.D);
  config.expert_width = static_cast<uint64_t>(L.F);
  config.staging_bytes = q::q2_peer_staging_bytes(L.D, L.F);
  config.activation_bytes = pf::mmq::q8_1_bytes(static_cast<uint64_t>(L.T), static_cast<uint64_t>(L.D));
  config.tokens = static_cast<uint64_t>(L.T);
  config.rows = static_cast<uint64_t>(L.T * L.k);
  config.experts = 4;
  config.experts_per_group = 16;
  config.launch_rows = static_cast<uint64_t>(L.T);
  ASSERT_TRUE(pf::PeerShare::create(share, 0, 1, config, error)) << error;

  Buffers B(L, split, 2);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  Dev<uint8_t> ws(size_t(1 << 20));
  {
    pf::Gemm gemm;
    ASSERT_TRUE(gemm.init(stream, nullptr, 0, ws.p, 1 << 20, error)) << error;
    const pf::PeerShare::Layer layer = q::q2_peer_layer(L.D, L.F);
    q::sort_activations(B.dx.p, B.drow.p, B.sorted.p, B.P, L.D, stream);
    ASSERT_TRUE(q::peer_experts(share, layer, split, experts, B.dx32.p, static_cast<int32_t>(L.T), B.outputs.p, L.D,
                                stream, error))
        << error;
    q::run_gpu_dequant(gemm, split, blob_ptrs, B.rows, L.D, L.F, stream);
    ASSERT_TRUE(share.finish(stream, error)) << error;
    pf::moe_combine(B.outputs.p, B.dpos.p, B.dweights.p, B.dshared.p, B.dgate.p, B.out.p, L.T, L.k, stream);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  }
  cudaStreamDestroy(stream);
  expect_matches_model(L, B.out.get());
}


// A streaming chunk's layer: experts 0, 2 and 3 stream through a ring of two slots (the copy
// thread waits for the releases), expert 5 streams but has no rows and is released without a
// product, experts 1 and 4 are resident. The combined rows match the double model; an expert
// that is neither streamed nor resident fails the layer and still releases every entry.
TEST(ExpertProducts, StreamedLayerMatchesADoubleModel) {
  Geometry geometry;
  const pf::Geometry g = pf::current_geometry();
  Layer L = make_layer(g, {0, 1, 1, 2, 2, 0, 3, 1, 1, 4},
                       {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f}, 6, 2);
  q::ExpertSplitInputs in;
  in.experts = 6;
  in.top_k = 2;
  in.ids = L.ids.data();
  in.pairs = L.T * L.k;
  q::ExpertSplit split;
  std::string error;
  ASSERT_TRUE(q::route_experts(in, split, error)) << error;
  std::vector<std::unique_ptr<Dev<uint8_t>>> resident;
  for (int e : {1, 4}) resident.push_back(std::make_unique<Dev<uint8_t>>(L.blobs[static_cast<size_t>(e)].bytes));
  auto resident_blob = [&](int32_t e) -> const uint8_t* {
    return e == 1 ? resident[0]->p : e == 4 ? resident[1]->p : nullptr;
  };
  q::StreamSources src;
  src.n_layers = 1;
  src.experts = 6;
  src.layer_end = 1;
  src.resident = [](int32_t, int32_t e) { return e == 1 || e == 4; };
  src.blob = [&](int32_t, int32_t e) -> const uint8_t* { return L.blobs[static_cast<size_t>(e)].bytes.data(); };
  src.ram_resident = [](int32_t, int32_t) { return true; };
  src.blob_bytes = [&](int32_t) { return static_cast<uint64_t>(pf::blob_bytes(g)); };
  q::ExpertRing ring;
  for (int s = 0; s < 2; ++s) {
    uint8_t* p = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&p, static_cast<size_t>(pf::blob_bytes(g))));
    cudaEvent_t r, f;
    ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&r, cudaEventDisableTiming));
    ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&f, cudaEventDisableTiming));
    ring.slots.push_back(p);
    ring.ready.push_back(r);
    ring.free.push_back(f);
  }
  ring.used.assign(2, 0);
  ring.order.assign(2, 0);
  cudaStream_t compute = nullptr, copy = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  Dev<uint8_t> ws(size_t(1 << 20));
  for (bool lose_resident : {false, true}) {
    SCOPED_TRACE(lose_resident ? "expert 4 neither streamed nor resident" : "all served");
    Buffers B(L, split, 8);
    q::ExpertStream stream;
    ASSERT_TRUE(stream.start(src, &ring, nullptr, 0, -1, copy, error)) << error;
    ASSERT_EQ(4u, stream.entries().size()) << "experts 0, 2, 3 and 5";
    pf::Gemm gemm;
    ASSERT_TRUE(gemm.init(compute, nullptr, 0, ws.p, 1 << 20, error)) << error;
    q::sort_activations(B.dx.p, B.drow.p, B.sorted.p, B.P, L.D, compute);
    int64_t resident_uses = 0;
    auto blob_of = [&](int32_t e) { return lose_resident && e == 4 ? nullptr : resident_blob(e); };
    const bool ok = q::run_gpu_streamed(gemm, split, 0, stream, blob_of, B.rows, L.D, L.F, compute, &resident_uses,
                                        error);
    stream.join();  // every entry released: the copy thread ends on its own
    EXPECT_EQ(4, stream.issued());
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    if (lose_resident) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("prefill: an expert is neither resident, streamed nor on the peer", error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(2, resident_uses);
    pf::moe_combine(B.outputs.p, B.dpos.p, B.dweights.p, B.dshared.p, B.dgate.p, B.out.p, L.T, L.k, compute);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    expect_matches_model(L, B.out.get());
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
  for (size_t s = 0; s < 2; ++s) {
    cudaFree(ring.slots[s]);
    cudaEventDestroy(ring.ready[s]);
    cudaEventDestroy(ring.free[s]);
  }
}

}  // namespace qwen4exp_expert_products_test
