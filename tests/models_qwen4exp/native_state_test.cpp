// The native session state: the size functions against hand-counted tables, the elastic KV
// arena, the carves (every --kv format; whole, streamed, ring, elastic alone and in a shared
// pool) with their planes apart, their resets and their guard bytes, and the state copies.
#include "models/qwen4exp/state/native_state.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../support/emulated_cards.h"
#include "hostcuda/testing.h"
#include "kernels/dense/rope.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;

// The default-constructed geometry is the larger of the two shapes used here: 48 layers in which
// each fourth one (3, 7, ..., 47) is an attention layer, so 12 attention and 36 GDN layers, with a
// hidden width of 2560.
q4::StateGeometry flash() {
  return q4::StateGeometry{};
}
// The narrower shape. The fields not set here keep their defaults, so the layer pattern and the
// indexer stay those of flash(); just the widths, head counts, experts and ranks differ.
q4::StateGeometry a3b() {
  q4::StateGeometry g;
  g.hidden = 2048;
  g.heads = 16;
  g.ssm_heads = 32;
  g.conv_channels = 8192;
  g.value_width = 4096;
  g.experts = 256;
  g.expert_ffn = 512;
  g.hc_rank = 256;
  return g;
}
// The same shape as a3b(), as the model geometry that set_native_geometry takes. The two must
// agree: gdn_value_heads matches ssm_heads and expert_width matches expert_ffn. A number changed
// in one function has to change in the other, or the sizes and the carve will be worked out for
// different models.
models::qwen4exp::ModelGeometry a3b_shape() {
  models::qwen4exp::ModelGeometry m;
  m.hidden = 2048;
  m.heads = 16;
  m.gdn_value_heads = 32;
  m.expert_width = 512;
  m.hc_rank = 256;
  return m;
}

// The KV format, the resident cells, the elastic step, the stream floor, the native geometry and
// the injected faults are process-wide, so a test that sets one would change the carves of the
// next. The fixture resets the settings on both sides of a test and the rest after it.
class NativeStateTest : public testing::Test {
 protected:
  void SetUp() override { q4::reset_native_settings_for_tests(); }
  void TearDown() override {
    q4::reset_native_settings_for_tests();
    // Zero is not a floor of no cells: it drops the override, and the default of 20480 cells
    // applies again.
    q4::set_kv_stream_floor_cells_for_tests(0);
    q4::set_native_geometry(models::qwen4exp::ModelGeometry{});
    hostcuda::clear_faults();
  }
};

TEST_F(NativeStateTest, SizesMatchTheHandCountedTables) {
  // Counted from the layouts: a K/V block of 4 cells x 2 heads x 256 values per plane, the
  // indexer's carry, sum, pooled rows and word, the query-head floats, the rotary tables at
  // 32 pairs a cell, and 256 of room; the session adds the work blocks, the GDN states of its
  // layers and the PLE state, rounded up to 256, plus 4096.
  struct Row {
    // A zero in layer_rope or scratch means the table has no count for it and the loop skips that
    // check; layer is compared in each row.
    const char* kv;
    bool a3b;
    int64_t cells;
    uint64_t layer_rope, layer, scratch;
  };
  // Two relations help when a number here has to change. The rotary tables cost cells x 32 pairs x
  // 4 bytes x 2 tables, so the first row has 159168 - 142784 = 16384 = 64 x 32 x 8. The k8v4 size
  // lies halfway between int8 and q4_0: (79360 + 48640) / 2 = 64000.
  const Row rows[] = {
      {"fp16", false, 64, 159168, 142784, 5226160},
      {"int8", false, 64, 0, 79360, 0},
      {"q4_0", false, 64, 0, 48640, 0},
      {"k8v4", false, 64, 0, 64000, 0},
      {"k8v5", false, 64, 0, 71168, 0},
      {"fp16", false, 4096, 9964992, 8916416, 5242288},
      {"nvfp4", false, 4096, 0, 2887168, 0},
      {"fp16", true, 64, 159136, 142752, 4891264},
      {"k8v5", true, 4096, 0, 4328928, 4907392},
  };
  for (const auto& r : rows) {
    q4::set_kv_format(r.kv);
    // The format has to be set before the size functions run, since they take it from the
    // process-wide setting and not from an argument.
    const q4::StateGeometry g = r.a3b ? a3b() : flash();
    if (r.layer_rope) {
      EXPECT_EQ(q4::qsa_layer_bytes(g, r.cells, true, 0), r.layer_rope) << r.kv << " " << r.cells;
    }
    EXPECT_EQ(q4::qsa_layer_bytes(g, r.cells, false, 0), r.layer) << r.kv << " " << r.cells;
    if (r.scratch) {
      EXPECT_EQ(q4::qsa_scratch_bytes(g, r.cells), r.scratch) << r.cells;
    }
  }
  // The loop leaves k8v5 selected; the session and slot sizes below are counted for fp16.
  q4::set_kv_format("fp16");
  EXPECT_EQ(flash().gdn_state_bytes(), 3268608);
  EXPECT_EQ(a3b().gdn_state_bytes(), 2195456);
  EXPECT_EQ(q4::native_session_bytes(flash(), 4096, 10, 0, -1), 235011328u);
  EXPECT_EQ(q4::native_session_bytes(flash(), 64, 10, 0, 8), 29193216u);
  // A slot is 235011328 - 225039616 = 9971712 bytes smaller than the session of the same cells and
  // layers. It has no residual of its own and borrows the rotary tables of a main state.
  EXPECT_EQ(q4::native_slot_bytes(flash(), 4096, 0, -1), 225039616u);
  // One GDN state per GDN layer, 16 + 512 + 1536 bytes per attention layer (word, sum, carry) and
  // 256 of room. Layers 0 to 7 hold six and two: 6 x 3268608 + 2 x 2064 + 256 = 19616032. Layers 3
  // and 4 hold one of each, 3270928, and an empty range leaves just the 256.
  EXPECT_EQ(flash().row_state_bytes(0, 8), 19616032);
  EXPECT_EQ(flash().row_state_bytes(3, 5), 3270928);
  EXPECT_EQ(flash().row_state_bytes(5, 5), 256);
  ASSERT_EQ(q4::set_native_geometry(a3b_shape()), 2);  // the PLE state follows the 2048 width
  EXPECT_EQ(q4::native_session_bytes(a3b(), 4096, 10, 0, -1), 194801152u);
  EXPECT_EQ(q4::native_session_bytes(a3b(), 64, 10, 0, 8), 21178112u);
  EXPECT_EQ(q4::native_slot_bytes(a3b(), 4096, 0, -1), 186332160u);
  EXPECT_EQ(a3b().row_state_bytes(0, 8), 13177120);
}

TEST_F(NativeStateTest, LayerArithmeticAndGeometryChecks) {
  const q4::StateGeometry g = flash();
  struct Row {
    int64_t begin, end, qsa_first, qsa_count, gdn_first, gdn_count;
  };
  // Ranges are half open, an end of -1 means up to the last layer, and both ends are clamped to
  // the model: -5 becomes 0 and 100 becomes 48. The firsts count layers of one kind, not model
  // layers. From layer 40 on, ten attention layers (3 to 39) and thirty GDN layers lie before the
  // range, hence 10 and 30.
  const Row rows[] = {{0, -1, 0, 12, 0, 36},
                      {-5, 8, 0, 2, 0, 6},
                      {4, 6, 1, 1, 3, 2},
                      {5, 6, 1, 1, 4, 1},  // no attention layer in range: one is carved anyway
                      {40, 100, 10, 2, 30, 6}};
  for (const auto& r : rows) {
    const q4::LayerCarve c = q4::layer_carve(g, r.begin, r.end);
    EXPECT_EQ(c.qsa_first, r.qsa_first) << r.begin;
    EXPECT_EQ(c.qsa_count, r.qsa_count) << r.begin;
    EXPECT_EQ(c.gdn_first, r.gdn_first) << r.begin;
    EXPECT_EQ(c.gdn_count, r.gdn_count) << r.begin;
  }
  q4::StateSizes s;
  std::string error;
  ASSERT_TRUE(g.sizes(s, error)) << error;
  EXPECT_EQ(s.gdn_all, 36u * 3268608);
  // These are bytes: 36 x 4 x 2560 = 368640 for the PLE state, and three rows of 128 floats, 1536
  // bytes, for the carry.
  EXPECT_EQ(s.ple_state, 36u * 4 * 2560);
  EXPECT_EQ(s.pool_carry, 3u * 128 * 4);
  // A model of no layers is a valid geometry with zero running-state bytes, unlike a zero width,
  // which is refused below.
  q4::StateGeometry empty = g;
  empty.layers = 0;
  EXPECT_TRUE(empty.sizes(s, error)) << error;
  EXPECT_EQ(s.gdn_all, 0u);
  // Each of these dimensions is set to zero in turn on a fresh copy, so a check that misses one of
  // them shows up by itself.
  for (int64_t q4::StateGeometry::*field : {&q4::StateGeometry::hidden, &q4::StateGeometry::idx_dim,
                                            &q4::StateGeometry::experts, &q4::StateGeometry::hc_rank}) {
    q4::StateGeometry bad = g;
    bad.*field = 0;
    EXPECT_FALSE(bad.sizes(s, error));
    EXPECT_EQ(error, "conversation snapshot: invalid model geometry");
  }
  // The value is positive and so passes the zero check; it has to be caught while the byte counts
  // are multiplied up, with an error of its own.
  q4::StateGeometry huge = g;
  huge.ssm_state = int64_t{1} << 40;
  EXPECT_FALSE(huge.sizes(s, error));
  EXPECT_EQ(error, "conversation snapshot: running-state byte count overflow");
  q4::NativeState state;
  // Attention layers are numbered 0 to 11, so a first of 11 with a count of 2 would reach number
  // 12. check_carve reports this, while carve_bytes has no error to return and answers 0.
  state.qsa_first = 11;
  state.qsa_count = 2;
  EXPECT_FALSE(g.check_carve(state, s, error));
  EXPECT_EQ(error, "conversation snapshot: invalid session layer carve");
  EXPECT_EQ(state.carve_bytes(g), 0u);
  state.qsa_first = 1;
  state.qsa_count = 2;
  state.gdn_count = 6;
  // Each attention layer adds its 4-byte word, the 512-byte sum and the 1536-byte carry. The K/V
  // planes are not part of this count, so it does not grow with the cells.
  EXPECT_EQ(state.carve_bytes(g), 6u * 3268608 + 2 * (4 + 512 + 1536));
  // Just a non-null marker: there is no memory at this address. Having a PLE state adds its full
  // 36 x 4 x 2560 bytes, whatever layers are carved.
  state.ple_state = reinterpret_cast<float*>(16);
  EXPECT_EQ(state.carve_bytes(g), 6u * 3268608 + 2 * (4 + 512 + 1536) + 36 * 4 * 2560);
}

// Follows one arena through grow, shrink and regrow. The rules it pins down are that a pool's base
// stays where it is, that mapping goes by whole 2 MiB granules, that new pages read zero, and that
// the usable cells are those of the pool that backs the fewest.
TEST_F(NativeStateTest, ArenaBacksPagesInStepsAndGivesThemBack) {
  q4::KvArena arena;
  std::string error;
  // Two pools of 1 MiB pages (8 pages of 4 cells), the second with 3 MiB fixed bytes.
  ASSERT_TRUE(arena.init({1u << 20, 1u << 20}, 8, 4, error, {0, 3u << 20})) << error;
  const uint64_t g = arena.granularity;
  ASSERT_EQ(g, 2u << 20);
  EXPECT_EQ(arena.pools[0].reserved_bytes, 8u << 20);
  EXPECT_EQ(arena.pools[1].reserved_bytes, 12u << 20);  // 3 + 8 MiB rounded up
  uint8_t* const base0 = arena.pools[0].base;
  // Growing to no cells maps nothing, not even the fixed bytes of the second pool; those arrive
  // with the first real growth.
  EXPECT_TRUE(arena.grow(0, error));
  EXPECT_EQ(arena.backed_bytes(), 0u);
  EXPECT_EQ(arena.bytes_at(5), (2u << 20) + (6u << 20));  // 2 pages: 2 MiB, and 2 + 3 rounded to 6
  // Eight cells are two 1 MiB pages, so each step is one 2 MiB granule. This is why pool 0 ends up
  // with three mappings and can later give them back one by one.
  arena.step_cells = 8;
  ASSERT_TRUE(arena.grow(20, error)) << error;
  // 20 cells = 5 pages: pool 0 maps 2 MiB steps to 6 MiB; pool 1 (fixed 3 MiB) to 8 MiB.
  EXPECT_EQ(arena.pools[0].mapped(), 6u << 20);
  EXPECT_EQ(arena.pools[0].mappings.size(), 3u);
  EXPECT_EQ(arena.pools[1].mapped(), 8u << 20);
  // Pool 0 has 6 MiB mapped, enough for 24 cells, but pool 1 has 8 - 3 = 5 MiB for pages, which is
  // 20 cells. The smaller count wins, because a cell needs its page in each pool.
  EXPECT_EQ(arena.cells_backed, 20);  // pool 1: 5 whole pages beyond its fixed bytes
  // Only the missing bytes are counted: pool 0 goes from 6 to 8 MiB, and pool 1 from 8 to 11,
  // rounded up to 12.
  EXPECT_EQ(arena.bytes_to_grow(32), (2u << 20) + (4u << 20));
  // The host buffer starts non-zero, so the zeros counted after the copy must have come from the
  // device.
  std::vector<uint8_t> page(6u << 20, 0xAB);
  ASSERT_EQ(cudaMemcpy(page.data(), base0, page.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::count(page.begin(), page.end(), 0), static_cast<long>(page.size()));  // new pages read zero
  ASSERT_EQ(cudaMemset(base0, 0x5C, 6u << 20), cudaSuccess);
  // A mapping is given back only whole. Three pages end at 3 MiB, inside the mapping from 2 to 4
  // MiB, so that one stays and just the one from 4 to 6 MiB goes.
  ASSERT_TRUE(arena.shrink(9, error)) << error;  // 3 pages: the mapping straddling 4 MiB stays
  EXPECT_EQ(arena.pools[0].mapped(), 4u << 20);
  EXPECT_EQ(arena.pools[0].base, base0);
  ASSERT_TRUE(arena.grow(32, error));
  EXPECT_EQ(arena.pools[0].base, base0);  // addresses never move
  EXPECT_EQ(arena.pools[0].mapped(), 8u << 20);
  EXPECT_EQ(arena.pools[1].mapped(), 12u << 20);  // capped at the reservation
  EXPECT_EQ(arena.cells_backed, 32);
  // The copy starts 2 MiB into the pool. Its first half was mapped throughout and keeps the 0x5C;
  // its second half is the range from 4 to 6 MiB that was given back and mapped anew.
  ASSERT_EQ(cudaMemcpy(page.data(), base0 + (2u << 20), 4u << 20, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(page[0], 0x5C);  // kept
  EXPECT_EQ(std::count(page.begin() + (2u << 20), page.begin() + (4u << 20), 0),
            2l << 20);  // re-backed: zero
  // With this flag a fully backed arena no longer limits the cells at all. That lets a complete
  // pool drop out when the least count is taken over several arenas. A partly or wholly unbacked
  // arena still reports its real count, as the shrink to 0 shows.
  arena.full_is_unbounded = 1;
  arena.update_cells();
  EXPECT_EQ(arena.cells_backed, q4::KvArena::kUnbounded);
  ASSERT_TRUE(arena.shrink(0, error));
  EXPECT_EQ(arena.backed_bytes(), 0u);
  EXPECT_EQ(arena.cells_backed, 0);
}

TEST_F(NativeStateTest, ArenaInitialBytesAndRefusals) {
  std::string error;
  {
    q4::KvArena arena;
    ASSERT_TRUE(arena.init({256}, 4, 4, error));
    // The initial bytes are registered before any page exists and are written when the pages are
    // mapped. The pool is 4 x 256 = 1024 bytes, so byte 699 is the last initial one and byte 700
    // is the first that must read zero.
    arena.set_initial(0, std::vector<uint8_t>(700, 7));
    ASSERT_TRUE(arena.grow(16, error));
    std::vector<uint8_t> back(1024);
    cudaMemcpy(back.data(), arena.pools[0].base, 1024, cudaMemcpyDeviceToHost);
    EXPECT_EQ(back[699], 7);
    EXPECT_EQ(back[700], 0);
    // A refused init also drops what the arena held before: the pool from the first init is gone
    // afterwards.
    EXPECT_FALSE(arena.init({}, 4, 4, error));
    EXPECT_EQ(error, "KvArena: empty layout");
    EXPECT_TRUE(arena.pools.empty());
  }
  {
    testing_support::ScopedCards cards("5090:novmm");
    q4::KvArena arena;
    EXPECT_FALSE(arena.init({256}, 4, 4, error));
    EXPECT_EQ(
        error,
        "KvArena: the elastic KV needs the driver's virtual memory management, which this GPU or driver does "
        "not offer");
  }
  {
    testing_support::ScopedCards cards("5090:64m");
    q4::KvArena arena;
    ASSERT_TRUE(arena.init({1u << 20, 1u << 20}, 8, 4, error));
    ASSERT_TRUE(arena.grow(4, error));
    // Faults count calls from here on. Pool 0 grows with the first creation and pool 1 fails on
    // the second, so the arena is left with pools of unequal size.
    hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 2);  // the second pool's chunk
    EXPECT_FALSE(arena.grow(32, error));
    size_t free = 0, total = 0;
    cudaMemGetInfo(&free, &total);
    EXPECT_EQ(error, "the driver has no VRAM for the KV pools (" + std::to_string(free >> 20) +
                         " MiB free, 6 MiB wanted)");
    EXPECT_EQ(arena.pools[0].mapped(), 8u << 20);  // the earlier pool stays grown
    // Pool 1 still has the 2 MiB of the first growth, two pages or 8 cells. The 32 cells that pool
    // 0 could hold by now do not count, so a failed growth never promises cells that one pool
    // lacks.
    EXPECT_EQ(arena.cells_backed, 8);
  }
}

// One rectangle of a layer's device bytes: rows of `width` at `pitch`.
struct Area {
  // For an area of one row the pitch may be 0; paint and holds then use the width instead.
  uint8_t* at;
  uint64_t pitch, width, rows;
};

// Every K/V plane block row, the pooled rows and the indexer words of a layer.
std::vector<Area> layer_areas(const q4::QsaLayerState& l, const q4::StateGeometry& g) {
  std::vector<Area> out;
  // In a shared pool the blocks of several planes and layers alternate, so a plane's next block
  // lies pool_stride blocks further on. The rows are ring_blocks, the blocks on the card, which in
  // a streamed or ring layer are fewer than the blocks of the whole context.
  for (const q4::KvPlane& p : q4::kv_planes(l, g))
    out.push_back({static_cast<uint8_t*>(l.*p.device), p.block_bytes * static_cast<uint64_t>(l.pool_stride),
                   p.block_bytes, static_cast<uint64_t>(l.ring_blocks)});
  const uint64_t idx = static_cast<uint64_t>(g.idx_dim) * 4;
  // pooled_stride counts floats, hence the factor 4. Alone a row is 128 floats wide and dense; in
  // a pool shared by two layers the stride is 256.
  out.push_back({reinterpret_cast<uint8_t*>(l.pooled_keys), static_cast<uint64_t>(l.pooled_stride) * 4, idx,
                 static_cast<uint64_t>(l.pooled_rows)});
  out.push_back({reinterpret_cast<uint8_t*>(l.pool_carry), 0, 3 * idx, 1});
  out.push_back({reinterpret_cast<uint8_t*>(l.pool_sum), 0, idx, 1});
  return out;
}

// Writes only the width of each row and leaves the gap up to the pitch alone. In a shared pool
// those gaps are other layers' slots, which a plain memset over the whole span would overwrite.
void paint(const Area& a, uint8_t v) {
  ASSERT_EQ(cudaMemset2D(a.at, a.rows > 1 ? a.pitch : a.width, v, a.width, a.rows), cudaSuccess);
}
// Whether every byte of the area holds v.
bool holds(const Area& a, uint8_t v) {
  // The rows are packed without gaps on the host, so a neighbour's bytes never enter the
  // comparison.
  std::vector<uint8_t> all(a.width * a.rows);
  if (cudaMemcpy2D(all.data(), a.width, a.at, a.rows > 1 ? a.pitch : a.width, a.width, a.rows,
                   cudaMemcpyDefault) != cudaSuccess)
    return false;
  return std::all_of(all.begin(), all.end(), [v](uint8_t b) { return b == v; });
}

// A session carved into exactly native_session_bytes with guard bytes behind it.
struct Carved {
  q4::StateGeometry g = flash();
  q4::NativeState state;
  uint8_t* block = nullptr;
  uint64_t bytes = 0, used = 0;
  static constexpr uint64_t kGuard = 4096;
  Carved(int64_t cells, int64_t begin, int64_t end, const q4::StateGeometry& geometry = flash()) {
    g = geometry;
    bytes = q4::native_session_bytes(g, cells, 10, begin, end);
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&block), bytes + kGuard), cudaSuccess);
    // The guard is written before the carve, so a write past the end during the setup of the
    // layers is caught as well as one by a later reset.
    cudaMemset(block + bytes, 0xEE, kGuard);
    used = q4::NativeState::carve(g, cells, 10, block, state, begin, end);
  }
  ~Carved() {
    // The layers also hold things outside the block, such as their arenas, and let go of them
    // before the block itself is freed.
    state.release_layers();
    cudaFree(block);
  }
  bool guard_intact() const {
    std::vector<uint8_t> back(kGuard);
    cudaMemcpy(back.data(), block + bytes, kGuard, cudaMemcpyDeviceToHost);
    return std::count(back.begin(), back.end(), 0xEE) == static_cast<long>(kGuard);
  }
  // The array is indexed by the number of the attention layer in the model, not in the carve. A
  // carve of layers 4 to 8 has its one layer at index 1, so i is counted from qsa_first.
  q4::QsaLayerState& layer(int64_t i) { return state.qsa_layers[static_cast<size_t>(state.qsa_first + i)]; }
};

// Paints every area of every carved layer with its own byte, then checks each reads back: no
// two areas share a byte. Then resets layer 0 and checks it alone was cleared.
void check_layers_apart(Carved& c) {
  std::vector<std::pair<Area, uint8_t>> all;
  for (int64_t i = 0; i < c.state.qsa_count; ++i) {
    const auto areas = layer_areas(c.layer(i), c.g);
    // The byte is 1 + 16 x layer + area: layer 0 gets 1 to 15, layer 1 starts at 17, and zero
    // stays free to mean cleared. This holds as long as a layer has at most 15 areas and the
    // session few enough layers for a byte.
    for (size_t k = 0; k < areas.size(); ++k) all.push_back({areas[k], static_cast<uint8_t>(1 + i * 16 + k)});
  }
  // Everything is painted before anything is checked. Checking each area right after its paint
  // would miss a later area that overwrites it. Each area has to be backed by memory by now, so an
  // elastic session must be grown to its full cells first.
  for (const auto& [a, v] : all) paint(a, v);
  for (const auto& [a, v] : all) EXPECT_TRUE(holds(a, v)) << "area " << int(v);
  c.layer(0).reset(c.g, nullptr);
  // The reset may still be running on the device when the call returns; without the wait the
  // checks could read the old paint.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (const auto& [a, v] : all)
    EXPECT_TRUE(holds(a, v < 16 ? 0 : v)) << "area " << int(v) << " after the reset";
}

TEST_F(NativeStateTest, CarvesKeepTheirPlanesApartInEveryFormat) {
  for (const char* kv : {"fp16", "int8", "q4_0", "nvfp4", "k8v4", "k8v5"}) {
    q4::set_kv_format(kv);
    Carved c(64, 0, 8);  // two attention layers, six GDN layers
    ASSERT_NE(c.used, 0u) << kv;
    EXPECT_LE(c.used, c.bytes) << kv;
    EXPECT_EQ(c.state.qsa_count, 2);
    EXPECT_EQ(c.state.cells_backed(), -1);  // whole K/V in the carve
    // The bases are aligned to 256 bytes relative to the start of the block, which is what the
    // carve controls; the address of the block itself comes from the allocator.
    for (void* p : {c.state.gdn_states, c.state.qsa_base, c.state.qsa_scratch_base, c.state.ffn_scratch_base,
                    c.state.hc_scratch_base, static_cast<void*>(c.state.ple_state)})
      EXPECT_EQ((reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(c.block)) % 256, 0u) << kv;
    EXPECT_EQ(c.state.residual, c.state.hc_scratch.residual());
    // The first carved layer builds the rotary tables and the later ones point at them. Just one
    // layer may own them, or they would be taken from the carve and released more than once.
    EXPECT_TRUE(c.layer(0).owns_rope);
    EXPECT_EQ(c.layer(1).rope_cos, c.layer(0).rope_cos);
    EXPECT_EQ(c.layer(0).is_k8v5, std::string(kv) == "k8v5");
    EXPECT_EQ(c.layer(0).rotated,
              std::string(kv) == "q4_0" || std::string(kv) == "nvfp4" || std::string(kv) == "k8v5");
    check_layers_apart(c);
    c.state.reset(c.g, nullptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(c.guard_intact()) << kv;
  }
}

TEST_F(NativeStateTest, ResetFillsEveryStreamWithTheRow) {
  Carved c(64, 0, 4);
  ASSERT_NE(c.used, 0u);
  std::vector<float> row(2560);
  // Each value differs from its neighbours and is exact in a float, so the comparison by bytes is
  // valid and a shifted or repeated row shows.
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i) * 0.5f;
  float* fill = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&fill), row.size() * 4);
  cudaMemcpy(fill, row.data(), row.size() * 4, cudaMemcpyHostToDevice);
  c.state.token_hist = {5, 6};
  c.state.reset(c.g, fill, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // The residual holds four streams of 2560 floats one after another, and the reset copies the one
  // row into each.
  std::vector<float> back(4 * 2560);
  cudaMemcpy(back.data(), c.state.residual, back.size() * 4, cudaMemcpyDeviceToHost);
  for (int s = 0; s < 4; ++s)
    EXPECT_EQ(std::memcmp(back.data() + s * 2560, row.data(), row.size() * 4), 0) << s;
  // The history from before the reset must not leak into the next conversation; -1 marks a place
  // without a token.
  EXPECT_EQ(c.state.token_hist[0], -1);
  EXPECT_EQ(c.state.hist_word, -1);
  cudaFree(fill);
  EXPECT_TRUE(c.guard_intact());
}

TEST_F(NativeStateTest, StreamedAndRingLayers) {
  q4::set_kv_stream_floor_cells_for_tests(128);
  // The floor wins over the smaller request. A context of 256 cells has 64 blocks, so half of them
  // live on the card and the layer is streamed.
  q4::set_kv_resident(100);  // below the floor: 128 cells (32 blocks) stay on the card
  for (const char* kv : {"fp16", "nvfp4", "k8v5"}) {
    q4::set_kv_format(kv);
    Carved c(256, 0, 8);
    ASSERT_NE(c.used, 0u) << kv;
    ASSERT_EQ(c.layer(1).mode, q4::kKvStreamed) << kv;
    check_layers_apart(c);
    EXPECT_TRUE(c.guard_intact()) << kv;
  }
  q4::set_kv_format("int8");
  {
    Carved c(256, 0, 8);
    ASSERT_NE(c.used, 0u);
    q4::QsaLayerState& l = c.layer(0);
    EXPECT_EQ(l.mode, q4::kKvStreamed);
    EXPECT_EQ(l.ring_blocks, 32);
    EXPECT_EQ(l.blocks, 64);
    // The full set of 64 blocks is kept in pinned host memory, and the stream map tracks which of
    // them occupy the 32 slots on the card.
    EXPECT_NE(l.host_planes.k8, nullptr);
    EXPECT_NE(l.stream_map.state, nullptr);
    EXPECT_EQ(l.stream_map.n_slots, 32);
    EXPECT_GT(q4::kv_pinned_bytes(), 0u);
    check_layers_apart(c);
    EXPECT_TRUE(c.guard_intact());
  }
  {
    Carved c(96, 0, 8);  // fits in the floor: whole
    ASSERT_NE(c.used, 0u);
    EXPECT_EQ(c.layer(0).mode, q4::kKvWhole);
  }
  q4::set_kv_stream_floor_cells_for_tests(0);
  EXPECT_EQ(q4::kv_stream_floor_cells(), 20480);
  // The real floor (int8, 100 resident cells): 20480 cells stay whole; 20484 stream with 5120 of
  // their 5121 blocks on the card, which adds the page table, the five stream tables and the
  // control block and one pooled row.
  EXPECT_EQ(q4::qsa_layer_bytes(flash(), 20480, false, 0), 24251904u);
  // Both contexts keep 5120 blocks on the card, so the K/V planes cost the same. The extra
  // 24375472 - 24251904 = 123568 bytes are all tables, control block and the one pooled row.
  EXPECT_EQ(q4::qsa_layer_bytes(flash(), 20484, false, 0), 24375472u);
  // A ring of 40 cells (10 blocks) over 256 cells.
  q4::set_kv_stream_floor_cells_for_tests(128);
  const q4::StateGeometry g = flash();
  const uint64_t room = q4::qsa_layer_bytes(g, 256, true, 40);
  uint8_t* region = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&region), room);
  q4::QsaLayerState l;
  // The ring length is an argument of each layer, but it takes effect only while --kv-resident is
  // set, as it still is here. The size above was asked for with the same 40 cells; another ring
  // length would need other room.
  ASSERT_NE(q4::qsa_layer_setup(g, 256, region, l, nullptr, 40), 0u);
  EXPECT_EQ(l.mode, q4::kKvRing);
  EXPECT_EQ(l.ring_blocks, 10);
  EXPECT_EQ(l.pooled_rows, 2);
  std::vector<int32_t> table(64);
  cudaMemcpy(table.data(), l.ring_table, 256, cudaMemcpyDeviceToHost);
  // Block b of the context starts out in slot b modulo the ring length: block 9 in slot 9, block
  // 10 in slot 0 again, and block 63 in slot 3.
  for (int b = 0; b < 64; ++b) EXPECT_EQ(table[static_cast<size_t>(b)], b % 10);
  l.release();
  cudaFree(region);
}

TEST_F(NativeStateTest, SetUpRefusals) {
  const q4::StateGeometry g = flash();
  q4::set_kv_stream_floor_cells_for_tests(128);
  q4::set_kv_resident(100);
  std::vector<uint8_t> host;
  uint8_t* region = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&region), 1u << 22);
  struct Case {
    const char* kv;
    int64_t ring;
    const char* text;
  };
  const Case cases[] = {{"k8v4", 0, "hybrid K8V4 KV does not support --kv-resident streaming"},
                        {"k8v5", 40, "K8V5 KV does not support a KV ring"}};
  for (const auto& c : cases) {
    q4::set_kv_format(c.kv);
    q4::QsaLayerState l;
    // The setup returns 0 for a failure and gives the reason only on stderr, so the text has to be
    // captured to tell one refusal from another.
    testing::internal::CaptureStderr();
    EXPECT_EQ(q4::qsa_layer_setup(g, 256, region, l, nullptr, c.ring), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.text), std::string::npos) << c.kv;
  }
  // A ring request never takes the hybrid format; without --kv-resident it stays whole.
  q4::set_kv_format("k8v4");
  q4::QsaLayerState l;
  ASSERT_NE(q4::qsa_layer_setup(g, 256, region, l, nullptr, 40), 0u);
  EXPECT_EQ(l.is_k8v4, 0);
  l.release();
  q4::set_kv_resident(0);
  ASSERT_NE(q4::qsa_layer_setup(g, 256, region, l, nullptr, 40), 0u);
  EXPECT_EQ(l.mode, q4::kKvWhole);
  l.release();
  cudaFree(region);
  // A carve past the model's last attention layer fails and keeps nothing.
  q4::StateGeometry odd = flash();
  // Layers 48 and 49 are both GDN layers. A carve always takes at least one attention layer, and
  // for this range that would be number 12, while the model ends at number 11.
  odd.layers = 50;  // attention layers 3, 7, ..., 47: twelve
  q4::NativeState state;
  std::vector<uint8_t> none;
  testing::internal::CaptureStderr();
  // There is no memory behind this address: the refusal has to come before the first write to the
  // block.
  EXPECT_EQ(q4::NativeState::carve(odd, 64, 10, reinterpret_cast<void*>(uintptr_t{1} << 20), state, 48, 50),
            0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("reach past the model's last attention layer"),
            std::string::npos);
  EXPECT_TRUE(state.qsa_layers.empty());
}

// The default copy kind works out the direction from the pointers, so this reads device and host
// memory alike.
std::vector<uint8_t> read(const void* p, uint64_t n) {
  std::vector<uint8_t> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n, cudaMemcpyDefault), cudaSuccess);
  return v;
}

TEST_F(NativeStateTest, ElasticLayerAloneBacksItsOwnPools) {
  const q4::StateGeometry g = flash();
  // A non-zero step switches the elastic KV on. The step is in cells: 2048 cells are 512 blocks,
  // half of the context used here.
  q4::set_elastic_step(2048);
  for (const char* kv : {"fp16", "int8", "k8v4", "k8v5"}) {
    q4::set_kv_format(kv);
    const uint64_t room = q4::qsa_layer_bytes(g, 4096, true, 0);
    uint8_t* region = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&region), room), cudaSuccess);
    q4::QsaLayerState l;
    const uint64_t used = q4::qsa_layer_setup(g, 4096, region, l, nullptr, 0);
    ASSERT_NE(used, 0u) << kv;
    EXPECT_LE(used, room) << kv;
    ASSERT_NE(l.own_arena, nullptr);
    EXPECT_EQ(l.shared_pool_arena, nullptr);
    EXPECT_EQ(l.pool_stride, 1);
    const auto planes = q4::kv_planes(l, g);
    // The order of the pools is part of what is checked: the K/V planes in the order of kv_planes,
    // then the pooled keys, then the two rotary tables.
    ASSERT_EQ(l.own_arena->pools.size(), planes.size() + 3);  // planes, pooled keys, cos, sin
    for (size_t k = 0; k < planes.size(); ++k)
      EXPECT_EQ(l.*planes[k].device, l.own_arena->pools[k].base) << kv;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(l.pooled_keys), l.own_arena->pools[planes.size()].base);
    // The first step backs 512 blocks of every pool rounded up to the 2 MiB granule; the
    // cells backed are the whole blocks of the least pool (fp16: 2048; int8: all 1024 blocks;
    // K8V5's 2176-byte K blocks: 963).
    int64_t least = 1024;
    // For K8V5 the step needs 512 x 2176 = 1114112 bytes, which maps one granule of 2097152. That
    // holds 963 whole blocks, so 3852 cells. The pooled keys and the rotary tables need 512 KiB
    // each for the full context, so their first granule already covers all of it and they never
    // set the minimum.
    for (const q4::KvPlane& p : planes) {
      const uint64_t mapped = (512 * p.block_bytes + (2u << 20) - 1) / (2u << 20) * (2u << 20);
      least = std::min<int64_t>(least, static_cast<int64_t>(mapped / p.block_bytes));
    }
    EXPECT_EQ(l.own_arena->cells_backed, least * 4) << kv;
    // The rotary tables arrive with their pages.
    std::vector<float> cos(4096 * 32), sin(cos.size());
    kernels::rope_table_build(64, kernels::rope_tab_global(), 4096, cos.data(), sin.data());
    const auto dev_cos = read(l.rope_cos, 4096 * 32 * 4), dev_sin = read(l.rope_sin, 4096 * 32 * 4);
    EXPECT_EQ(std::memcmp(dev_cos.data(), cos.data(), dev_cos.size()), 0) << kv;
    EXPECT_EQ(std::memcmp(dev_sin.data(), sin.data(), dev_sin.size()), 0) << kv;
    void* const k_plane = l.*planes[0].device;
    std::string error;
    // The areas below span all 1024 blocks, so the pools must be backed in full before they are
    // painted.
    ASSERT_TRUE(l.own_arena->grow(4096, error)) << error;
    const auto areas = layer_areas(l, g);
    for (size_t k = 0; k < areas.size(); ++k) paint(areas[k], static_cast<uint8_t>(k + 1));
    for (size_t k = 0; k < areas.size(); ++k)
      EXPECT_TRUE(holds(areas[k], static_cast<uint8_t>(k + 1))) << kv << " " << k;
    ASSERT_TRUE(l.own_arena->shrink(2048, error)) << error;
    ASSERT_TRUE(l.own_arena->grow(4096, error)) << error;
    EXPECT_EQ(l.own_arena->cells_backed, 4096);
    EXPECT_EQ(l.*planes[0].device, k_plane);
    // The last K block was given back by the shrink (and reads zero now) when it lies past the
    // 2 MiB granules that 512 blocks need; otherwise it kept its bytes.
    const uint64_t bb = planes[0].block_bytes,
                   kept_to = (512 * bb + (2u << 20) - 1) / (2u << 20) * (2u << 20);
    // For fp16 the last block starts at 1023 x 4096 = 4190208, past the 2 MiB kept, so it was
    // unmapped and reads zero. An int8 K block of 2048 bytes starts at 2095104, still inside the
    // kept granule, and holds the paint of area 0, which is 1.
    const uint8_t want = 1023 * bb >= kept_to ? 0 : 1;
    EXPECT_TRUE(holds({static_cast<uint8_t*>(k_plane) + 1023 * bb, 0, bb, 1}, want)) << kv;
    EXPECT_TRUE(holds({static_cast<uint8_t*>(k_plane), 0, bb, 1}, 1)) << kv;
    l.reset(g, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(holds({static_cast<uint8_t*>(k_plane), 0, bb, 1}, 0)) << kv;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    l.release();
    EXPECT_EQ(l.own_arena, nullptr);
    cudaFree(region);
  }
}

TEST_F(NativeStateTest, SharedPoolHoldsEveryLayerSideBySide) {
  q4::set_elastic_step(2048);
  for (const char* kv : {"fp16", "q4_0", "k8v4"}) {
    q4::set_kv_format(kv);
    Carved c(4096, 0, 8);
    ASSERT_NE(c.used, 0u) << kv;
    ASSERT_NE(c.state.shared_arena, nullptr);
    ASSERT_EQ(c.state.arenas.size(), 1u);
    q4::QsaLayerState& l0 = c.layer(0);
    q4::QsaLayerState& l1 = c.layer(1);
    EXPECT_EQ(l0.shared_pool_arena, c.state.shared_arena);
    const auto planes = q4::kv_planes(l0, c.g);
    // Planes of equal block size go into one pool. With fp16 and q4_0 the K and V blocks match, so
    // a row of the pool holds two blocks per layer, four in all. In k8v4 they differ and each gets
    // its own pool with one block per layer.
    const int64_t per_size = std::string(kv) == "k8v4" ? 1 : 2;
    EXPECT_EQ(l0.pool_stride, per_size * 2) << kv;
    EXPECT_EQ(l0.pooled_stride, 128 * 2);
    // The two layers' pooled rows sit next to each other, 128 floats or 512 bytes each, in a row
    // of the pool that is 256 floats wide.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(l1.pooled_keys) - reinterpret_cast<uint8_t*>(l0.pooled_keys), 512);
    EXPECT_EQ(static_cast<uint8_t*>(l1.*planes[0].device) - static_cast<uint8_t*>(l0.*planes[0].device),
              static_cast<long>(planes[0].block_bytes * static_cast<uint64_t>(per_size)));
    EXPECT_EQ(l0.own_arena != nullptr, true);  // its rotary tables
    EXPECT_EQ(l1.own_arena, nullptr);          // everything shared
    const int64_t first = c.state.cells_backed();
    EXPECT_GE(first, 2048) << kv;
    const uint64_t backed = c.state.kv_bytes_backed();
    // Growing to what is already backed costs nothing.
    EXPECT_EQ(c.state.kv_bytes_grow(first), 0u);
    std::string error;
    void* const plane = l1.*planes[0].device;
    ASSERT_TRUE(c.state.grow_kv(4096, error)) << error;
    EXPECT_EQ(c.state.cells_backed(), 4096);
    EXPECT_GT(c.state.kv_bytes_backed(), backed);
    EXPECT_EQ(c.state.kv_bytes_at(4096), c.state.kv_bytes_backed());
    EXPECT_EQ(l1.*planes[0].device, plane);
    check_layers_apart(c);  // a reset of layer 0 leaves layer 1's slots of every row alone
    // Shrink and grow again: the same addresses, the re-backed pages read zero.
    paint({static_cast<uint8_t*>(plane), 0, planes[0].block_bytes * 4, 1}, 0x33);
    // Row 1000 of 1024, cells 4000 to 4003, lies past the pages that the first step backs in these
    // three formats. The shrink gives it back, while the first blocks of the plane stay mapped and
    // keep their 0x33.
    const uint64_t far = planes[0].block_bytes * static_cast<uint64_t>(l1.pool_stride) * 1000;
    paint({static_cast<uint8_t*>(plane) + far, 0, planes[0].block_bytes, 1}, 0x44);
    ASSERT_TRUE(c.state.shrink_kv(first, error)) << error;
    EXPECT_EQ(c.state.cells_backed(), first);
    ASSERT_TRUE(c.state.grow_kv(4096, error)) << error;
    EXPECT_TRUE(holds({static_cast<uint8_t*>(plane), 0, planes[0].block_bytes * 4, 1}, 0x33));
    EXPECT_TRUE(holds({static_cast<uint8_t*>(plane) + far, 0, planes[0].block_bytes, 1}, 0));
    c.state.reset(c.g, nullptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(c.guard_intact()) << kv;
  }
}

// A session of one attention layer whose pooled keys share the session's range: the reset
// clears the pooled rows the shared range backs (not the rows the layer's own rotary tables,
// backed whole, would allow), and the rows read zero afterwards.
TEST_F(NativeStateTest, OneSharedLayerResetsItsBackedPooledRows) {
  q4::set_elastic_step(4096);
  Carved c(16384, 0, 4);
  ASSERT_NE(c.used, 0u);
  ASSERT_EQ(c.state.qsa_count, 1);
  q4::QsaLayerState& l = c.layer(0);
  ASSERT_NE(l.shared_pool_arena, nullptr);
  ASSERT_NE(l.own_arena, nullptr);  // its rotary tables
  // The test rests on this difference: were both counts equal, it could not tell which arena the
  // reset goes by. Clearing by the larger count would run into pooled rows that have no pages yet.
  ASSERT_GT(l.own_arena->cells_backed, l.shared_pool_arena->cells_backed);
  // One pooled row stands for compress cells, so the backed cells are divided by it to get the
  // backed rows.
  const int64_t rows = l.shared_pool_arena->cells_backed / c.g.compress;
  const Area pooled{reinterpret_cast<uint8_t*>(l.pooled_keys), static_cast<uint64_t>(l.pooled_stride) * 4,
                    static_cast<uint64_t>(c.g.idx_dim) * 4, static_cast<uint64_t>(rows)};
  paint(pooled, 0x55);
  c.state.reset(c.g, nullptr, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(holds(pooled, 0));
}

TEST_F(NativeStateTest, ElasticRefusalsOnSmallAndOldCards) {
  q4::set_elastic_step(2048);
  struct Case {
    const char* cards;
    int fault;  // the vmm_create call that fails, 0 none
    const char* text;
  };
  const Case cases[] = {
      {"5090:novmm", 0,
       "elastic KV: KvArena: the elastic KV needs the driver's virtual memory management, which this GPU or "
       "driver "
       "does not offer"},
      {"5090:1g", 3, "elastic KV: the driver has no VRAM for the KV pools ("},
  };
  for (const auto& c : cases) {
    // Declared ahead of the session so that it is destroyed after it: the session is released
    // while the emulated card is still in place.
    testing_support::ScopedCards cards(c.cards);
    if (c.fault) hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, c.fault);
    testing::internal::CaptureStderr();
    Carved carved(4096, 0, 8);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(carved.used, 0u);
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    // The amount wanted belongs in the message when an allocation failed and has no place when the
    // card cannot do the mapping at all, so the text must appear in exactly one of the two cases.
    EXPECT_EQ(c.fault == 0, log.find(" MiB wanted)") == std::string::npos) << log;
    // A failed carve has to undo whatever it had built. The third creation fails after two have
    // worked, and still no layer, arena or process-wide shared range may be left behind.
    EXPECT_TRUE(carved.state.qsa_layers.empty()) << c.cards;
    EXPECT_EQ(carved.state.shared_arena, nullptr);
    EXPECT_TRUE(carved.state.arenas.empty());
    EXPECT_EQ(q4::shared_kv_range(), nullptr);
    hostcuda::clear_faults();
  }
}

void fill_random(void* p, uint64_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The generator below is a xorshift, which never leaves a state of zero; the 1 added gives a
  // usable start even for seed 0. The same seed yields the same bytes on each run.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  ASSERT_EQ(cudaMemcpy(p, v.data(), n, cudaMemcpyDefault), cudaSuccess);
}

// The copy function handed to copy_session_state. It reports failure by returning false, which the
// copy turns into its error text.
const q4::StateCopier kCopy = [](void* d, const void* s, uint64_t n) {
  return cudaMemcpy(d, s, n, cudaMemcpyDefault) == cudaSuccess;
};
// The argument order is destination, its pitch, source, its pitch, then the width in bytes and the
// number of rows.
const q4::StridedCopier kStrided = [](void* d, uint64_t dp, const void* s, uint64_t sp, uint64_t w,
                                      uint64_t h) {
  return cudaMemcpy2D(d, dp, s, sp, w, h, cudaMemcpyDefault) == cudaSuccess;
};

TEST_F(NativeStateTest, SessionCopiesMoveExactlyTheRange) {
  q4::set_kv_format("int8");
  Carved a(64, 0, 8), b(64, 0, 8);
  ASSERT_NE(a.used, 0u);
  ASSERT_NE(b.used, 0u);
  const q4::StateGeometry& g = a.g;
  const uint64_t gdn = 6 * static_cast<uint64_t>(g.gdn_state_bytes()), ple = 36 * 4 * 2560;
  fill_random(a.state.gdn_states, gdn, 1);
  fill_random(a.state.ple_state, ple, 2);
  for (int i = 0; i < 2; ++i)
    for (const Area& area : layer_areas(a.layer(i), g)) {
      for (uint64_t r = 0; r < area.rows; ++r)
        fill_random(area.at + r * area.pitch, area.width, 10 + i * 100 + static_cast<uint32_t>(r));
    }
  fill_random(a.layer(0).pool_word, 16, 3);
  // The target is painted with 0x77 so that bytes the copy must leave alone can be told from those
  // it wrote.
  for (int i = 0; i < 2; ++i)
    for (const Area& area : layer_areas(b.layer(i), g)) paint(area, 0x77);
  cudaMemset(b.state.ple_state, 0x77, ple);
  cudaMemset(b.layer(0).pool_word, 0x77, 16);
  std::string error;
  // Layers 0 to 1 (no attention layer, no PLE layer): just GDN state 0.
  ASSERT_TRUE(q4::copy_session_state(b.state, a.state, g, 0, 1, 5, 37, kCopy, error)) << error;
  EXPECT_EQ(read(b.state.ple_state, 16), std::vector<uint8_t>(16, 0x77));
  // The cells are a half-open range, 5 to 36. They bound just the K/V blocks and the pooled rows;
  // the GDN states, the PLE state, the carry and the sum have no cells and are taken whole.
  ASSERT_TRUE(q4::copy_session_state(b.state, a.state, g, 0, 8, 5, 37, kCopy, error)) << error;
  EXPECT_EQ(read(b.state.gdn_states, gdn), read(a.state.gdn_states, gdn));
  EXPECT_EQ(read(b.state.ple_state, ple), read(a.state.ple_state, ple));
  for (int i = 0; i < 2; ++i) {
    const auto planes = q4::kv_planes(a.layer(i), g);
    for (const q4::KvPlane& p : planes) {
      const auto* src = static_cast<const uint8_t*>(a.layer(i).*p.device);
      const auto* dst = static_cast<const uint8_t*>(b.layer(i).*p.device);
      // Cells 5..36 lie in blocks 1..9: block 1 is copied whole although it starts at cell 4.
      EXPECT_EQ(read(dst + p.block_bytes, 9 * p.block_bytes), read(src + p.block_bytes, 9 * p.block_bytes));
      EXPECT_EQ(read(dst, p.block_bytes), std::vector<uint8_t>(p.block_bytes, 0x77));
      EXPECT_EQ(read(dst + 10 * p.block_bytes, p.block_bytes), std::vector<uint8_t>(p.block_bytes, 0x77));
    }
    const uint64_t row = 128 * 4;
    const auto* sk = reinterpret_cast<const uint8_t*>(a.layer(i).pooled_keys);
    const auto* dk = reinterpret_cast<const uint8_t*>(b.layer(i).pooled_keys);
    // The pooled rows go one further than the K/V blocks: 37 / 4 + 1 = 10, so rows 1 to 10 are
    // copied, and row 11 must still hold the paint.
    EXPECT_EQ(read(dk + row, 10 * row), read(sk + row, 10 * row));  // rows 1 .. 37 / 4 + 1
    EXPECT_EQ(read(dk, row), std::vector<uint8_t>(row, 0x77));
    EXPECT_EQ(read(dk + 11 * row, row), std::vector<uint8_t>(row, 0x77));
    EXPECT_EQ(read(b.layer(i).pool_sum, row), read(a.layer(i).pool_sum, row));
  }
  const auto word = read(b.layer(0).pool_word, 16);
  EXPECT_EQ(std::vector<uint8_t>(word.begin(), word.begin() + 4),
            std::vector<uint8_t>(read(a.layer(0).pool_word, 4)));
  // Of the 16 bytes reserved for the word just the first 4 are state; the copy stops there.
  EXPECT_EQ(word[4], 0x77);

  struct Case {
    int64_t first, end, c0, c1;
    const char* text;
  };
  // In order: an end past the 8 layers both sessions hold, one cell more than the 64 there are,
  // and a range whose start lies behind its end.
  const Case cases[] = {{0, 12, 0, 4, "a session state copy of layers one of the sessions does not hold"},
                        {0, 8, 0, 65, "a QSA state copy past a state's cells"},
                        {0, 8, 9, 8, "a QSA state copy past a state's cells"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(q4::copy_session_state(b.state, a.state, g, c.first, c.end, c.c0, c.c1, kCopy, error));
    EXPECT_EQ(error, c.text);
  }
  const q4::StateCopier refuse = [](void*, const void*, uint64_t) { return false; };
  EXPECT_FALSE(q4::copy_session_state(b.state, a.state, g, 0, 8, 0, 4, refuse, error));
  EXPECT_EQ(error, "a session state copy could not be queued");
  // Layer 3 is an attention layer and the range holds no GDN layer, so the failing copier is first
  // met in the attention part. In the range 0 to 8 above a GDN state comes first, which gives the
  // other text.
  EXPECT_FALSE(
      q4::copy_session_state(b.state, a.state, g, 3, 4, 0, 4, refuse, error));  // one attention layer
  EXPECT_EQ(error, "a QSA state copy could not be queued");
  // The flag is changed on a copy of the layer, so session b itself keeps its format.
  q4::QsaLayerState other = b.layer(0);
  other.is_int8 = 0;
  EXPECT_FALSE(q4::QsaLayerState::copy_from(other, a.layer(0), g, 0, 4, kCopy, error));
  EXPECT_EQ(error, "a QSA state copy needs two states of one format, each whole in VRAM or streamed");
}

TEST_F(NativeStateTest, CopiesIntoASharedPoolGoBlockRowByBlockRow) {
  Carved a(4096, 0, 8);  // whole in the carve
  ASSERT_NE(a.used, 0u);
  // The step is set between the two carves on purpose: a has dense planes inside its block, b has
  // both layers interleaved in a shared pool. The copy therefore has to translate between a stride
  // of 1 and a stride of 4 blocks.
  q4::set_elastic_step(4096);
  Carved b(4096, 0, 8);  // both layers in one shared pool
  ASSERT_NE(b.used, 0u);
  ASSERT_EQ(b.layer(1).pool_stride, 4);
  const q4::StateGeometry& g = a.g;
  const q4::KvPlane k = q4::kv_planes(a.layer(1), g)[0];
  fill_random(a.layer(1).k_half, k.block_bytes * 1024, 5);
  fill_random(a.layer(1).pooled_keys, 512 * a.layer(1).pooled_rows, 6);
  std::string error;
  // Runs once with the strided copier and once with an empty one. Without it the copy has to move
  // the blocks one at a time through the plain copier, and both ways must give the same bytes.
  for (const q4::StridedCopier* strided : {&kStrided, static_cast<const q4::StridedCopier*>(nullptr)}) {
    // Clears layer 1's K blocks before each pass, so the second cannot succeed on what the first
    // left there.
    paint({static_cast<uint8_t*>(b.layer(1).k_half), k.block_bytes * 4, k.block_bytes, 1024}, 0);
    ASSERT_TRUE(q4::copy_session_state(b.state, a.state, g, 7, 8, 100, 200, kCopy, error,
                                       strided ? *strided : q4::StridedCopier{}))
        << error;
    const auto src = read(a.layer(1).k_half, k.block_bytes * 1024);
    for (uint64_t blk : {24u, 25u, 49u}) {  // cells 100..199: blocks 25..49
      // Block blk of the layer lies blk x 4 blocks into the shared pool but blk blocks into the
      // dense source. Block 24 ends at cell 99, just before the range, and must stay zero.
      const auto got =
          read(static_cast<uint8_t*>(b.layer(1).k_half) + blk * 4 * k.block_bytes, k.block_bytes);
      const std::vector<uint8_t> want = blk == 24
                                            ? std::vector<uint8_t>(k.block_bytes, 0)
                                            : std::vector<uint8_t>(src.begin() + blk * k.block_bytes,
                                                                   src.begin() + (blk + 1) * k.block_bytes);
      EXPECT_EQ(got, want) << blk;
    }
    // Pooled row 30 of layer 1 sits in slot 1 of its row of the shared pool.
    EXPECT_EQ(read(reinterpret_cast<uint8_t*>(b.layer(1).pooled_keys) + 30 * 1024, 512),
              read(reinterpret_cast<uint8_t*>(a.layer(1).pooled_keys) + 30 * 512, 512));
  }
}

TEST_F(NativeStateTest, SlotAndReadStates) {
  q4::set_kv_format("k8v5");
  Carved main(64, 0, 8);
  ASSERT_NE(main.used, 0u);
  const q4::StateGeometry& g = main.g;
  const uint64_t bytes = q4::native_slot_bytes(g, 64, 0, 8);
  uint8_t* block = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&block), bytes + 4096), cudaSuccess);
  cudaMemset(block + bytes, 0xEE, 4096);
  q4::NativeState slot;
  const uint64_t used = q4::NativeState::carve_slot(g, 64, block, slot, main.state, 0, 8);
  ASSERT_NE(used, 0u);
  EXPECT_LE(used, bytes);
  EXPECT_EQ(slot.residual, nullptr);
  // The slot points into the tables of the main state, so the main state must outlive it.
  EXPECT_EQ(slot.qsa_layers[1].rope_cos, main.layer(1).rope_cos);  // the main state's tables
  EXPECT_FALSE(slot.qsa_layers[0].owns_rope);
  slot.reset(g, nullptr, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(read(block + bytes, 4096), std::vector<uint8_t>(4096, 0xEE));
  slot.release_layers();
  cudaFree(block);

  // A read state keeps its layer array across carves; its own PLE buffers are bound.
  const uint64_t read_bytes = q4::native_session_bytes_default(g, 64, 0, 8);
  ASSERT_GT(read_bytes, 4096u);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&block), read_bytes + 4096), cudaSuccess);
  cudaMemset(block + read_bytes, 0xEE, 4096);
  q4::NativeState rs;
  ASSERT_NE(q4::NativeState::carve_read(g, 64, 10, block, rs, 0, 8), 0u);
  const q4::QsaLayerState* array = rs.qsa_layers.data();
  EXPECT_EQ(rs.ple_state_view, rs.ple_state);
  // The pointer leads back into the object itself; a read state that is moved or copied would need
  // it bound again.
  EXPECT_EQ(rs.hist_word_ptr, &rs.hist_word);
  // The second carve reuses the same object and block for layers 4 to 8. The layer array must not
  // be reallocated, since pointers to its layers may be held across carves.
  ASSERT_NE(q4::NativeState::carve_read(g, 64, 10, block, rs, 4, 8), 0u);
  EXPECT_EQ(rs.qsa_layers.data(), array);
  EXPECT_EQ(rs.qsa_first, 1);
  EXPECT_EQ(rs.qsa_layers[1].cells, 64);
  rs.reset_layers(g, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int32_t> table(16);
  cudaMemcpy(table.data(), rs.qsa_layers[1].ring_table, 64, cudaMemcpyDeviceToHost);
  // When all blocks are on the card the table is the identity: 64 cells are 16 blocks, and block i
  // sits in slot i.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(table[static_cast<size_t>(i)], i);
  EXPECT_EQ(read(block + read_bytes, 4096), std::vector<uint8_t>(4096, 0xEE));
  EXPECT_EQ(rs.cells_backed(), -1);
  cudaFree(block);
}

TEST_F(NativeStateTest, IntegratedCardCarvesAnElasticSession) {
  testing_support::ScopedCards cards("5090:integrated");
  q4::set_elastic_step(2048);
  Carved c(4096, 0, 4);
  ASSERT_NE(c.used, 0u);
  std::vector<float> cos(4096 * 32), sin(cos.size());
  kernels::rope_table_build(64, kernels::rope_tab_global(), 4096, cos.data(), sin.data());
  EXPECT_EQ(std::memcmp(read(c.layer(0).rope_cos, cos.size() * 4).data(), cos.data(), cos.size() * 4), 0);
  EXPECT_GE(c.state.cells_backed(), 2048);
  c.state.reset(c.g, nullptr, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(c.guard_intact());
}

TEST_F(NativeStateTest, RingLayersOfEveryRingFormatKeepTheirPlanesApart) {
  q4::set_kv_stream_floor_cells_for_tests(128);
  q4::set_kv_resident(100);
  const q4::StateGeometry g = flash();
  for (const char* kv : {"fp16", "int8", "q4_0", "k8v4"}) {  // a ring never takes K8V4: int8 or fp16 then
    q4::set_kv_format(kv);
    const uint64_t room = q4::qsa_layer_bytes(g, 256, true, 40);
    uint8_t* region = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&region), room + 4096), cudaSuccess);
    cudaMemset(region + room, 0xEE, 4096);
    q4::QsaLayerState l;
    const uint64_t used = q4::qsa_layer_setup(g, 256, region, l, nullptr, 40);
    ASSERT_NE(used, 0u) << kv;
    EXPECT_LE(used, room) << kv;
    ASSERT_EQ(l.mode, q4::kKvRing);
    auto areas = layer_areas(l, g);
    // The small regions are painted along with the planes: 64 table entries, one per block of the
    // context, 256 cells of 32 pairs in each rotary table, the 16 bytes of the word and one float
    // for each of the 24 query heads.
    areas.push_back({reinterpret_cast<uint8_t*>(l.ring_table), 0, 64 * 4, 1});
    areas.push_back({reinterpret_cast<uint8_t*>(l.rope_cos), 0, 256 * 32 * 4, 1});
    areas.push_back({reinterpret_cast<uint8_t*>(l.rope_sin), 0, 256 * 32 * 4, 1});
    areas.push_back({static_cast<uint8_t*>(l.attn_word), 0, 16, 1});
    areas.push_back({reinterpret_cast<uint8_t*>(l.head_floats), 0, 24 * 4, 1});
    for (size_t k = 0; k < areas.size(); ++k) paint(areas[k], static_cast<uint8_t>(k + 1));
    for (size_t k = 0; k < areas.size(); ++k)
      EXPECT_TRUE(holds(areas[k], static_cast<uint8_t>(k + 1))) << kv << " " << k;
    EXPECT_EQ(read(region + room, 4096), std::vector<uint8_t>(4096, 0xEE)) << kv;
    // The ring table and the rotary tables hold paint by now, so the layer could no longer be used
    // for real work; the check is just that the K plane comes back zero.
    l.reset_ring(g, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(holds(areas[0], 0)) << kv;
    l.move_blocks(g, nullptr, nullptr, 0, 0, nullptr);  // a ring layer has no block movers
    l.release();
    cudaFree(region);
  }
}

TEST_F(NativeStateTest, AHybridLayerNeverReachesTheBlockMovers) {
  // This style runs the statement in a freshly started process instead of a bare fork, which
  // matters once the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  q4::QsaLayerState l;
  // A bare state with nothing but the mode and the flag set: the format check has to stop the
  // process before any of the null arguments or planes is used.
  l.mode = q4::kKvStreamed;
  l.is_k8v4 = 1;
  EXPECT_EXIT(l.move_blocks(flash(), nullptr, nullptr, 0, 0, nullptr), testing::ExitedWithCode(1),
              "qsa_kv_format: a hybrid K8V4 state must never reach the block movers");
}

TEST_F(NativeStateTest, LoopScratchAndEmptyStates) {
  EXPECT_EQ(q4::NativeState{}.cells_backed(), -1);
  q4::SessionLoopScratch s;
  std::string error;
  ASSERT_TRUE(s.init(4096, error)) << error;
  EXPECT_EQ(s.bytes, 4096u);
  EXPECT_EQ(static_cast<uint8_t*>(s.staging)[4095], 0);
  // A second init is refused rather than replacing the buffer, which would lose the first one.
  // After release the same object may be set up again.
  EXPECT_FALSE(s.init(4096, error));
  EXPECT_EQ(error, "SessionLoopScratch::init: already initialised");
  s.release();
  EXPECT_EQ(s.staging, nullptr);
  EXPECT_EQ(s.bytes, 0u);
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 1);
  EXPECT_FALSE(s.init(4096, error));
  EXPECT_EQ(error, "SessionLoopScratch: cudaHostAlloc for the pool's staging failed");
  // The failed init leaves the object as empty as release does, so it holds nothing that would
  // have to be freed.
  EXPECT_EQ(s.staging, nullptr);
  EXPECT_EQ(s.event, nullptr);
}

TEST_F(NativeStateTest, TheA3bShapeCarvesToo) {
  // The geometry goes in first because the PLE state is sized from the process-wide model width,
  // not from the StateGeometry handed to the carve.
  ASSERT_EQ(q4::set_native_geometry(a3b_shape()), 2);
  for (const char* kv : {"fp16", "k8v5"}) {
    q4::set_kv_format(kv);
    Carved c(64, 0, 8, a3b());
    ASSERT_NE(c.used, 0u) << kv;
    EXPECT_LE(c.used, c.bytes);
    if (std::string(kv) == "fp16") {
      EXPECT_EQ(c.bytes, 21178112u);  // the hand-counted size above
    }
    check_layers_apart(c);
    c.state.reset(c.g, nullptr, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(c.guard_intact()) << kv;
  }
}

TEST_F(NativeStateTest, SessionGeometryOfTheHyperParameters) {
  // a3b_shape() sets just part of the fields; the ones below are needed for the conversion to
  // arrive at the numbers of a3b().
  models::qwen4exp::ModelGeometry m = a3b_shape();
  m.gdn_value_width = 4096;
  m.conv_channels = 8192;
  m.experts = 256;
  m.expert_weights_norm = false;
  m.indexer_top_k = 1024;
  const q4::StateGeometry g = q4::state_geometry_from(m, 151936);
  const q4::StateGeometry want = a3b();
  EXPECT_EQ(g.hidden, want.hidden);
  EXPECT_EQ(g.ssm_heads, want.ssm_heads);
  EXPECT_EQ(g.conv_channels, want.conv_channels);
  EXPECT_EQ(g.value_width, want.value_width);
  EXPECT_EQ(g.expert_ffn, want.expert_ffn);
  EXPECT_EQ(g.hc_rank, want.hc_rank);
  EXPECT_EQ(g.idx_top_k, 1024);
  EXPECT_EQ(g.vocab, 151936);
  // The flag changes from a bool to an integer on the way, so both values are checked.
  EXPECT_EQ(g.expert_weights_norm, 0);
  m.expert_weights_norm = true;
  EXPECT_EQ(q4::state_geometry_from(m, 1).expert_weights_norm, 1);
}

}  // namespace
}  // namespace trevik::test
