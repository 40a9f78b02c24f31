// The peer card's share of a window layer on two emulated 12.0 cards: its rows equal a direct
// grouped product on the second card, the CPU's rows a direct call of the CPU kernels.
#include <gtest/gtest.h>

#include "../core_peer/peer_fixture.h"
#include "../kernels_cpu_pool/pool_fixture.h"
#include "kernels/cpu/expert_pool.h"
#include "models/qwen4exp/serve/pool_window.h"

namespace trevik::test {
namespace {

namespace pt = core::peer_testing;

class PoolWindowPeer : public pt::TwoCards {
 protected:
  void TearDown() override {
    // The process-wide expert layout outlives the test body, so it is cleared here. The peer's
    // slots go first and the base fixture last.
    peer_.release();
    pack::clear_expert_layout(0);
    pt::TwoCards::TearDown();
  }
  // A member, not a local: a failed ASSERT leaves the test body early, and TearDown can still
  // release it.
  core::PeerExperts peer_;
};

TEST_F(PoolWindowPeer, PeerRowsEqualTheDirectProduct) {
  pt::PeerPack pack(1, 8);
  core::FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 8, err)) << err;
  ASSERT_TRUE(peer_.setup(1, &source, 1, 8, pt::kWidth, pt::kWidth, err)) << err;
  peer_.source = &source;
  // Only experts 0 and 1 of layer 0 get slots on the second card.
  ASSERT_TRUE(peer_.fill({{0, 0}, {0, 1}}, source, err)) << err;

  kernels::cpu::ExpertPool pool(1, 2);
  models::qwen4exp::PoolWindow w;
  w.pool = &pool;
  w.source = &source;
  w.experts = 8;
  // With no VRAM table and no plan bound, an entry can go only to the peer or the CPU.
  w.peer = &peer_;
  // Two tokens of three picks: experts 0 and 1 on the peer, 5 and 6 on the CPU.
  const std::vector<int32_t> ids = {0, 5, 1, /**/ 1, 6, 0};
  std::vector<float> x(static_cast<size_t>(2 * pt::kWidth));
  std::mt19937 gen(4);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : x) v = value(gen);
  // A row nobody writes keeps 42 and fails its comparison below.
  std::vector<float> out(static_cast<size_t>(6 * pt::kWidth), 42.0f);
  models::qwen4exp::expert_pool_window_layer(w, x.data(), ids.data(), 2, 3, out.data());
  ASSERT_FALSE(w.failed) << w.failure;
  // The peer's work must leave the caller's device current.
  EXPECT_EQ(pt::current_device(), 0);
  // Entries are counted, not distinct experts: experts 0 and 1 are picked twice each.
  EXPECT_EQ(w.peer_entries, 4);
  EXPECT_EQ(w.offload_entries, 4);
  EXPECT_EQ(w.cpu_entries, 2);

  const std::vector<int32_t> peer_entries = {0, 2, 3, 5};
  std::vector<uint64_t> addresses;
  for (int32_t e : peer_entries)
    addresses.push_back(reinterpret_cast<uintptr_t>(peer_.slots.slot_ptr(peer_.slot_for(0, ids[static_cast<size_t>(e)]))));
  // The direct rows are packed in list order, so row 1 here is entry 2 of the window's output.
  const std::vector<float> want = pt::direct(x, 2, 3, peer_entries, addresses);
  for (size_t i = 0; i < peer_entries.size(); ++i)
    EXPECT_EQ(std::memcmp(out.data() + peer_entries[i] * pt::kWidth, want.data() + i * pt::kWidth, pt::kWidth * 4), 0)
        << peer_entries[i];

  const kernels::cpu::ActivationFormat& f = pack::expert_layout().rows[0];
  // Entry e belongs to token e / 3: entry 4 is expert 6 on token 1.
  for (int32_t e : {1, 4}) {
    std::vector<uint8_t> conv(f.gate_act_bytes + 64);
    const float* row = x.data() + (e / 3) * pt::kWidth;
    f.convert(row, conv.data());
    kernels::cpu::CpuJob job;
    job.blob = pack.blob(0, ids[static_cast<size_t>(e)]);
    job.rows = 1;
    job.in[0] = conv.data();
    std::vector<float> cpu_row(static_cast<size_t>(pt::kWidth));
    float* o[1] = {cpu_row.data()};
    kernels::cpu::pooltest::reference_job(f, job, o);
    EXPECT_EQ(std::vector<float>(out.begin() + e * pt::kWidth, out.begin() + (e + 1) * pt::kWidth), cpu_row) << e;
  }
}

}  // namespace
}  // namespace trevik::test
