// The glue path of one layer: the plan and publication against the routing model, the gate and
// up rows and the down rows against double-precision products of the reference decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../kernels_experts/support.h"
#include "../support/device_vector.h"
#include "kernels/cpu/block_format.h"
#include "kernels/decode_moe/glue.h"
#include "dm_test_support.h"
#include "glue_fixture.h"
#include "platform/device_caches.h"
#include "route_model.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using dm_model::Layer;

using dm_test::decode;

std::vector<float> q8_values(const tk::block_q8_1* b, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    v[i] = trevik::testing_support::half_value(b[i / 32].d) * static_cast<float>(b[i / 32].qs[i % 32]);
  return v;
}

// |got - want| within 1e-4 of the sum of the products' magnitudes (float accumulation of scaled units).
void expect_dot(const std::vector<float>& w, const std::vector<float>& x, float got, const char* what, int64_t i) {
  double want = 0, mag = 0;
  for (size_t k = 0; k < w.size(); ++k) {
    want += static_cast<double>(w[k]) * x[k];
    mag += std::fabs(static_cast<double>(w[k]) * x[k]);
  }
  ASSERT_NEAR(want, got, 1e-4 * mag + 1e-30) << what << " " << i;
}

struct Case {
  int gate, up, down, tokens, picks;
};

TEST(DecMoeGlue, OneLayerMatchesTheModelAndTheReferenceProducts) {
  const Case cases[] = {{8, 8, 8, 3, 8}, {22, 16, 8, 2, 8}, {21, 21, 20, 5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gate " << c.gate << " up " << c.up << " down " << c.down);
    const int n_embd = 256, n_ff = 64, n_expert = 24;
    tk::NativeExpertLayout L;
    tk::native_expert_layout(L, c.gate, c.down, n_embd, n_ff, 0.0f, c.up);
    ASSERT_GT(L.blob_bytes, 0);
    std::mt19937 rng(static_cast<uint32_t>(c.gate * 7 + c.up));
    // Routing: repeats, a bad id, two tokens on one resident expert, peers and the CPU pool.
    Layer R;
    R.tokens = c.tokens;
    R.picks = c.picks;
    R.n_expert = n_expert;
    R.n_embd = n_embd;
    R.seq = 3;
    std::uniform_int_distribution<int> id(0, n_expert - 1);
    for (int e = 0; e < c.tokens * c.picks; ++e) R.ids.push_back(id(rng));
    R.ids[1] = R.ids[0];  // a repeat
    R.ids[2] = 99;        // out of range
    for (int t = 1; t < c.tokens; ++t) R.ids[t * c.picks] = 5;  // several tokens on expert 5
    R.ids[0] = 5;
    R.res.assign(n_expert, -1);
    R.peer_res.assign(n_expert, -1);
    int slots = 0;
    for (int x = 0; x < n_expert; ++x) {
      if (x % 3 != 1) R.res[x] = slots++;
      else if (x % 2) R.peer_res[x] = x;
    }
    const auto m = dm_model::route(R);
    // Blobs of the resident experts in an arena.
    std::vector<uint8_t> arena_bytes(static_cast<size_t>(slots * L.blob_bytes));
    for (int sl = 0; sl < slots; ++sl) {
      uint8_t* b = arena_bytes.data() + sl * L.blob_bytes;
      const auto gw = tk::test::weights(c.gate, static_cast<size_t>(n_ff * n_embd / tk::block_values(c.gate)), rng);
      const auto uw = tk::test::weights(c.up, static_cast<size_t>(n_ff * n_embd / tk::block_values(c.up)), rng);
      const auto dw = tk::test::weights(c.down, static_cast<size_t>(n_embd * n_ff / tk::block_values(c.down)), rng);
      std::memcpy(b, gw.data(), gw.size());
      std::memcpy(b + L.up_offset, uw.data(), uw.size());
      std::memcpy(b + L.down_offset, dw.data(), dw.size());
    }
    Dev<uint8_t> arena(arena_bytes);
    std::vector<uint64_t> table(n_expert, 0);
    for (int x = 0; x < n_expert; ++x)
      if (R.res[x] >= 0) table[x] = reinterpret_cast<uint64_t>(arena.p) + static_cast<uint64_t>(R.res[x]) * L.blob_bytes;
    // Inputs: float rows and their q8_1 blocks.
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(c.tokens * n_embd));
    for (auto& v : x) v = nd(rng);
    std::vector<tk::block_q8_1> q8(x.size() / 32);
    for (size_t b = 0; b < q8.size(); ++b) q8[b] = dm_model::quantize(x.data() + 32 * b);
    const int cap = c.tokens * c.picks;
    Dev<int32_t> ids(R.ids), res(R.res), peer_res(R.peer_res);
    Dev<uint64_t> dtable(table);
    dm_test::GlueRows rows(x, q8, cap, n_embd, n_ff);
    for (int replay = 0; replay < 2; ++replay) {
      const std::vector<uint32_t> w0 = dm_test::GlueRows::first_words();
      cudaMemcpy(rows.words.p, w0.data(), 32, cudaMemcpyHostToDevice);
      const tk::DmGlueArgs a = rows.args(ids.p, dtable.p, res.p, peer_res.p, c.tokens, c.picks, n_embd, n_expert);
      cudaStream_t s;
      ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
      tk::dec_moe_glue(&L, &a, reinterpret_cast<float*>(rows.scratch.p), rows.out.p, cap, s);
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(s));
      cudaStreamDestroy(s);
      const tk::DmPlan p = rows.plan.get()[0];
      ASSERT_EQ(m.n_groups, p.n_groups);
      ASSERT_EQ(m.n_entries, p.n_entries);
      for (int g = 0; g <= m.n_groups; ++g) EXPECT_EQ(m.gstart[g], p.gstart[g]);
      for (int g = 0; g < m.n_groups; ++g) EXPECT_EQ(table[R.ids[m.ent[m.gstart[g]]]], p.blob[g]);
      for (int i = 0; i < m.n_entries; ++i) {
        EXPECT_EQ(m.ent[i], p.ent[i]);
        EXPECT_EQ(m.tok[i], p.tok[i]);
      }
      for (int e = 0; e < cap; ++e) EXPECT_EQ(m.kind[e], p.kind[e]) << e;
      EXPECT_EQ(m.n_peer, p.n_peer);
      EXPECT_EQ(m.n_cpu, p.n_cpu);
      const tk::DmHostPlan h = rows.host.get()[0];
      EXPECT_EQ(m.n_gpu, h.n_gpu);
      EXPECT_EQ(m.n_peer1, h.n_peer);
      EXPECT_EQ(m.n_cpu, h.n_cpu);
      for (int e = 0; e < cap; ++e) EXPECT_EQ(m.kind[e], h.kind[e]);
      const auto wv = rows.words.get();
      EXPECT_EQ(3u, wv[0]);
      EXPECT_EQ(dm_model::doorbell(R, m.n_peer1 > 0), wv[1]);
      EXPECT_EQ(0u, wv[2]) << "readiness cleared";
      EXPECT_EQ(0u, wv[3]);
      EXPECT_EQ(0u, wv[4]);
      EXPECT_EQ(x, rows.cpu_rows.get());
      const auto mq = rows.mirror.get();
      EXPECT_EQ(0, std::memcmp(q8.data(), mq.data(), q8.size() * sizeof(tk::block_q8_1)));
      // Gate and up rows by plan position, then the down rows by entry.
      const auto sb = rows.scratch.get();
      const int64_t gbytes = (static_cast<int64_t>(cap) * n_ff * 4 + 255) / 256 * 256;
      const float* gate = reinterpret_cast<const float*>(sb.data());
      const float* up = reinterpret_cast<const float*>(sb.data() + gbytes);
      const auto* act = reinterpret_cast<const tk::block_q8_1*>(sb.data() + 3 * gbytes);
      const auto o = rows.out.get();
      for (int pos = 0; pos < m.n_entries; ++pos) {
        const uint8_t* blob = arena_bytes.data() + R.res[R.ids[m.ent[pos]]] * L.blob_bytes;
        const auto xin = q8_values(q8.data() + m.tok[pos] * (n_embd / 32), n_embd);
        for (int r2 = 0; r2 < n_ff; r2 += 7) {
          expect_dot(decode(c.gate, blob + r2 * L.gate_row_bytes, n_embd), xin, gate[pos * n_ff + r2], "gate", r2);
          expect_dot(decode(c.up, blob + L.up_offset + r2 * L.up_row_bytes, n_embd), xin, up[pos * n_ff + r2], "up",
                     r2);
        }
        const auto h_act = q8_values(act + pos * (n_ff / 32), n_ff);
        for (int col = 0; col < n_embd; col += 5)
          expect_dot(decode(c.down, blob + L.down_offset + col * L.down_row_bytes, n_ff), h_act,
                     o[static_cast<size_t>(m.ent[pos] * n_embd + col)], "down", col);
      }
      // Entries not computed here keep what the buffer held.
      for (int e = 0; e < cap; ++e)
        if (m.kind[e] != 0) {
          ASSERT_EQ(-3.0f, o[static_cast<size_t>(e * n_embd)]) << e;
        }
    }
  }
}

// The glue kernel's grid follows the card it runs on (7/8 of its multiprocessors at the build's
// occupancy), read again when the cards are reconfigured under the process with the tests' reset
// of the device caches. Every entry goes to the CPU pool, so the launch does only the plan and
// the ring; its 128 work items (8 entries of 16 eight-row items) exceed both cards' blocks.
TEST(DecMoeGlue, TheGridFollowsAReconfiguredCard) {
  const int n_embd = 256, n_ff = 64, n_expert = 24, tokens = 1, picks = 8, cap = tokens * picks;
  tk::NativeExpertLayout L;
  tk::native_expert_layout(L, 8, 8, n_embd, n_ff, 0.0f, 8);
  ASSERT_GT(L.blob_bytes, 0);
  std::vector<int32_t> id_list(cap);
  for (int e = 0; e < cap; ++e) id_list[e] = (5 * e + 3) % n_expert;
  const std::vector<float> x(n_embd, 0.25f);
  std::vector<tk::block_q8_1> q8(x.size() / 32);
  for (auto& b : q8) b.d = 0x3c00;
  std::vector<unsigned> blocks;
  for (const char* card : {"5090:sm2", "5090:sm4"}) {
    SCOPED_TRACE(card);
    trevik::hostcuda::configure_cards(card);
    trevik::platform::reset_device_caches();
    Dev<int32_t> ids(id_list), res(static_cast<size_t>(n_expert), -1),
        peer_res(static_cast<size_t>(n_expert), -1);
    Dev<uint64_t> table(static_cast<size_t>(n_expert), 0);
    dm_test::GlueRows rows(x, q8, cap, n_embd, n_ff);
    const tk::DmGlueArgs a = rows.args(ids.p, table.p, res.p, peer_res.p, tokens, picks, n_embd, n_expert);
    trevik::hostcuda::record_launches(true);
    tk::dec_moe_glue(&L, &a, reinterpret_cast<float*>(rows.scratch.p), rows.out.p, cap, nullptr);
    const cudaError_t e = cudaDeviceSynchronize();
    const auto records = trevik::hostcuda::launch_records();
    trevik::hostcuda::record_launches(false);
    ASSERT_EQ(cudaSuccess, e);
    ASSERT_FALSE(records.empty());
    blocks.push_back(records[0].grid.x - 1);  // the gate/up launch, beside its ring's block 0
  }
  trevik::hostcuda::configure_from_environment();
  trevik::platform::reset_device_caches();
  ASSERT_GE(blocks[0], 2u);
  EXPECT_EQ(blocks[1], 2 * blocks[0]);
}

TEST(DecMoeGlueDeath, RefusesWindowsAndFormsItCannotServe) {
  tk::NativeExpertLayout L;
  tk::native_expert_layout(L, 8, 8, 256, 64, 0.0f);
  struct Case {
    int tokens, picks, n_expert, cap, gate, up, down;
    const char* text;
  } cases[] = {
      {17, 1, 64, 17, 8, 8, 8, "dec_moe_glue: 17 entries, cap 17, 17 tokens, 64 experts"},
      {17, 8, 64, 128, 8, 8, 8, "dec_moe_glue: 136 entries, cap 128, 17 tokens, 64 experts"},
      {2, 8, 64, 0, 8, 8, 8, "dec_moe_glue: 16 entries, cap 0, 2 tokens, 64 experts"},
      {2, 8, 64, 129, 8, 8, 8, "dec_moe_glue: 16 entries, cap 129, 2 tokens, 64 experts"},
      {2, 8, 600, 16, 8, 8, 8, "dec_moe_glue: 16 entries, cap 16, 2 tokens, 600 experts"},
      {2, 8, 64, 16, 12, 12, 8, "dec_moe_glue: gate/up 12"},
      {2, 8, 64, 16, 22, 18, 8, "dec_moe_glue: gate 22 / up 18"},
  };
  for (const auto& c : cases) {
    tk::DmGlueArgs a{};
    a.tokens = c.tokens;
    a.picks = c.picks;
    a.n_expert = c.n_expert;
    tk::NativeExpertLayout l = L;
    l.gate_type = c.gate;
    l.up_type = c.up;
    EXPECT_EXIT(tk::dec_moe_glue(&l, &a, nullptr, nullptr, c.cap, nullptr), testing::ExitedWithCode(1), c.text);
  }
}

}  // namespace
