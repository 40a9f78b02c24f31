// A MoE layer of a prompt chunk over the main card's dequantise-and-multiply products: the split
// of fixed routings, the sorted activations, every GPU expert's planar Q2_0 blob through the
// dequant pairs and Gemm, and the combine, against a double model of the layer; the layer's
// `Experts` with every place an expert can run (cache, ring, peer share, peer tier, CPU pool);
// the routing counts' skip of the expert stream and the peer stage's bounce buffers.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../kernels_cpu_pool/pool_fixture.h"
#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "expert_chunk_fixture.h"
#include "expert_ring_fixture.h"
#include "planar_layer_fixture.h"
#include "kernels/qsa/qsa_records.h"
#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "models/qwen4exp/prefill/expert_products.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/experts.h"
#include "models/qwen4exp/prefill/peer_stage.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "pack/expert_layout.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/mmq/mmq.h"
#include "prefill/mmq/mmq_bytes.h"
#include "prefill/peer_share.h"
#include "tests/support/quiet_expert_source.h"

namespace qwen4exp_expert_products_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::Geometry;
using trevik::models::qwen4exp::testing_support::chunk_share_config;
using trevik::models::qwen4exp::testing_support::Ring;

namespace px = trevik::models::qwen4exp::testing_support::planar;
using namespace px;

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

// The same products on MMQ over 17 experts: a batch of 16 then a batch of 1 (relative offsets
// {0, rows, rows, ...}), the rows quantized to q8_1 in sorted order, each blob unpacked into its
// place of the gather areas, the GPU offset table's absolute and relative parts. Held to the
// double model within the bound above (the q8_1 rows carry up to 2^-8 of a row's largest value
// per term); a batch run from the wrong offsets or a row of the wrong expert misses it by the
// size of the expert's contribution.
TEST(ExpertProducts, MoeLayerOnTheMmqProductsMatchesADoubleModel) {
  Geometry geometry;
  const pf::Geometry g = pf::current_geometry();
  // 11 tokens, 2 picks, 17 experts: pairs 0..16 take every expert once, the last five take
  // experts 16, 3, 0, 16 and 5 again.
  std::vector<int32_t> ids(22);
  for (int i = 0; i < 22; ++i) ids[static_cast<size_t>(i)] = i < 17 ? (i * 5) % 17 : std::vector<int>{16, 3, 0, 16, 5}[i - 17];
  for (int t = 0; t < 11; ++t) ASSERT_NE(ids[static_cast<size_t>(2 * t)], ids[static_cast<size_t>(2 * t + 1)]);
  std::vector<float> weights(22);
  for (int i = 0; i < 22; ++i) weights[static_cast<size_t>(i)] = i % 2 ? 0.375f : 0.625f;
  const Layer L = make_layer(g, ids, weights, 17, 2);
  q::ExpertSplitInputs in;
  in.experts = 17;
  in.top_k = 2;
  in.ids = L.ids.data();
  in.pairs = L.T * L.k;
  q::ExpertSplit split;
  std::string error;
  ASSERT_TRUE(q::route_experts(in, split, error)) << error;
  ASSERT_EQ(17u, split.gpu_experts.size());
  std::vector<std::unique_ptr<Dev<uint8_t>>> dblobs;
  for (const Blob& b : L.blobs) dblobs.push_back(std::make_unique<Dev<uint8_t>>(b.bytes));
  Buffers B(L, split, 0);
  const int64_t P = B.P, pair = q::q2_pair_bytes(L.D, L.F), down = q::q2_down_bytes(L.D, L.F);
  Dev<uint8_t> q8(static_cast<size_t>(pf::mmq::q8_1_bytes(P, L.D))), sq8(static_cast<size_t>(pf::mmq::q8_1_bytes(P, L.F)));
  Dev<uint8_t> gu_area(static_cast<size_t>(16 * (pair + 256))), down_area(static_cast<size_t>(16 * (down + 272)));
  Dev<float> swiglu32(static_cast<size_t>(P * L.F));
  std::vector<int32_t> map(static_cast<size_t>(P));
  for (int64_t i = 0; i < P; ++i) map[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  Dev<int32_t> row_map(map);
  const std::vector<int32_t> table = q::gpu_offset_table(split);
  ASSERT_EQ(17u + 1 + 2 * 17, table.size());
  Dev<int32_t> dtable(table);
  pf::mmq::ContextHolder context = pf::mmq::make_context();
  B.rows.sorted_q8 = q8.p;
  B.rows.swiglu_f32 = swiglu32.p;
  B.rows.swiglu_q8 = sq8.p;
  B.rows.gate_up_area = gu_area.p;
  B.rows.down_area = down_area.p;
  B.rows.row_map = row_map.p;
  B.rows.mmq = &context;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  pf::mmq::quantize(B.dx32.p, B.drow.p, q8.p, 42, L.D, L.D, P, stream);
  int reads = 0;
  for (size_t i = 0; i < split.gpu_experts.size(); ++i)
    q::mmq_expert(split, table, dtable.p, static_cast<int64_t>(i), dblobs[static_cast<size_t>(split.gpu_experts[i])]->p,
                  B.rows, L.D, L.F, [&] { ++reads; }, stream);
  pf::moe_combine(B.outputs.p, B.dpos.p, B.dweights.p, B.dshared.p, B.dgate.p, B.out.p, L.T, L.k, stream);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  cudaStreamDestroy(stream);
  EXPECT_EQ(17, reads) << "each blob's slot handed back once it is read";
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
  const pf::PeerShare::Config config =
      chunk_share_config(L.D, L.F, q::q2_peer_staging_bytes(L.D, L.F), L.T, L.T * L.k, 4);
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


// ---------------------------------------------------------------- the Experts object

namespace cpu = trevik::kernels::cpu;

// The CPU rows of a split (its last cpu_rows sorted positions) against the pool's serial
// reference run on the same f32 inputs, quantized or converted as the CPU task does: the pool
// promises the reference's bits whatever the thread count.
void expect_cpu_rows_equal_reference(const cpu::ActivationFormat& f, const q::ExpertSplit& split,
                                     const std::vector<std::vector<uint8_t>>& blobs, const std::vector<float>& x,
                                     const std::vector<float>& outputs, int64_t pairs) {
  const int64_t D = f.n_in;
  const bool quantized = f.gate_type == 42 && cpu::cpu_has_avx2();
  int64_t checked = 0;
  for (int32_t e = 0; e < static_cast<int32_t>(split.counts.size()); ++e) {
    if (split.cpu_flags.empty() || !split.cpu_flags[static_cast<size_t>(e)]) continue;
    cpu::CpuJob job;
    job.blob = blobs[static_cast<size_t>(e)].data();
    job.rows = split.counts[static_cast<size_t>(e)];
    std::vector<std::unique_ptr<cpu::Int8ActivationBlocks>> blocks;
    std::vector<std::vector<uint8_t>> converted;
    converted.reserve(8);  // the job keeps pointers into it
    std::vector<std::vector<float>> want(static_cast<size_t>(job.rows), std::vector<float>(static_cast<size_t>(D)));
    float* out[8] = {};
    for (int32_t j = 0; j < job.rows; ++j) {
      const int32_t r = split.position_row[static_cast<size_t>(split.offsets[static_cast<size_t>(e)] + j)];
      const float* row = x.data() + r * D;
      if (quantized) {
        blocks.push_back(std::make_unique<cpu::Int8ActivationBlocks>());
        cpu::quantize_activation_blocks(row, static_cast<int>(D), blocks.back().get());
        job.aux[j] = blocks.back().get();
      } else {
        converted.emplace_back(f.gate_act_bytes);
        f.convert(row, converted.back().data());
        job.in[j] = converted.back().data();
      }
      out[j] = want[static_cast<size_t>(j)].data();
    }
    cpu::pooltest::reference_job(f, job, out);
    for (int32_t j = 0; j < job.rows; ++j) {
      const int64_t q = split.offsets[static_cast<size_t>(e)] + j;
      ASSERT_GE(q, pairs - split.cpu_rows) << "CPU rows lie behind the GPU and peer rows";
      const std::vector<float> got(outputs.begin() + q * D, outputs.begin() + (q + 1) * D);
      EXPECT_EQ(-1, cpu::pooltest::first_difference(want[static_cast<size_t>(j)], got))
          << "expert " << e << " row " << j;
      ++checked;
    }
  }
  EXPECT_EQ(split.cpu_rows, checked);
}

// One MoE layer (flash widths, 8 experts, 6 tokens, 2 picks) served from every place at once:
// expert 0 from the main card's cache, expert 1 by the peer share on card 1, expert 2 from the
// peer tier on card 1 through the peer stage, expert 3 copied straight from RAM, expert 4 through
// the staging readers, and experts 5 and 6 (one row each, the fewest) by the CPU pool at a share
// of 0.6 of the four non-resident experts (llround(2.4) = 2); expert 7 has no rows. The combined rows match the
// double model and the CPU rows equal the pool's serial reference bit for bit. Before that, the
// same layer whose staged expert has no blob fails after the CPU task and the peer share have
// started: both are waited for, and the successful run that follows on the same share, pool,
// staging readers and host buffers is unharmed.
TEST(ExpertsLayer, EveryPlaceAtOnceMatchesADoubleModel) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  const pf::Geometry g = pf::current_geometry();
  cpu::ActivationFormat f{};
  std::string error;
  ASSERT_TRUE(cpu::check_native_experts(42, 42, g.width, g.ffn, &f, &error, 0.0f)) << error;
  f.activation.gelu = 0;
  Layer L = make_layer(g, {0, 1, 2, 3, 4, 0, 1, 5, 2, 3, 4, 6},
                       {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f, 0.5f, 0.5f}, 8, 2);
  for (int e : {5, 6}) L.blobs[static_cast<size_t>(e)] = pool_blob(f, 900u + e);
  const uint64_t blob_bytes = static_cast<uint64_t>(pf::blob_bytes(g));
  const int64_t P = L.T * L.k;

  Dev<uint8_t> resident0(L.blobs[0].bytes);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  Dev<uint8_t> share1(L.blobs[1].bytes), tier2(L.blobs[2].bytes);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));

  pf::PeerShare share;
  const pf::PeerShare::Config config =
      chunk_share_config(L.D, L.F, q::q2_peer_staging_bytes(L.D, L.F), L.T, P, 8);
  ASSERT_TRUE(pf::PeerShare::create(share, 0, 1, config, error)) << error;
  q::PeerStage stage;
  ASSERT_TRUE(stage.prepare(1, blob_bytes));
  pf::ExpertStaging staging;
  ASSERT_TRUE(staging.start(blob_bytes, 2));
  cpu::ExpertPool pool(2, 2);
  Ring ring(32, blob_bytes);
  q::ExpertsHost host;
  cudaStream_t compute = nullptr, copy = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  Dev<uint8_t> ws(size_t(1 << 20));
  pf::Gemm gemm;
  ASSERT_TRUE(gemm.init(compute, nullptr, 0, ws.p, 1 << 20, error)) << error;
  const std::vector<float> x32 = Buffers::widen(L.x);
  std::vector<std::vector<uint8_t>> blobs;
  for (const Blob& b : L.blobs) blobs.push_back(b.bytes);

  for (bool lose_staged_blob : {true, false}) {
    SCOPED_TRACE(lose_staged_blob ? "the staged expert has no blob" : "every expert served");
    q::ExpertSplit placed;  // the positions only: Buffers takes its pair positions from a split
    q::ExpertSplitInputs in;
    in.experts = 8;
    in.top_k = 2;
    in.ids = L.ids.data();
    in.pairs = P;
    ASSERT_TRUE(q::route_experts(in, placed, error));
    Buffers B(L, placed, 8);
    Dev<int32_t> dids(L.ids), table(static_cast<size_t>(4 + 1 + 17), -7);
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    c.layer = 3;
    c.tokens = L.T;
    c.top_k = 2;
    c.experts = 8;
    c.width = L.D;
    c.ffn = L.F;
    c.compute = compute;
    c.copy = copy;
    c.ids = dids.p;
    c.weights = B.dweights.p;
    c.pair_position = B.dpos.p;
    c.position_row = B.drow.p;
    c.offset_table = table.p;
    c.rows_f16 = B.dx.p;
    c.f32_rows = [&] { return static_cast<const float*>(B.dx32.p); };
    c.rows = B.rows;
    c.shared_out = B.dshared.p;
    c.shared_gate = B.dgate.p;
    c.sublayer_out = B.out.p;
    c.host = &host;
    c.places.resident = [](int32_t l, int32_t e) { return l == 3 && e == 0; };
    c.places.share_tier = [](int32_t, int32_t e) { return e == 1; };
    c.places.remote = [&](int32_t, int32_t e) -> const void* { return e == 2 ? tier2.p : nullptr; };
    c.peer_tier = [](int32_t, int32_t e) { return e == 2; };
    c.places.blob = [&](int32_t, int32_t e) -> const uint8_t* {
      return lose_staged_blob && e == 4 ? nullptr : L.blobs[static_cast<size_t>(e)].bytes.data();
    };
    c.places.ram_resident = [](int32_t, int32_t e) { return e != 4; };
    c.places.blob_bytes = [&](int32_t) { return blob_bytes; };
    c.resident_blob = [&](int32_t, int32_t e) -> const uint8_t* { return e == 0 ? resident0.p : nullptr; };
    c.peer_device = 1;
    c.has_source = true;
    c.mmq = true;
    c.share = &share;
    c.share_layer = q::q2_peer_layer(L.D, L.F);
    c.share_capacity = P;
    c.share_launch_rows = L.T;
    c.share_blob = [&](int32_t e) -> const uint8_t* { return e == 1 ? share1.p : nullptr; };
    c.ring = &ring.ring;
    c.staging = &staging;
    c.peer_stage = &stage;
    c.cpu_allowed = true;
    c.cpu_share = 0.6;
    c.layout_row = &f;
    c.converted_width = trevik::pack::pool_buffer_width();
    c.pool = &pool;
    c.gemm = &gemm;
    c.counters = &counters;
    int prepared = -1;
    c.lookahead.prepare = [&](int32_t layer) { prepared = layer; };

    q::Experts experts(c);
    const bool ok = experts.run(error);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    const q::ExpertSplit& s = experts.split();
    EXPECT_EQ((std::vector<int32_t>{0, 2, 3, 4}), s.gpu_experts);
    EXPECT_EQ((std::vector<int32_t>{1}), s.peer_experts);
    EXPECT_EQ(2, s.cpu_experts);
    EXPECT_EQ(4, s.non_resident) << "experts 3 to 6: not resident, not the share's, not in the peer tier";
    if (lose_staged_blob) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("prefill: expert source has no blob", error);
      EXPECT_EQ(-1, prepared) << "a failed layer prepares no look-ahead";
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(4, prepared) << "the look-ahead is asked for the next layer";
    EXPECT_EQ(1, counters.experts_resident);
    EXPECT_EQ(3, counters.experts_streamed) << "experts 2, 3 and 4 took slots of the layer's ring";
    EXPECT_EQ(2, counters.experts_by_dma) << "experts 2 (peer tier) and 3 (RAM) were copied straight";
    EXPECT_EQ(2, counters.experts_on_cpu);
    EXPECT_EQ(0.6, counters.cpu_share_seen);
    EXPECT_EQ(1u, stage.uses()) << "the peer tier's blob came through the peer stage";
    EXPECT_EQ(q::gpu_offset_table(s), table.get()) << "the GPU offset table of 4 experts (one batch)";
    EXPECT_EQ(s.pair_position, B.dpos.get());
    EXPECT_EQ(s.position_row, B.drow.get());
    expect_cpu_rows_equal_reference(f, s, blobs, x32, B.outputs.get(), P);
    expect_matches_model(L, B.out.get());
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
}

// The CPU pool takes every expert at a share of 1 on a layer whose inputs are converted rows
// (Q8_0 experts): the GPU list is empty, the CPU rows equal the pool's serial reference bit for
// bit; a routed id of E stops the layer before any CPU work, a layer whose main-card experts
// have no ring fails after its CPU task started and waits for it, and a share of 0 gives the CPU
// nothing while its activation copy still runs.
TEST(ExpertsLayer, ConvertedRowsOnTheCpuPoolEqualTheSerialReference) {
  const int64_t D = pf::current_geometry().width;  // the combine's width
  constexpr int64_t F = 128, T = 4, k = 2, E = 4;
  cpu::ActivationFormat f{};
  std::string error;
  ASSERT_TRUE(cpu::check_native_experts(8, 8, D, F, &f, &error, 0.0f)) << error;
  f.activation.gelu = 0;
  std::vector<std::vector<uint8_t>> blobs;
  for (int e = 0; e < E; ++e) blobs.push_back(pool_blob(f, 40u + e).bytes);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<uint16_t> x16(static_cast<size_t>(T * D));
  for (auto& v : x16) v = half_bits(u(rng));
  const std::vector<float> x32 = Buffers::widen(x16);
  cpu::ExpertPool pool(2, 2);
  q::ExpertsHost host;
  cudaStream_t compute = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  // Case 2 leaves half the experts to the main card, which has no ring here: the layer fails
  // after its CPU task started, and waits for it.
  // Case 3, a share of 0: nothing goes to the CPU, yet the activations are still copied for it.
  for (int32_t bad : {-1, static_cast<int32_t>(E), -2, -3}) {
    SCOPED_TRACE(bad == -1 ? "every id in range" : bad == -2 ? "no ring for the main card"
                 : bad == -3 ? "a CPU share of 0" : "a routed id of E");
    std::vector<int32_t> ids = {0, 1, 2, 3, 1, 2, 3, 0};
    if (bad >= 0) ids[5] = bad;
    Dev<int32_t> dids(ids), dpos(static_cast<size_t>(T * k)), drow(static_cast<size_t>(T * k));
    Dev<uint16_t> dx(x16), shared(static_cast<size_t>(T * D), 0), out(static_cast<size_t>(T * D));
    Dev<float> dx32(x32), weights(static_cast<size_t>(T * k), 0.5f), gate(static_cast<size_t>(T), 0.0f),
        outputs(static_cast<size_t>(T * k * D), 0.0f);
    Dev<uint16_t> sorted(static_cast<size_t>(T * k * D));
    q::ExpertCounters counters;
    q::ExpertsChunk c;
    c.tokens = T;
    c.top_k = k;
    c.experts = E;
    c.width = D;
    c.ffn = F;
    c.compute = compute;
    c.ids = dids.p;
    c.weights = weights.p;
    c.pair_position = dpos.p;
    c.position_row = drow.p;
    c.rows_f16 = dx.p;
    c.f32_rows = [&] { return static_cast<const float*>(dx32.p); };
    c.rows.sorted_f16 = sorted.p;
    c.rows.outputs = outputs.p;
    c.shared_out = shared.p;
    c.shared_gate = gate.p;
    c.sublayer_out = out.p;
    c.host = &host;
    c.places.blob = [&](int32_t, int32_t e) -> const uint8_t* { return blobs[static_cast<size_t>(e)].data(); };
    c.places.ram_resident = [](int32_t, int32_t) { return true; };
    c.has_source = true;
    c.cpu_allowed = true;
    c.cpu_share = bad == -2 ? 0.5 : bad == -3 ? 0.0 : 1.0;
    if (bad == -3 && host.activations)  // earlier cases left the same rows there
      std::fill(host.activations, host.activations + host.activation_floats, -1.0f);
    c.layout_row = &f;
    c.converted_width = trevik::pack::pool_buffer_width();
    c.pool = &pool;
    c.counters = &counters;
    q::Experts experts(c);
    const bool ok = experts.run(error);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
    if (bad == -3) {
      EXPECT_FALSE(ok) << "every expert left to the main card, which has no ring";
      EXPECT_EQ(0, experts.split().cpu_experts);
      EXPECT_TRUE(experts.split().cpu_flags.empty());
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(host.stream));
      EXPECT_EQ(x32, std::vector<float>(host.activations, host.activations + T * D));
      continue;
    }
    if (bad == -2) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("prefill: the expert ring holds fewer than 32 slots", error);
      EXPECT_EQ(2, experts.split().cpu_experts);
      EXPECT_EQ(0, counters.experts_on_cpu) << "a failed layer adds nothing";
      continue;
    }
    if (bad >= 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("prefill: routed id out of range", error);
      EXPECT_EQ(0, counters.experts_on_cpu);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(experts.split().gpu_experts.empty());
    EXPECT_EQ(E, counters.experts_on_cpu);
    EXPECT_EQ(T * k, experts.split().cpu_rows);
    expect_cpu_rows_equal_reference(f, experts.split(), blobs, x32, outputs.get(), T * k);
  }
  cudaStreamDestroy(compute);
}

// A whole-prompt chunk's routing counts: layer 0's counts arrive before the copy thread reaches
// its entries, so the expert without rows there is skipped (its slot's ready event still
// recorded, the consumer's order unbroken); layer 1's counts never arrive, so nothing of it is
// skipped. Counts not held publish nothing and succeed; an unknown layer fails.
TEST(ExpertStream, RoutingCountsSkipExpertsWithoutRows) {
  constexpr int32_t E = 3;
  constexpr uint64_t bytes = 256;
  std::vector<std::vector<uint8_t>> blobs;
  for (int i = 0; i < 2 * E; ++i) blobs.emplace_back(bytes, static_cast<uint8_t>(0x10 + i));
  q::StreamSources src;
  src.n_layers = 2;
  src.experts = E;
  src.layer_end = 2;
  src.blob = [&](int32_t l, int32_t e) -> const uint8_t* { return blobs[static_cast<size_t>(l * E + e)].data(); };
  src.ram_resident = [](int32_t, int32_t) { return true; };
  src.blob_bytes = [](int32_t) { return bytes; };
  Ring ring(8, bytes);
  cudaStream_t compute = nullptr, copy = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  std::string error;
  Dev<int32_t> counts0(std::vector<int32_t>{2, 0, 1});

  q::RouteCounts none;
  EXPECT_TRUE(none.publish(0, counts0.p, compute, error)) << "no counts held: nothing to publish";

  q::RouteCounts counts;
  ASSERT_TRUE(counts.allocate(2, E));
  EXPECT_FALSE(counts.publish(2, counts0.p, compute, error));
  EXPECT_EQ("prefill: could not read routing counts", error);
  ASSERT_TRUE(counts.publish(0, counts0.p, compute, error)) << error;
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
  ASSERT_NE(nullptr, counts.ready(0));
  EXPECT_EQ(nullptr, counts.ready(1)) << "layer 1 was never counted";

  q::ExpertStream stream;
  stream.set_route_counts(&counts);
  ASSERT_TRUE(stream.start(src, &ring.ring, nullptr, 0, -1, copy, error)) << error;
  for (int64_t n = 0; n < 2 * E; ++n) {
    stream.wait_issued(n);
    ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(compute, stream.ready_event(n), 0));
    if (n == 0 || n == 2) {  // layer 0's experts 0 and 2 were copied
      std::vector<uint8_t> got(bytes);
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
      ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), stream.slot(n), bytes, cudaMemcpyDeviceToHost));
      EXPECT_EQ(blobs[static_cast<size_t>(n)], got) << "entry " << n;
    }
    stream.release(n, compute);
  }
  stream.join();
  EXPECT_EQ(1, stream.skipped()) << "layer 0's expert 1";
  EXPECT_EQ(5, stream.copied());
  counts.release(compute);
  EXPECT_FALSE(counts.held());
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
}

// A streamed blob held on card 1 comes through the peer stage when one is ready for that card,
// and straight from the card when none is.
TEST(ExpertStream, RemoteBlobsGoThroughThePeerStage) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  constexpr uint64_t bytes = 512;
  const std::vector<uint8_t> host_blob(bytes, 0x21), peer_blob(bytes, 0x43);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  Dev<uint8_t> on_peer(peer_blob);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  q::StreamSources src;
  src.n_layers = 1;
  src.experts = 2;
  src.layer_end = 1;
  src.remote = [&](int32_t, int32_t e) -> const void* { return e == 1 ? on_peer.p : nullptr; };
  src.blob = [&](int32_t, int32_t) -> const uint8_t* { return host_blob.data(); };
  src.ram_resident = [](int32_t, int32_t) { return true; };
  src.blob_bytes = [](int32_t) { return bytes; };
  Ring ring(4, bytes);
  cudaStream_t compute = nullptr, copy = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  std::string error;
  for (bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "through the peer stage" : "straight from the card");
    q::PeerStage stage;
    if (staged) {
      ASSERT_TRUE(stage.prepare(1, bytes));
    }
    q::ExpertStream stream;
    stream.set_peer_stage(&stage);
    ASSERT_TRUE(stream.start(src, &ring.ring, nullptr, 0, 1, copy, error)) << error;
    for (int64_t n = 0; n < 2; ++n) {
      stream.wait_issued(n);
      ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(compute, stream.ready_event(n), 0));
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
      std::vector<uint8_t> got(bytes);
      ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), stream.slot(n), bytes, cudaMemcpyDeviceToHost));
      EXPECT_EQ(n == 1 ? peer_blob : host_blob, got) << "entry " << n;
      stream.release(n, compute);
    }
    stream.join();
    EXPECT_EQ(staged ? 1u : 0u, stage.uses());
    EXPECT_EQ(2, stream.copied_straight());
  }
  cudaStreamDestroy(compute);
  cudaStreamDestroy(copy);
}

// Seventeen blobs from card 1 through the peer stage's 16 bounce buffers: the 17th reuses the
// first buffer only after that buffer's earlier copy to the main card, so every blob arrives
// whole. A second prepare for the same card and no larger blobs keeps the stage (and its use
// count); a larger blob or no peer card builds it again or leaves it not ready.
TEST(PeerStage, SeventeenCopiesThroughSixteenBuffers) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  constexpr uint64_t bytes = 4096;
  constexpr int n = 17;
  std::vector<std::vector<uint8_t>> blobs;
  std::mt19937 rng(3);
  for (int i = 0; i < n; ++i) {
    blobs.emplace_back(bytes);
    for (auto& b : blobs.back()) b = static_cast<uint8_t>(rng());
  }
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  std::vector<std::unique_ptr<Dev<uint8_t>>> src;
  for (const auto& b : blobs) src.push_back(std::make_unique<Dev<uint8_t>>(b));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  std::vector<std::unique_ptr<Dev<uint8_t>>> dst;
  for (int i = 0; i < n; ++i) dst.push_back(std::make_unique<Dev<uint8_t>>(static_cast<size_t>(bytes)));
  cudaStream_t copy = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  q::PeerStage stage;
  ASSERT_TRUE(stage.prepare(1, bytes));
  // The copy stream is held until every copy is queued, so the peer card's 17th copy into the
  // first buffer runs early unless it waits for that buffer's copy to the main card.
  std::atomic<bool> go{false};
  ASSERT_EQ(cudaSuccess, cudaLaunchHostFunc(
                             copy,
                             [](void* flag) {
                               while (!static_cast<std::atomic<bool>*>(flag)->load()) std::this_thread::yield();
                             },
                             &go));
  for (int i = 0; i < n; ++i) stage.copy(dst[static_cast<size_t>(i)]->p, src[static_cast<size_t>(i)]->p, bytes, copy);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for an unordered peer copy
  go = true;
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(copy));
  int device = -1;
  ASSERT_EQ(cudaSuccess, cudaGetDevice(&device));
  EXPECT_EQ(0, device) << "the copies leave the main card current";
  for (int i = 0; i < n; ++i) EXPECT_EQ(blobs[static_cast<size_t>(i)], dst[static_cast<size_t>(i)]->get()) << i;
  EXPECT_EQ(17u, stage.uses());
  EXPECT_TRUE(stage.prepare(1, bytes / 2));
  EXPECT_EQ(17u, stage.uses()) << "kept: the same card, no larger blobs";
  EXPECT_TRUE(stage.prepare(1, 2 * bytes));
  EXPECT_EQ(0u, stage.uses()) << "built again for larger blobs";
  EXPECT_EQ(2 * bytes, stage.buffer_bytes());
  EXPECT_FALSE(stage.prepare(-1, bytes));
  EXPECT_FALSE(stage.ready());
  cudaStreamDestroy(copy);
}

// ---------------------------------------------------------------- the Prefill object

// A MoE layer of a chunk on the buffers a Prefill lays out for 5 tokens: expert 0 from the
// main card's cache, expert 1 copied from RAM and expert 2 through the staging readers into the
// Prefill's ring, experts 3 to 5 (one row each) on the CPU pool at the default share of 0.6 of
// the five non-resident experts. The layer's output rows match the double model and the
// statistics count each place; the Prefill's statistics line carries them.
TEST(PrefillExperts, ALayerOnThePrefillsBuffersMatchesADoubleModel) {
  trevik::pack::clear_expert_layout(4);  // the process-wide MMQ record is built from it once
  Geometry geometry;
  const pf::Geometry g = pf::current_geometry();
  cpu::ActivationFormat f{};
  std::string error;
  ASSERT_TRUE(cpu::check_native_experts(42, 42, g.width, g.ffn, &f, &error, 0.0f)) << error;
  f.activation.gelu = 0;
  Layer L = make_layer(g, {0, 1, 2, 3, 0, 4, 1, 5, 2, 0},
                       {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f}, 6, 2);
  for (int e : {3, 4, 5}) L.blobs[static_cast<size_t>(e)] = pool_blob(f, 700u + e);
  const uint64_t blob_bytes = static_cast<uint64_t>(pf::blob_bytes(g));
  BlobSource source;
  for (const Blob& b : L.blobs) source.blobs.push_back(&b.bytes);
  source.in_ram = {true, true, false, true, true, true};
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  trevik::core::ExpertCache cache;
  ASSERT_TRUE(cache.create(1, 1, 6, static_cast<int64_t>(blob_bytes), error)) << error;
  const int32_t slot = cache.assign_slot(0, 0);
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(cache.fill_slot(slot, L.blobs[0].bytes.data(), stream, error)) << error;

  cpu::ExpertPool pool(2, 2);
  q::Prefill prefill;
  prefill.set_expert_pool(&pool);
  prefill.set_layer_range(0, -1, nullptr);
  ASSERT_TRUE(prefill.check_layer_range(1, error)) << error;
  q::MoeDims dims{L.D, L.F, L.F, 2, 6};
  q::DeviceScratch scratch;
  ASSERT_TRUE(prefill.setup_experts(&source, &cache, dims, 5, blob_bytes, false, stream, scratch, error)) << error;
  EXPECT_EQ(32, prefill.ring_slots()) << "2 x min(5 / 32, 64) + 32";
  q::PrefillState& s = prefill.state();
  ASSERT_EQ(cudaSuccess, cudaMemcpy(s.moe.ids, L.ids.data(), L.ids.size() * 4, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(s.moe.weights, L.weights.data(), L.weights.size() * 4, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(s.moe.shared_gate, L.gate.data(), L.gate.size() * 4, cudaMemcpyHostToDevice));
  Dev<uint16_t> dx(L.x), dshared(L.shared);
  Dev<float> dx32(Buffers::widen(L.x));
  Dev<uint8_t> ws(size_t(1 << 20));
  {
    pf::Gemm gemm;
    ASSERT_TRUE(gemm.init(stream, nullptr, 0, ws.p, 1 << 20, error)) << error;
    q::ExpertsChunk c = prefill.experts_chunk(0, 5, dx.p, [&] { return static_cast<const float*>(dx32.p); },
                                              dshared.p, &f, blob_bytes, &gemm);
    EXPECT_TRUE(c.cpu_allowed);
    q::Experts experts(c);
    ASSERT_TRUE(experts.run(error)) << error;
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), experts.split().gpu_experts);
  }
  std::vector<uint16_t> out(static_cast<size_t>(L.T * L.D));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(out.data(), s.moe.sublayer_out, out.size() * 2, cudaMemcpyDeviceToHost));
  expect_matches_model(L, out);
  q::PrefillStats& stats = prefill.stats();
  EXPECT_EQ(1, stats.experts.experts_resident);
  EXPECT_EQ(2, stats.experts.experts_streamed);
  EXPECT_EQ(1, stats.experts.experts_by_dma);
  EXPECT_EQ(3, stats.experts.experts_on_cpu);
  stats.tokens_read = 5;
  stats.chunks_read = 1;
  stats.read_ms = 2.5;
  stats.experts.stream_host_ms = 0.25;
  stats.ple_ms = 1.0;
  EXPECT_EQ(
      "prefill 5 tokens in 1 chunks, 2.5 ms (2000.0 tok/s); experts streamed 2 (1 by DMA, host 0.2 ms), resident 1, "
      "on the CPU 3 (share 0.60); PLE 1.0 ms",
      q::prefill_stats_line(stats));
  prefill.stop();
  cudaStreamDestroy(stream);
}

// The setters' clamps and the layer range rules, and the MoE overlay's size.
TEST(PrefillExperts, SettersAndTheLayerRange) {
  q::Prefill p;
  for (auto [x, want] : {std::pair{1.5, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {std::nan(""), 0.0}}) {
    p.set_cpu_share(x);
    EXPECT_EQ(want, p.cpu_share()) << x;
  }
  q::Prefill other;
  struct Case {
    int64_t first, end;
    bool next, ok;
    int64_t end_after;
  };
  std::string error;
  for (const Case& c : {Case{0, -1, false, true, 40}, Case{0, 20, false, false, 20}, Case{20, 40, true, false, 40},
                        Case{0, 20, true, true, 20}, Case{20, -1, false, true, 40}, Case{40, 40, false, false, 40},
                        Case{0, 41, false, false, 41}}) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.end) + (c.next ? " with a next stage" : ""));
    p.set_layer_range(c.first, c.end, c.next ? &other : nullptr);
    error.clear();
    EXPECT_EQ(c.ok, p.check_layer_range(40, error));
    EXPECT_EQ(c.ok ? "" : "prefill: the stage's layer range is wrong", error);
    EXPECT_EQ(c.end_after, p.layer_end());
  }
  const float rows[4] = {};
  for (int64_t first : {20, 0}) {
    p.set_handoff_rows(rows);
    p.set_rows_supplied(true);
    p.set_layer_range(first, 40, nullptr);
    EXPECT_EQ(first == 0 ? nullptr : rows, p.handoff_rows()) << "first layer " << first;
    EXPECT_EQ(first != 0, p.rows_supplied());
  }
  std::vector<int32_t> slots(4, -1);
  trevik::core::ExpertCache cache;
  p.set_stage_experts(&slots, &cache, 1);
  EXPECT_EQ(1, p.state().stage_device);
  p.set_stage_experts(&slots, nullptr, 1);
  EXPECT_EQ(-1, p.state().stage_device) << "a binding without its cache is cleared";
  EXPECT_EQ(nullptr, p.state().stage_slots);
  trevik::core::PeerExperts closed;
  p.set_peer_tier(&closed);
  EXPECT_EQ(nullptr, p.state().peer_tier) << "a tier without a card";

  // 5 tokens, W 8, F 4, shared 4, k 2, E 3: each region b bytes takes b rounded up to 256, plus 256.
  auto R = [](uint64_t b) { return (b + 255) / 256 * 256 + 256; };
  const q::MoeDims d{8, 4, 4, 2, 3};
  EXPECT_EQ(R(20) + R(60) + 4 * R(40) + R(320) + R(160) + R(80) + R(320) + R(80) + 2 * R(40),
            q::moe_phase_bytes(5, d));
}

// The MMQ prompt path over a layout: planar Q2_0 and Q6_K layers run on MMQ with their gather
// scratch sizes, an F32 layer needs another path; without a loaded layout every layer counts as
// planar Q2_0. The peer share's configuration for t tokens.
TEST(PrefillExperts, MmqPromptPathAndThePeerShareConfig) {
  constexpr int64_t W = 2560, F = 640;
  namespace mmq = pf::mmq;
  ASSERT_TRUE(mmq::has_tile(42, 2 * F) && mmq::has_tile(42, W)) << "the emulated card takes planar Q2_0";
  ASSERT_FALSE(mmq::covers(0));
  ASSERT_TRUE(mmq::has_tile(14, F) && mmq::has_tile(14, W)) << "Q6_K runs on MMQ here";
  trevik::pack::ExpertLayout none;
  none.layers = 3;
  const q::MmqPromptPath all = q::build_mmq_prompt_path(none, W, F);
  EXPECT_TRUE(all.any_layer);
  EXPECT_FALSE(all.other_path);
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), all.layer_on_mmq);
  EXPECT_EQ(mmq::gate_up_bytes(42, 42, F, W), all.max_gate_up_bytes);
  EXPECT_EQ(mmq::matrix_bytes(42, W, F), all.max_down_bytes);
  EXPECT_EQ(-1, all.q6k_layer);

  trevik::pack::ExpertLayout mixed;
  mixed.present = true;
  for (int32_t t : {42, 0, 14, 42}) {
    cpu::ActivationFormat row{};
    row.gate_type = row.down_type = t;
    row.up_type = -1;
    mixed.rows.push_back(row);
  }
  const q::MmqPromptPath p = q::build_mmq_prompt_path(mixed, W, F);
  EXPECT_TRUE(p.any_layer);
  EXPECT_TRUE(p.other_path) << "layer 1's F32 experts";
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 1}), p.layer_on_mmq);
  EXPECT_EQ(-1, p.q6k_layer);
  EXPECT_FALSE(q::any_layer_nvfp4(mixed));
  mixed.rows[3].gate_type = mixed.rows[3].down_type = 40;
  EXPECT_FALSE(q::any_layer_nvfp4(mixed)) << "NVFP4 without its scale tail";
  mixed.rows[3].tail_bytes = 16;
  EXPECT_TRUE(q::any_layer_nvfp4(mixed));

  q::MmqPromptPath sizes;
  sizes.max_gate_up_bytes = 1000;
  sizes.max_down_bytes = 500;
  const pf::PeerShare::Config c = q::peer_share_config(100, W, F, 10, 512, sizes);
  // (16 x 1000 + 4096, rounded up to 256) + 16 x 500 + 4352.
  EXPECT_EQ(20224u + 8000u + 4352u, c.staging_bytes);
  EXPECT_EQ(mmq::q8_1_bytes(100, W), c.activation_bytes);
  EXPECT_EQ(100u, c.tokens);
  EXPECT_EQ(1000u, c.rows);
  EXPECT_EQ(512, c.experts);
  EXPECT_EQ(16, c.experts_per_group);
  EXPECT_EQ(100u, c.launch_rows);
  EXPECT_EQ(1, c.staging_buffers);
  EXPECT_EQ(2, c.launch_buffers);
}

// Enabling the peer share: no peer (or one without a card) removes it; a peer card gets a share
// for the set-up tokens; a card that cannot hold one fails and the earlier share stays.
TEST(PrefillExperts, EnablingThePeerShare) {
  trevik::pack::clear_expert_layout(4);  // the process-wide MMQ record is built from it once
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::string error;
  q::Prefill prefill;
  q::DeviceScratch scratch;
  ASSERT_TRUE(prefill.setup_experts(nullptr, nullptr, q::MoeDims{8, 4, 4, 2, 8}, 8, 256, false, stream, scratch,
                                    error))
      << error;
  EXPECT_TRUE(prefill.enable_peer_share(nullptr, error));
  EXPECT_EQ(0, prefill.peer_share_tokens());
  trevik::core::PeerExperts peer;
  EXPECT_TRUE(prefill.enable_peer_share(&peer, error)) << "a tier without a card";
  EXPECT_EQ(0, prefill.peer_share_tokens());
  peer.device = 1;
  ASSERT_TRUE(prefill.enable_peer_share(&peer, error)) << error;
  EXPECT_EQ(8, prefill.peer_share_tokens()) << "min(8 set-up tokens, 2559, the ring threshold - 1)";
  ASSERT_NE(nullptr, prefill.state().peer_share);
  EXPECT_EQ(16, prefill.state().peer_share->rows);
  EXPECT_EQ(1, prefill.state().peer_share->share.peer_device());
  trevik::core::PeerExperts gone;
  gone.device = 7;
  EXPECT_FALSE(prefill.enable_peer_share(&gone, error));
  EXPECT_EQ("prefill peer: the peer's buffers do not fit (raise --peer-reserve-mib)", error);
  EXPECT_EQ(8, prefill.peer_share_tokens()) << "the earlier share stays";
  prefill.stop();
  cudaStreamDestroy(stream);
}

// A chunk that streams (ring of 33 slots, a ring threshold of 4 tokens) lists both layers' 20
// experts and starts its copy thread, which fills the whole ring and then waits for room; the
// chunk's first layer has no chunk form, and the teardown stops the waiting thread. A chunk that
// does not stream starts no thread but readies the peer stage for the peer tier's card.
TEST(PrefillRun, AStreamingChunksCopyThreadIsStoppedByTheTeardown) {
  trevik::testing_support::ScopedCards cards("sm120:sm4:2g,sm120:sm4:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  constexpr int32_t E = 20;
  constexpr uint64_t bytes = 256;
  std::vector<std::vector<uint8_t>> blobs;
  for (int e = 0; e < E; ++e) blobs.emplace_back(bytes, static_cast<uint8_t>(e + 1));
  BlobSource source;
  for (const auto& b : blobs) source.blobs.push_back(&b);
  source.in_ram.assign(E, true);
  q::ModelGeometry geometry;
  geometry.layers = 2;
  geometry.attn_interval = 2;
  const std::vector<int64_t> ids = {1, 2, 3, 4};
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::string error;
  trevik::core::PeerExperts tier;
  tier.device = 1;
  for (bool streams : {true, false}) {
    SCOPED_TRACE(streams ? "a streaming chunk" : "a chunk below the ring threshold");
    q::set_prompt_ring_threshold(streams ? 4 : 2048);
    q::set_prompt_ring_cap(33);
    q::Prefill prefill;
    prefill.set_layer_range(0, -1, nullptr);
    ASSERT_TRUE(prefill.check_layer_range(2, error));
    prefill.bind_model(&geometry, nullptr, nullptr);
    if (!streams) prefill.set_peer_tier(&tier);
    q::DeviceScratch scratch;
    ASSERT_TRUE(prefill.setup_experts(&source, nullptr, q::MoeDims{8, 4, 4, 2, E}, 4, bytes, false, stream, scratch,
                                      error))
        << error;
    ASSERT_TRUE(prefill.setup_rows(4, geometry.hidden, scratch, error)) << error;
    EXPECT_EQ(streams ? 33 : 32, prefill.ring_slots());
    EXPECT_EQ(streams, prefill.chunk_streams(4));
    prefill.set_rows_supplied(true);
    EXPECT_FALSE(prefill.run(ids.data(), 4, 0, error));
    EXPECT_EQ("prefill: the layer step's buffers are not set up", error);
    q::PrefillState& s = prefill.state();
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s.copy_stream));
    if (streams) {
      EXPECT_EQ(std::vector<uint8_t>(33, 1), s.ring.used) << "the thread went once around the ring";
      std::vector<uint8_t> got(bytes);
      ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), s.ring.slots[5], bytes, cudaMemcpyDeviceToHost));
      EXPECT_EQ(blobs[5], got) << "entry 5: layer 0's expert 5";
      EXPECT_FALSE(s.peer_stage.ready()) << "no peer card";
    } else {
      EXPECT_EQ(std::vector<uint8_t>(32, 0), s.ring.used) << "no copy thread";
      EXPECT_TRUE(s.peer_stage.ready());
      EXPECT_EQ(1, s.peer_stage.peer_device());
    }
  }
  q::set_prompt_ring_threshold(2048);
  q::set_prompt_ring_cap(384);
  cudaStreamDestroy(stream);
}

}  // namespace qwen4exp_expert_products_test
