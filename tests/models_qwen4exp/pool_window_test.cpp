// The host side of a window's MoE layer: the plan lists of mixed routings, the CPU rows against
// direct calls of the CPU expert kernels, the counts, the PCIe choice and the edge cases.
#include "models/qwen4exp/serve/pool_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "../kernels_cpu/expert_blob.h"
#include "../kernels_cpu_pool/pool_fixture.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "../support/device_vector.h"
#include "core/expert_cache.h"
#include "kernels/cpu/expert_pool.h"
#include "kernels/decode_moe/s2_experts.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/quantize/quantize.h"
#include "tests/support/quiet_expert_source.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;
namespace cpu = kernels::cpu;
using q4::PoolWindow;

constexpr int64_t kExperts = 16;
constexpr int64_t kPoolWidth = 2048;

// Blobs in host memory; which are held in RAM and seen by the device is the test's choice.
class FakeSource : public test::QuietExpertSource {
 public:
  std::vector<std::vector<uint8_t>> blobs;
  std::set<int64_t> in_ram;      // peek answers these
  std::set<int64_t> no_blob;     // blob answers null
  bool readable = true;
  std::vector<std::vector<int>> prefetched;
  uint64_t count = 0;

  const void* blob(int64_t, int64_t e) override {
    ++count;
    return no_blob.count(e) ? nullptr : blobs[static_cast<size_t>(e)].data();
  }
  uint64_t lookups() const override { return count; }
  const void* peek(int64_t, int64_t e) const override {
    return in_ram.count(e) ? blobs[static_cast<size_t>(e)].data() : nullptr;
  }
  bool is_mapped(int64_t, int64_t e) const override { return in_ram.count(e) != 0; }
  uint64_t device_view(int64_t, int64_t e, uint64_t) const override {
    return in_ram.count(e) ? 0x7000000000ull + static_cast<uint64_t>(e) * 0x100000 : 0;
  }
  void prefetch(int64_t, const int* experts, int n) override { prefetched.emplace_back(experts, experts + n); }
  bool device_readable(int64_t, uint64_t) const override { return readable; }
};

// The peer share of the tests: writes 7.0 into its entries' rows.
struct FakePeer {
  int launches = 0;
  int collects = 0;
  bool refuse = false;
  int64_t width = 0;
  static bool launch(void* c, int64_t, const float*, const int32_t*, int64_t t, int64_t k, const int32_t* classes,
                     float* out, std::string& error) {
    auto* p = static_cast<FakePeer*>(c);
    if (p->refuse) {
      error = "peer experts: the card is gone";
      return false;
    }
    ++p->launches;
    for (int64_t e = 0; e < t * k; ++e)
      if (classes[e] == q4::kClassPeer)
        for (int64_t i = 0; i < p->width; ++i) out[e * p->width + i] = 7.0f;
    return true;
  }
  static bool collect(void* c, float*, std::string&) {
    ++static_cast<FakePeer*>(c)->collects;
    return true;
  }
};

// Mapped-plan lists of a given capacity.
struct PlanLists {
  std::vector<int32_t> header = std::vector<int32_t>(3, -9), job_first, entry_row, entry_token, pcie_first;
  std::vector<uint64_t> job_address, pcie_address;
  q4::HostPlan plan;
  int rings = 0, copies = 0;
  explicit PlanLists(int64_t capacity) {
    job_first.assign(static_cast<size_t>(capacity + 1), -9);
    pcie_first = job_first;
    entry_row.assign(static_cast<size_t>(capacity), -9);
    entry_token = entry_row;
    job_address.assign(static_cast<size_t>(capacity), 0);
    pcie_address = job_address;
    plan.header = header.data();
    plan.job_first = job_first.data();
    plan.entry_row = entry_row.data();
    plan.entry_token = entry_token.data();
    plan.job_address = job_address.data();
    plan.pcie_address = pcie_address.data();
    plan.pcie_first = pcie_first.data();
    plan.capacity = capacity;
    plan.hook_context = this;
    plan.ring_hook = [](void* c) { ++static_cast<PlanLists*>(c)->rings; };
    plan.copies_hook = [](void* c) { ++static_cast<PlanLists*>(c)->copies; };
  }
  std::vector<int32_t> rows(int32_t n) const { return {entry_row.begin(), entry_row.begin() + n}; }
  std::vector<int32_t> tokens(int32_t n) const { return {entry_token.begin(), entry_token.begin() + n}; }
};

class PoolWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = new cpu::ExpertPool(2, 2); }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  void make(cpu::ggml_type gate, cpu::ggml_type down) {
    std::string err;
    ASSERT_TRUE(cpu::check_native_experts(gate, down, kPoolWidth, 512, &format_, &err, 0.0f)) << err;
    format_.activation.gelu = 0;
    layout_ = pack::ExpertLayout{};
    layout_.present = true;
    layout_.layers = 1;
    layout_.experts = kExperts;
    layout_.rows = {format_};
    layout_.blob_bytes = {format_.blob_bytes};
    // Four distinct blobs a format, made once per binary (random blobs are slow to make); expert
    // e holds blob e mod 4, so the experts a test routes together differ.
    static std::map<int32_t, std::vector<std::vector<uint8_t>>> made;
    auto& distinct = made[gate * 1000 + down];
    if (distinct.empty()) {
      std::mt19937 rng(5);
      for (int b = 0; b < 4; ++b) distinct.push_back(cpu::test::make_blob(format_, rng));
    }
    source_ = FakeSource{};
    for (int64_t e = 0; e < kExperts; ++e) source_.blobs.push_back(distinct[static_cast<size_t>(e % 4)]);
    w_ = PoolWindow{};
    w_.pool = pool_;
    w_.source = &source_;
    w_.experts = kExperts;
    w_.layout = &layout_;
    vram_.assign(kExperts, -1);
    w_.vram_table = vram_.data();
    w_.vram_base = reinterpret_cast<uint8_t*>(0x5000000000ull);
    w_.slot_bytes = 0x10000;
  }
  std::vector<float> tokens(int64_t t, uint32_t seed) const {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(t * kPoolWidth));
    for (float& v : x) v = d(rng);
    return x;
  }
  // The output row of expert `id` for one token through a direct call of the CPU kernels.
  std::vector<float> direct(int32_t id, const float* x) const {
    std::vector<uint8_t> conv(format_.gate_act_bytes + 64);
    format_.convert(x, conv.data());
    auto blocks = std::make_unique<cpu::Int8ActivationBlocks>();
    cpu::quantize_activation_blocks(x, static_cast<int>(kPoolWidth), blocks.get());
    cpu::CpuJob job;
    job.blob = source_.blobs[static_cast<size_t>(id)].data();
    job.rows = 1;
    job.in[0] = conv.data();
    const bool q2 = format_.gate_type == cpu::type_id::Q2_0 && cpu::cpu_has_avx2();
    job.aux[0] = q2 ? blocks.get() : nullptr;
    std::vector<float> out(kPoolWidth);
    float* o[1] = {out.data()};
    cpu::pooltest::reference_job(format_, job, o);
    return out;
  }
  std::vector<float> row(const std::vector<float>& rows, int64_t e) const {
    return {rows.begin() + e * kPoolWidth, rows.begin() + (e + 1) * kPoolWidth};
  }

  static cpu::ExpertPool* pool_;
  cpu::ActivationFormat format_{};
  pack::ExpertLayout layout_;
  FakeSource source_;
  PoolWindow w_;
  std::vector<int32_t> vram_;
};
cpu::ExpertPool* PoolWindowTest::pool_ = nullptr;

TEST_F(PoolWindowTest, MixedRoutingPlanListsRowsAndCounts) {
  make(cpu::type_id::Q4_K, cpu::type_id::Q4_K);
  vram_[1] = 5;
  vram_[2] = 0;
  source_.in_ram = {4, 5};
  core::PeerExperts peer;
  peer.n_layers = 1;
  peer.n_experts = kExperts;
  peer.slot_of.assign(kExperts, -1);
  peer.slot_of[3] = 0;
  FakePeer fp;
  fp.width = kPoolWidth;
  w_.peer = &peer;
  w_.peer_launch = FakePeer::launch;
  w_.peer_collect = FakePeer::collect;
  w_.peer_context = &fp;
  w_.peer_rows_in_place = 1;
  PlanLists lists(64);
  w_.plan = &lists.plan;
  w_.pcie_share = 256;
  w_.route_counts.assign(kExperts, 0.0f);
  w_.profile_stride = kExperts;
  w_.profile_index.assign(kExperts, -1);
  w_.profile_index[7] = 0;
  w_.profile_index[4] = 1;
  int32_t profile[2] = {0, 0};
  w_.profile_counts = profile;

  const std::vector<int32_t> ids = {1, 4, 3, 7, /**/ 4, 2, 7, 5, /**/ 1, 4, 9, 3};
  const std::vector<float> x = tokens(3, 1);
  std::vector<float> out(12 * kPoolWidth, 42.0f);
  q4::expert_pool_window_layer(w_, x.data(), ids.data(), 3, 4, out.data());
  ASSERT_FALSE(w_.failed) << w_.failure;

  // VRAM jobs (experts 1, 2), then PCIe jobs (4, 5) over one entry list.
  EXPECT_EQ(lists.header, (std::vector<int32_t>{2, 7, 2}));
  EXPECT_EQ(std::vector<int32_t>(lists.job_first.begin(), lists.job_first.begin() + 3), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(lists.job_address[0], 0x5000000000ull + 5 * 0x10000);
  EXPECT_EQ(lists.job_address[1], 0x5000000000ull);
  EXPECT_EQ(std::vector<int32_t>(lists.pcie_first.begin(), lists.pcie_first.begin() + 3), (std::vector<int32_t>{3, 6, 7}));
  EXPECT_EQ(lists.pcie_address[0], source_.device_view(0, 4, 0));
  EXPECT_EQ(lists.pcie_address[1], source_.device_view(0, 5, 0));
  EXPECT_EQ(lists.rows(7), (std::vector<int32_t>{0, 8, 5, 1, 4, 9, 7}));
  EXPECT_EQ(lists.tokens(7), (std::vector<int32_t>{0, 2, 1, 0, 1, 2, 1}));
  EXPECT_EQ(lists.rings, 1);
  EXPECT_EQ(lists.copies, 1);
  EXPECT_EQ(w_.pcie_jobs, (std::vector<int32_t>{2}));
  // Read-ahead of the experts neither in VRAM nor on the peer, in entry order.
  ASSERT_EQ(source_.prefetched.size(), 1u);
  EXPECT_EQ(source_.prefetched[0], (std::vector<int>{4, 7, 5, 9}));

  // CPU rows (experts 7 and 9) equal the direct kernel calls bit for bit; rows the graph
  // computes are left alone, the peer's rows are its own.
  for (int64_t e : {3, 6, 10})
    EXPECT_EQ(row(out, e), direct(ids[static_cast<size_t>(e)], x.data() + (e / 4) * kPoolWidth)) << e;
  for (int64_t e : {0, 8, 5, 1, 4, 9, 7}) EXPECT_EQ(row(out, e), std::vector<float>(kPoolWidth, 42.0f)) << e;
  for (int64_t e : {2, 11}) EXPECT_EQ(row(out, e), std::vector<float>(kPoolWidth, 7.0f)) << e;
  EXPECT_EQ(fp.launches, 1);
  EXPECT_EQ(fp.collects, 1);

  EXPECT_EQ(w_.vram_hits, 3);
  EXPECT_EQ(w_.misses, 3);
  EXPECT_EQ(w_.cpu_entries, 3);
  EXPECT_EQ(w_.cpu_jobs, 2);
  EXPECT_EQ(w_.offload_entries, 6);
  EXPECT_EQ(w_.peer_entries, 2);
  EXPECT_EQ(w_.pcie_experts, 2);
  EXPECT_EQ(w_.layer, 1);
  EXPECT_EQ(w_.entries_total, 12);
  const std::vector<float> routed = {0, 2, 1, 2, 3, 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(w_.route_counts, routed);
  EXPECT_EQ(profile[0], 2);
  EXPECT_EQ(profile[1], 3);
  for (int16_t j : w_.job_of_expert) EXPECT_EQ(j, -1);

  // Ids -1 and E: the plan lists only the valid expert, then the call fails naming the id.
  w_.layer = 0;
  const std::vector<int32_t> bad = {1, -1, 16};
  q4::expert_pool_window_layer(w_, x.data(), bad.data(), 1, 3, out.data());
  EXPECT_EQ(lists.header, (std::vector<int32_t>{1, 1, 0}));
  EXPECT_EQ(lists.rows(1), (std::vector<int32_t>{0}));
  ASSERT_TRUE(w_.failed);
  EXPECT_EQ(w_.failure, "a routed expert id is out of range");
  EXPECT_EQ(w_.failed_layer, 0);
  EXPECT_EQ(w_.failed_expert, -1);
  // A failed context returns at once.
  const int64_t entries = w_.entries_total;
  lists.header[0] = -9;
  q4::expert_pool_window_layer(w_, x.data(), ids.data(), 3, 4, out.data());
  EXPECT_EQ(lists.header[0], -9);
  EXPECT_EQ(w_.entries_total, entries);
  EXPECT_EQ(w_.layer, 0);
}

TEST_F(PoolWindowTest, CpuRowsOfEachBlockFormat) {
  const struct { cpu::ggml_type gate, down; } cases[] = {
      {cpu::type_id::Q4_K, cpu::type_id::Q4_K}, {cpu::type_id::Q2_0, cpu::type_id::Q2_0},
      {cpu::type_id::NVFP4, cpu::type_id::NVFP4}};
  for (const auto& c : cases) {
    make(c.gate, c.down);
    // Ten tokens on expert 3 (two jobs of one blob: 8 and 2 entries) beside expert 5.
    std::vector<int32_t> ids;
    for (int t = 0; t < 10; ++t) ids.insert(ids.end(), {3, static_cast<int32_t>(t % 2 ? 5 : 6)});
    const std::vector<float> x = tokens(10, 2 + c.gate);
    std::vector<float> out(20 * kPoolWidth, 42.0f);
    const uint64_t lookups = source_.count;
    q4::expert_pool_window_layer(w_, x.data(), ids.data(), 10, 2, out.data());
    ASSERT_FALSE(w_.failed) << w_.failure;
    EXPECT_EQ(w_.cpu_jobs, 4) << c.gate;  // 3: 8 + 2; 5: 5; 6: 5
    EXPECT_EQ(w_.jobs[0].rows, 8);
    EXPECT_EQ(source_.count - lookups, 4u);  // one lookup a job
    int same_blob = 0;
    for (int j = 1; j < 4; ++j) same_blob += w_.jobs[static_cast<size_t>(j)].blob == w_.jobs[0].blob;
    EXPECT_EQ(same_blob, 1);
    for (int64_t e = 0; e < 20; ++e)
      ASSERT_EQ(row(out, e), direct(ids[static_cast<size_t>(e)], x.data() + (e / 2) * kPoolWidth)) << c.gate << " " << e;
  }
}

TEST_F(PoolWindowTest, WindowSizesAndTheDeviceClassCase) {
  make(cpu::type_id::Q4_K, cpu::type_id::Q4_K);
  for (int32_t& v : vram_) v = 1;  // everything in VRAM: no CPU work
  const struct { int64_t t, k; const char* text; } cases[] = {
      {65, 1, "a verify window has more tokens than the expert pool's window tables hold"},
      {0, 1, "a verify window has more tokens than the expert pool's window tables hold"},
      {8, 81, "a verify window routes more entries than the expert pool's window tables hold"},
      {4, 0, "a verify window routes more entries than the expert pool's window tables hold"},
      {64, 10, ""}};
  std::vector<int32_t> ids(65 * 81, 2);
  const std::vector<float> x = tokens(65, 3);
  std::vector<float> out(65 * 81 * kPoolWidth);
  for (const auto& c : cases) {
    w_.failed = 0;
    w_.failure.clear();
    q4::expert_pool_window_layer(w_, x.data(), ids.data(), c.t, c.k, out.data());
    EXPECT_EQ(w_.failure, c.text) << c.t << " x " << c.k;
  }
  EXPECT_EQ(w_.vram_hits, 640);
  // Device-class: the tail's classes are taken; an id of -1 gets a zero row, not a failure.
  PlanLists lists(8);
  const int32_t tail[3] = {0, -1, -1};
  lists.plan.tail_classes = tail;
  w_ = PoolWindow{};
  w_.pool = pool_;
  w_.source = &source_;
  w_.experts = kExperts;
  w_.layout = &layout_;
  w_.plan = &lists.plan;
  const int32_t dev_ids[3] = {2, -1, 4};
  std::vector<float> rows(3 * kPoolWidth, 42.0f);
  q4::expert_pool_window_layer(w_, x.data(), dev_ids, 1, 3, rows.data());
  ASSERT_FALSE(w_.failed) << w_.failure;
  EXPECT_EQ(lists.header[0], -9);  // no host plan
  EXPECT_EQ(row(rows, 0), std::vector<float>(kPoolWidth, 42.0f));
  EXPECT_EQ(row(rows, 1), std::vector<float>(kPoolWidth, 0.0f));
  EXPECT_EQ(row(rows, 2), direct(4, x.data()));
}

TEST_F(PoolWindowTest, PcieShareBudgetAndCapacity) {
  make(cpu::type_id::Q4_K, cpu::type_id::Q4_K);
  for (int64_t e = 0; e < kExperts; ++e) source_.in_ram.insert(e);
  // Share 0: nothing over PCIe.
  PlanLists lists(64);
  w_.plan = &lists.plan;
  std::vector<int32_t> ids = {0, 1, 2, 3};
  const std::vector<float> x = tokens(4, 4);
  std::vector<float> out(16 * kPoolWidth);
  q4::expert_pool_window_layer(w_, x.data(), ids.data(), 1, 4, out.data());
  EXPECT_EQ(lists.header[2], 0);
  EXPECT_EQ(w_.cpu_jobs, 4);
  // A window beyond the plan's capacity writes no plan and chooses nothing.
  PlanLists small(3);
  w_.plan = &small.plan;
  w_.pcie_share = 256;
  w_.layer = 0;
  q4::expert_pool_window_layer(w_, x.data(), ids.data(), 1, 4, out.data());
  ASSERT_FALSE(w_.failed) << w_.failure;
  EXPECT_EQ(small.header[0], -9);
  EXPECT_EQ(small.rings, 0);
  EXPECT_EQ(w_.pcie_experts, 0);
  EXPECT_EQ(w_.cpu_jobs, 8);
  // Share 256 with a budget: the largest candidates first until the groups are spent. Sixteen
  // tokens of two picks give each of the 16 experts 2 entries: one group each, 3 allowed.
  lists.plan.pcie_budget = 3;
  w_.plan = &lists.plan;
  w_.layer = 0;
  std::vector<int32_t> many;
  for (int t = 0; t < 16; ++t) many.insert(many.end(), {t, (t + 8) % 16});
  const std::vector<float> y = tokens(16, 5);
  std::vector<float> rows(32 * kPoolWidth);
  q4::expert_pool_window_layer(w_, y.data(), many.data(), 16, 2, rows.data());
  ASSERT_FALSE(w_.failed) << w_.failure;
  EXPECT_EQ(lists.header[2], 3);
  EXPECT_EQ(w_.pcie_experts, 3);
  // Equal counts keep candidate order: experts 0, 8 and 1 (entries 0 and 17, 1 and 16, 2 and 19).
  EXPECT_EQ(lists.rows(6), (std::vector<int32_t>{0, 17, 1, 16, 2, 19}));
}

TEST_F(PoolWindowTest, WarmCallsAllocateNothing) {
  make(cpu::type_id::Q4_K, cpu::type_id::Q4_K);
  source_.in_ram = {1, 2};
  PlanLists lists(64);
  w_.plan = &lists.plan;
  w_.pcie_share = 128;
  const std::vector<int32_t> ids = {1, 2, 3, 4, 3, 5};
  const std::vector<float> x = tokens(3, 6);
  std::vector<float> out(6 * kPoolWidth);
  q4::expert_pool_window_layer(w_, x.data(), ids.data(), 3, 2, out.data());
  const void* before[] = {w_.jobs.data(), w_.act_blocks.data(), w_.act_conv.data(), w_.classes.data(),
                          w_.first.data(), w_.unique.data(), w_.candidate_chosen.data(), w_.job_of_expert.data()};
  w_.layer = 0;
  q4::expert_pool_window_layer(w_, x.data(), ids.data(), 3, 2, out.data());
  const void* after[] = {w_.jobs.data(), w_.act_blocks.data(), w_.act_conv.data(), w_.classes.data(),
                         w_.first.data(), w_.unique.data(), w_.candidate_chosen.data(), w_.job_of_expert.data()};
  ASSERT_FALSE(w_.failed) << w_.failure;
  for (size_t i = 0; i < std::size(before); ++i) EXPECT_EQ(before[i], after[i]) << i;
}

TEST_F(PoolWindowTest, RefusedPeerAndMissingBlob) {
  make(cpu::type_id::Q4_K, cpu::type_id::Q4_K);
  core::PeerExperts peer;
  peer.n_layers = 1;
  peer.n_experts = kExperts;
  peer.slot_of.assign(kExperts, 0);
  FakePeer fp;
  fp.refuse = true;
  w_.peer = &peer;
  w_.peer_launch = FakePeer::launch;
  w_.peer_context = &fp;
  const int32_t ids[2] = {1, 2};
  const std::vector<float> x = tokens(1, 7);
  std::vector<float> out(2 * kPoolWidth);
  testing::internal::CaptureStderr();
  q4::expert_pool_window_layer(w_, x.data(), ids, 1, 2, out.data());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w_.failure, "the peer GPU's experts could not be launched");
  EXPECT_NE(log.find("trevik: error: peer experts: the card is gone (layer 0)"), std::string::npos) << log;

  make(cpu::type_id::Q4_K, cpu::type_id::Q4_K);
  source_.no_blob = {2};
  q4::expert_pool_window_layer(w_, x.data(), ids, 1, 2, out.data());
  EXPECT_EQ(w_.failure, "the expert source could not produce a blob");
  EXPECT_EQ(w_.failed_expert, 2);
  EXPECT_EQ(w_.blob_failures, 1);
}

TEST(ChoosePcieExperts, TargetBudgetAndOrder) {
  std::vector<int32_t> counts(10, 3);
  std::vector<uint8_t> eligible(10, 1), chosen(10, 9);
  // 10 x 300 / (300 + 100) + 0.5 = 8 groups.
  EXPECT_EQ(q4::choose_pcie_experts(counts.data(), eligible.data(), 10, 300, 100, false, 8, 64, chosen.data()), 8);
  EXPECT_EQ(chosen, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
  // A candidate of 9 entries costs 2 groups and comes first; ineligible ones count in m only.
  counts[5] = 9;
  eligible[0] = 0;
  EXPECT_EQ(q4::choose_pcie_experts(counts.data(), eligible.data(), 10, 300, 100, false, 8, 64, chosen.data()), 8);
  EXPECT_EQ(chosen, (std::vector<uint8_t>{0, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
  // Take-all within a budget of 48 groups of 60 single-entry candidates.
  std::vector<int32_t> ones(60, 1);
  std::vector<uint8_t> all(60, 1), picked(60);
  EXPECT_EQ(q4::choose_pcie_experts(ones.data(), all.data(), 60, 1, 1000, true, 8, 48, picked.data()), 48);
  EXPECT_EQ(std::count(picked.begin(), picked.end(), 1), 48);
  EXPECT_EQ(std::count(picked.begin(), picked.begin() + 48, 1), 48);
}

// Q8_0 blocks of 32 values as the kernels make them (d = amax / 127, codes rounded half away
// from zero) in double: the values the codes stand for, d, and whether a code lies so near a
// rounding boundary (within `margin` of a code step) that the device may round it the other way.
struct Q80Values {
  std::vector<double> v, d;
  std::vector<uint8_t> near;
};
Q80Values q8_0_values(const std::vector<double>& x, const std::vector<double>& margin) {
  Q80Values q;
  q.v.resize(x.size());
  q.d.resize(x.size());
  q.near.resize(x.size());
  for (size_t b = 0; b < x.size(); b += 32) {
    double amax = 0;
    for (size_t i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(x[i]));
    const double d = static_cast<float>(static_cast<float>(amax) / 127.0f);
    for (size_t i = b; i < b + 32; ++i) {
      const double t = d > 0 ? x[i] / d : 0;
      const double r = std::fabs(t) - std::floor(std::fabs(t));
      q.near[i] = d > 0 && std::fabs(r - 0.5) < 1e-4 + margin[i] / d;
      q.v[i] = d * (t < 0 ? -std::floor(-t + 0.5) : std::floor(t + 0.5));
      q.d[i] = d;
    }
  }
  return q;
}

// One S2 expert of 2048 x 512 in double from the fp32 input, following the kernels' steps: the
// input as Q8_0 blocks, gate and up rows, the SwiGLU, its output as Q8_0 blocks again, the down
// rows. The bound of each output: a code near a rounding boundary may land one step away (d);
// the float sums of block products and the fast exponential move the rest by a relative 1e-5
// of the absolute sums, which the SwiGLU carries on (|silu'| < 1.1).
struct S2Reference {
  std::vector<double> out, tolerance;
};

S2Reference s2_reference(const uint8_t* blob, const std::vector<float>& x) {
  constexpr int64_t E = 2048, F = 512;
  const int64_t down_codes = 2 * F * (E / 4), gu_scales = down_codes + E * (F / 4);
  const int64_t down_scales = gu_scales + 2 * F * (E / 64) * 2;
  auto weight = [&](int64_t codes_at, int64_t scales_at, int64_t row, int64_t n, int64_t i) {
    const uint8_t c = (blob[codes_at + row * (n / 4) + i / 4] >> (2 * (i % 4))) & 3;
    uint16_t h;
    std::memcpy(&h, blob + scales_at + 2 * (row * (n / 64) + i / 64), 2);
    return static_cast<double>(testing_support::half_value(h)) * (static_cast<int>(c) - 1);
  };
  const Q80Values qx = q8_0_values(std::vector<double>(x.begin(), x.end()), std::vector<double>(E, 0.0));
  std::vector<double> h(F), dh(F);
  for (int64_t j = 0; j < F; ++j) {
    double g = 0, u = 0, eg = 0, eu = 0;
    for (int64_t i = 0; i < E; ++i) {
      const double wg = weight(0, gu_scales, 2 * j, E, i), wu = weight(0, gu_scales, 2 * j + 1, E, i);
      const size_t k = static_cast<size_t>(i);
      g += wg * qx.v[k];
      u += wu * qx.v[k];
      eg += std::fabs(wg) * (1e-5 * std::fabs(qx.v[k]) + (qx.near[k] ? qx.d[k] : 0.0));
      eu += std::fabs(wu) * (1e-5 * std::fabs(qx.v[k]) + (qx.near[k] ? qx.d[k] : 0.0));
    }
    const double silu = g / (1 + std::exp(-g));
    h[static_cast<size_t>(j)] = u * silu;
    dh[static_cast<size_t>(j)] = std::fabs(silu) * eu + 1.1 * eg * (std::fabs(u) + eu) + 1e-5 * std::fabs(u * silu);
  }
  const Q80Values qh = q8_0_values(h, dh);
  S2Reference r;
  for (int64_t row = 0; row < E; ++row) {
    double o = 0, e = 0;
    for (int64_t j = 0; j < F; ++j) {
      const size_t k = static_cast<size_t>(j);
      // The block scale follows the block maximum: every code moves with it by up to the
      // largest change of a value in the block.
      double block_dh = 0;
      for (size_t m = k / 32 * 32; m < k / 32 * 32 + 32; ++m) block_dh = std::max(block_dh, dh[m]);
      const double w = weight(down_codes, down_scales, row, F, j);
      o += w * qh.v[k];
      e += std::fabs(w) * (block_dh + 1e-5 * std::fabs(qh.v[k]) + (qh.near[k] ? qh.d[k] : 0.0));
    }
    r.out.push_back(o);
    r.tolerance.push_back(e + 1e-7);
  }
  return r;
}

// The hit path on a cache of three slots of S2 blobs (2048 x 512).
TEST(PoolWindowHits, FillsCountsAndAddsTheHitRows) {
  const int saved = kernels::native_geometry();
  kernels::set_native_geometry(1);
  const int64_t E = 2048, F = 512, blob = kernels::s2_blob_bytes(E, F);
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> byte(0, 255);
  FakeSource source;
  const int64_t scales_at = 2 * F * (E / 4) + E * (F / 4);
  for (int e = 0; e < 16; ++e) {
    std::vector<uint8_t> b(static_cast<size_t>(blob));
    for (int64_t i = 0; i < scales_at; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(byte(rng));
    for (int64_t i = scales_at; i + 1 < blob; i += 2) {
      b[static_cast<size_t>(i)] = 0x00;
      b[static_cast<size_t>(i + 1)] = static_cast<uint8_t>(0x20 + byte(rng) % 4);  // halves near 0.01
    }
    source.blobs.push_back(std::move(b));
  }
  core::ExpertCache cache;
  std::string error;
  ASSERT_TRUE(cache.create(3, 1, 16, blob, error)) << error;
  const int32_t pre = cache.assign_slot(0, 5);
  ASSERT_TRUE(cache.fill_slot(pre, source.blobs[5].data(), nullptr, error)) << error;

  pack::ExpertLayout layout;
  layout.rows.resize(1);
  layout.rows[0].n_in = E;
  layout.blob_bytes = {static_cast<uint64_t>(blob)};
  const int k = 5;
  testing_support::DeviceVector<float> dest(static_cast<size_t>(k * E), 1.0f), hits(static_cast<size_t>(k * E), 3.0f);
  std::vector<float> x(static_cast<size_t>(E));
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (float& v : x) v = d(rng);
  testing_support::DeviceVector<float> input(x), scales(static_cast<size_t>(E / 32));
  testing_support::DeviceVector<uint8_t> q8(static_cast<size_t>(E / 32 * 34)),
      work(static_cast<size_t>(kernels::moe_grouped_s2_scratch_bytes(k, E, F)));
  testing_support::DeviceVector<int32_t> slots_dev(static_cast<size_t>(k)), pos_dev(static_cast<size_t>(k));
  PoolWindow w;
  w.source = &source;
  w.experts = 16;
  w.cache = &cache;
  w.layout = &layout;
  w.vram_base = static_cast<uint8_t*>(cache.base);
  w.slot_bytes = cache.slot_bytes;
  w.hit_dest = dest.p;
  w.hit_rows = hits.p;
  w.hit_floats = k * E;
  w.hit_input = input.p;
  w.hit_q8 = q8.p;
  w.hit_scales = scales.p;
  w.hit_work = work.p;
  w.hit_slots_dev = slots_dev.p;
  w.hit_positions_dev = pos_dev.p;
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  w.hit_event = event;

  // 5 is cached, 7 and 9 take the free slots, -1 is skipped, 11 finds none.
  const int32_t ids[k] = {5, 7, -1, 9, 11};
  q4::expert_pool_hit_list(w, nullptr, 0, ids, k);
  ASSERT_FALSE(w.failed) << w.failure;
  cudaDeviceSynchronize();
  EXPECT_EQ(w.vram_hits, 1);
  EXPECT_EQ(w.hit_fills, 2);
  EXPECT_EQ(w.misses, 1);
  EXPECT_EQ(w.hit_count, 3);
  EXPECT_EQ(w.hit_flags, (std::vector<uint8_t>{1, 1, 0, 1, 0}));
  EXPECT_EQ(w.hit_positions, (std::vector<int32_t>{0, 1, 3}));
  for (int32_t id : {7, 9}) EXPECT_TRUE(cache.verify_slot(cache.slot_of(0, id), source.blobs[static_cast<size_t>(id)].data(), error)) << error;
  // The hit rows equal a direct launch over the same slots and activation.
  testing_support::DeviceVector<float> direct(static_cast<size_t>(k * E), 0.0f);
  testing_support::DeviceVector<int32_t> s2(w.hit_slots), p2(w.hit_positions);
  kernels::quantize_q8_0_scaled(input.p, q8.p, scales.p, E, nullptr);
  kernels::moe_hit_grouped_s2(w.vram_base, s2.p, p2.p, 3, w.slot_bytes, q8.p, work.p, direct.p, nullptr, scales.p);
  const std::vector<float> rows = hits.get();
  EXPECT_EQ(rows, direct.get());
  // Each hit row within its bound of the double reference of its expert.
  for (const auto& [position, id] : std::vector<std::pair<int, int>>{{0, 5}, {1, 7}, {3, 9}}) {
    const S2Reference ref = s2_reference(source.blobs[static_cast<size_t>(id)].data(), x);
    for (int64_t c = 0; c < E; ++c)
      ASSERT_NEAR(rows[static_cast<size_t>(position * E + c)], ref.out[static_cast<size_t>(c)], ref.tolerance[static_cast<size_t>(c)])
          << "expert " << id << " row " << c;
  }
  // Rows of positions without a hit are zero; the hit rows are not.
  for (int64_t c = 0; c < E; ++c) ASSERT_EQ(rows[static_cast<size_t>(2 * E + c)], 0.0f);
  EXPECT_NE(rows[0], 0.0f);
  // The second phase adds them into the destination once.
  q4::expert_pool_hit_list(w, nullptr, 1, ids, k);
  q4::expert_pool_hit_list(w, nullptr, 1, ids, k);
  const std::vector<float> sum = dest.get();
  for (size_t i = 0; i < sum.size(); i += 97) ASSERT_EQ(sum[i], 1.0f + rows[i]) << i;
  EXPECT_EQ(w.hit_early + w.hit_late, 1);
  // A blob the source cannot produce for a new slot fails the path.
  cache.reset();
  ASSERT_TRUE(cache.create(3, 1, 16, blob, error)) << error;
  source.no_blob = {7};
  q4::expert_pool_hit_list(w, nullptr, 0, ids, k);
  EXPECT_EQ(w.failure, "the expert cache could not fill a slot");
  EXPECT_EQ(w.failed_expert, 7);
  cudaEventDestroy(event);
  kernels::set_native_geometry(saved);
}

}  // namespace
}  // namespace trevik::test
