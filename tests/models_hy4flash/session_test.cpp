#include "models/hy4flash/session.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "model/session_args.h"
#include "models/hy4flash/model.h"
#include "platform/gpu/device_scope.h"
#include "pack/weight_loader.h"
#include "prefill/mmq/mmq_bytes.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/hy4flash/zero_layer_reference.h"
#include "tests/support/hy4flash/serve_ids.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

using test::Hy4PackSpec;

size_t free_bytes() {
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  return free;
}

int device_of(const void* p) {
  cudaPointerAttributes a{};
  if (cudaPointerGetAttributes(&a, p) != cudaSuccess) {
    cudaGetLastError();
    return -2;
  }
  return a.device;
}

class Hy4Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    std::string error;
    tiny_ = tree_->path("tiny.trevik");
    ASSERT_TRUE(test::write_hy4flash_pack(Hy4PackSpec{}, tiny_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static model::LoadRequest request(int slots = 1) {
    model::LoadRequest q;
    q.files = {tiny_};
    q.max_context = 4096;
    q.slots = slots;
    q.pool_workers = 1;  // the CPU pool's workers spin; these tests give it no experts
    return q;
  }
  static model::LoadRequest split_request() {
    model::LoadRequest q = request();
    test::hy4_two_cards(q, core::kGpuModeSplit);
    return q;
  }
  // The model's plan with its sessions, then the weights copied and finish_load.
  struct Loaded {
    std::unique_ptr<Hy4Model> model = std::make_unique<Hy4Model>();
    model::SessionList sessions;
    model::Result result;
    std::string log;
    ~Loaded() { sessions.clear(); }
    Session& session(size_t i) { return *static_cast<Session*>(sessions.at(i).get()); }
  };
  static std::unique_ptr<Loaded> load(const model::LoadRequest& q) {
    auto l = std::make_unique<Loaded>();
    l->result = test::hy4_load(*l->model, q, l->sessions, l->log);
    return l;
  }
  static test::TempTree* tree_;
  static std::string tiny_;
};
test::TempTree* Hy4Session::tree_ = nullptr;
std::string Hy4Session::tiny_;

// One session and three: the scratch of the card is shared, the pool loses what the later
// sessions took, an empty window is refused, and nothing stays on the card.
TEST_F(Hy4Session, PlanMakesTheSessionsOverOneScratch) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const size_t before = free_bytes();
  uint64_t one_pool = 0;
  {
    auto l = load(request(1));
    ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
    ASSERT_EQ(l->sessions.size(), 1u);
    EXPECT_EQ(l->model->kv_pools[0].limit.load(), l->model->pool_budget[0]);
    one_pool = l->model->kv_pools[0].limit.load();
    ASSERT_TRUE(l->model->tiers[0].tier);
    Session& s = l->session(0);
    EXPECT_EQ(s.live.tier, l->model->tiers[0].tier);  // settle attached it
    EXPECT_EQ(l->model->plan_active, nullptr);
    EXPECT_EQ(s.decode_window(model::DecodeRequest{}).message, "hy4flash: an empty window");
    EXPECT_EQ(s.unit_count(), 4);
  }
  EXPECT_EQ(free_bytes(), before);
  {
    auto l = load(request(3));
    ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
    ASSERT_EQ(l->sessions.size(), 3u);
    EXPECT_EQ(l->model->scratch[0].use_count(), 4);  // the model and three sessions
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(l->session(i).live.scratch, l->model->scratch[0]);
      EXPECT_EQ(l->session(i).live.tier, l->model->tiers[0].tier);
    }
    EXPECT_LT(l->model->kv_pools[0].limit.load(), one_pool);  // sessions 2 and 3 took some
    const std::shared_ptr<Scratch> kept = l->model->scratch[0];
    l->sessions.clear();
    EXPECT_EQ(kept.use_count(), 2);
  }
  EXPECT_EQ(free_bytes(), before);
}

// A session is made whole or not at all: a fault at each of its allocations in turn (the
// cards' scratch included, on one card and on both parts of a split) leaves every card's
// memory as it was.
TEST_F(Hy4Session, AFaultAtEachAllocationLeavesNothing) {
  testing_support::ScopedCards cards("5090:sm2:8g,5090:sm2:8g");
  for (const bool two : {false, true}) {
    SCOPED_TRACE(two);
    Hy4Model m;
    core::LoadPlan plan;
    testing::internal::CaptureStderr();
    const model::Result placed = m.place_weights(two ? split_request() : request(), plan);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(placed.code, 0) << placed.message;
    ASSERT_EQ(m.is_split(), two);
    const auto card_free = [](int card) {
      core::DeviceScope scope(card);
      return free_bytes();
    };
    const size_t before[2] = {card_free(0), card_free(1)};
    for (const hostcuda::FaultSite site : {hostcuda::FaultSite::device_alloc, hostcuda::FaultSite::host_alloc}) {
      int nth = 1;
      for (; nth < 400; ++nth) {
        SCOPED_TRACE(nth);
        hostcuda::inject_fault(site, nth);
        std::string error;
        std::unique_ptr<model::ModelSession> s = make_session(m, error);
        hostcuda::clear_faults();
        if (s != nullptr) break;
        EXPECT_TRUE(error == "out of device memory for the session" ||
                    error == "out of device memory for the forward scratch" || error == "out of device memory for 8 rows")
            << error;
        // A scratch already built stays with the model for the next session; dropped, it
        // frees all it holds.
        if (!two) {
          EXPECT_EQ(m.scratch[0], nullptr);
        }
        EXPECT_EQ(m.scratch[1], nullptr);
        m.scratch[0].reset();
        EXPECT_EQ(card_free(0), before[0]);
        EXPECT_EQ(card_free(1), before[1]);
        int device = -1;
        cudaGetDevice(&device);
        EXPECT_EQ(device, 0);
      }
      EXPECT_LT(nth, 400);
      EXPECT_GT(nth, site == hostcuda::FaultSite::device_alloc ? (two ? 100 : 50) : 6);  // every allocation was hit
      m.scratch[0].reset();
      m.scratch[1].reset();
      EXPECT_EQ(card_free(0), before[0]);
      EXPECT_EQ(card_free(1), before[1]);
    }
  }
}

TEST_F(Hy4Session, RefusedGeometries) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  Hy4Model m;
  core::LoadPlan plan;
  testing::internal::CaptureStderr();
  const model::Result placed = m.place_weights(request(), plan);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(placed.code, 0) << placed.message;
  const size_t before = free_bytes();
  std::string error;
  m.pack.hp.expert_used = 17;
  EXPECT_EQ(make_session(m, error), nullptr);
  EXPECT_EQ(error, "the pack routes 17 experts a token, more than the windows hold");
  m.pack.hp.expert_used = 4;
  m.pack.hp.indexer_kpool = 3;
  EXPECT_EQ(make_session(m, error), nullptr);
  EXPECT_EQ(error, "the indexer's pooled keys do not divide into positions");
  EXPECT_EQ(free_bytes(), before);
  m.pack.hp.indexer_kpool = 4;
  auto s = make_session(m, error);
  ASSERT_NE(s, nullptr) << error;
}

// Both parts of a split session: the output buffers and the caches of the layers from the split
// layer on live on the second card, switching parts exchanges the live members with the record,
// and the backing covers both cards' pools.
TEST_F(Hy4Session, TwoCardsSwitchParts) {
  testing_support::ScopedCards cards("5090:sm2:8g,5090:sm2:8g");
  auto l = load(split_request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  ASSERT_TRUE(s.split);
  ASSERT_EQ(s.split_layer, 2);
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(s.cur_part, 0);
  EXPECT_EQ(s.live.head_rows, nullptr);
  EXPECT_EQ(s.live.draw_out, nullptr);
  ASSERT_NE(s.parts[1].head_rows, nullptr);
  EXPECT_EQ(device_of(s.parts[1].head_rows), 1);
  EXPECT_EQ(device_of(s.parts[1].draw_out), 1);
  EXPECT_EQ(l->model->scratch[0]->device, 0);
  EXPECT_EQ(l->model->scratch[1]->device, 1);
  EXPECT_EQ(s.live.scratch, l->model->scratch[0]);
  EXPECT_EQ(s.parts[1].scratch, l->model->scratch[1]);
  EXPECT_EQ(s.live.tier, l->model->tiers[0].tier);
  EXPECT_EQ(s.parts[1].tier, l->model->tiers[1].tier);
  ASSERT_TRUE(l->model->tiers[1].tier);
  EXPECT_FALSE(s.kv[1].arrays.empty());

  ASSERT_EQ(s.back_positions(16).code, 0);
  // The card of the array a cache lies in.
  const auto card_of = [&](const void* p) {
    for (int part = 0; part < 2; ++part)
      for (const auto& a : s.kv[part].arrays) {
        const auto* base = static_cast<const uint8_t*>(a->base);
        if (p >= base && p < base + a->capacity) return a->device;
      }
    return -1;
  };
  EXPECT_EQ(card_of(s.kv_rows[0]), 0);  // a window ring below the split
  EXPECT_EQ(card_of(s.kv_rows[2]), 1);  // the indexed layer from the split on
  EXPECT_EQ(card_of(s.idx_keys[2]), 1);
  EXPECT_EQ(card_of(s.idx_ring_a[2]), 1);
  EXPECT_EQ(card_of(s.parts[1].logits), 1);
  EXPECT_EQ(card_of(s.parts[1].logprob_scratch), 1);
  EXPECT_GT(s.kv[0].mapped_bytes(), 0u);
  EXPECT_GT(s.kv[1].mapped_bytes(), 0u);
  EXPECT_EQ(s.kv_backed_bytes(), static_cast<int64_t>(s.kv[0].mapped_bytes() + s.kv[1].mapped_bytes()));
  EXPECT_EQ(l->model->kv_pools[1].used, s.kv[1].mapped_bytes());

  const cudaStream_t first = s.live.stream, second = s.parts[1].stream;
  {
    PartRestore back(s, 0);
    s.use_part(1);
    cudaGetDevice(&device);
    EXPECT_EQ(device, 1);
    EXPECT_EQ(s.cur_part, 1);
    EXPECT_EQ(s.live.stream, second);
    EXPECT_EQ(s.parts[0].stream, first);
    EXPECT_EQ(s.live.scratch, l->model->scratch[1]);
    EXPECT_EQ(s.bound_set, &l->model->scratch[1]->decode_set);
    EXPECT_NE(s.live.head_rows, nullptr);
  }
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(s.live.stream, first);
  EXPECT_EQ(s.parts[1].stream, second);
  EXPECT_EQ(s.bound_set, &l->model->scratch[0]->decode_set);

  // A part without its tier: release_vram changes nothing.
  std::shared_ptr<core::ExpertTier> parked;
  parked.swap(s.parts[1].tier);
  const int64_t slots = s.live.tier->total_slots();
  int64_t out = -1;
  EXPECT_EQ(s.release_vram(true, &out).message, "hy4flash: the expert tier is not open");
  EXPECT_EQ(out, -1);
  EXPECT_EQ(s.live.tier->total_slots(), slots);
  parked.swap(s.parts[1].tier);

  s.release_positions(0);
  EXPECT_EQ(s.kv_backed_bytes(), 0);
  EXPECT_EQ(l->model->kv_pools[0].used, 0u);
  EXPECT_EQ(l->model->kv_pools[1].used, 0u);
}

// The texts of the backing and what it charges.
TEST_F(Hy4Session, BackingTexts) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  auto l = load(request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  Hy4Model& m = *l->model;
  EXPECT_EQ(s.pool_line().substr(s.pool_line().find(", this")), ", this slot backs 0 MiB");
  EXPECT_EQ(s.back_positions(0).code, 0);
  EXPECT_FALSE(s.drafter_ready);
  const model::Result past = s.back_positions(4097);
  EXPECT_EQ(past.code, 3);
  EXPECT_EQ(past.message, "hy4flash: positions past the context");
  std::string error;
  EXPECT_FALSE(s.back_kv(4097, error));
  EXPECT_EQ(error, "position 4096 is past the context of 4096");

  // No room in the pool: nothing is mapped.
  const uint64_t budget = m.kv_pools[0].limit.load();
  m.kv_pools[0].limit.store(3 * 1048576ull);
  const uint64_t need = s.kv[0].need_bytes(4096);
  ASSERT_GT(need, 4 * 1048576ull);
  const model::Result full = s.back_positions(4096);
  EXPECT_EQ(full.code, 3);
  EXPECT_EQ(full.message, "hy4flash: the KV pool has no room for 4096 positions in this slot (card 0: 3 MiB free, " +
                              std::to_string(need >> 20) + " MiB needed)");
  EXPECT_TRUE(s.kv_short);
  EXPECT_EQ(s.kv_backed_bytes(), 0);
  EXPECT_EQ(s.kv_positions, 0);
  m.kv_pools[0].limit.store(budget);

  // The drafter's state is charged once, with the first positions, and given back with the last.
  m.dfly = std::make_unique<DflyWeights>();
  m.drafter_slot_bytes = 3 * 1048576;
  ASSERT_EQ(s.back_positions(16).code, 0);
  EXPECT_TRUE(s.drafter_ready);
  EXPECT_EQ(m.kv_pools[0].used, s.kv[0].mapped_bytes() + 3 * 1048576ull);
  ASSERT_EQ(s.back_positions(4096).code, 0);
  EXPECT_EQ(m.kv_pools[0].used, s.kv[0].mapped_bytes() + 3 * 1048576ull);
  EXPECT_EQ(s.kv_positions, 4096);
  s.release_positions(4096);  // not fewer: nothing happens
  EXPECT_EQ(s.kv_positions, 4096);
  s.release_positions(0);
  EXPECT_FALSE(s.drafter_ready);
  EXPECT_EQ(m.kv_pools[0].used, 0u);
  EXPECT_EQ(s.kv_backed_bytes(), 0);
  m.dfly.reset();
}

// Mapping that fails while the pool has budget first drops the side slots, then lends the
// bytes needed (enough when the card is short by little), then every slot, and gives up after
// the reclaims with the --max-context text, having mapped nothing.
TEST_F(Hy4Session, ReclaimOrderWhenTheCardIsShort) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  {
    // One failed mapping: the first reclaim (the ring and the side slots) lets the second
    // attempt map, with no slot lent.
    auto l = load(request());
    ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
    Session& s = l->session(0);
    const int64_t slots = s.live.tier->total_slots();
    std::string error;
    hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
    testing::internal::CaptureStderr();
    const bool backed = s.back_kv(64, error);
    const std::string log = testing::internal::GetCapturedStderr();
    hostcuda::clear_faults();
    EXPECT_TRUE(backed) << error;
    EXPECT_EQ(s.kv_positions, 64);
    EXPECT_EQ(s.live.tier->total_slots(), slots);
    EXPECT_EQ(log.find("lends"), std::string::npos) << log;
    // A tier whose slots stay as placed gives nothing: the same fault ends the backing.
    s.release_positions(0);
    s.live.tier->spec.diag_tier_frozen = 1;
    hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
    EXPECT_FALSE(s.back_kv(64, error));
    hostcuda::clear_faults();
    EXPECT_EQ(error.rfind("the latent caches cannot grow to 64 positions: the KV cells could not be mapped", 0), 0u)
        << error;
    s.live.tier->spec.diag_tier_frozen = 0;
  }
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little);
    auto l = load(request());
    ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
    Session& s = l->session(0);
    core::ExpertTier& tier = *s.live.tier;
    const int64_t slots = tier.total_slots();
    ASSERT_GT(slots, 0);
    // Leave less than the tier's reserve free: by 1 MiB, or by more than the tier holds.
    const size_t free = free_bytes();
    ASSERT_GT(free, tier.reserve_bytes);
    void* filler = nullptr;
    ASSERT_EQ(cudaMalloc(&filler, free - tier.reserve_bytes + (little ? 1 : 256) * 1048576ull), cudaSuccess);
    std::string error;
    testing::internal::CaptureStderr();
    const bool backed = s.back_kv(4096, error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tier.side_slots, 0);  // the first reclaim
    if (little) {
      EXPECT_TRUE(backed) << error;
      EXPECT_EQ(s.kv_positions, 4096);
      EXPECT_NE(log.find("VRAM expert tier lends"), std::string::npos) << log;
    } else {
      EXPECT_FALSE(backed);
      EXPECT_TRUE(s.kv_short);
      EXPECT_EQ(error.rfind("the latent caches cannot grow to 4096 positions: ", 0), 0u) << error;
      EXPECT_NE(error.find("; a smaller --max-context leaves more for the expert tier"), std::string::npos) << error;
      EXPECT_EQ(s.kv_positions, 0);
      EXPECT_EQ(l->model->kv_pools[0].used, 0u);
      EXPECT_EQ(tier.total_slots(), 0);  // every slot lent, and no room to take them back
    }
    cudaFree(filler);
  }
}

TEST(Hy4PromptRows, TheRowsAPromptOpensWith) {
  struct Case {
    int32_t n, fixed, cap;
    int64_t context;
    int32_t rows;
  };
  const Case cases[] = {
      {1, 0, 0, 131072, 8},          {8, 0, 0, 131072, 8},         {1000, 0, 0, 131072, 1000},
      {1024, 0, 0, 131072, 1024},    {5000, 0, 0, 131072, 8192},   {5000, 0, 0, 300000, 8192},
      {20000, 0, 0, 131072, 32768},  {20000, 0, 0, 300000, 8192},  {200000, 0, 0, 262144, 16384},
      {131072, 0, 0, 262144, 32768}, {5000, 3000, 0, 131072, 3000}, {5000, 0, 100, 131072, 100},
      {5000, 0, 10000, 131072, 8192}, {5, 0, 4, 131072, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(prompt_rows(c.n, c.fixed, c.cap, c.context), c.rows);
  }
}

// The q8_1 work columns and the MMQ activations hold the widest row a product quantizes, not
// only 16384 values.
TEST(Hy4ForwardSizes, TheWidestRowSizesTheQuantizedBuffers) {
  Hy4Params hp;
  hp.layers = 1;
  hp.n_embd = 4096;
  hp.q_lora_rank = 1024;
  hp.kv_lora_rank = 512;
  hp.key_length_mla = 256;
  hp.value_length_mla = 256;
  hp.ffn_length = 8192;
  hp.expert_ffn_length = 1024;
  hp.expert_latent = 1024;
  hp.expert_count = 32;
  hp.expert_used = 4;
  hp.indexer_kpool = 4;
  hp.head_counts = {64};
  hp.window_layers = {true};
  EXPECT_EQ(widest_product_row(hp, 64), 16384);
  EXPECT_EQ(widest_product_row(hp, 128), 128 * 256);  // the heads' output rows
  hp.ffn_length = 40960;
  EXPECT_EQ(widest_product_row(hp, 64), 40960);
  hp.n_embd = 65536;
  EXPECT_EQ(widest_product_row(hp, 64), 65536);
  const auto bytes = [](const std::vector<BufferEntry>& list, const char* name) -> uint64_t {
    for (const BufferEntry& e : list)
      if (std::string(e.name) == name) return e.bytes;
    return 0;
  };
  SetShape shape;
  shape.max_heads = 64;
  shape.indexed_positions = 16;
  EXPECT_EQ(bytes(forward_set_buffers(hp, 8, shape), "mmq_act"), prefill::mmq::q8_1_bytes(8, 65536));
  EXPECT_EQ(bytes(scratch_buffers(hp, 4096, 0, 64, 16), "q8_work"), 8ull * 65536 / 32 * 36);
  hp.n_embd = 256;
  hp.ffn_length = 256;
  EXPECT_EQ(bytes(scratch_buffers(hp, 4096, 0, 16, 16), "q8_work"), 8ull * 16384 / 32 * 36);
  // Pick tables only for more than 8 rows with every expert in VRAM.
  EXPECT_EQ(bytes(forward_set_buffers(hp, 8, shape), "route_ids_host"), 0u);
  shape.pick_tables = true;
  EXPECT_EQ(bytes(forward_set_buffers(hp, 8, shape), "route_ids_host"), 0u);
  EXPECT_EQ(bytes(forward_set_buffers(hp, 9, shape), "route_ids_host"), 9u * 4 * 4);
  EXPECT_EQ(bytes(forward_set_buffers(hp, 9, shape), "moe_act"), prefill::mmq::q8_1_bytes(9, 1024));
}

// Device bytes of a forward set of the session's shape.
uint64_t set_device_bytes(const Session& s, int32_t rows) {
  SetShape shape;
  shape.max_heads = s.max_heads;
  shape.indexed_positions = s.indexed_positions;
  shape.pick_tables = s.live.tier && s.live.tier->all_in_vram();
  uint64_t sum = 0;
  for (const BufferEntry& e : forward_set_buffers(s.hp, rows, shape))
    if (e.kind == BufferKind::device) sum += e.bytes;
  return sum;
}

// A prompt opens with its own set: 8 rows at least, a small prompt's own rows when they fit, a
// second open at once; on a full card the tier lends its slots and the rows halve until they
// fit, and closing the prompt gives the slots back.
TEST_F(Hy4Session, OpenPromptRowsAndLending) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  auto l = load(request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  const size_t before = free_bytes();
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(s.open_prompt(5, error)) << error;
  EXPECT_EQ(s.live.prompt_set.rows, 8);
  EXPECT_EQ(s.bound_set, &s.live.prompt_set);
  EXPECT_TRUE(s.own_set_bound);
  EXPECT_FALSE(s.live.tier_lent);
  ASSERT_TRUE(s.open_prompt(1000, error));  // already open
  EXPECT_EQ(s.live.prompt_set.rows, 8);
  s.close_prompt();
  EXPECT_EQ(s.bound_set, &s.live.scratch->decode_set);
  EXPECT_EQ(free_bytes(), before);
  ASSERT_TRUE(s.open_prompt(1000, error)) << error;
  EXPECT_EQ(s.live.prompt_set.rows, 1000);
  EXPECT_EQ(s.live.prompt_set.pass_rows, 1000);
  EXPECT_FALSE(s.live.tier_lent);
  s.close_prompt();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik hy4flash: open_prompt "), std::string::npos) << log;
  EXPECT_EQ(free_bytes(), before);

  // Room for 700 rows: 1000 do not fit even with the tier's slots lent, 500 do.
  const int64_t slots = s.live.tier->total_slots();
  void* filler = nullptr;
  ASSERT_EQ(cudaMalloc(&filler, free_bytes() - set_device_bytes(s, 700)), cudaSuccess);
  testing::internal::CaptureStderr();
  const bool opened = s.open_prompt(1000, error);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(s.live.prompt_set.rows, 500);
  EXPECT_TRUE(s.live.tier_lent);
  EXPECT_EQ(s.live.tier->total_slots(), 0);
  cudaFree(filler);
  testing::internal::CaptureStderr();
  s.close_prompt();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s.live.tier_lent);
  EXPECT_EQ(s.live.tier->total_slots(), slots);

  // Nothing fits, not even with every slot lent: the open fails with the allocator's text for
  // the last row count it tried (1000 halved down to 15).
  testing::internal::CaptureStderr();
  ASSERT_EQ(s.release_vram(true, nullptr).code, 0);
  ASSERT_EQ(cudaMalloc(&filler, free_bytes() - set_device_bytes(s, 4)), cudaSuccess);
  EXPECT_FALSE(s.open_prompt(1000, error));
  EXPECT_EQ(error, "out of device memory for 15 rows");
  EXPECT_EQ(s.live.prompt_set.rows, 0);
  EXPECT_FALSE(s.live.tier_lent);
  cudaFree(filler);
  EXPECT_EQ(s.release_vram(false, nullptr).code, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.live.tier->total_slots(), slots);
}

// Counting a set's bytes allocates nothing and rounds every buffer up to 2 MiB.
TEST_F(Hy4Session, CountingASetAllocatesNothing) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  auto l = load(request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  const size_t before = free_bytes();
  ForwardSet set;
  std::string error;
  uint64_t counted = 0;
  ASSERT_TRUE(ForwardSet::allocate(s, set, 8, error, &counted));
  EXPECT_EQ(set.rows, 0);
  EXPECT_TRUE(set.device_allocs.empty());
  EXPECT_EQ(free_bytes(), before);
  SetShape shape;
  shape.max_heads = s.max_heads;
  shape.indexed_positions = s.indexed_positions;
  shape.pick_tables = s.live.tier->all_in_vram();
  const std::vector<BufferEntry> list = forward_set_buffers(s.hp, 8, shape);
  EXPECT_EQ(counted, list.size() * 2097152ull);  // every buffer of an 8-row set is below 2 MiB
  ASSERT_TRUE(ForwardSet::allocate(s, set, 8, error));
  EXPECT_EQ(set.buffers.size(), list.size());
  EXPECT_EQ(set.passes, 1);
  std::vector<int32_t> iota(8 * 4 + 128);
  ASSERT_EQ(cudaMemcpy(iota.data(), set.get("pair_iota"), iota.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (size_t i = 0; i < iota.size(); ++i) ASSERT_EQ(iota[i], static_cast<int32_t>(i));
  set.release();
  EXPECT_EQ(free_bytes(), before);
}

// Greedy ids of a prompt past the sliding window (8) and the indexer's selection (8 cells) read in
// chunks of 8 and 2 rows, then 3 single-row windows: `trevik generate` and `trevik --serve` (GEN over
// pipes) print the ids of the CPU reference of the pack without layer weights. A near tie of the
// reference ends the comparison there (reported, not failed). Then three BGEN requests on the same
// server decode in shared batch windows: the slot given the GEN's prompt prints the GEN's ids, the
// others the reference's.
TEST_F(Hy4Session, GenerateAndServeGiveTheReferenceIds) {
  test::ZeroLayerReference ref;
  std::string error;
  ASSERT_TRUE(ref.open(tiny_, error)) << error;
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77};
  std::vector<int32_t> want;
  int32_t last = prompt.back();
  bool tie = false;
  for (int i = 0; i < 3 && !tie; ++i) {
    double margin = 0;
    last = ref.greedy(last, &margin);
    if (margin < 1e-5) {
      tie = true;
      std::printf("reference near tie after %zu ids (margin %g): compared up to there\n", want.size(), margin);
      break;
    }
    want.push_back(last);
  }
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::RunResult r =
      test::run_program({TREVIK_ENGINE_BIN, "--model", tiny_, "--tokens", tokens, "--max-new", "3", "--pool-workers", "1"}, tree_->path());
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<int32_t> got;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("T ", 0) == 0) got.push_back(std::stoi(line.substr(2)));
  ASSERT_EQ(got.size(), 3u) << r.out << r.err;
  EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want);

  test::PipeClient engine;
  // The test pack names no end-of-text token; 511 is none of the ids above.
  ASSERT_EQ(std::count(got.begin(), got.end(), 511), 0);
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", tiny_, "--max-running", "3", "--eos-ids", "511",
                            "--pool-workers", "1"},
                           tree_->path("serve.err")));
  const std::vector<std::string> head = engine.read_through("READY");
  ASSERT_FALSE(head.empty()) << engine.err();
  std::string done;
  const std::vector<int32_t> served = engine.gen("GEN 3 " + tokens + "\n", done);
  const std::vector<std::vector<int32_t>> slots = {prompt, {44, 101, 9}, {480, 18, 33, 2}};
  const std::vector<std::vector<int32_t>> batched = test::hy4_bgen_ids(engine, slots, 2);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(done.rfind("DONE 3 10 ", 0), 0u) << done << engine.err();
  EXPECT_EQ(served, got);
  EXPECT_EQ(batched[0], std::vector<int32_t>(got.begin(), got.begin() + 2));
  for (size_t k = 1; k < slots.size(); ++k) {
    ASSERT_EQ(batched[k].size(), 2u) << k;
    int32_t id = slots[k].back();
    for (size_t i = 0; i < 2; ++i) {
      double margin = 0;
      id = ref.greedy(id, &margin);
      if (margin < 1e-5) break;  // a near tie: compared up to there
      EXPECT_EQ(batched[k][i], id) << k << " " << i;
      id = batched[k][i];
    }
  }
}

// The logits of the last window: a 3-row window with every row's pick; its rows' logits are the
// reference's; a row past the window is refused for a second draw, logits and log-probabilities;
// the log-probabilities give the asked id first, then the alternatives, likeliest first, led by
// the greedy pick; a second draw with a mask draws the one unmasked id; the slot's bias steers
// the next window's greedy draw; the window's own refusals; nothing stays on the card after.
TEST_F(Hy4Session, LogitsOfTheLastWindow) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const size_t before = free_bytes();
  auto l = load(request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  test::ZeroLayerReference ref;
  std::string error;
  ASSERT_TRUE(ref.open(tiny_, error)) << error;
  const int32_t tokens[3] = {17, 250, 3};
  int32_t picks[3] = {-1, -1, -1};
  model::DecodeRequest q;
  q.tokens = tokens;
  q.count = 3;
  q.position = 0;
  q.picks = picks;
  model::Result r = s.decode_window(q);
  ASSERT_EQ(r.code, 0) << r.message;
  const int V = s.hp.n_vocab;
  std::vector<float> logits(static_cast<size_t>(V));
  for (int row = 0; row < 3; ++row) {
    ASSERT_EQ(s.copy_logits(row, logits.data()).code, 0);
    const std::vector<double> want = ref.logits(tokens[row]);
    double top = 0;
    for (double v : want) top = std::max(top, std::fabs(v));
    // Sums of the same integer block products in another order, in float: parts in a million.
    for (int v = 0; v < V; ++v) ASSERT_NEAR(logits[size_t(v)], want[size_t(v)], 1e-5 * top) << row << " " << v;
    EXPECT_EQ(picks[row], ref.greedy(tokens[row])) << row;
  }
  EXPECT_EQ(s.copy_logits(3, logits.data()).message, "hy4flash: the session keeps the last window's logits only");
  int32_t out = -1;
  std::vector<float> mask(static_cast<size_t>(V), -1e30f);
  mask[5] = 0.0f;
  EXPECT_EQ(s.resample_row(3, mask.data(), &out).message, "hy4flash: the row is not in the last window");
  ASSERT_EQ(s.resample_row(1, mask.data(), &out).code, 0);
  EXPECT_EQ(out, 5);
  std::vector<model::TokenLogprob> lp(2 * model::kLogprobPairs);
  const int32_t ids[2] = {9, 40};
  EXPECT_EQ(s.row_logprobs(2, 2, ids, 5, lp.data()).message,
            "hy4flash: the session keeps the last window's logits only");
  ASSERT_EQ(s.row_logprobs(1, 2, ids, 5, lp.data()).code, 0);
  for (int row = 0; row < 2; ++row) {
    const model::TokenLogprob* e = &lp[size_t(row) * model::kLogprobPairs];
    EXPECT_EQ(e[0].id, ids[row]);
    EXPECT_LT(e[0].logprob, 0.0f);
    EXPECT_EQ(e[1].id, picks[row + 1]);
    for (int j = 2; j <= 5; ++j) EXPECT_LE(e[j].logprob, e[j - 1].logprob);
    EXPECT_LE(e[0].logprob, e[1].logprob);
  }
  std::vector<float> bias(static_cast<size_t>(V), 0.0f);
  bias[77] = 1e6f;
  ASSERT_EQ(s.set_logit_bias(bias.data()).code, 0);
  const int32_t next[1] = {picks[2]};
  int32_t last = -1;
  model::DecodeRequest q2;
  q2.tokens = next;
  q2.count = 1;
  q2.position = 3;
  q2.last_pick = &last;
  ASSERT_EQ(s.decode_window(q2).code, 0);
  EXPECT_EQ(last, 77);
  ASSERT_EQ(s.set_logit_bias(nullptr).code, 0);
  q2.position = 4;
  ASSERT_EQ(s.decode_window(q2).code, 0);
  EXPECT_EQ(last, ref.greedy(next[0]));
  // The ids of a batch window are checked in order.
  model::BatchWindowTable table;
  table.tokens = {5, V, -1};
  model::BatchWindowArgs args;
  args.table = &table;
  std::vector<uint64_t> key;
  EXPECT_FALSE(s.batch_inputs(args, key, error));
  EXPECT_EQ(error, "token " + std::to_string(V) + " is out of the vocabulary");
  table.tokens = {5, V - 1, 0};
  EXPECT_TRUE(s.batch_inputs(args, key, error));
  // The window's own checks.
  model::DecodeRequest bad = q2;
  bad.count = 0;
  EXPECT_EQ(s.decode_window(bad).message, "hy4flash: an empty window");
  bad.count = 1;
  bad.position = 9;
  EXPECT_EQ(s.decode_window(bad).message, "hy4flash: position 9 does not follow the state's 5");
  const int32_t outside[1] = {V};
  bad.tokens = outside;
  bad.position = 5;
  EXPECT_EQ(s.decode_window(bad).message, "hy4flash: token " + std::to_string(V) + " is out of the vocabulary");
  bad.tokens = next;
  bad.position = s.max_context();
  EXPECT_EQ(s.decode_window(bad).message, "hy4flash: position " + std::to_string(s.max_context()) +
                                              " is past the context of " + std::to_string(s.max_context()));
  l.reset();
  EXPECT_EQ(free_bytes(), before);
}

// Diagnostic dumps: with a folder every forward pass appends its streams (a second window of the
// same rows doubles each file); an unwritable folder warns for each dump and the window succeeds.
TEST_F(Hy4Session, DiagnosticDumpsAppendPerPass) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const std::string dir = tree_->path("dumps");
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  model::LoadRequest q = request();
  q.diag_dump = dir;
  auto l = load(q);
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  EXPECT_NE(l->log.find("--diag-dump: each layer's streams to " + dir), std::string::npos) << l->log;
  Session& s = l->session(0);
  const int32_t tokens[2] = {4, 9};
  int32_t last = -1;
  model::DecodeRequest w;
  w.tokens = tokens;
  w.count = 2;
  w.last_pick = &last;
  const auto size_of = [&](const std::string& name) -> long {
    FILE* f = std::fopen((dir + "/" + name + ".f32").c_str(), "rb");
    if (f == nullptr) return -1;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fclose(f);
    return n;
  };
  const long W = s.hp.n_embd, V = s.hp.n_vocab;
  for (int pass = 1; pass <= 2; ++pass) {
    w.position = 2 * (pass - 1);
    ASSERT_EQ(s.decode_window(w).code, 0);
    EXPECT_EQ(size_of("hc_init"), pass * 2 * W * 4 * 4);
    for (int i = 0; i < 3; ++i) {
      const std::string li = std::to_string(i);
      EXPECT_EQ(size_of("l_out-" + li), pass * 2 * W * 4 * 4) << i;
      EXPECT_EQ(size_of("ffn_out-" + li), pass * 2 * W * 4) << i;
      EXPECT_EQ(size_of("attn_out-" + li), pass * 2 * W * 4) << i;
      EXPECT_EQ(size_of("attn_norm-" + li), pass * 2 * W * 4) << i;
    }
    EXPECT_EQ(size_of("engram_out-1"), pass * 2 * W * 4 * 4);
    EXPECT_EQ(size_of("moe_lat-1"), pass * 2 * 256 * 4);
    EXPECT_EQ(size_of("result_norm"), pass * W * 4);
    EXPECT_EQ(size_of("result_output"), pass * V * 4);
  }
  // The last pass's head rows are the window's logits of its last row.
  std::vector<float> logits(static_cast<size_t>(V)), dumped(static_cast<size_t>(V));
  ASSERT_EQ(s.copy_logits(0, logits.data()).code, 0);
  FILE* f = std::fopen((dir + "/result_output.f32").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, V * 4, SEEK_SET);
  ASSERT_EQ(std::fread(dumped.data(), 4, dumped.size(), f), dumped.size());
  std::fclose(f);
  EXPECT_EQ(dumped, logits);
  l.reset();

  model::LoadRequest bad = request();
  bad.diag_dump = tree_->path("no/such/folder");
  auto b = load(bad);
  ASSERT_EQ(b->result.code, 0) << b->result.message;
  testing::internal::CaptureStderr();
  w.position = 0;
  const model::Result r = b->session(0).decode_window(w);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_NE(warned.find("--diag-dump: cannot write " + bad.diag_dump + "/l_out-2.f32"), std::string::npos) << warned;
}

// Prompt chunks: a call whose prompt goes on keeps the prompt open and the last call closes it;
// progress comes after each chunk; a stop asked before the first chunk reads nothing and
// succeeds; a pool without room for the prompt answers code 3.
TEST_F(Hy4Session, PromptChunkCalls) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  auto l = load(request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  const std::vector<int32_t> ids = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<int64_t> progress;
  model::PrefillRequest q;
  q.ids = ids.data();
  q.count = 10;
  q.start = 0;
  q.remaining = 12;
  q.more = true;
  q.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  testing::internal::CaptureStderr();
  ASSERT_EQ(s.prefill_chunk(q).code, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("prompt time: "), std::string::npos);
  EXPECT_EQ(progress, (std::vector<int64_t>{10}));  // one chunk: the prompt set holds 12 rows
  EXPECT_GT(s.live.prompt_set.rows, 0);
  EXPECT_EQ(s.history.size(), 10u);
  model::PrefillRequest rest = q;
  rest.ids = ids.data() + 10;
  rest.count = 2;
  rest.start = 10;
  rest.remaining = 2;
  rest.more = false;
  testing::internal::CaptureStderr();
  ASSERT_EQ(s.prefill_chunk(rest).code, 0);
  const std::string closing = testing::internal::GetCapturedStderr();
  // The closing call prints the two timing lines once, with the experts the prompt MoE staged.
  EXPECT_EQ(closing.find("prompt time: "), closing.rfind("prompt time: ")) << closing;
  EXPECT_NE(closing.find("prompt time: "), std::string::npos) << closing;
  EXPECT_NE(closing.find("prompt experts: staged from the card "), std::string::npos) << closing;
  EXPECT_EQ(closing.find("prompt experts: staged from the card 0,"), std::string::npos) << closing;
  EXPECT_EQ(s.live.prompt_set.rows, 0);
  EXPECT_EQ(s.history, ids);

  model::PrefillRequest stop = q;
  stop.start = 12;
  stop.more = false;
  stop.stop_now = [] { return true; };
  progress.clear();
  ASSERT_EQ(s.prefill_chunk(stop).code, 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(s.history.size(), 12u);

  Hy4Model& m = *l->model;
  s.release_positions(0);
  s.history.clear();
  m.kv_pools[0].limit.store(1048576ull);
  model::PrefillRequest big = q;
  big.start = 0;
  big.count = 10;
  big.remaining = 4000;
  big.on_rows = nullptr;
  const model::Result r = s.prefill_chunk(big);
  EXPECT_EQ(r.code, 3) << r.message;
  EXPECT_EQ(r.message.rfind("hy4flash: the KV pool has no room for 4000 positions", 0), 0u) << r.message;
}

// The latent caches by --kv: an indexed layer's rows and pooled keys grow with the positions, the
// window rings (16-bit unless f32, also with fp8), the indexer rings, logits and log-probability
// scratch sit in one fixed block.
TEST_F(Hy4Session, CacheRowsByKvFormat) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  struct Case {
    const char* kv;
    uint64_t row;
    uint64_t window_row;
  };
  for (const Case& c : {Case{"", 1152, 1152}, Case{"fp8", 656, 1152}, Case{"f32", 2304, 2304}}) {
    SCOPED_TRACE(c.kv);
    Hy4Model m;
    core::LoadPlan plan;
    model::LoadRequest q = request();
    q.kv = c.kv;
    testing::internal::CaptureStderr();
    const model::Result placed = m.place_weights(q, plan);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(placed.code, 0) << placed.message;
    ASSERT_EQ(m.pack.hp.indexer_key_length, 128);
    std::string error;
    auto made = make_session(m, error);
    ASSERT_NE(made, nullptr) << error;
    const Session& s = static_cast<const Session&>(*made);
    // Layers 0 and 1 keep windows of 8 positions, layer 2 is indexed.
    EXPECT_EQ(s.kv[0].per_position_bytes, (std::vector<uint64_t>{c.row, 64, 0}));
    const uint64_t ring = (8 + 256) * c.window_row;
    EXPECT_EQ(s.kv[0].fixed_bytes[2], 2 * ring + 2 * 128 * 1088 + 512 * 32 + 8448);
    const auto* block = static_cast<const uint8_t*>(s.kv[0].arrays[2]->base);
    EXPECT_EQ(s.kv_rows[0], block);
    EXPECT_EQ(s.kv_rows[1], block + ring);
    EXPECT_EQ(s.idx_ring_a[2], block + 2 * ring);
    EXPECT_EQ(s.idx_ring_b[2], block + 2 * ring + 128 * 1088);
    EXPECT_EQ(s.live.logits, block + 2 * ring + 2 * 128 * 1088);
    EXPECT_EQ(s.kv_rows[2], s.kv[0].arrays[0]->base);
    EXPECT_EQ(s.idx_keys[2], s.kv[0].arrays[1]->base);
    EXPECT_EQ(s.kv[0].arrays[0]->capacity / c.row >= 4096, true);
  }
}

// The tier reports and the settings line. The tiny pack has two routed layers of 32 experts;
// a one-row window picks 4 experts a layer. All in VRAM: 8 VRAM hits of 8 lookups, 64 slots
// (32 a layer), nothing spilled to the file. A forced tier of 4 VRAM and 12 RAM experts a layer leaves 16 of a
// layer's 32 in the file only: 32 file-only experts of 64, every lookup counted once. On two
// cards the counters, homes and card records cover both cards' tiers. The cache form's word:
// fp16, fp8, and f32 for 32-bit cells.
TEST_F(Hy4Session, TierReportsAndTheSettingsLine) {
  const auto one_row = [](Session& s) {
    const int32_t token = 17;
    int32_t pick = -1;
    model::DecodeRequest q;
    q.tokens = &token;
    q.count = 1;
    q.last_pick = &pick;
    return s.decode_window(q);
  };
  {
    testing_support::ScopedCards cards("5090:sm2:8g");
    auto l = load(request());
    ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
    Session& s = l->session(0);
    ASSERT_EQ(one_row(s).code, 0);
    EXPECT_EQ(s.tier_stats(), (std::array<uint64_t, 4>{8, 8, 0, 0}));
    // Primary: a layer's VRAM slots (no side slots beside them when every expert has one).
    const std::string line = s.settings_line();
    EXPECT_EQ(line.rfind("expert_slots=64 expert_slots_primary=32 ram_experts_mib=", 0), 0u) << line;
    EXPECT_NE(line.find(" kv=fp16 spill_experts=0 spill_total=64 spill_bytes=0"), std::string::npos) << line;
    int64_t entries = 0;
    std::vector<uint8_t> homes;
    std::vector<uint64_t> lookups;
    ASSERT_TRUE(s.tier_counts(entries, homes, lookups));
    EXPECT_EQ(entries, 64);
    EXPECT_EQ(std::count(homes.begin(), homes.end(), 0), static_cast<long>(homes.size()));
    const std::vector<model::CardUsage> usage = s.tier_lists();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].device, 0);
    EXPECT_EQ(usage[0].expert_slots, 64);
    // Without a tier: the cache word and zero spill fields, no homes.
    std::shared_ptr<core::ExpertTier> parked;
    parked.swap(s.live.tier);
    EXPECT_EQ(s.settings_line(), "kv=fp16 spill_experts=0 spill_total=0 spill_bytes=0");
    EXPECT_FALSE(s.tier_counts(entries, homes, lookups));
    EXPECT_TRUE(homes.empty());
    EXPECT_EQ(s.tier_stats(), (std::array<uint64_t, 4>{0, 0, 0, 0}));
    parked.swap(s.live.tier);
  }
  for (const auto& [kv, word] : {std::pair{"fp8", "kv=fp8"}, {"f32", "kv=f32"}}) {
    testing_support::ScopedCards cards("5090:sm2:8g");
    model::LoadRequest q = request();
    q.kv = kv;
    q.diag_tier_vram = 4;
    q.diag_tier_ram = 12;
    auto l = load(q);
    ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
    Session& s = l->session(0);
    ASSERT_EQ(one_row(s).code, 0);
    const std::string line = s.settings_line();
    EXPECT_NE(line.find(std::string(" ") + word + " spill_experts=32 spill_total=64 spill_bytes="), std::string::npos)
        << line;
    const std::array<uint64_t, 4> c = s.tier_stats();
    EXPECT_EQ(c[1] + c[2], 8u);
    EXPECT_LE(c[3], c[1] - c[0]);
  }
  testing_support::ScopedCards cards("5090:sm2:8g,5090:sm2:8g");
  auto l = load(split_request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  ASSERT_TRUE(s.split);
  ASSERT_EQ(one_row(s).code, 0);
  // Layer 1 on the first card, layer 2 on the second: 4 hits each.
  EXPECT_EQ(s.tier_stats(), (std::array<uint64_t, 4>{8, 8, 0, 0}));
  EXPECT_EQ(s.live.tier->counters[0] + s.parts[1].tier->counters[0], 8u);
  EXPECT_GT(s.live.tier->counters[0], 0u);
  EXPECT_GT(s.parts[1].tier->counters[0], 0u);
  const std::vector<model::CardUsage> usage = s.tier_lists();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].device, 0);
  EXPECT_EQ(usage[1].device, 1);
  int64_t entries = 0;
  std::vector<uint8_t> homes;
  std::vector<uint64_t> lookups;
  ASSERT_TRUE(s.tier_counts(entries, homes, lookups));
  EXPECT_EQ(entries, 64);
  EXPECT_EQ(s.settings_line().rfind("expert_slots=64 ", 0), 0u) << s.settings_line();
}

}  // namespace
}  // namespace trevik::models::hy4flash

namespace trevik::models::hy4flash {
namespace {

// Drafting is offered for a draft length above 1 (clamped to 1..8); a pack without a drafter
// refuses both drafting operations with code 1.
TEST_F(Hy4Session, DraftingNeedsALengthAndADrafter) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  auto l = load(request());
  ASSERT_EQ(l->result.code, 0) << l->result.message << l->log;
  Session& s = l->session(0);
  const std::vector<std::pair<int32_t, bool>> lengths = {{0, false}, {1, false}, {2, true}, {8, true}, {12, true},
                                                         {-3, false}};
  for (const auto& [length, on] : lengths) {
    l->model->draft_length = length;
    EXPECT_EQ(s.drafting(), on) << length;
  }
  model::DraftRequest d;
  d.last_token = 3;
  d.position = 4;
  d.most = 3;
  const model::Result a = s.draft(d);
  int32_t ids[4];
  float probs[4];
  int32_t count = -1;
  const model::Result b = s.draft_end(ids, probs, 4, &count);
  for (const model::Result* r : {&a, &b}) {
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->message, "hy4flash: the pack has no drafter, or --spec is 0");
  }
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace trevik::models::hy4flash
