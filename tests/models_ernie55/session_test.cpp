// The ernie55 session on the builder pack: its small slots and reports, elastic KV growth and
// trims against the expert tier, VRAM lending, cells and checkpoint regions on one and two cards.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include "core/checkpoint_transfer.h"
#include "ernie55_fixture.h"
#include "model/loaded_model.h"
#include "models/ernie55/adapter.h"
#include "models/ernie55/model.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

using models::ernie55::ErnieModel;

// Holds one started model and the stderr text of its start. `session()` throws if no session was
// loaded, because `at(0)` checks the range, so tests use it only after `start` has returned a run.
struct Run {
  model::LoadedSessions loaded;
  std::string log;
  model::ModelSession& session() { return *loaded.sessions.at(0); }
  ErnieModel& model() { return *dynamic_cast<ErnieModel*>(loaded.model.get()); }
};

// Starts the plain pack with two pool workers, on one card or split over two. A failed start is
// reported here and gives nullptr, so each caller asserts on the pointer before it reads the
// session. A `reserve_mib` of 0 leaves `vram_reserve_set` false, so the request carries no
// explicit reserve.
std::unique_ptr<Run> start(int64_t context, int spec = 0, bool split = false, int reserve_mib = 0) {
  auto run = std::make_unique<Run>();
  model::LoadRequest r;
  r.vram_reserve_mib = reserve_mib;
  r.vram_reserve_set = reserve_mib > 0;
  r.files = {Ernie55Packs::plain()};
  r.max_context = context;
  r.spec = spec;
  r.pool_workers = 2;
  ernie55_cards(r, split ? 2 : 0);
  // The capture must end before the result is checked: GoogleTest holds one stderr capture at a
  // time, and a start that left it open would break the captures tests make later.
  testing::internal::CaptureStderr();
  const model::Result result = models::ernie55::Adapter().start_model(r, run->loaded);
  run->log = testing::internal::GetCapturedStderr();
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a pointer. The plain `if` below does the early return.
  EXPECT_EQ(result.code, 0) << result.message << "\n" << run->log;
  if (result.code != 0) return nullptr;
  return run;
}

// The card that holds `p`, or -2 when the query fails. No card has that number, so a failed query
// also fails the comparison with 0 or 1.
int device_of(const void* p) {
  cudaPointerAttributes a{};
  if (cudaPointerGetAttributes(&a, p) != cudaSuccess) return -2;
  return a.device;
}

// Fills every part of the cells with a pattern of the layer and the byte.
void paint(std::vector<model::KvCells>& cells) {
  for (size_t l = 0; l < cells.size(); ++l)
    for (auto& part : cells[l].parts)
      for (uint64_t i = 0; i < part.size(); ++i) {
        // The sum wraps at 256. Byte 0 is 1 in layer 0 and 32 in layer 1, and byte 40 of layer 2
        // is 62 + 280 + 1 = 343, stored as 87. The index restarts in each part, so the parts of
        // one layer begin alike.
        const uint8_t b = static_cast<uint8_t>(l * 31 + i * 7 + 1);
        part.write(i, &b, 1);
      }
}

// Copies the whole buffer into a vector, so that EXPECT_EQ can compare two buffers by size and
// content.
std::vector<uint8_t> flat(const core::ConversationBuffer& b) {
  std::vector<uint8_t> out(b.size());
  b.read(out.data(), 0, b.size());
  return out;
}

TEST(Ernie55Session, SlotsAndReports) {
  testing_support::ScopedCards cards("5090");
  // A draft setting of 1 gives one-row windows and no drafting, while 12 gives windows of 8 rows
  // with drafting.
  for (auto [spec, rows, drafting] : {std::tuple{1, 1, false}, {12, 8, true}}) {
    SCOPED_TRACE(spec);
    auto run = start(8192, spec);
    ASSERT_NE(run, nullptr);
    model::ModelSession& s = run->session();
    EXPECT_EQ(s.window_rows(), rows);
    EXPECT_EQ(s.drafting(), drafting);
    EXPECT_EQ(s.unit_count(), 4);  // the pack's compress ratio
    // Counts up to the next multiple of 4: from 10 to 12 is 2. Position 8 already lies on a
    // boundary and still gets a whole unit of 4, not 0. Without drafting the answer is 0 for both.
    EXPECT_EQ(s.tokens_to_boundary(10), drafting ? 2 : 0);
    EXPECT_EQ(s.tokens_to_boundary(8), drafting ? 4 : 0);
    // The reports below are checked once, on the drafting run.
    if (spec != 12) continue;
    const std::string line = s.settings_line();
    // `rfind` with position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(line.rfind("expert_slots=", 0), 0u) << line;
    EXPECT_NE(line.find(" kv=fp8 spill_experts=0 spill_total="), std::string::npos) << line;
    // No window has run yet, so all four counters are still zero.
    EXPECT_EQ(s.tier_stats(), (std::array<uint64_t, 4>{0, 0, 0, 0}));
    const std::vector<model::CardUsage> lists = s.tier_lists();
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists[0].device, 0);
    EXPECT_GT(lists[0].expert_slots, 0);
    int64_t entries = -1;
    std::vector<uint8_t> homes;
    std::vector<uint64_t> lookups;
    EXPECT_TRUE(s.tier_counts(entries, homes, lookups));
    EXPECT_EQ(homes.size(), static_cast<size_t>(entries));
    // The tier lends every slot and takes them back.
    int64_t slots = -1;
    EXPECT_EQ(s.release_vram(true, &slots).code, 0);
    EXPECT_EQ(s.release_vram(false, &slots).code, 0);
    // `slots` is overwritten by each call. After the give-back it must equal the count listed
    // before anything was lent.
    EXPECT_EQ(slots, lists[0].expert_slots);
    EXPECT_EQ(s.resize_vram(512, &slots).code, 0);
    EXPECT_GT(slots, 0);
  }
}

// The floor is 32,768 positions. A context of exactly that size leaves nothing to grow, so the
// room reads -1 and a trim frees nothing.
TEST(Ernie55Session, ElasticKvOffAtOrBelowTheFloor) {
  testing_support::ScopedCards cards("5090");
  auto run = start(32768);
  ASSERT_NE(run, nullptr);
  model::ModelSession& s = run->session();
  EXPECT_EQ(s.kv_room(), -1);
  EXPECT_EQ(s.elastic_trim(0), 0);
  EXPECT_EQ(s.backed_positions(), 0);
  // Both DSA layers back the whole context: 2 x 32,768 x 724 bytes beside the fixed caches.
  EXPECT_GE(s.kv_backed_bytes(), 2 * 32768 * 724);
}

TEST(Ernie55Session, ElasticKvGrowsAndTrims) {
  testing_support::ScopedCards cards("5090");
  auto run = start(65536);
  ASSERT_NE(run, nullptr);
  model::ModelSession& s = run->session();
  EXPECT_NE(run->log.find("trevik serve: elastic KV: about "), std::string::npos) << run->log;
  EXPECT_NE(run->log.find(" cells fit in the 1 session (65536 at full context) before the expert cache reaches the "),
            std::string::npos)
      << run->log;
  EXPECT_EQ(s.backed_positions(), 0);  // the floor only
  const int64_t room = s.kv_room();
  // The room lies above the floor and may reach the full context, but the expert tier's share of
  // VRAM decides where, so only the range is checked.
  EXPECT_GT(room, 32768);
  EXPECT_LE(room, 65536);
  const int64_t floor_bytes = s.kv_backed_bytes();
  // Rows past the backed positions are not read.
  std::vector<model::KvCells> cells;
  // One position past the floor is refused although the context of 65,536 would admit it; the
  // message differs from the one for positions past the context.
  EXPECT_EQ(s.read_cells(cells, 32769).message, "ernie55: positions past the backed KV cache");
  // Writing cells of 40,000 positions grows every DSA layer to 40,960.
  ASSERT_EQ(s.read_cells(cells, 8).code, 0);
  ASSERT_EQ(cells.size(), 4u);
  for (model::KvCells& c : cells) {
    c.cells = 40000;
    // A nonzero row count marks an HCA layer, whose data sits in part 4: 40,000 / 4 + 1 = 10,001
    // rows of 608 bytes. The DSA layers use parts 0 and 1, with 656 and 68 bytes a position,
    // together the 724 used in the byte counts.
    if (c.compressed_rows != 0) {
      c.compressed_rows = 40000 / 4 + 1;
      c.parts[4].resize(c.compressed_rows * 608);
    } else {
      c.parts[0].resize(40000 * 656);
      c.parts[1].resize(40000 * 68);
    }
  }
  paint(cells);
  ASSERT_EQ(s.write_cells(cells, 40000).code, 0);
  // This value is 0 at the floor and 1 after a growth. It is not a number of positions: it reads 1
  // here with 40,960 backed and also in EscalatingGrowth with 421,888.
  EXPECT_EQ(s.backed_positions(), 1);
  // The 8,192 added positions take 2 x 8,192 x 724 = 11,862,016 bytes. The bound allows 2 MiB less
  // for each of the two arrays in both DSA layers, so it asks for at least 3,473,408.
  EXPECT_GE(s.kv_backed_bytes() - floor_bytes, 2 * (40960 - 32768) * 724 - 2 * 2 * 2097152);
  std::vector<model::KvCells> back;
  ASSERT_EQ(s.read_cells(back, 40000).code, 0);
  for (size_t l = 0; l < 4; ++l)
    for (size_t p = 0; p < 5; ++p) EXPECT_EQ(flat(back[l].parts[p]), flat(cells[l].parts[p])) << l << " " << p;
  // A trim below the floor stops at the floor.
  testing::internal::CaptureStderr();
  // The return value is the number of positions given up, 8,192 here. The same request repeated
  // below finds the floor reached and returns 0.
  EXPECT_EQ(s.elastic_trim(100), 40960 - 32768);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik ernie55: elastic KV: 40960 -> 32768 positions backed"), std::string::npos) << log;
  EXPECT_EQ(s.backed_positions(), 0);
  EXPECT_EQ(s.elastic_trim(100), 0);
  EXPECT_EQ(s.kv_backed_bytes(), floor_bytes);
}

TEST(Ernie55Session, CellsAndTheirRefusals) {
  testing_support::ScopedCards cards("5090");
  auto run = start(8192);
  ASSERT_NE(run, nullptr);
  model::ModelSession& s = run->session();
  EXPECT_EQ(s.cells_bytes(0), 0);
  // Two DSA layers of 724 bytes a position, two HCA layers of one 608-byte row per 4 and one.
  EXPECT_EQ(s.cells_bytes(10), 2 * 10 * 724 + 2 * 608 * 3);
  // 8 positions need 8 / 4 + 1 = 3 compressed rows, as many as 10 positions do, so only the DSA
  // share differs between the two sizes.
  EXPECT_EQ(s.cells_bytes(8), 2 * 8 * 724 + 2 * 608 * 3);
  std::vector<model::KvCells> cells;
  EXPECT_EQ(s.read_cells(cells, 0).code, 0);
  EXPECT_TRUE(cells.empty());
  EXPECT_EQ(s.read_cells(cells, 8193).message, "ernie55: positions past context");
  // With zero positions an empty record list is accepted, while at 10 positions a list that is one
  // record short is refused below.
  EXPECT_EQ(s.write_cells(cells, 0).code, 0);
  ASSERT_EQ(s.read_cells(cells, 10).code, 0);
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].compressed_rows, 3u);  // ratio 4 at 10 positions
  EXPECT_EQ(cells[1].compressed_rows, 0u);
  EXPECT_EQ(cells[1].parts[0].size(), 10u * 656);
  EXPECT_EQ(cells[1].parts[1].size(), 10u * 68);
  EXPECT_EQ(cells[0].parts[4].size(), 3u * 608);
  EXPECT_EQ(cells[0].layer, 1);
  ASSERT_EQ(s.read_cells(cells, 8192).code, 0);  // the whole context is admitted

  // The whole-context read replaced the records, so they are read again at 10 positions before
  // they serve as the template for the refusals.
  ASSERT_EQ(s.read_cells(cells, 10).code, 0);
  paint(cells);
  // Copies every header field and part, spoils the copy and returns the message of the write. Each
  // case thus differs from valid records only by its own change, and `cells` stays intact for the
  // final round trip.
  const auto refused = [&](std::function<void(std::vector<model::KvCells>&)> spoil) {
    std::vector<model::KvCells> copy(cells.size());
    for (size_t l = 0; l < cells.size(); ++l) {
      copy[l].layer = cells[l].layer;
      copy[l].cells = cells[l].cells;
      copy[l].word3 = cells[l].word3;
      copy[l].word4 = cells[l].word4;
      copy[l].granularity = cells[l].granularity;
      copy[l].compressed_rows = cells[l].compressed_rows;
      copy[l].word7 = cells[l].word7;
      for (size_t p = 0; p < 5; ++p) copy[l].parts[p].copy_from(cells[l].parts[p]);
    }
    spoil(copy);
    return s.write_cells(copy, 10).message;
  };
  EXPECT_EQ(refused([](auto& c) { c.pop_back(); }), "ernie55: a parked conversation has a different layer count");
  EXPECT_EQ(refused([](auto& c) { c[2].layer = 3; }), "ernie55: a parked conversation has other caches");
  EXPECT_EQ(refused([](auto& c) { c[0].cells = 11; }), "ernie55: a parked conversation has other caches");
  // One byte short of the 10 x 68 = 680 that 10 positions need.
  EXPECT_EQ(refused([](auto& c) { c[1].parts[1].resize(679); }),
            "ernie55: a parked conversation has mismatched DSA caches");
  EXPECT_EQ(refused([](auto& c) { c[2].compressed_rows = 2; }),
            "ernie55: a parked conversation has mismatched HCA caches");
  // The records still describe 10 positions, yet the message is about the context: that limit is
  // tested before the records are compared.
  EXPECT_EQ(s.write_cells(cells, 8193).message, "ernie55: positions past context");
  ASSERT_EQ(s.write_cells(cells, 10).code, 0);
  std::vector<model::KvCells> back;
  ASSERT_EQ(s.read_cells(back, 10).code, 0);
  for (size_t l = 0; l < 4; ++l)
    for (size_t p = 0; p < 5; ++p) EXPECT_EQ(flat(back[l].parts[p]), flat(cells[l].parts[p])) << l << " " << p;
}

TEST(Ernie55Session, Fp16CellsRefuseFp8Records) {
  testing_support::ScopedCards cards("5090");
  std::vector<model::KvCells> fp8;
  {
    // The inner scope ends the fp8 run before the fp16 one starts. The records read from it live
    // on in `fp8`.
    auto run = start(8192);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(run->session().read_cells(fp8, 10).code, 0);
  }
  model::LoadRequest r;
  r.files = {Ernie55Packs::plain()};
  r.max_context = 8192;
  r.pool_workers = 2;
  r.kv = "fp16";
  r.gpus.cards.push_back(core::GpuCardEntry{});
  model::LoadedSessions loaded;
  testing::internal::CaptureStderr();
  ASSERT_EQ(models::ernie55::Adapter().start_model(r, loaded).code, 0);
  testing::internal::GetCapturedStderr();
  model::ModelSession& s = *loaded.sessions[0];
  // fp16 rows are wider: 1,152 + 256 bytes a DSA position and 1,024 a compressed row, so 10
  // positions take 28,160 + 6,144 = 34,304 bytes.
  EXPECT_EQ(s.cells_bytes(10), 2 * 10 * (1152 + 256) + 2 * 1024 * 3);
  // Layer count and positions agree, so the refusal comes from the cache format, ahead of the
  // messages about mismatched sizes.
  EXPECT_EQ(s.write_cells(fp8, 10).message, "ernie55: a parked conversation has other caches");
  EXPECT_NE(s.settings_line().find(" kv=fp16 "), std::string::npos);
}

TEST(Ernie55Session, CheckpointRegionsOnEachCard) {
  testing_support::ScopedCards cards("5090,5090");
  // Each of the two HCA layers has a window cache of 608 x 256 bytes and two buffers of 4 x 512 x
  // 4 = 8,192 bytes: 172,032 a layer, 344,064 in all. That makes three regions a layer, hence six
  // on one card and three on each when split.
  const int64_t state = 2 * (608 * 256 + 2 * 4 * 512 * 4);
  {
    auto run = start(8192);
    ASSERT_NE(run, nullptr);
    model::ModelSession& s = run->session();
    EXPECT_EQ(s.state_bytes(), state);
    core::RunningStateRegions regions;
    ASSERT_EQ(s.checkpoint(10, true, regions).code, 0);
    EXPECT_EQ(regions.main.size(), 6u);
    EXPECT_TRUE(regions.second.segments.empty());
    // With one card there is no second device, which the regions mark with -1 converted to
    // unsigned.
    EXPECT_EQ(regions.second.device, static_cast<uint32_t>(-1));
    EXPECT_EQ(regions.main[0].bytes, 608u * 256);
    EXPECT_EQ(regions.main[1].bytes, 4u * 512 * 4);
  }
  // Split at layer 2: layer 0's HCA caches stay on card 0, layer 2's go to card 1, as do the
  // cells of layers 2 and 3.
  auto run = start(8192, 0, true);
  ASSERT_NE(run, nullptr);
  model::ModelSession& s = run->session();
  EXPECT_EQ(s.state_bytes(), state);
  core::RunningStateRegions regions;
  ASSERT_EQ(s.checkpoint(10, true, regions).code, 0);
  ASSERT_EQ(regions.main.size(), 3u);
  ASSERT_EQ(regions.second.segments.size(), 3u);
  EXPECT_EQ(regions.second.device, 1u);
  EXPECT_NE(regions.second.stream, nullptr);
  for (const auto& seg : regions.main) EXPECT_EQ(device_of(seg.device), 0);
  for (const auto& seg : regions.second.segments) EXPECT_EQ(device_of(seg.device), 1);
  std::vector<model::KvCells> cells;
  ASSERT_EQ(s.read_cells(cells, 10).code, 0);
  paint(cells);
  ASSERT_EQ(s.write_cells(cells, 10).code, 0);
  std::vector<model::KvCells> back;
  ASSERT_EQ(s.read_cells(back, 10).code, 0);
  for (size_t l = 0; l < 4; ++l)
    for (size_t p = 0; p < 5; ++p) EXPECT_EQ(flat(back[l].parts[p]), flat(cells[l].parts[p])) << l << " " << p;
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);  // card 0 is live between operations
  EXPECT_EQ(s.tier_lists().size(), 2u);
  EXPECT_EQ(s.tier_lists()[1].device, 1);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// On a card whose tier keeps a large VRAM reserve, a growth first fits beside the tier, then
// needs the tier's slots lent, then cannot fit even with every slot lent: code 3, the tier's
// slots back; a trim to the floor gives the positions back to the tier.
TEST(Ernie55Session, EscalatingGrowth) {
  testing_support::ScopedCards cards("5090:2g");
  Ernie55Variant v;
  Ernie55PackSpec spec;
  spec.ratios = {128, 0, 128, 0};
  spec.context = 1048576;
  model::LoadRequest r;
  r.files = {v.write(spec)};
  r.max_context = 1048576;
  r.pool_workers = 2;
  r.vram_reserve_mib = 1300;
  r.vram_reserve_set = true;
  r.gpus.cards.push_back(core::GpuCardEntry{});
  model::LoadedSessions loaded;
  testing::internal::CaptureStderr();
  const model::Result started = models::ernie55::Adapter().start_model(r, loaded);
  const std::string start_log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(started.code, 0) << started.message << start_log;
  model::ModelSession& s = *loaded.sessions[0];
  const int64_t slots = s.tier_lists().at(0).expert_slots;
  // Empty records: the growth runs before the records are looked at.
  std::vector<model::KvCells> cells(4);
  // Asks for `n` positions through a write and hands back its result and log. The "other caches"
  // refusal means the growth itself succeeded, because the default records are rejected only after
  // it.
  const auto grow = [&](int64_t n, std::string& log) {
    testing::internal::CaptureStderr();
    model::Result w = s.write_cells(cells, n);
    log = testing::internal::GetCapturedStderr();
    return w;
  };
  std::string log;
  EXPECT_EQ(grow(400000, log).message, "ernie55: a parked conversation has other caches");
  EXPECT_EQ(log.find("lends"), std::string::npos) << log;
  // 420,000 positions are backed as 421,888, the next multiple of 4,096, just as 1,000,000 becomes
  // 1,003,520 in the failure below.
  EXPECT_EQ(grow(420000, log).message, "ernie55: a parked conversation has other caches");
  EXPECT_NE(log.find("trevik ernie55: VRAM expert tier lends "), std::string::npos) << log;
  const model::Result failed = grow(1000000, log);
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.message.rfind("ernie55: elastic KV cannot grow to 1003520 positions: ", 0), 0u) << failed.message;
  EXPECT_NE(failed.message.find("; a smaller --max-context leaves more for the expert tier"), std::string::npos);
  // The arrays keep the chunks they grew, so the lent slots cannot all come back yet.
  EXPECT_NE(log.find("trevik ernie55: warning: elastic KV grow: card 0 tier reclaim: "), std::string::npos) << log;
  EXPECT_LT(s.tier_lists().at(0).expert_slots, slots);
  EXPECT_EQ(s.backed_positions(), 1);
  testing::internal::CaptureStderr();
  // The trim starts from 421,888, so the failed growth left the earlier backing in place. Once
  // these chunks are freed, the tier can take back all its slots, as the last check confirms.
  EXPECT_EQ(s.elastic_trim(0), 421888 - 32768);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik ernie55: elastic KV: 421888 -> 32768 positions backed"), std::string::npos) << log;
  EXPECT_EQ(s.backed_positions(), 0);
  EXPECT_EQ(s.tier_lists().at(0).expert_slots, slots);
}

}  // namespace
}  // namespace trevik::test
