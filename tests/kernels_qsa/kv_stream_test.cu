// KV block streaming: the clock-sweep resolve, the miss copies, the segmented form, stage and the
// ring copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kernels/qsa/kv_stream.h"
#include "qsa_test_util.h"

namespace trevik::kernels {
namespace {

using namespace testing;

// A streamed layer's map with its own device arrays.
struct Map {
  Map(int64_t blocks, int64_t slots)
      : block_slot(blocks),
        slot_block(slots),
        slot_epoch(slots),
        slot_ref(slots),
        state(1),
        misses(slots),
        assigned(slots) {
    map.block_slot = block_slot.get();
    map.slot_block = slot_block.get();
    map.slot_epoch = slot_epoch.get();
    map.slot_ref = slot_ref.get();
    map.state = state.get();
    map.misses = misses.get();
    map.assigned = assigned.get();
    map.n_blocks = blocks;
    map.n_slots = slots;
    state.fill_bytes(0x7f);  // the reset must clear it
    kv_stream_reset(map, nullptr);
  }
  KvStreamState st() const { return state.download()[0]; }
  Dev<int32_t> block_slot, slot_block, slot_epoch, slot_ref;
  Dev<KvStreamState> state;
  Dev<int32_t> misses, assigned;
  KvStreamMap map;
};

// Selected position lists of several rows, `stride` entries apart, with their step records.
struct Lists {
  Lists(const std::vector<std::vector<int32_t>>& rows, int32_t stride_) : stride(stride_) {
    std::vector<int32_t> flat(rows.size() * stride, 0);
    std::vector<QsaStep> st(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      std::copy(rows[r].begin(), rows[r].end(), flat.begin() + r * stride);
      st[r].budget = static_cast<int32_t>(rows[r].size());
    }
    positions.resize(flat.size());
    positions.upload(flat);
    steps.resize(st.size());
    steps.upload(st);
  }
  int32_t stride;
  Dev<int32_t> positions;
  Dev<QsaStep> steps;
};

// fp16 planes of a small layer: host blocks filled with their block number pattern.
struct Fp16Layer {
  Fp16Layer(const QsaShapes& s, int64_t blocks, int64_t slots)
      : bytes(kv_stream_block_bytes(s, 0) / 2),
        hk(blocks * bytes),
        hv(blocks * bytes),
        dk(slots * bytes),
        dv(slots * bytes) {
    std::vector<uint8_t> k(hk.size()), v(hv.size());
    for (size_t i = 0; i < k.size(); ++i) {
      k[i] = static_cast<uint8_t>(i / bytes * 7 + i % 13);
      v[i] = static_cast<uint8_t>(i / bytes * 11 + i % 5 + 1);
    }
    hk.upload(k);
    hv.upload(v);
    host.k16 = hk.get(), host.v16 = hv.get();
    pools.k16 = dk.get(), pools.v16 = dv.get();
  }
  // True when slot s holds host block b in both planes.
  bool holds(int64_t s, int64_t b) const {
    const std::vector<uint8_t> k = hk.download(), v = hv.download(), ks = dk.download(), vs = dv.download();
    return std::equal(k.begin() + b * bytes, k.begin() + (b + 1) * bytes, ks.begin() + s * bytes) &&
           std::equal(v.begin() + b * bytes, v.begin() + (b + 1) * bytes, vs.begin() + s * bytes);
  }
  int64_t bytes;
  Dev<uint8_t> hk, hv, dk, dv;
  KvHostPools host;
  QsaAttnPools pools;
};

QsaShapes tiny_shapes() {
  QsaShapes s = small_shapes();
  s.n_head_kv = 1;
  s.head_dim = 128;  // 4 cells of one 128-wide head: 1 KiB of fp16 per block and plane
  s.n_rot = 64;
  return s;
}

TEST(KvStream, BlockBytesPerKind) {
  const QsaShapes s = small_shapes();
  EXPECT_EQ(8192, kv_stream_block_bytes(s, 0));
  EXPECT_EQ(4224, kv_stream_block_bytes(s, 1));
  EXPECT_EQ(2304, kv_stream_block_bytes(s, 2));
  EXPECT_EQ(3712, kv_stream_block_bytes(s, 3));
  // The copy plan covers the same bytes, plane by plane.
  for (int kind = 0; kind < 4; ++kind) {
    const Runs r = kv_stream_runs(QsaAttnPools{}, KvHostPools{}, kind, s);
    int64_t sum = 0;
    for (int p = 0; p < r.count; ++p) sum += r.bytes[p];
    EXPECT_EQ(kv_stream_block_bytes(s, kind), sum) << kind;
    EXPECT_EQ(kind == 1 ? 4 : 2, r.count);
  }
}

TEST(KvStream, OneBlockOneLookupAndSharedMissesClaimedOnce) {
  const QsaShapes s = tiny_shapes();
  Map m(64, 1024);
  Fp16Layer layer(s, 64, 1024);
  // Row 0: cells 0..3 (block 0) and 20 (block 5); row 1: block 5 again and block 9.
  Lists lists({{0, 1, 2, 3, 20}, {21, 22, 36}}, 8);
  kv_stream_copy(m.map, layer.pools, layer.host, 0, lists.positions.get(), lists.steps.get(), 2, lists.stride,
                 s, nullptr);
  const KvStreamState st = m.st();
  EXPECT_EQ(1, st.epoch);
  EXPECT_EQ(3, st.n_assigned);
  EXPECT_EQ(4, st.total_lookups);  // block 0 once, block 5 in each row, block 9
  EXPECT_EQ(3, st.hand);           // the first resolve hands out slots 0, 1, 2
  EXPECT_EQ(0, st.shortfall);
  const std::vector<int32_t> bs = m.block_slot.download();
  std::set<int32_t> used;
  for (int b : {0, 5, 9}) {
    ASSERT_GE(bs[b], 0) << b;
    ASSERT_LT(bs[b], 3) << b;
    used.insert(bs[b]);
    EXPECT_TRUE(layer.holds(bs[b], b)) << b;
  }
  EXPECT_EQ(3u, used.size());
  EXPECT_EQ(-1, bs[1]);
  const std::vector<int32_t> sb = m.slot_block.download();
  for (int b : {0, 5, 9}) EXPECT_EQ(b, sb[bs[b]]);

  // Everything resident: no miss, the slots take the new epoch, the copy moves nothing.
  layer.dk.fill_bytes(0);
  kv_stream_copy(m.map, layer.pools, layer.host, 0, lists.positions.get(), lists.steps.get(), 2, lists.stride,
                 s, nullptr);
  EXPECT_EQ(0, m.st().n_assigned);
  EXPECT_EQ(2, m.st().epoch);
  const std::vector<int32_t> ep = m.slot_epoch.download(), ref = m.slot_ref.download();
  for (int b : {0, 5, 9}) {
    EXPECT_EQ(2, ep[bs[b]]);
    EXPECT_EQ(1, ref[bs[b]]);
  }
  EXPECT_EQ(std::vector<uint8_t>(layer.dk.size(), 0), layer.dk.download());
}

TEST(KvStream, ShortfallWhenMissesExceedTheSlots) {
  const QsaShapes s = tiny_shapes();
  Map m(1600, 1024);
  Fp16Layer layer(s, 1600, 1024);
  std::vector<int32_t> row;
  for (int b = 0; b < 1500; ++b) row.push_back(4 * b + 1);
  Lists lists({row}, 1500);
  kv_stream_copy(m.map, layer.pools, layer.host, 0, lists.positions.get(), lists.steps.get(), 1, lists.stride,
                 s, nullptr);
  const KvStreamState st = m.st();
  EXPECT_EQ(1, st.shortfall);
  EXPECT_EQ(1024, st.n_assigned);
  const std::vector<int32_t> bs = m.block_slot.download();
  int resident = 0;
  for (int b = 0; b < 1600; ++b) {
    EXPECT_GE(bs[b], -1) << "no block stays claimed";
    resident += bs[b] >= 0;
  }
  EXPECT_EQ(1024, resident);
  for (int b = 0; b < 1500; b += 97) {
    if (bs[b] >= 0) {
      EXPECT_TRUE(layer.holds(bs[b], b)) << b;
    }
  }
}

TEST(KvStream, TheClockSparesSlotsOfItsOwnEpoch) {
  const QsaShapes s = tiny_shapes();
  Map m(3000, 1024);
  Fp16Layer layer(s, 3000, 1024);
  std::vector<int32_t> all;
  for (int b = 0; b < 1024; ++b) all.push_back(4 * b);
  Lists fill({all}, 1024);
  kv_stream_copy(m.map, layer.pools, layer.host, 0, fill.positions.get(), fill.steps.get(), 1, fill.stride, s,
                 nullptr);
  ASSERT_EQ(0, m.st().hand);
  const std::vector<int32_t> sb = m.slot_block.download();
  // Slot 0's block is hit again while every reference bit is 0: the sweep must pass it by.
  m.slot_ref.upload(std::vector<int32_t>(1024, 0));
  Lists again({{4 * sb[0], 4 * 2000}}, 2);
  kv_stream_copy(m.map, layer.pools, layer.host, 0, again.positions.get(), again.steps.get(), 1, again.stride,
                 s, nullptr);
  std::vector<int32_t> bs = m.block_slot.download();
  EXPECT_EQ(0, bs[sb[0]]);
  EXPECT_EQ(1, bs[2000]);
  EXPECT_EQ(-1, bs[sb[1]]) << "the victim's block is evicted";
  EXPECT_TRUE(layer.holds(1, 2000));
  EXPECT_EQ(2, m.st().hand);

  // With every reference bit set, a miss costs one turn of the clock: the bits passed are cleared
  // and the first slot of the second turn not used in this epoch is taken.
  Lists third({{4 * 2000, 4 * 2001}}, 2);
  kv_stream_copy(m.map, layer.pools, layer.host, 0, third.positions.get(), third.steps.get(), 1, third.stride,
                 s, nullptr);
  bs = m.block_slot.download();
  EXPECT_EQ(1, bs[2000]);
  EXPECT_EQ(2, bs[2001]);
  const std::vector<int32_t> ref = m.slot_ref.download();
  EXPECT_EQ(1, ref[1]);
  EXPECT_EQ(1, ref[2]);
  EXPECT_EQ(0, ref[3]);
}

TEST(KvStream, SegmentedCopyServesEachStreamingSlot) {
  QsaShapes s = tiny_shapes();
  // Slot 0: int8 planes; slot 1: k8v5 planes; slot 2 does not stream.
  Map m0(32, 1024), m1(32, 1024);
  const Runs r1 = kv_stream_runs(QsaAttnPools{}, KvHostPools{}, 1, s);
  const Runs r3 = kv_stream_runs(QsaAttnPools{}, KvHostPools{}, 3, s);
  std::vector<std::unique_ptr<Dev<uint8_t>>> bufs;
  auto plane = [&](int64_t n, uint32_t seed) {
    bufs.push_back(std::make_unique<Dev<uint8_t>>(static_cast<size_t>(n)));
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * seed + seed);
    bufs.back()->upload(v);
    return bufs.back()->get();
  };
  std::vector<QsaSegSlot> slots(3);
  void** hosts0[4] = {&slots[0].host.k8, &slots[0].host.v8, &slots[0].host.k8_scale, &slots[0].host.v8_scale};
  void** devs0[4] = {&slots[0].k8, &slots[0].v8, &slots[0].k8_scale, &slots[0].v8_scale};
  for (int p = 0; p < 4; ++p) {
    *hosts0[p] = plane(32 * r1.bytes[p], 3 + p);
    *devs0[p] = plane(1024 * r1.bytes[p], 0);
  }
  slots[1].host.k8v5_k = plane(32 * r3.bytes[0], 5);
  slots[1].host.k8v5_v = plane(32 * r3.bytes[1], 9);
  slots[1].k8v5_k = plane(1024 * r3.bytes[0], 0);
  slots[1].k8v5_v = plane(1024 * r3.bytes[1], 0);
  slots[0].stream = m0.map;
  slots[1].stream = m1.map;
  Dev<QsaSegSlot> dslots(slots);
  // Rows 0-1 belong to slot 1, row 2 to slot 0, row 3 to slot 2; the runs table as a window fills it.
  std::vector<QsaSegRun> runs(2 * kQsaSegEntries);
  runs[kQsaSegEntries + 0] = {1, 0, 2, 0};
  runs[kQsaSegEntries + 1] = {0, 2, 1, 0};
  runs[kQsaSegEntries + 2] = {2, 3, 1, 0};
  Dev<QsaSegRun> druns(runs);
  QsaSegTable table;
  table.slots = dslots.get();
  table.rows = druns.get();
  table.segs = druns.get() + kQsaSegEntries;
  table.n_rows = 4;
  table.n_segs = 4;
  Lists lists({{4, 9}, {9, 30}, {0, 8}, {1}}, 4);
  kv_stream_copy_seg(table, lists.positions.get(), lists.steps.get(), lists.stride, s, nullptr);
  const std::vector<int32_t> b0 = m0.block_slot.download(), b1 = m1.block_slot.download();
  EXPECT_EQ(2, m0.st().n_assigned);
  EXPECT_EQ(3, m1.st().n_assigned);
  EXPECT_GE(b0[0], 0);
  EXPECT_GE(b0[2], 0);
  EXPECT_EQ(-1, b0[1]);
  for (int b : {1, 2, 7}) EXPECT_GE(b1[b], 0) << b;
  auto same = [](void* host, void* dev, int64_t bytes, int64_t blk, int64_t slot) {
    std::vector<uint8_t> h(bytes), d(bytes);
    EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    EXPECT_EQ(cudaSuccess,
              cudaMemcpy(h.data(), static_cast<uint8_t*>(host) + blk * bytes, bytes, cudaMemcpyDefault));
    EXPECT_EQ(cudaSuccess,
              cudaMemcpy(d.data(), static_cast<uint8_t*>(dev) + slot * bytes, bytes, cudaMemcpyDefault));
    return h == d;
  };
  for (int p = 0; p < 4; ++p) EXPECT_TRUE(same(*hosts0[p], *devs0[p], r1.bytes[p], 2, b0[2])) << p;
  EXPECT_TRUE(same(slots[1].host.k8v5_k, slots[1].k8v5_k, r3.bytes[0], 7, b1[7]));
  EXPECT_TRUE(same(slots[1].host.k8v5_v, slots[1].k8v5_v, r3.bytes[1], 1, b1[1]));
}

TEST(KvStream, RingTableStageAndRingCopies) {
  const QsaShapes s = tiny_shapes();
  Dev<int32_t> table(20);
  kv_stream_ring_table(table.get(), 20, 8, nullptr);
  const std::vector<int32_t> t = table.download();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(i % 8, t[i]);

  Fp16Layer layer(s, 16, 8);
  kv_stream_stage(layer.pools, layer.host, 0, 3, s, nullptr);
  for (int b = 0; b < 3; ++b) EXPECT_TRUE(layer.holds(b, b));
  EXPECT_FALSE(layer.holds(3, 3));
  kv_stream_ring_restore(layer.pools, layer.host, 0, 5, 12, 8, s, nullptr);
  for (int b = 5; b < 12; ++b) EXPECT_TRUE(layer.holds(b % 8, b)) << b;
  // Save: ring slots back to the host blocks they stand for.
  layer.dk.fill_bytes(0x33);
  layer.dv.fill_bytes(0x44);
  kv_stream_ring_save(layer.pools, layer.host, 0, 6, 10, 8, s, nullptr);
  const std::vector<uint8_t> hk = layer.hk.download();
  for (int b = 0; b < 16; ++b) {
    const bool saved = b >= 6 && b < 10;
    EXPECT_EQ(saved, std::all_of(hk.begin() + b * layer.bytes, hk.begin() + (b + 1) * layer.bytes,
                                 [](uint8_t x) { return x == 0x33; }))
        << b;
  }
}

TEST(KvStreamDeathTest, RefusedLayouts) {
  QsaShapes s = tiny_shapes();
  Map m(8, 1000);
  Lists lists({{0}}, 1);
  EXPECT_EXIT(kv_stream_copy(m.map, QsaAttnPools{}, KvHostPools{}, 0, lists.positions.get(),
                             lists.steps.get(), 1, 1, s, nullptr),
              ::testing::ExitedWithCode(1),
              "kv_stream: 1000 slots is fewer than the resolve block \\(1024\\): the clock sweep would take "
              "a slot twice");
  s.kv_block = 1;  // one 128-wide row per block: a 4-byte scale run
  EXPECT_EXIT(kv_stream_copy(m.map, QsaAttnPools{}, KvHostPools{}, 0, lists.positions.get(),
                             lists.steps.get(), 1, 1, s, nullptr),
              ::testing::ExitedWithCode(1), "kv_stream: a block's scale run must be a multiple of 16 bytes");
}

}  // namespace
}  // namespace trevik::kernels
