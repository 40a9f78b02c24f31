// The spill plan's walk and refusals, the copies' layout, and on the tiny pack spilled over a
// small emulated card: the RAM copy, the prompt staging under every slab, the slot tables; then
// the elastic spill's operations, each followed by a check of every invariant of the copy set.
#include <gtest/gtest.h>

#include <cuda_runtime.h>
#include <hostcuda/testing.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/experts/native_expert_layout.h"
#include "core/peer_experts.h"
#include "models/inkling2/prompt.h"
#include "models/inkling2/session.h"
#include "models/inkling2/spill.h"
#include "platform/file.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/pack_copy.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

namespace pg = tools::packgen;
constexpr uint64_t kMi = 1ull << 20;

TEST(Inkling2SpillPlan, WalkOrderAndRefusals) {
  SpillPlan p;
  std::string e;
  // Without profile or visits: expert E-1 of layer 0, layer 1, ... leaves first.
  ASSERT_TRUE(plan_spill(3, 4, {kMi, kMi, kMi}, 0, {}, 1, 1, p, e)) << e;  // at most 1 stays
  ASSERT_EQ(p.ram_expert_count, 11);
  EXPECT_EQ(p.ram_experts.back(), (std::pair<int32_t, int32_t>{0, 3}));
  EXPECT_EQ(p.ram_experts.front(), (std::pair<int32_t, int32_t>{1, 0}));  // the last moved: (1, 0) keeps (2, 0)
  EXPECT_EQ(p.ram_count, (std::vector<int32_t>{4, 4, 3}));
  EXPECT_EQ(p.slot_of[2], (std::vector<int32_t>{0, 1, 2, 3}));
  // Visits: the once-visited layer's experts all leave before the looped layer's first. The first
  // to leave a layer costs its staging (a whole slab plus 64 KiB less the backed part), so the
  // card bytes first come back under the resident total when a second layer shares the staging.
  ASSERT_TRUE(plan_spill(2, 4, {kMi, kMi}, 0, {}, 0, 6, p, e, {2, 1}));
  EXPECT_EQ(p.ram_experts, (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(p.slot_of[0], (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(p.staging_bytes, 4 * kMi + 65536);
  EXPECT_EQ(p.card_expert_bytes, 7 * kMi + 65536);
  // A profile: the coldest (last) leave first; slots put the card experts first in expert order.
  std::vector<std::pair<int32_t, int32_t>> ranked;
  for (int l = 0; l < 2; ++l)
    for (int x = 0; x < 4; ++x) ranked.emplace_back(l, x);
  std::swap(ranked[0], ranked[7]);  // (1, 3) hottest, (0, 0) coldest
  ASSERT_TRUE(plan_spill(2, 4, {kMi, kMi}, 0, ranked, 0, 7, p, e));
  EXPECT_EQ(p.ram_experts, (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {0, 0}}));
  EXPECT_EQ(p.slot_of[0], (std::vector<int32_t>{3, 0, 1, 2}));
  EXPECT_EQ(p.slot_of[1], (std::vector<int32_t>{0, 1, 3, 2}));
  // With a deficit of 0 and a cap the walk goes on until the card bytes (staging included) do
  // not exceed the resident total: here one expert per layer more than the cap asks.
  ASSERT_TRUE(plan_spill(2, 8, {kMi, kMi}, 2 * kMi, {}, 0, 7, p, e)) << e;
  EXPECT_EQ(p.ram_expert_count, 9);  // 16 - 9 = 7 stay
  EXPECT_LE(p.card_expert_bytes, p.resident_expert_bytes);
  // Nothing to do.
  ASSERT_TRUE(plan_spill(2, 4, {kMi, kMi}, 0, {}, 0, -1, p, e));
  EXPECT_EQ(p.ram_expert_count, 0);
  EXPECT_EQ(p.card_expert_bytes, 8 * kMi);

  struct Bad {
    std::vector<uint64_t> strides;
    std::vector<std::pair<int32_t, int32_t>> ranked;
    std::vector<int32_t> visits;
    std::vector<uint64_t> resident;
    uint64_t deficit;
    std::string error;
  };
  const Bad bad[] = {
      {{kMi}, {}, {}, {}, 1, "spill plan: a stride per layer is needed"},
      {{kMi, kMi}, {}, {1}, {}, 1, "spill plan: a visit count per layer is needed"},
      {{kMi, kMi}, {}, {}, {1}, 1, "spill plan: a resident size per layer is needed"},
      {{kMi, kMi}, {{0, 0}}, {}, {}, 1, "spill plan: the profile does not rank every expert"},
      {{kMi, kMi}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 2}}, {}, {}, 1,
       "spill plan: the profile ranks a pair twice or out of range"},
      {{kMi, kMi}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {2, 0}}, {}, {}, 1,
       "spill plan: the profile ranks a pair twice or out of range"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(plan_spill(2, 4, b.strides, 0, b.ranked, b.deficit, -1, p, e, b.visits, b.resident));
    EXPECT_EQ(e, b.error);
  }
  // One layer of 4 experts of 1 MiB: the staging grows as the backed part shrinks.
  EXPECT_FALSE(plan_spill(1, 4, {kMi}, 0, {}, 1, -1, p, e));
  EXPECT_EQ(e, "spill plan: even with every expert in RAM the card is 1 MiB short");
  EXPECT_EQ(p.card_expert_bytes, 4 * kMi + 65536);
}

TEST(Inkling2CopyLayout, BuildAndFit) {
  const CopyLayout c = CopyLayout::build({100, 50}, 256);
  EXPECT_EQ(c.starts, (std::vector<uint64_t>{0, 256}));
  EXPECT_EQ(c.ends, (std::vector<uint64_t>{100, 306}));
  const CopyLayout g = CopyLayout::build({3000, 3000, 3000}, 4096);  // ends 3000, 6072, 9144
  EXPECT_EQ(g.fit_count(3, 4, 4096), 3);   // 3 granules used of 4: one free
  EXPECT_EQ(g.fit_count(3, 4, 8192), 2);   // 2 used, 2 free
  EXPECT_EQ(g.fit_count(3, 4, 16384), 0);  // even none left gives 16 KiB only with 0 copies
  EXPECT_EQ(g.fit_count(0, 4, 1), 0);
}

// Stands in for the family's sessions.
class IdleSession : public model::ModelSession {
 public:
  model::Result decode_window(const model::DecodeRequest&) override { return {2, "test session"}; }
  model::Result prefill_chunk(const model::PrefillRequest&) override { return {2, "test session"}; }
};

class Inkling2Spill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A death test's process reads the pack its parent wrote, and makes no folder of its own: it
    // ends without the suite's tear-down.
    if (const char* parent = std::getenv("TREVIK_TEST_INKLING2_SPILL_PACK"); parent != nullptr && *parent != 0) {
      path_ = parent;
      return;
    }
    tree_ = new test::TempTree();
    path_ = tree_->path("spill.trevik");
    pg::PackSpec spec = test::inkling2_pack_spec(test::Inkling2PackSpec{});
    spec.experts->random_bytes_per_blob = 4096;
    std::string error;
    ASSERT_TRUE(pg::write_pack(spec, path_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    hostcuda::clear_faults();
    saved_ = session_factory();
    session_factory() = [](InklingModel&, std::string&) -> std::unique_ptr<model::ModelSession> {
      return std::make_unique<IdleSession>();
    };
  }
  void TearDown() override {
    session_factory() = saved_;
    hostcuda::clear_faults();
  }
  struct Loaded {
    model::LoadedSessions sessions;
    model::Result result;
    std::string log;
    InklingModel* model() { return dynamic_cast<InklingModel*>(sessions.model.get()); }
    Session& session() { return *dynamic_cast<Session*>(sessions.sessions.at(0).get()); }
  };
  // The model of request() with the family's own sessions (on the cards the test set up).
  void load_with_sessions(Loaded& l) {
    session_factory() = saved_;
    l = load(request());
    ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  }
  static model::LoadRequest request() { return test::inkling2_request(path_); }
  static Loaded load(const model::LoadRequest& r) {
    Loaded out;
    out.result = test::inkling2_start(r, out.sessions, out.log);
    return out;
  }
  // A card whose memory leaves about `short_by` bytes too few for every expert on it. The full
  // card's figures come from a load on it (most of such a case's CPU): measured once for this
  // build of the binary and kept beside its pack copies, since CTest runs each case in a process
  // of its own (the suite's pack is the same bytes in each).
  static std::string card_short_by(int64_t short_by) {
    static uint64_t total = 0, f = 0, need = 0;
    const std::string name = "inkling2-spill-card";
    const std::string kept = test::pack_copy_kept_path(name);
    if (need == 0 && !kept.empty()) {
      std::ifstream in(kept);
      if (!(in >> total >> f >> need)) total = f = need = 0;
    }
    if (need == 0) {
      testing_support::ScopedCards cards("5090");
      Loaded l = load(request());
      EXPECT_EQ(l.result.code, 0) << l.result.message;
      InklingModel& m = *l.model();
      size_t fr = 0, t = 0;
      cudaMemGetInfo(&fr, &t);
      total = t;
      f = m.plan_free;
      const uint64_t pool = m.pool_bytes(0, 8192, 8192, 1);
      const uint64_t margin = pool / 50 < 112 * kMi ? pool / 50 + 16 * kMi : 128 * kMi;
      uint64_t experts = 0;
      for (const auto& layer : m.layers) experts += (32 * layer.expert_stride + 16 + (2u << 20) - 1) / (2u << 20) * (2u << 20);
      need = pool + m.shared_bytes(0, 8192, 1) + experts + margin;
      // Kept for the next process: written apart, then renamed into place.
      if (!kept.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(kept).parent_path(), ec);
        const std::string part = test::pack_copy_part_path(kept);
        std::ofstream(part) << total << " " << f << " " << need << "\n";
        test::pack_copy_keep(part, kept, name);
      }
    }
    const uint64_t used = total - f;
    return "5090:" + std::to_string((static_cast<int64_t>(used + need) - short_by) >> 20) + "m";
  }

  static test::TempTree* tree_;
  static std::string path_;
  SessionFactory saved_;
};
test::TempTree* Inkling2Spill::tree_ = nullptr;
std::string Inkling2Spill::path_;

// Whether another thread can take the model's forward lock.
bool lock_is_free(InklingModel& m) {
  bool free = false;
  std::thread t([&] {
    free = m.forward_lock.try_lock();
    if (free) m.forward_lock.unlock();
  });
  t.join();
  return free;
}

struct Inkling2PlannedLoanCopy {
  uint64_t id = 0;
  uint64_t address = 0;
};

std::vector<uint8_t> read_back(const void* p, uint64_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDefault), cudaSuccess);
  return out;
}

// Every invariant of the copy set, the tables and the copies' bytes.
void check_invariants(InklingModel& m, const char* after) {
  SCOPED_TRACE(after);
  const int32_t E = m.pack.geometry.expert_count;
  const uint64_t G = m.copy_granule;
  std::vector<bool> listed(m.copy_slot.size(), false);
  for (uint64_t id : m.copy_list) listed[id] = true;
  std::vector<int32_t> per_layer(m.layers.size(), 0);
  for (size_t id = 0; id < m.copy_slot.size(); ++id) {
    ASSERT_EQ(m.copy_slot[id] != 0, static_cast<bool>(listed[id])) << id;
    if (m.copy_slot[id] != 0) ++per_layer[id / E];
  }
  EXPECT_EQ(per_layer, m.copies_per_layer);
  // Copies packed from 0 at 256-byte starts, the granules covering exactly the last end.
  for (size_t k = 0; k < m.copy_list.size(); ++k) {
    const uint64_t start = k == 0 ? 0 : (m.copy_ends[k - 1] + 255) / 256 * 256;
    EXPECT_EQ(m.copy_starts[k], start) << k;
    EXPECT_EQ(m.copy_slot[m.copy_list[k]], reinterpret_cast<uint64_t>(m.copy_arena) + start) << k;
    // The copy holds its expert's blob (the random head of it).
    EXPECT_EQ(read_back(reinterpret_cast<void*>(m.copy_slot[m.copy_list[k]]), 4096),
              std::vector<uint8_t>(m.expert_source(m.copy_list[k]), m.expert_source(m.copy_list[k]) + 4096))
        << k;
  }
  const uint64_t end = m.copy_ends.empty() ? 0 : m.copy_ends.back();
  EXPECT_EQ(m.copy_handles.size(), G == 0 ? 0 : (end + G - 1) / G);
  // Every table entry: card experts at their slab slot, RAM experts at their copy or 0.
  for (size_t l = 0; l < m.layers.size(); ++l) {
    const InklingLayer& layer = m.layers[l];
    const std::vector<uint8_t> raw = read_back(layer.expert_table, static_cast<uint64_t>(E) * 8);
    for (int32_t e = 0; e < E; ++e) {
      uint64_t got = 0;
      std::memcpy(&got, raw.data() + e * 8, 8);
      const int32_t slot = m.slot_of[l].empty() ? e : m.slot_of[l][e];
      const uint64_t id = l * E + e;
      const uint64_t want = slot < E - layer.ram_count
                                ? reinterpret_cast<uint64_t>(layer.expert_slab) + slot * layer.expert_stride
                                : m.copy_slot[id];
      ASSERT_EQ(got, want) << l << " " << e;
    }
  }
  EXPECT_FALSE(m.wedged);
}

// The hash the spill line prints, read back from the log.
std::string last_hash(const std::string& log) {
  const std::regex re("copy set ([0-9a-f]{16})");
  std::string last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) last = (*it)[1];
  return last;
}

std::string hex(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

TEST_F(Inkling2Spill, SpilledLoadAndTheElasticSpill) {
  // About 40 MiB short: some experts go to RAM, and the start copies them back.
  testing_support::ScopedCards cards(card_short_by(40 * kMi));
  Loaded l = load(request());
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  InklingModel& m = *l.model();
  ASSERT_GT(m.ram_expert_count, 0) << l.log;
  EXPECT_NE(l.log.find("trevik inkling2: experts: " + std::to_string(m.ram_expert_count) + " of 128 in RAM ("),
            std::string::npos)
      << l.log;
  EXPECT_NE(l.log.find(", no profile), "), std::string::npos);
  const int32_t E = 32;
  // The RAM copy holds the pack's blobs at the RAM slots; the slot tables say where each went.
  const pack::PackSection& sec = m.pack.geometry.experts_section;
  const int fd = platform::file_open_read(path_);
  for (size_t l2 = 0; l2 < m.layers.size(); ++l2) {
    const InklingLayer& layer = m.layers[l2];
    EXPECT_EQ(layer.ram_count, m.ram_count[l2]);
    if (layer.ram_count == 0) continue;
    const std::vector<uint8_t> slots = read_back(layer.raw_slot_table, E * 4);
    EXPECT_EQ(std::memcmp(slots.data(), m.slot_of[l2].data(), E * 4), 0);
    for (int32_t e = 0; e < E; ++e) {
      if (m.slot_of[l2][e] < E - layer.ram_count) continue;
      std::vector<uint8_t> blob(4096);
      ASSERT_TRUE(platform::file_read_exact_at(fd, blob.data(), blob.size(),
                                               sec.offset + m.pack.geometry.expert_layout[l2].offset + e * layer.blob_bytes));
      EXPECT_EQ(std::memcmp(m.expert_source(l2 * E + e), blob.data(), blob.size()), 0) << l2 << " " << e;
      if (m.copy_slot[l2 * E + e] == 0) {
        EXPECT_EQ(m.cpu_expert_address(static_cast<int32_t>(l2), e), m.expert_source(l2 * E + e));
      }
    }
  }
  platform::file_close(fd);
  // The staging granules lie under every spilled layer: a write through one shows in the other.
  {
    std::vector<const VmmRange*> spilled;
    for (const VmmRange& r : m.vmm_ranges)
      if (r.backed < r.bytes) spilled.push_back(&r);
    if (spilled.size() >= 2) {
      const uint32_t mark = 0x5eed1234u;
      ASSERT_EQ(cudaMemcpy(static_cast<uint8_t*>(spilled[0]->base) + spilled[0]->backed, &mark, 4, cudaMemcpyDefault),
                cudaSuccess);
      EXPECT_EQ(read_back(static_cast<uint8_t*>(spilled[1]->base) + spilled[1]->backed, 4),
                read_back(&mark, 4));
    }
  }
  // No second card: no peer rates, no arena.
  EXPECT_EQ(m.peer_hooks(), nullptr);
  EXPECT_EQ(m.peer_link_rates()[1], 0.0);
  EXPECT_EQ(m.peer_link_rates()[3], 0.0);
  EXPECT_EQ(m.peer_arena_layers, 0u);
  // With experts in RAM a read beside the windows takes at least 65 rows; one slot: no grid.
  {
    std::string error;
    std::unique_ptr<Session> s = Session::make(m, error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->min_chunk_rows(1000, 0), 65);
    EXPECT_EQ(s->chunk_align(), 0);
    EXPECT_TRUE(s->read_beside_ok());
  }
  // The start copied RAM experts back while 1 GiB stays free.
  EXPECT_NE(l.log.find("RAM experts copied back to the card ("), std::string::npos) << l.log;
  check_invariants(m, "start");
  const size_t placed = m.copy_list.size();
  ASSERT_GT(placed, 2u);

  // Give back three granules' worth: the coldest leave, the rest compact towards the start.
  uint64_t freed = 0;
  ASSERT_TRUE(m.return_copies(3 * m.copy_granule, &freed));
  EXPECT_GE(freed, 3 * m.copy_granule);
  check_invariants(m, "give back");
  EXPECT_LT(m.copy_list.size(), placed);

  // Heat: RAM experts without a copy become hot; a rebalance swaps them in for the coldest.
  std::vector<uint32_t> counts(m.heat.size(), 0);
  const std::vector<int64_t> cold = m.uncopied_ram_experts();
  ASSERT_FALSE(cold.empty());
  for (int64_t id : cold) counts[id] = 1000;
  m.fold_heat(counts, 0);
  EXPECT_EQ(m.heat[cold[0]], 1000.0f);
  const uint64_t epoch = m.copy_epoch;
  const int32_t swaps = m.swap_copies(64);
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(m.copy_epoch, epoch + 1);
  check_invariants(m, "swaps");
  // One slot size: every hot RAM expert took the place of a cold copy.
  EXPECT_EQ(static_cast<size_t>(swaps), cold.size());
  for (int64_t id : cold) EXPECT_NE(m.copy_slot[id], 0u) << id;
  EXPECT_EQ(m.swap_copies(64), 0);  // nothing hotter is left in RAM
  // Decay: 320 tokens halve the heat.
  m.fold_heat(std::vector<uint32_t>(m.heat.size(), 0), 320);
  EXPECT_EQ(m.heat[cold[0]], 500.0f);

  // SLEEP gives every copy back and unmaps every granule; WAKE brings them back.
  const int64_t budget = m.copy_budget;
  const size_t granules = m.copy_handles.size();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.sleep_wake(true));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(m.copy_list.empty());
  EXPECT_TRUE(m.copy_handles.empty());
  EXPECT_EQ(m.copy_budget, budget + static_cast<int64_t>(granules * m.copy_granule));
  EXPECT_NE(log.find("elastic spill: sleep; expert copies "), std::string::npos) << log;
  EXPECT_EQ(last_hash(log), hex(m.copy_set_hash()));
  check_invariants(m, "sleep");
  EXPECT_EQ(m.cpu_layer_mask() != 0, true);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m.sleep_wake(false));
  log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(m.copy_list.empty());
  EXPECT_EQ(last_hash(log), hex(m.copy_set_hash()));
  check_invariants(m, "wake");

  // A reserve the copies cannot make is refused and changes nothing.
  const size_t before = m.copy_list.size();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.set_vram_reserve(uint64_t{1} << 50));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("MiB refused; expert copies "), std::string::npos) << log;
  EXPECT_EQ(m.copy_list.size(), before);
  EXPECT_EQ(m.vram_keep, 0u);
  check_invariants(m, "refused reserve");
  // A reserve that fits beside what is free keeps the copies and is remembered.
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(m.set_vram_reserve(free / 2));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.vram_keep, free / 2);
  check_invariants(m, "reserve");

  // A shortage mid-placement: the copies placed stay, and the mark waits for its report.
  ASSERT_TRUE(m.return_copies(~uint64_t{0}, nullptr));
  m.copy_budget = static_cast<int64_t>(free);
  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 3);
  std::vector<uint64_t> ids;
  for (int64_t id : m.uncopied_ram_experts()) ids.push_back(static_cast<uint64_t>(id));
  const uint64_t got = m.place_copies(m.order_by_heat(ids), 0);
  EXPECT_GT(got, 0u);
  EXPECT_TRUE(m.shortage_changed);
  EXPECT_LT(m.copy_list.size(), ids.size());
  check_invariants(m, "shortage");
  testing::internal::CaptureStderr();
  m.report_shortage("test");
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("elastic spill: placement changed by a memory shortage at test"), std::string::npos) << log;
  EXPECT_FALSE(m.shortage_changed);
  // Placement with more to keep than the budget places nothing.
  m.copy_budget = 0;
  EXPECT_EQ(m.refill_expert_copies(1), 0u);
  check_invariants(m, "no budget");
  // The free bytes the copies still lack to hold every RAM expert.
  m.copy_budget = 0;
  EXPECT_GT(m.copy_shortfall(0), 0u);
}

// The second card takes RAM experts: their blobs in its slots, the CPU's RAM experts in the first
// RAM slots, the second card's in the last, and the arena fill copies them back into RAM.
TEST_F(Inkling2Spill, PeerCardTakesRamExperts) {
  testing_support::ScopedCards cards("5090,5090");
  model::LoadRequest r = request();
  r.gpus.mode = core::kGpuModePeer;
  r.gpus.cards.resize(2);
  r.gpus.cards[1].cuda = 1;
  r.expert_cache = 16;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  InklingModel& m = *l.model();
  ASSERT_NE(m.peer_hooks(), nullptr);
  // While the second card's experts are live no read goes beside the windows.
  {
    std::string error;
    std::unique_ptr<Session> s = Session::make(m, error);
    ASSERT_TRUE(s) << error;
    EXPECT_FALSE(s->read_beside_ok());
    EXPECT_EQ(s->min_chunk_rows(1000, 0), std::numeric_limits<int32_t>::max());
  }
  int64_t on_peer = 0;
  for (int32_t c : m.peer_count) on_peer += c;
  ASSERT_GT(on_peer, 0);
  EXPECT_NE(l.log.find("trevik inkling2: gpu-mode peer: " + std::to_string(on_peer) + " of the " +
                       std::to_string(m.ram_expert_count) + " experts in RAM are on CUDA1 ("),
            std::string::npos)
      << l.log;
  EXPECT_EQ(m.card_text(0).rfind("dense, KV, " + std::to_string(128 - m.ram_expert_count) + " of 128 experts (", 0), 0u)
      << m.card_text(0);
  const int32_t E = 32;
  const pack::PackSection& sec = m.pack.geometry.experts_section;
  const int fd = platform::file_open_read(path_);
  uint64_t slot_bytes = 0;
  for (int32_t l2 = 0; l2 < 4; ++l2) {
    const InklingLayer& layer = m.layers[l2];
    if (m.peer_count[l2] == 0) continue;
    const std::vector<uint8_t> table = read_back(layer.expert_table, E * 8);
    const std::vector<uint8_t> slots = read_back(layer.slot_table, E * 4);
    int32_t cpu_max = -1, peer_min = E;
    for (int32_t e = 0; e < E; ++e) {
      const size_t id = static_cast<size_t>(l2) * E + e;
      const int32_t p = m.slot_of[l2][e];
      int32_t s = 0;
      std::memcpy(&s, slots.data() + e * 4, 4);
      if (m.peer_slot_of[id] >= 0) {
        peer_min = std::min(peer_min, p);
        EXPECT_EQ(s, -1);
        uint64_t entry = 1;
        std::memcpy(&entry, table.data() + e * 8, 8);
        EXPECT_EQ(entry, 0u);
        std::vector<uint8_t> blob(4096);
        ASSERT_TRUE(platform::file_read_exact_at(fd, blob.data(), blob.size(),
                                                 sec.offset + m.pack.geometry.expert_layout[l2].offset + e * layer.blob_bytes));
        EXPECT_EQ(read_back(m.peer->slots.slot_ptr(m.peer_slot_of[id]), 4096), blob) << l2 << " " << e;
        slot_bytes += (layer.expert_stride + 255) / 256 * 256;
      } else if (p >= E - layer.ram_count) {
        cpu_max = std::max(cpu_max, p);
        EXPECT_EQ(s, p);
      }
    }
    EXPECT_LT(cpu_max, peer_min) << l2;
    EXPECT_EQ(peer_min, E - m.peer_count[l2]) << l2;
  }
  EXPECT_EQ(m.peer_expert_bytes, slot_bytes);  // the final 64 KiB entry is not counted
  // The arena fill on every layer: the second card's experts land in their RAM slots.
  for (int32_t l2 = 0; l2 < 4; ++l2)
    if (m.peer_count[l2] > 0) std::memset(m.layers[l2].ram_slots, 0, m.ram_count[l2] * m.layers[l2].expert_stride);
  m.peer_arena_layers = 0xf;
  m.peer_arena_done = false;
  testing::internal::CaptureStderr();
  m.fill_peer_arena();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("gpu-mode peer arena: " + std::to_string(on_peer) + " of the second card's " +
                     std::to_string(on_peer) + " experts filled into "),
            std::string::npos)
      << log;
  for (int32_t l2 = 0; l2 < 4; ++l2)
    for (int32_t e = 0; e < E; ++e) {
      const size_t id = static_cast<size_t>(l2) * E + e;
      if (m.peer_slot_of[id] < 0) continue;
      const int32_t k = m.slot_of[l2][e] - (E - m.ram_count[l2]);
      EXPECT_EQ(std::vector<uint8_t>(m.layers[l2].ram_slots + k * m.layers[l2].expert_stride,
                                     m.layers[l2].ram_slots + k * m.layers[l2].expert_stride + 4096),
                read_back(m.peer->slots.slot_ptr(m.peer_slot_of[id]), 4096))
          << l2 << " " << e;
    }
  platform::file_close(fd);
  EXPECT_EQ(flagged_indexes_desc({0, 1, 0, 1, 1}), (std::vector<int32_t>{4, 3, 1}));
}

// A card that fails while copies move wedges the model: the error line, every later operation
// refused, the copy set as far as it got. Each case runs in a process of its own, since a wedge
// raises the process-wide GPU-busy flag that ends the next load.
void wedge_case(const std::string& path, hostcuda::FaultSite site, bool give_back) {
  testing_support::ScopedCards cards("5090");
  model::LoadRequest r;
  r.files = {path};
  r.max_context = 8192;
  r.gpus.cards.push_back(core::GpuCardEntry{});
  r.expert_cache = 16;  // 112 RAM experts and no copies at the start
  model::LoadedSessions sessions;
  if (Adapter().start_model(r, sessions).code != 0) std::_Exit(3);
  auto& m = *dynamic_cast<InklingModel*>(sessions.model.get());
  m.copy_budget = int64_t{1} << 40;
  std::vector<uint64_t> ids;
  for (int64_t id : m.uncopied_ram_experts()) ids.push_back(static_cast<uint64_t>(id));
  if (give_back) {
    if (m.place_copies(ids, 0) == 0 || m.copy_list.size() != ids.size()) std::_Exit(4);
    hostcuda::inject_fault(site, 1);
    if (m.return_copies(m.copy_granule * 3, nullptr)) std::_Exit(5);
    if (!m.copies_frozen) std::_Exit(6);
  } else {
    hostcuda::inject_fault(site, 4);  // the fourth granule's map fails
    const uint64_t placed = m.place_copies(ids, 0);
    if (placed == 0 || m.copy_list.empty() || m.copy_list.size() == ids.size()) std::_Exit(7);
    std::string error;
    if (m.lend_to_image_encoder(1, error) || error != "the card failed before the image encoder") std::_Exit(8);
  }
  if (!m.wedged || m.place_copies(ids, 0) != 0 || m.return_copies(1, nullptr) || m.swap_copies(4) != 0) std::_Exit(9);
  // The placed copies still match the tables.
  const int32_t E = 32;
  for (uint64_t id : m.copy_list) {
    uint64_t entry = 0;
    cudaMemcpy(&entry, static_cast<uint64_t*>(m.layers[id / E].expert_table) + id % E, 8, cudaMemcpyDeviceToHost);
    if (entry != m.copy_slot[id]) std::_Exit(10);
  }
  m.spill_line("after the fault", m.copies_and_loans(), 0, false, false);
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(Inkling2Spill, CardFaultsWedgeTheModel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("TREVIK_TEST_INKLING2_SPILL_PACK", path_.c_str(), 1);
  EXPECT_EXIT(wedge_case(path_, hostcuda::FaultSite::vmm_map, false), testing::ExitedWithCode(0),
              "an expert copy's page could not be mapped; restart the engine(.|\n)*elastic spill: after the fault; "
              "expert copies [0-9]+ -> [0-9]+ \\(tracked; placement unconfirmed\\)");
  EXPECT_EXIT(wedge_case(path_, hostcuda::FaultSite::vmm_unmap, true), testing::ExitedWithCode(0),
              "a granule of the expert copies could not be released; restart the engine");
  unsetenv("TREVIK_TEST_INKLING2_SPILL_PACK");
}

// More slots than the card holds beside one conversation: the search keeps the most that fit.
TEST_F(Inkling2Spill, SlotsThatDoNotFitAreNotMade) {
  testing_support::ScopedCards cards(card_short_by(-64 * static_cast<int64_t>(kMi)));
  model::LoadRequest r = request();
  r.slots = 64;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  const size_t made = l.sessions.sessions.size();
  EXPECT_GE(made, 1u);
  EXPECT_LT(made, 64u);
  EXPECT_EQ(l.model()->request.slots, static_cast<int32_t>(made));
  EXPECT_NE(l.log.find("slots: " + std::to_string(made) +
                       " of the 64 --max-running allows fit beside one conversation of --max-context 8192 on CUDA0; "
                       "the rest are not made"),
            std::string::npos)
      << l.log;
  EXPECT_EQ(l.model()->vram_reserve_auto, (made >= 2 ? 832u : 448u) << 20);
}

// A card too small even with every expert in RAM: the refusal names a context that fits, and
// that context loads while the next multiple of 1024 does not.
TEST_F(Inkling2Spill, FailedSpillSuggestsAContext) {
  testing_support::ScopedCards cards(card_short_by(120 * kMi));
  Loaded l = load(request());
  ASSERT_EQ(l.result.code, 2);
  const std::regex re(
      "inkling2: spill plan: even with every expert in RAM the card is [0-9]+ MiB short \\(--max-context 8192\\); "
      "--max-context ([0-9]+) fits");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(l.result.message, match, re)) << l.result.message;
  const int64_t fits = std::stoll(match[1]);
  EXPECT_EQ(fits % 1024, 0);
  EXPECT_GE(fits, 1024);
  EXPECT_LT(fits, 8192);
  model::LoadRequest r = request();
  r.max_context = fits;
  Loaded ok = load(r);
  EXPECT_EQ(ok.result.code, 0) << ok.result.message;
  ok.sessions.clear();
  r.max_context = fits + 1024;
  Loaded too_long = load(r);
  EXPECT_EQ(too_long.result.code, 2) << too_long.log;
}

// A session of a spilled model: where its lookups were served (32-bit counters that wrap), the
// routing heat of the rows it keeps, the snapshot steps, and the VRAM release and resize.
TEST_F(Inkling2Spill, SessionLookupsHeatAndVram) {
  testing_support::ScopedCards cards(card_short_by(40 * kMi));
  session_factory() = saved_;  // the family's sessions
  model::LoadRequest r = request();
  r.pool_workers = 1;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  InklingModel& m = *l.model();
  ASSERT_GT(m.ram_expert_count, 0) << l.log;
  ASSERT_EQ(l.sessions.sessions.size(), 1u);
  Session& s = *dynamic_cast<Session*>(l.sessions.sessions[0].get());
  ASSERT_TRUE(s.keeps_heat());
  const int32_t E = 32, B = 4, K = 2, R = 16;
  // A RAM expert without a copy, and an expert in its card slot.
  int32_t ram_l = -1, ram_e = -1, card_l = -1, card_e = -1;
  for (int32_t l2 = 0; l2 < B; ++l2)
    for (int32_t e = 0; e < E; ++e) {
      const bool ram = !m.slot_of[l2].empty() && m.slot_of[l2][e] >= E - m.ram_count[l2];
      if (ram && m.copy_slot[l2 * E + e] == 0 && ram_l < 0) ram_l = l2, ram_e = e;
      if (!ram && card_l < 0) card_l = l2, card_e = e;
    }
  ASSERT_GE(card_l, 0);
  EXPECT_EQ(s.expert_home(card_l, card_e), 1);
  if (ram_l >= 0) {
    EXPECT_EQ(s.expert_home(ram_l, ram_e), 0);
  }
  for (uint64_t id : m.copy_list) EXPECT_EQ(s.expert_home(static_cast<int32_t>(id / E), static_cast<int32_t>(id % E)), 1);

  // Lookup counts: the card's grow by the difference, the CPU's only in the whole.
  std::vector<int32_t> counters(B * E, 0);
  counters[card_l * E + card_e] = 0x7ffffffe;
  if (ram_l >= 0) counters[ram_l * E + ram_e] = 5;
  ASSERT_EQ(cudaMemcpy(s.lookup_counts(), counters.data(), counters.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(s.count_lookups());
  std::array<int64_t, 4> t = s.lookup_totals();
  const int64_t big = 0x7ffffffe;
  EXPECT_EQ(t[1], big);
  EXPECT_EQ(t[0], big + (ram_l >= 0 ? 5 : 0));
  counters[card_l * E + card_e] = static_cast<int32_t>(0x80000001u);  // wrapped: 3 more
  ASSERT_EQ(cudaMemcpy(s.lookup_counts(), counters.data(), counters.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(s.count_lookups());
  EXPECT_EQ(s.lookup_totals()[1], big + 3);
  const std::array<uint64_t, 4> stats = s.tier_stats();
  EXPECT_EQ(stats[0], static_cast<uint64_t>(big + 3));
  EXPECT_EQ(stats[1], static_cast<uint64_t>(big + 3 + (ram_l >= 0 ? 5 : 0)));
  // The tier sample: all 128 counters, zero deltas on the first call, the growth on the next.
  int64_t entries = 0;
  std::vector<uint8_t> homes;
  std::vector<uint64_t> deltas;
  ASSERT_TRUE(s.tier_counts(entries, homes, deltas));
  EXPECT_EQ(entries, B * E);
  ASSERT_EQ(deltas.size(), static_cast<size_t>(B * E));
  for (uint64_t d : deltas) EXPECT_EQ(d, 0u);
  counters[card_l * E + card_e] = static_cast<int32_t>(0x80000003u);
  ASSERT_EQ(cudaMemcpy(s.lookup_counts(), counters.data(), counters.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(s.count_lookups());
  ASSERT_TRUE(s.tier_counts(entries, homes, deltas));
  EXPECT_EQ(deltas[static_cast<size_t>(card_l * E + card_e)], 2u);
  EXPECT_EQ(s.lookup_totals()[1], big + 5);

  // Heat: the last window's rows before the position are kept, the rest dropped.
  const size_t P = m.pack.geometry.visits.size();
  std::vector<int32_t> ids(P * R * K, 0);
  for (size_t v = 0; v < P; ++v)
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < K; ++j) ids[(v * R + r) * K + j] = (r == 0 ? 3 : 9) + j;
  ASSERT_EQ(cudaMemcpy(s.route_ids(), ids.data(), ids.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  s.set_pending_rows({10, 0, 2});
  s.fold_pending_heat(11);  // row 0 (position 10) kept, row 1 dropped
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  std::vector<int32_t> heat(B * E);
  ASSERT_EQ(cudaMemcpy(heat.data(), s.heat(), heat.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  std::vector<int32_t> want(B * E, 0);
  for (const Visit& v : m.pack.geometry.visits)
    for (int j = 0; j < K; ++j) ++want[v.layer * E + 3 + j];
  EXPECT_EQ(heat, want);
  s.fold_pending_heat(100);  // nothing pending any more
  ASSERT_EQ(cudaMemcpy(heat.data(), s.heat(), heat.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(heat, want);
  // keep_rows: none kept folds nothing; more kept than the window had folds only its rows.
  model::ModelSession* list[1] = {&s};
  s.set_pending_rows({20, 0, 2});
  int32_t kept = 0;
  ASSERT_TRUE(s.keep_rows(list, &kept, 1).ok());
  s.set_pending_rows({30, 0, 2});
  kept = 9;
  ASSERT_TRUE(s.keep_rows(list, &kept, 1).ok());
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(heat.data(), s.heat(), heat.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (const Visit& v : m.pack.geometry.visits)
    for (int j = 0; j < K; ++j) {
      ++want[v.layer * E + 3 + j];
      ++want[v.layer * E + 9 + j];
    }
  EXPECT_EQ(heat, want);
  std::vector<float> before = m.heat;
  ASSERT_TRUE(s.fold_heat());
  for (const Visit& v : m.pack.geometry.visits) EXPECT_GT(m.heat[v.layer * E + 3], before[v.layer * E + 3]);

  // Snapshot steps of 256 positions bound the tokens decoded between host steps.
  s.rebalance_at(1000, true);
  EXPECT_EQ(s.next_snapshot(), 1256);
  ASSERT_TRUE(s.can_rebalance()) << m.copy_list.size() << " copies";
  EXPECT_EQ(s.tokens_to_boundary(1240), 16);
  EXPECT_EQ(s.tokens_to_boundary(1252), 4);
  s.rebalance_at(1300, false);
  EXPECT_EQ(s.next_snapshot(), 1512);

  // Sleep gives every copy back, waking brings them again.
  int64_t slots = 0;
  const int64_t copies = static_cast<int64_t>(m.copy_list.size());
  ASSERT_TRUE(s.release_vram(true, &slots).ok());
  EXPECT_EQ(slots, B * E - m.ram_expert_count);
  EXPECT_TRUE(m.copy_list.empty());
  EXPECT_DOUBLE_EQ(s.tier_fill(0, 1, 1), static_cast<double>(m.ram_expert_count) / (B * E));  // every RAM expert on the CPU
  ASSERT_TRUE(s.release_vram(false, &slots).ok());
  EXPECT_EQ(slots, B * E + static_cast<int64_t>(m.copy_list.size()) - m.ram_expert_count);
  EXPECT_EQ(static_cast<int64_t>(m.copy_list.size()), copies);
  ASSERT_TRUE(s.resize_vram(-1, &slots).ok());
  EXPECT_EQ(slots, B * E + static_cast<int64_t>(m.copy_list.size()) - m.ram_expert_count);
  const model::Result huge = s.resize_vram(1 << 20, &slots);
  EXPECT_EQ(huge.message,
            "inkling2: the card cannot leave 1048576 MiB free: the experts it holds are not copies, or the copies "
            "could not go back");
  ASSERT_TRUE(s.resize_vram(0, &slots).ok());
  // The serving start runs once.
  ASSERT_TRUE(s.settle().ok());
  EXPECT_TRUE(m.serving_done);
  EXPECT_TRUE(s.settle().ok());

  // Prompt loans in a test-held arena of three experts' slots, for RAM experts whose copies went back.
  int32_t spilled = -1;
  for (int32_t l2 = 0; l2 < B && spilled < 0; ++l2)
    if (m.ram_count[l2] > 0) spilled = l2;
  ASSERT_GE(spilled, 0);
  const uint64_t stride = m.layers[spilled].expert_stride;
  if (m.uncopied_ram_experts().empty()) {
    ASSERT_TRUE(m.return_copies(4 * stride, nullptr));
  }
  ASSERT_FALSE(m.uncopied_ram_experts().empty());
  ram_l = static_cast<int32_t>(m.uncopied_ram_experts()[0] / E);
  ram_e = static_cast<int32_t>(m.uncopied_ram_experts()[0] % E);
  EXPECT_EQ(s.expert_home(ram_l, ram_e), 0);
  void* arena = nullptr;
  ASSERT_EQ(cudaMalloc(&arena, 3 * stride), cudaSuccess);
  ASSERT_TRUE(m.set_prompt_arena(arena, 3 * stride));
  ASSERT_EQ(m.loan_state, 1);
  ASSERT_TRUE(m.plan_loans(50));
  ASSERT_FALSE(m.loan_plan.empty());
  EXPECT_EQ(m.loan_commit_at, 50);
  EXPECT_EQ(m.loan_plan[0].address, reinterpret_cast<uint64_t>(arena));
  EXPECT_EQ(s.tokens_to_boundary(40), 10);  // the loans switch on at 50
  const std::vector<Inkling2PlannedLoanCopy> plan = [&] {
    std::vector<Inkling2PlannedLoanCopy> out;
    for (const auto& p : m.loan_plan) out.push_back({p.id, p.address});
    return out;
  }();
  ASSERT_TRUE(m.commit_loans(s.stream(), 50));
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  EXPECT_EQ(m.loans.size(), plan.size());
  EXPECT_EQ(m.loan_commit_at, -1);
  for (const Inkling2PlannedLoanCopy& p : plan) {
    const int32_t l2 = static_cast<int32_t>(p.id / E), e = static_cast<int32_t>(p.id % E);
    EXPECT_EQ(s.expert_home(l2, e), 2);
    EXPECT_TRUE(m.on_loan(l2, e));
    uint64_t entry = 0;
    ASSERT_EQ(cudaMemcpy(&entry, static_cast<uint64_t*>(m.layers[l2].expert_table) + e, 8, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(entry, p.address);
    EXPECT_EQ(read_back(reinterpret_cast<void*>(p.address), 4096),
              std::vector<uint8_t>(m.expert_source(p.id), m.expert_source(p.id) + 4096));
  }
  EXPECT_FALSE(m.prompt_stage_layer(ram_l, nullptr, s.stream(), true, false));  // loans hold the staging
  EXPECT_EQ(m.loan_for_wide_chunk(1), 1);
  // Sleep recalls the loans: the table entries go back to 0.
  ASSERT_TRUE(s.release_vram(true, &slots).ok());
  EXPECT_TRUE(m.loans.empty());
  for (const Inkling2PlannedLoanCopy& p : plan) {
    uint64_t entry = 1;
    ASSERT_EQ(cudaMemcpy(&entry, static_cast<uint64_t*>(m.layers[p.id / E].expert_table) + p.id % E, 8,
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(entry, 0u);
    EXPECT_EQ(s.expert_home(static_cast<int32_t>(p.id / E), static_cast<int32_t>(p.id % E)), 0);
  }
  ASSERT_TRUE(s.release_vram(false, &slots).ok());
  // A recall of planned loans that were never switched on drops the plan.
  if (m.uncopied_ram_experts().empty()) {
    ASSERT_TRUE(m.return_copies(4 * stride, nullptr));
  }
  ASSERT_TRUE(m.plan_loans(80));
  ASSERT_FALSE(m.loan_plan.empty());
  ASSERT_TRUE(m.set_prompt_arena(nullptr, 0));
  EXPECT_TRUE(m.loan_plan.empty());
  EXPECT_EQ(m.loan_commit_at, -1);
  cudaFree(arena);

  // Staging a layer's RAM slots from RAM.
  ASSERT_TRUE(m.prompt_stage_layer(ram_l, nullptr, s.stream(), true, false));
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  const uint64_t id = static_cast<uint64_t>(ram_l) * E + static_cast<uint64_t>(ram_e);
  const uint8_t* slab = static_cast<uint8_t*>(m.layers[ram_l].expert_slab);
  EXPECT_EQ(read_back(slab + static_cast<uint64_t>(m.slot_of[ram_l][ram_e]) * stride, 4096),
            std::vector<uint8_t>(m.expert_source(id), m.expert_source(id) + 4096));
  // Memory coming back with nothing given away changes nothing.
  const int64_t budget = m.copy_budget;
  EXPECT_TRUE(m.loan_expert_memory(0));
  EXPECT_EQ(m.copy_budget, budget);

  // The CPU experts: rows published, a job rung for the RAM expert's pair, its output merged into
  // the pair rows, bit for bit what the pool computes for the same blob and row.
  CpuExperts* cpu = s.shared()->cpu_experts.get();
  ASSERT_NE(cpu, nullptr);
  ASSERT_FALSE(m.uncopied_ram_experts().empty());
  const int32_t cl = static_cast<int32_t>(m.uncopied_ram_experts()[0] / E);
  const int32_t ce = static_cast<int32_t>(m.uncopied_ram_experts()[0] % E);
  int32_t on_card = -1;
  for (int32_t e = 0; e < E && on_card < 0; ++e)
    if (m.cpu_expert_address(cl, e) == nullptr) on_card = e;
  ASSERT_GE(on_card, 0);
  const int W = 2304;
  std::vector<float> rows(2 * W);
  for (int i = 0; i < 2 * W; ++i) rows[i] = 0.01f * static_cast<float>((i * 37) % 101 - 50);
  const int32_t pair_ids[4] = {on_card, ce, on_card, on_card};  // one RAM pair: row 0, choice 1
  float *d_rows = nullptr, *d_pairs = nullptr;
  int32_t* d_ids = nullptr;
  uint32_t* d_counts = nullptr;
  ASSERT_EQ(cudaMalloc(&d_rows, rows.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_pairs, 4 * W * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_ids, 16), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_counts, E * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_rows, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_ids, pair_ids, 16, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(d_pairs, 0x7f, 4 * W * 4), cudaSuccess);  // a mark the merge must leave on card pairs
  ASSERT_EQ(cudaMemset(d_counts, 0, E * 4), cudaSuccess);
  ASSERT_TRUE(cpu->begin_call());
  cpu->wake();
  cpu->fork(cl, 2, d_rows, s.stream());
  cpu->join(cl, 2, d_ids, s.stream());
  cpu->merge(cl, 2, d_ids, d_pairs, d_counts, s.stream());
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  EXPECT_TRUE(cpu->end_call(0, true));
  std::vector<float> pairs(4 * W);
  ASSERT_EQ(cudaMemcpy(pairs.data(), d_pairs, pairs.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  {
    kernels::cpu::ActivationFormat f{};
    std::string why;
    ASSERT_TRUE(kernels::cpu::check_native_experts(8, 8, W, 128, &f, &why, 0.0f)) << why;
    f.activation.gate_softcap = m.pack.geometry.gate_softcap;
    f.activation.up_softcap = m.pack.geometry.up_softcap;
    std::vector<uint8_t> in(6144);
    f.convert(rows.data(), in.data());
    std::vector<float> want(W);
    kernels::cpu::CpuJob job;
    job.blob = m.cpu_expert_address(cl, ce);
    job.rows = 1;
    job.in[0] = in.data();
    job.out[0] = want.data();
    kernels::cpu::ExpertPool pool(1, 2);
    pool.run(f, &job, 1);
    EXPECT_EQ(std::memcmp(pairs.data() + W, want.data(), W * 4), 0);
  }
  std::vector<uint8_t> mark(W * 4, 0x7f);
  for (int p : {0, 2, 3}) EXPECT_EQ(std::memcmp(pairs.data() + p * W, mark.data(), W * 4), 0) << "pair " << p;
  std::vector<uint32_t> counts(E);
  ASSERT_EQ(cudaMemcpy(counts.data(), d_counts, E * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(counts[ce], 1u);
  EXPECT_EQ(counts[on_card], 0u);
  EXPECT_EQ(cpu->rows_converted(), 2u);  // the job found its rows converted already
  // A layer whose pairs are all on the card rings nothing.
  const uint32_t seq = cpu->bell()->ring_seq;
  const int32_t card_ids[4] = {on_card, on_card, on_card, on_card};
  ASSERT_EQ(cudaMemcpy(d_ids, card_ids, 16, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_TRUE(cpu->begin_call());
  cpu->fork(cl, 2, d_rows, s.stream());
  cpu->join(cl, 2, d_ids, s.stream());
  cpu->merge(cl, 2, d_ids, d_pairs, nullptr, s.stream());
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  EXPECT_TRUE(cpu->end_call(0, true));
  EXPECT_EQ(cpu->bell()->ring_seq, seq);
  // A window hold takes the forward lock and a CPU-experts call; ending it gives both back.
  std::string why;
  ASSERT_TRUE(s.open_window_hold(why)) << why;
  EXPECT_TRUE(s.holds_window());
  EXPECT_FALSE(lock_is_free(m));
  EXPECT_TRUE(s.drop_window_hold());
  EXPECT_TRUE(lock_is_free(m));
  EXPECT_FALSE(s.holds_window());
  EXPECT_FALSE(s.drop_window_hold());
  // The abort with no window in flight stops the doorbell for good.
  testing::internal::CaptureStderr();
  cpu->abort();
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("the CPU experts' doorbell was aborted: the GPU finished in"), std::string::npos) << line;
  EXPECT_FALSE(cpu->begin_call());
  EXPECT_TRUE(cpu->stopped());
  EXPECT_FALSE(s.open_window_hold(why));
  EXPECT_EQ(why, "the CPU experts were stopped");
  EXPECT_TRUE(lock_is_free(m));  // the refused hold left the lock free
  cudaFree(d_rows);
  cudaFree(d_pairs);
  cudaFree(d_ids);
  cudaFree(d_counts);
}

// A model whose experts spill to RAM lends its expert copies into the prompt arena, so a session
// reads prompts of up to 64 rows through windows (a model without RAM experts: 16). With that
// threshold lowered for the test, a 20-row read goes through the prompt reader, whose workspace
// (every slot before the pair index) becomes the model's prompt arena; with the small-chunk
// figure lowered from 1024 to 8, its two chunks of 10 rows stage whole layers ahead.
TEST_F(Inkling2Spill, PromptReaderLendsItsArena) {
  testing_support::ScopedCards cards(card_short_by(40 * kMi));
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load_with_sessions(l));
  InklingModel& m = *l.model();
  ASSERT_GT(m.ram_expert_count, 0) << l.log;
  Session& s = l.session();
  EXPECT_EQ(Prompt::threshold(m), 64);
  std::vector<int32_t> ids(20);
  for (int i = 0; i < 20; ++i) ids[static_cast<size_t>(i)] = (7 * i + 1) % 512;
  model::PrefillRequest chunk;
  chunk.ids = ids.data();
  chunk.count = 20;
  chunk.start = 0;
  struct Restore {
    ~Restore() {
      Prompt::set_arena_threshold_for_tests(0);
      Prompt::set_small_chunk_for_tests(0);
    }
  } restore;
  Prompt::set_arena_threshold_for_tests(16);
  EXPECT_EQ(Prompt::threshold(m), 16);
  Prompt::set_small_chunk_for_tests(8);
  PromptRequest two;
  two.rows_hint = 10;
  const model::Result r = s.read_long_prompt(chunk, two);
  ASSERT_TRUE(r.ok()) << r.message;
  ASSERT_TRUE(s.shared()->prompt);
  const Prompt& p = *s.shared()->prompt;
  EXPECT_EQ(p.chunks_read(), (std::vector<int>{10, 10}));
  EXPECT_EQ(m.prompt_arena, p.slot(0));
  EXPECT_EQ(m.prompt_arena_bytes, static_cast<uint64_t>(static_cast<uint8_t*>(p.slot(45)) - static_cast<uint8_t*>(p.slot(0))));
  // Each chunk stages its steps' layers ahead: the first staged step before the chunk's first
  // step, each later one after the products of the one before, and the last of the first chunk
  // starts the next chunk's first, which that chunk does not stage again.
  std::vector<int> once;
  for (const Visit& v : m.pack.geometry.visits)
    if (m.layers[static_cast<size_t>(v.layer)].slot_table != nullptr) once.push_back(-1 - v.layer);
  ASSERT_FALSE(once.empty());
  std::vector<int> want = once;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(p.staged_layers(), want);
  EXPECT_EQ(s.tokens(), ids);
}

// The rows a stand-in forward was asked for, one entry a run; the run that throws (-1: none).
std::vector<int32_t>& spill_stand_in_rows() {
  static std::vector<int32_t> rows;
  return rows;
}
int& spill_stand_in_failing() {
  static int at = -1;
  return at;
}
void spill_stand_in_forward(Session& s, int32_t n, int32_t, int64_t) {
  spill_stand_in_rows().push_back(n);
  if (static_cast<int>(spill_stand_in_rows().size()) == spill_stand_in_failing())
    throw std::runtime_error("the stand-in failed");
  ASSERT_EQ(cudaMemsetAsync(s.scratch().entry[47], 0, 16 * 512 * 4, s.stream()), cudaSuccess);
}

// With experts in RAM a chunk of up to 64 rows goes through windows of 16 (around a stand-in for
// the forward, which window_test holds to the reference): a stop asked before the second window
// ends the read there with success and the rows read; a window that fails after others wrote
// leaves the history as it was before the chunk and the conversation's state unknown.
TEST_F(Inkling2Spill, ChunksOfRamExpertModelsGoByWindows) {
  testing_support::ScopedCards cards(card_short_by(40 * kMi));
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load_with_sessions(l));
  InklingModel& m = *l.model();
  ASSERT_GT(m.ram_expert_count, 0) << l.log;
  ASSERT_EQ(Prompt::threshold(m), 64);
  Session& s = l.session();
  struct Restore {
    ~Restore() {
      Session::set_forward_for_tests(nullptr);
      spill_stand_in_failing() = -1;
    }
  } restore;
  Session::set_forward_for_tests(spill_stand_in_forward);
  spill_stand_in_rows().clear();
  std::vector<int32_t> ids(40);
  for (int i = 0; i < 40; ++i) ids[static_cast<size_t>(i)] = (11 * i + 2) % 512;
  model::PrefillRequest chunk;
  chunk.ids = ids.data();
  chunk.count = 40;
  chunk.start = 0;
  std::vector<int64_t> progress;
  chunk.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  int asked = 0;
  chunk.stop_now = [&] { return ++asked == 2; };
  ASSERT_TRUE(s.prefill_chunk(chunk).ok());
  EXPECT_EQ(spill_stand_in_rows(), (std::vector<int32_t>{16, 16}));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(progress, std::vector<int64_t>{32});
  EXPECT_EQ(s.tokens(), std::vector<int32_t>(ids.begin(), ids.begin() + 32));

  // 24 rows: a window of 16 (the shape's graph, captured in the second window above, replays
  // without the stand-in) and one of 8, whose forward fails.
  chunk.stop_now = nullptr;
  chunk.start = 32;
  chunk.count = 24;
  spill_stand_in_rows().clear();
  spill_stand_in_failing() = 1;
  const model::Result failed = s.prefill_chunk(chunk);
  EXPECT_EQ(failed.message, "inkling2: the stand-in failed");
  EXPECT_EQ(spill_stand_in_rows(), std::vector<int32_t>{8});
  EXPECT_EQ(s.tokens().size(), 32u);
  chunk.count = 40;
  chunk.start = 40;
  EXPECT_EQ(s.prefill_chunk(chunk).message,
            "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint");
  spill_stand_in_failing() = -1;
  chunk.start = 0;
  ASSERT_TRUE(s.prefill_chunk(chunk).ok());
  EXPECT_EQ(s.tokens(), ids);
}

// Caches that grow past what the copy budget leaves beside the kept reserve send expert copies
// back to RAM first, and the spill line names the growth.
TEST_F(Inkling2Spill, CacheGrowthSendsCopiesBack) {
  testing_support::ScopedCards cards(card_short_by(40 * kMi));
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load_with_sessions(l));
  InklingModel& m = *l.model();
  Session& s = l.session();
  ASSERT_TRUE(s.back_positions(1).ok());
  const int64_t backed = s.backed();
  ASSERT_LT(backed, 8192);
  if (m.copy_list.empty()) {
    ASSERT_GT(m.refill_expert_copies(0), 0u);
  }
  ASSERT_FALSE(m.copy_list.empty());
  const size_t copies = m.copy_list.size();
  const uint64_t keep = std::max(m.vram_keep, m.vram_reserve > 0 ? m.vram_reserve : m.vram_reserve_auto);
  m.copy_budget = static_cast<int64_t>(keep);  // no room beside the reserve
  testing::internal::CaptureStderr();
  const model::Result grown = s.back_positions(backed + 1);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(grown.ok()) << grown.message << log;
  EXPECT_GT(s.backed(), backed);
  EXPECT_LT(m.copy_list.size(), copies);
  EXPECT_GE(m.copy_budget, static_cast<int64_t>(keep)) << "the growth was charged beside the reserve";
  EXPECT_NE(log.find("elastic spill: cache grow to " + std::to_string(s.backed()) + " positions at " +
                     std::to_string(backed)),
            std::string::npos)
      << log;
  s.release_positions(0);
}

// With gpu-mode peer the CPU experts hand the pairs of the experts on the second card to it: a
// layer's fork, join and merge put the second card's result for such a pair into the pair's row,
// bit for bit what the second card gives for that share alone, and leave the card's pairs alone.
TEST_F(Inkling2Spill, PeerSharesOfTheCpuExperts) {
  testing_support::ScopedCards cards("5090,5090");
  session_factory() = saved_;
  model::LoadRequest r = request();
  r.gpus.mode = core::kGpuModePeer;
  r.gpus.cards.resize(2);
  r.gpus.cards[1].cuda = 1;
  r.expert_cache = 16;
  r.pool_workers = 1;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  InklingModel& m = *l.model();
  ASSERT_NE(m.peer, nullptr);
  EXPECT_NE(l.log.find("experts in RAM run on the CPU: 1 pool workers, beside the second card's"), std::string::npos)
      << l.log;
  Session& s = l.session();
  CpuExperts* cpu = s.shared()->cpu_experts.get();
  ASSERT_NE(cpu, nullptr);
  const int32_t E = 32, W = 2304;
  int32_t layer = -1, peer_e = -1, card_e = -1;
  for (int32_t l2 = 0; l2 < 4 && layer < 0; ++l2) {
    int32_t pe = -1, ce = -1;
    for (int32_t e = 0; e < E; ++e) {
      const size_t id = static_cast<size_t>(l2) * E + e;
      if (m.peer_slot_of[id] >= 0 && m.copy_slot[id] == 0 && pe < 0) pe = e;
      if (m.slot_of[l2][e] < E - m.layers[l2].ram_count && ce < 0) ce = e;
    }
    if (pe >= 0 && ce >= 0) layer = l2, peer_e = pe, card_e = ce;
  }
  ASSERT_GE(layer, 0);
  // The pack's blobs are mostly holes: the second card's copy of the expert gets Q8_0 blocks of
  // scale 0.01 (FP16 0x211f) and spread codes, so that its output tells rows apart.
  {
    const uint64_t bytes = m.layers[layer].blob_bytes;
    ASSERT_EQ(bytes % 34, 0u);
    std::vector<uint8_t> blob(bytes);
    for (uint64_t b = 0; b < bytes / 34; ++b) {
      blob[b * 34] = 0x1f;
      blob[b * 34 + 1] = 0x21;
      for (int q = 0; q < 32; ++q) blob[b * 34 + 2 + q] = static_cast<uint8_t>(static_cast<int8_t>((b * 13 + q * 7) % 61 - 30));
    }
    void* slot = m.peer->slots.slot_ptr(m.peer_slot_of[static_cast<size_t>(layer) * E + peer_e]);
    ASSERT_EQ(cudaMemcpy(slot, blob.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<float> rows(2 * W);
  for (int i = 0; i < 2 * W; ++i) rows[static_cast<size_t>(i)] = 0.01f * static_cast<float>((i * 29) % 97 - 48);
  const int32_t pair_ids[4] = {card_e, peer_e, card_e, card_e};  // the second card's pair: row 0, choice 1
  float *d_rows = nullptr, *d_pairs = nullptr;
  int32_t* d_ids = nullptr;
  ASSERT_EQ(cudaMalloc(&d_rows, rows.size() * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_pairs, 4 * W * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_ids, 16), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_rows, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_ids, pair_ids, 16, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(d_pairs, 0x7f, 4 * W * 4), cudaSuccess);
  ASSERT_TRUE(cpu->begin_call());
  cpu->wake();
  cpu->fork(layer, 2, d_rows, s.stream());
  cpu->join(layer, 2, d_ids, s.stream());
  cpu->merge(layer, 2, d_ids, d_pairs, nullptr, s.stream());
  ASSERT_EQ(cudaStreamSynchronize(s.stream()), cudaSuccess);
  EXPECT_TRUE(cpu->end_call(0, true));
  EXPECT_EQ(cpu->bell()->stopped, 0u);
  std::vector<float> pairs(4 * W);
  ASSERT_EQ(cudaMemcpy(pairs.data(), d_pairs, pairs.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  std::vector<uint8_t> mark(W * 4, 0x7f);
  for (int p : {0, 2, 3}) EXPECT_EQ(std::memcmp(pairs.data() + p * W, mark.data(), W * 4), 0) << "pair " << p;
  // The same share on the second card alone.
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, 8, 8, W, 128, 0.0f);
  layout.gate_softcap = m.pack.geometry.gate_softcap;
  layout.up_softcap = m.pack.geometry.up_softcap;
  const int32_t classes[4] = {0, 2, 0, 0};
  std::vector<float> alone(4 * W, 0.0f);
  float* d_alone = nullptr;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_alone, 4 * W * 4), cudaSuccess);
  ASSERT_EQ(cudaMemset(d_alone, 0, 4 * W * 4), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  std::string error;
  ASSERT_TRUE(m.peer->compute_share(layer, layout, rows.data(), pair_ids, 2, 2, classes, error, d_alone)) << error;
  ASSERT_TRUE(m.peer->collect(nullptr, error)) << error;
  ASSERT_EQ(cudaMemcpy(alone.data(), d_alone, alone.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d_alone);
  const std::vector<uint8_t> zeros(W * 4, 0);
  ASSERT_NE(std::memcmp(alone.data() + W, zeros.data(), W * 4), 0) << "the share computes nothing to tell apart";
  EXPECT_NE(std::memcmp(pairs.data() + W, mark.data(), W * 4), 0) << "the second card's pair was not merged";
  EXPECT_EQ(std::memcmp(pairs.data() + W, alone.data() + W, W * 4), 0);
  cudaFree(d_rows);
  cudaFree(d_pairs);
  cudaFree(d_ids);
}

// Prompt loans planned by a decode window (around a stand-in for its forward) in a test-held
// arena: the window at position p plans them for p + 32; windows before that leave them off, the
// first window at or past it switches them on ahead of its own work, and the arena's hand-back
// recalls them.
TEST_F(Inkling2Spill, WindowsSwitchLoansOn32PositionsLater) {
  testing_support::ScopedCards cards(card_short_by(40 * kMi));
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load_with_sessions(l));
  InklingModel& m = *l.model();
  ASSERT_GT(m.ram_expert_count, 0) << l.log;
  Session& s = l.session();
  struct Restore {
    ~Restore() { Session::set_forward_for_tests(nullptr); }
  } restore;
  Session::set_forward_for_tests(spill_stand_in_forward);
  int32_t spilled = -1;
  for (int32_t l2 = 0; l2 < 4 && spilled < 0; ++l2)
    if (m.ram_count[l2] > 0) spilled = l2;
  ASSERT_GE(spilled, 0);
  const uint64_t stride = m.layers[spilled].expert_stride;
  if (m.uncopied_ram_experts().empty()) {
    ASSERT_TRUE(m.return_copies(4 * stride, nullptr));
  }
  void* arena = nullptr;
  ASSERT_EQ(cudaMalloc(&arena, 3 * stride), cudaSuccess);
  ASSERT_TRUE(m.set_prompt_arena(arena, 3 * stride));
  ASSERT_EQ(m.loan_state, 1);
  std::vector<int32_t> ids(16, 9);
  model::DecodeRequest w;
  w.tokens = ids.data();
  w.count = 16;
  w.position = 0;
  ASSERT_TRUE(s.decode_window(w).ok());
  ASSERT_FALSE(m.loan_plan.empty());
  EXPECT_EQ(m.loan_commit_at, 32);
  EXPECT_TRUE(m.loans.empty());
  w.position = 16;  // ends at 31: still before the switch
  ASSERT_TRUE(s.decode_window(w).ok());
  EXPECT_TRUE(m.loans.empty());
  EXPECT_EQ(m.loan_commit_at, 32);
  const size_t planned = m.loan_plan.size();
  w.count = 1;
  w.position = 32;
  ASSERT_TRUE(s.decode_window(w).ok());
  EXPECT_EQ(m.loans.size(), planned);
  EXPECT_EQ(m.loan_commit_at, -1);
  for (uint64_t id : m.loans) EXPECT_EQ(s.expert_home(static_cast<int32_t>(id / 32), static_cast<int32_t>(id % 32)), 2);
  ASSERT_TRUE(m.set_prompt_arena(nullptr, 0));
  EXPECT_TRUE(m.loans.empty());
  cudaFree(arena);
}

// Between windows of several sessions, the rows they keep are counted; at 256 a session the copies
// are rebalanced: an expert in RAM grown hotter than every copy takes the coldest copy's place, and
// the spill line names the swaps.
TEST_F(Inkling2Spill, RebalanceBetweenWindows) {
  testing_support::ScopedCards cards(card_short_by(40 * kMi));
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load_with_sessions(l));
  InklingModel& m = *l.model();
  Session& s = l.session();
  std::string error;
  std::unique_ptr<Session> other = Session::make(m, error);  // a second owner of the shared record
  ASSERT_TRUE(other) << error;
  if (m.copy_list.empty()) {
    ASSERT_GT(m.refill_expert_copies(0), 0u);
  }
  if (m.uncopied_ram_experts().empty()) {
    ASSERT_TRUE(m.return_copies(m.layers[m.copy_list[0] / 32].expert_stride, nullptr));
  }
  ASSERT_FALSE(m.copy_list.empty());
  ASSERT_FALSE(m.uncopied_ram_experts().empty());
  const uint64_t hot = static_cast<uint64_t>(m.uncopied_ram_experts()[0]);
  m.heat[hot] = 1e9f;
  m.heat_weight[hot] = 1.0f;
  model::ModelSession* list[1] = {&s};
  int32_t kept = 255;
  ASSERT_TRUE(s.keep_rows(list, &kept, 1).ok());
  EXPECT_EQ(m.copy_slot[hot], 0u);  // 255 rows: not yet
  kept = 1;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(s.keep_rows(list, &kept, 1).ok());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(m.copy_slot[hot], 0u) << log;
  EXPECT_NE(log.find("elastic spill: rebalance between windows ("), std::string::npos) << log;
  EXPECT_EQ(s.shared()->rebalance_rows, 0u);
}

}  // namespace
}  // namespace trevik::models::inkling2
