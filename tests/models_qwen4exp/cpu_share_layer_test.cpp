// The CPU pool's share of a prompt chunk's MoE layer at its two ends: at a share of 0 the main
// card runs every expert it does not hold (from RAM and through the staging readers), at a share
// of 1 the pool takes every non-resident expert of at most 8 rows; either way the layer's rows
// on the Prefill's buffers match a double model of the layer. (A share of 0.6 is read with the
// other places in the tests of the layer's experts.)
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../kernels_cpu_pool/pool_fixture.h"
#include "../support/device_vector.h"
#include "core/expert_cache.h"
#include "expert_ring_fixture.h"
#include "planar_layer_fixture.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "models/qwen4exp/prefill/experts.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "pack/expert_layout.h"
#include "prefill/gemm/gemm.h"
#include "prefill/kernels/prefill_kernels.h"
#include "prefill/mmq/mmq_bytes.h"
#include "tests/support/quiet_expert_source.h"

namespace qwen4exp_cpu_share_layer_test {

namespace q = trevik::models::qwen4exp;
namespace pf = trevik::prefill;
namespace cpu = trevik::kernels::cpu;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::models::qwen4exp::testing_support::Geometry;

namespace px = trevik::models::qwen4exp::testing_support::planar;
using namespace px;

std::vector<float> widen(const std::vector<uint16_t>& x) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = half_value(x[i]);
  return out;
}

struct ShareCase {
  double share;
  int32_t on_cpu, streamed, by_dma;
  std::vector<int32_t> gpu;
};

// A layer of 5 tokens, 2 picks, 6 experts (rows 3, 2, 2, 1, 1, 1), expert 0 in the card's cache:
// blobs the main card reads are planar Q2_0, blobs the pool takes are in its layout of the same
// type. Experts 2 and 4 are not held in RAM: the main card stages them through the readers.
TEST(CpuShareLayer, BothEndsOfTheShareMatchADoubleModel) {
  const ShareCase cases[] = {{0.0, 0, 5, 3, {0, 1, 2, 3, 4, 5}}, {1.0, 5, 0, 0, {0}}};
  for (const ShareCase& c : cases) {
    SCOPED_TRACE("a CPU share of " + std::to_string(c.share));
    trevik::pack::clear_expert_layout(4);
    Geometry geometry;
    const pf::Geometry g = pf::current_geometry();
    cpu::ActivationFormat f{};
    std::string error;
    ASSERT_TRUE(cpu::check_native_experts(42, 42, g.width, g.ffn, &f, &error, 0.0f)) << error;
    f.activation.gelu = 0;
    Layer L = make_layer(g, {0, 1, 2, 3, 0, 4, 1, 5, 2, 0},
                         {0.625f, 0.375f, 0.5f, 0.5f, 0.75f, 0.25f, 0.875f, 0.125f, 0.25f, 0.75f}, 6, 2);
    if (c.on_cpu > 0)
      for (int e = 1; e < 6; ++e) L.blobs[static_cast<size_t>(e)] = pool_blob(f, 700u + e);
    const uint64_t blob_bytes = static_cast<uint64_t>(pf::blob_bytes(g));
    BlobSource source;
    for (const Blob& b : L.blobs) source.blobs.push_back(&b.bytes);
    source.in_ram = {true, true, false, true, false, true};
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
    prefill.set_cpu_share(c.share);
    prefill.set_layer_range(0, -1, nullptr);
    ASSERT_TRUE(prefill.check_layer_range(1, error)) << error;
    q::MoeDims dims{L.D, L.F, L.F, 2, 6};
    q::DeviceScratch scratch;
    ASSERT_TRUE(prefill.setup_experts(&source, &cache, dims, 5, blob_bytes, false, stream, scratch, error)) << error;
    q::PrefillState& s = prefill.state();
    ASSERT_EQ(cudaSuccess, cudaMemcpy(s.moe.ids, L.ids.data(), L.ids.size() * 4, cudaMemcpyHostToDevice));
    ASSERT_EQ(cudaSuccess, cudaMemcpy(s.moe.weights, L.weights.data(), L.weights.size() * 4, cudaMemcpyHostToDevice));
    ASSERT_EQ(cudaSuccess, cudaMemcpy(s.moe.shared_gate, L.gate.data(), L.gate.size() * 4, cudaMemcpyHostToDevice));
    Dev<uint16_t> dx(L.x), dshared(L.shared);
    Dev<float> dx32(widen(L.x));
    Dev<uint8_t> ws(size_t(1 << 20));
    {
      pf::Gemm gemm;
      ASSERT_TRUE(gemm.init(stream, nullptr, 0, ws.p, 1 << 20, error)) << error;
      q::ExpertsChunk chunk = prefill.experts_chunk(0, 5, dx.p, [&] { return static_cast<const float*>(dx32.p); },
                                                    dshared.p, &f, blob_bytes, &gemm);
      EXPECT_TRUE(chunk.cpu_allowed);
      q::Experts experts(chunk);
      ASSERT_TRUE(experts.run(error)) << error;
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
      EXPECT_EQ(c.gpu, experts.split().gpu_experts);
      EXPECT_EQ(5, experts.split().non_resident);
    }
    std::vector<uint16_t> out(static_cast<size_t>(L.T * L.D));
    ASSERT_EQ(cudaSuccess, cudaMemcpy(out.data(), s.moe.sublayer_out, out.size() * 2, cudaMemcpyDeviceToHost));
    expect_matches_model(L, out);
    const q::PrefillStats& stats = prefill.stats();
    EXPECT_EQ(1, stats.experts.experts_resident);
    EXPECT_EQ(c.on_cpu, stats.experts.experts_on_cpu);
    EXPECT_EQ(c.streamed, stats.experts.experts_streamed);
    EXPECT_EQ(c.by_dma, stats.experts.experts_by_dma);
    prefill.stop();
    cudaStreamDestroy(stream);
  }
}

}  // namespace qwen4exp_cpu_share_layer_test
