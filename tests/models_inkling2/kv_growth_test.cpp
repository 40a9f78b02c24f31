// The inkling2 session's caches against the KV pool, on the tiny pack of holes with two slots:
// the quantum by the cache format, the growth floor the second growing session takes, and the
// refusals in the system's words.
#include <gtest/gtest.h>

#include <hostcuda/testing.h>

#include <string>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::kv_growth {

constexpr uint64_t kMiB = uint64_t{1} << 20;

struct Load {
  model::LoadedSessions sessions;
  model::Result result;
  std::string log;
  InklingModel& model() { return *dynamic_cast<InklingModel*>(sessions.model.get()); }
  Session& session(size_t i) { return *dynamic_cast<Session*>(sessions.sessions.at(i).get()); }
};

class Inkling2KvGrowth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("tiny.trevik");
    std::string error;
    ASSERT_TRUE(test::write_inkling2_pack(test::Inkling2PackSpec{}, path_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static void load(Load& l, int32_t slots, const std::string& kv) {
    model::LoadRequest r = test::inkling2_request(path_, slots);
    r.kv = kv;
    l.result = test::inkling2_start(r, l.sessions, l.log);
  }
  static test::TempTree* tree_;
  static std::string path_;
};
test::TempTree* Inkling2KvGrowth::tree_ = nullptr;
std::string Inkling2KvGrowth::path_;

// The first session to grow takes a floor of no bytes, the second one of 160 MiB on top of its
// caches (no explicit reserve); each gives its floor back when it trims to nothing. A pool without
// room refuses in the system's words and changes nothing; positions past the context are refused
// before any growth.
TEST_F(Inkling2KvGrowth, FloorsAndRefusals) {
  testing_support::ScopedCards cards("5090");
  Load l;
  load(l, 2, "");
  ASSERT_TRUE(l.result.ok()) << l.result.message << "\n" << l.log;
  InklingModel& m = l.model();
  ASSERT_EQ(m.vram_reserve, 0u);
  Session& a = l.session(0);
  Session& b = l.session(1);
  const int64_t q = a.growth_quantum();
  ASSERT_EQ(q, 1024);  // 2 MiB granules over 2048 bytes a position of fp16 planes
  const int64_t budget = m.copy_budget;
  ASSERT_TRUE(a.back_positions(1500).ok());
  EXPECT_EQ(a.backed(), 2048);
  EXPECT_EQ(m.floor_holders, 1);
  EXPECT_EQ(m.copy_budget, budget - static_cast<int64_t>(a.kv_device_bytes()));
  ASSERT_TRUE(b.back_positions(1).ok());
  EXPECT_EQ(b.backed(), 1024);
  EXPECT_EQ(m.floor_holders, 2);
  EXPECT_EQ(m.copy_budget,
            budget - static_cast<int64_t>(a.kv_device_bytes() + b.kv_device_bytes() + 160 * kMiB));
  // A growth under a floor already held takes no further floor.
  ASSERT_TRUE(b.back_positions(1025).ok());
  EXPECT_EQ(m.copy_budget,
            budget - static_cast<int64_t>(a.kv_device_bytes() + b.kv_device_bytes() + 160 * kMiB));
  b.release_positions(0);
  EXPECT_EQ(m.floor_holders, 1);
  EXPECT_EQ(m.copy_budget, budget - static_cast<int64_t>(a.kv_device_bytes()));

  // A pool with 1 MiB left: the growth is refused with the pool's numbers, and nothing moves.
  KvPool& pool = m.kv_pools[0];
  const uint64_t limit = pool.limit.load();
  pool.limit.store(pool.used + kMiB);
  const uint64_t used = pool.used;
  const model::Result refused = a.back_positions(3000);
  EXPECT_EQ(refused.code, model::Result::kNoFit);
  const uint64_t need = a.kv_need_bytes(3072);
  EXPECT_EQ(refused.message, "inkling2: the caches cannot grow to 3072 positions: the KV pool has no room for 3072 "
                             "positions in this slot (1 MiB free, " +
                                 std::to_string(need >> 20) + " MiB needed)");
  EXPECT_EQ(a.backed(), 2048);
  EXPECT_EQ(pool.used, used);
  pool.limit.store(limit);
  const model::Result past = a.back_positions(8193);
  EXPECT_EQ(past.code, model::Result::kNoFit);
  EXPECT_EQ(past.message, "inkling2: positions past the context");
  EXPECT_EQ(a.backed(), 2048);
  a.release_positions(0);
  EXPECT_EQ(m.floor_holders, 0);
  EXPECT_EQ(m.copy_budget, budget);
  EXPECT_EQ(pool.used, 0u);
}

// nvfp4 planes take 640 bytes a position: a 2 MiB granule holds 3276 positions, and a request for
// 1500 grows to that.
TEST_F(Inkling2KvGrowth, Nvfp4Quantum) {
  testing_support::ScopedCards cards("5090");
  Load l;
  load(l, 1, "nvfp4");
  ASSERT_TRUE(l.result.ok()) << l.result.message << "\n" << l.log;
  Session& s = l.session(0);
  EXPECT_EQ(s.kv_position_bytes(), 640);
  EXPECT_EQ(s.growth_quantum(), 3276);
  ASSERT_TRUE(s.back_positions(1500).ok());
  EXPECT_EQ(s.backed(), 3276);
  s.release_positions(0);
}

// A growth whose device memory runs out (a page of the caches cannot be made) measures the card,
// warns and tries again.
TEST_F(Inkling2KvGrowth, AShortageIsTriedOnceMore) {
  testing_support::ScopedCards cards("5090");
  Load l;
  load(l, 1, "");
  ASSERT_TRUE(l.result.ok()) << l.result.message << "\n" << l.log;
  Session& s = l.session(0);
  ASSERT_TRUE(s.back_positions(1).ok());
  ASSERT_EQ(s.backed(), 1024);
  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
  testing::internal::CaptureStderr();
  const model::Result grown = s.back_positions(1025);
  std::string log = testing::internal::GetCapturedStderr();
  hostcuda::clear_faults();
  ASSERT_TRUE(grown.ok()) << grown.message << log;
  EXPECT_EQ(s.backed(), 2048);
  EXPECT_NE(log.find("elastic spill: placement changed by a memory shortage at position 1024 (the KV cells could not "
                     "be mapped ("),
            std::string::npos)
      << log;
  EXPECT_FALSE(l.model().growth_shortage_reported);
}

}  // namespace trevik::models::inkling2::kv_growth
