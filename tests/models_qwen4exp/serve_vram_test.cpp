// SLEEP, WAKE and "VRAM [reserve_mib]" on the serve engine, in process: a small pack of routed
// experts, a main card with a segmented slot cache of 160 slots (2 MiB segments), a registered
// RAM copy of the other experts and an optional second card. After every step each listed slot
// holds its expert's pack bytes and the slot counts are the mapped ones.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "core/peer_experts.h"
#include "core/ram_guard.h"
#include "hostcuda/testing.h"
#include "models/qwen4exp/options.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "pack/weight_loader.h"
#include "tests/core_experts/expert_pack.h"
#include "tests/core_experts/fake_host.h"

namespace trevik::test {
namespace serve_vram_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;
using core::testing_support::ExpertPack;

constexpr int64_t kExperts = 96;   // per layer, two layers
constexpr int64_t kSlots = 160;    // in the main cache; the other 32 in the RAM copy
constexpr uint64_t kSegment = 2ull << 20;

enum class Peer { none, sleeps, exclusive };

class VramRig {
 public:
  explicit VramRig(Peer peer = Peer::none, const std::string& main_card = "5090:sm4:128m:nonuma")
      : host(8 * core::testing_support::kGiB), pack({core::testing_support::kQ4K, core::testing_support::kQ4K}, kExperts) {
    hostcuda::configure_cards(peer == Peer::none ? main_card : main_card + ",5090:sm4:1g:nonuma");
    cudaSetDevice(0);
    saved_guard_ = core::ram_guard_bytes();
    core::set_ram_guard(0);
    std::string err;
    L = pack.layers();
    E = pack.experts();
    EXPECT_TRUE(file.open(pack.section(), L, E, err)) << err;
    cache.segment_bytes = static_cast<int64_t>(kSegment);
    EXPECT_TRUE(cache.create(kSlots, L, E, static_cast<int64_t>(core::testing_support::kBlobQ4K), err)) << err;
    for (int64_t f = 0; f < kSlots; ++f) {
      const int64_t l = f % L, e = f / L;  // both layers share the cache
      const int32_t slot = cache.assign_slot(l, e);
      EXPECT_TRUE(cache.fill_slot(slot, pack.blob(l, e), nullptr, err, static_cast<int64_t>(pack.blob_bytes(l))))
          << err;
    }
    cudaDeviceSynchronize();
    core::LoadPlan plan;
    EXPECT_TRUE(file.plan_cache_complement(plan, cache, err, true, {}, -1, 0, 0, nullptr, false)) << err;
    auto loader = pack::WeightLoader::create(2);
    EXPECT_TRUE(loader->execute(plan, err)) << err;
    slot_of.assign(static_cast<size_t>(L * E), -1);
    for (int64_t l = 0; l < L; ++l)
      for (int64_t e = 0; e < E; ++e) slot_of[static_cast<size_t>(l * E + e)] = cache.slot_of(l, e);
    before = slot_of;
    cudaMalloc(reinterpret_cast<void**>(&residency_dev), slot_of.size() * sizeof(int32_t));
    cudaMemcpy(residency_dev, slot_of.data(), slot_of.size() * sizeof(int32_t), cudaMemcpyHostToDevice);
    if (peer != Peer::none) {
      EXPECT_TRUE(card.setup(1, &file, L, E, 256, 256, err)) << err;
      std::vector<core::PeerExperts::Pair> pairs;
      for (int64_t e = 0; e < 8; ++e) pairs.emplace_back(1, static_cast<int>(kExperts - 1 - e));
      EXPECT_TRUE(card.fill(pairs, file, err)) << err;
      if (peer == Peer::exclusive) card.exclusive_source = &file;
      cudaSetDevice(0);
    }
    opts.vram_elastic = true;
    opts.vram_reserve_mib = 64;  // WAKE's reserve: the 128 MiB card has room for the whole cache
    opts.serve = true;
    shape.layers = L;
    shape.experts = E;
    qs::EngineRefs r;
    r.opts = &opts;
    r.shape = shape;
    r.n_vocab = 1000;
    r.cache = &cache;
    r.expert_source = &file;
    r.vram_slot_of = &slot_of;
    r.residency_device = residency_dev;
    r.second_card = peer != Peer::none ? &card : nullptr;
    engine = std::make_unique<qs::QfnEngine>(r);
  }
  ~VramRig() {
    engine.reset();
    card.release();
    cudaSetDevice(0);
    cudaFree(residency_dev);
    file.close();
    cudaDeviceSynchronize();
    cudaGetLastError();
    core::set_ram_guard(saved_guard_);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
  }

  // Each listed slot is mapped, listed once, and holds its expert's pack bytes; the device table
  // is the host one; an expert without a slot has its bytes in RAM.
  void check(const char* step, int64_t layers_in_ram = -1) const {
    SCOPED_TRACE(step);
    if (layers_in_ram < 0) layers_in_ram = L;
    std::vector<int> used(static_cast<size_t>(cache.n_slots), 0);
    for (int64_t l = 0; l < L; ++l)
      for (int64_t e = 0; e < E; ++e) {
        const int32_t s = slot_of[static_cast<size_t>(l * E + e)];
        ASSERT_EQ(cache.slot_of(l, e), s) << l << "/" << e;
        if (s < 0) {
          if (l < L - layers_in_ram) continue;  // the first layers' experts may read from the file
          ASSERT_TRUE(file.is_resident(l, e)) << l << "/" << e << " is neither in VRAM nor in RAM";
          ASSERT_TRUE(pack.equals(l, e, file.peek(l, e))) << l << "/" << e;
          continue;
        }
        ASSERT_LT(s, cache.usable_slots);
        ASSERT_EQ(used[static_cast<size_t>(s)]++, 0) << "slot " << s << " listed twice";
        std::vector<uint8_t> got(pack.blob_bytes(l));
        ASSERT_EQ(cudaMemcpy(got.data(), cache.slot_ptr(s), got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        ASSERT_TRUE(pack.equals(l, e, got.data())) << "slot " << s << " does not hold " << l << "/" << e;
      }
    std::vector<int32_t> dev(slot_of.size());
    ASSERT_EQ(cudaMemcpy(dev.data(), residency_dev, dev.size() * sizeof(int32_t), cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(dev, slot_of);
  }

  core::testing_support::FakeHost host;
  ExpertPack pack;
  int64_t L = 0, E = 0;
  core::FileExpertSource file;
  core::ExpertCache cache;
  core::PeerExperts card;
  std::vector<int32_t> slot_of, before;
  int32_t* residency_dev = nullptr;
  q::Options opts;
  q::ModelGeometry shape;
  std::unique_ptr<qs::QfnEngine> engine;

 private:
  uint64_t saved_guard_ = 0;
};

struct Call {
  model::Result result;
  int64_t slots = -1;
  std::string log;
};

Call release(VramRig& rig, bool sleep) {
  qs::QfnSession session(*rig.engine, 0);
  Call c;
  testing::internal::CaptureStderr();
  c.result = session.release_vram(sleep, &c.slots);
  c.log = testing::internal::GetCapturedStderr();
  return c;
}

Call resize(VramRig& rig, int64_t reserve) {
  qs::QfnSession session(*rig.engine, 0);
  Call c;
  testing::internal::CaptureStderr();
  c.result = session.resize_vram(reserve, &c.slots);
  c.log = testing::internal::GetCapturedStderr();
  return c;
}

// A single card: SLEEP gives the cache back down to its floor (128 slots, rounded up to the
// segment that holds the last one), moves the dropped slots' experts to RAM homes, drops the RAM
// copy's registration and prints no peer line; WAKE maps the cache again, puts every expert back
// in its old slot, registers the RAM copy again and gives the homes back.
TEST(ServeVram, SleepAndWakeOnOneCard) {
  VramRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.check("start"));
  ASSERT_FALSE(rig.file.live_swaps());
  size_t free0 = 0, total = 0;
  cudaMemGetInfo(&free0, &total);

  const Call slept = release(rig, true);
  ASSERT_EQ(slept.result.code, 0) << slept.result.message;
  const int64_t floor_end = static_cast<int64_t>(rig.cache.slot_offsets.empty() ? 128 * rig.cache.slot_bytes
                                                                                 : rig.cache.slot_offsets[128]);
  const int64_t kept_end = (floor_end + static_cast<int64_t>(kSegment) - 1) / static_cast<int64_t>(kSegment) *
                           static_cast<int64_t>(kSegment);
  EXPECT_EQ(rig.cache.used_bytes(), kept_end);
  EXPECT_EQ(slept.slots, rig.cache.slots_below(kept_end));
  EXPECT_LT(slept.slots, kSlots);
  EXPECT_GE(slept.slots, 128);
  EXPECT_EQ(rig.engine->displaced.size(), static_cast<size_t>(kSlots - slept.slots));
  EXPECT_TRUE(rig.file.live_swaps());
  EXPECT_NE(slept.log.find("SLEEP: the RAM copy's registration dropped in "), std::string::npos) << slept.log;
  EXPECT_NE(slept.log.find("the cache keeps its smallest size"), std::string::npos) << slept.log;
  EXPECT_EQ(slept.log.find("peer tier"), std::string::npos) << slept.log;
  size_t free1 = 0;
  cudaMemGetInfo(&free1, &total);
  EXPECT_EQ(static_cast<int64_t>(free1 - free0), static_cast<int64_t>(rig.cache.reserved_bytes) - kept_end);
  ASSERT_NO_FATAL_FAILURE(rig.check("after SLEEP"));
  EXPECT_GT(rig.file.region_bytes(), 0u);

  const Call woke = release(rig, false);
  ASSERT_EQ(woke.result.code, 0) << woke.result.message;
  EXPECT_EQ(woke.slots, kSlots);
  EXPECT_EQ(rig.slot_of, rig.before);
  EXPECT_TRUE(rig.engine->displaced.empty());
  EXPECT_FALSE(rig.file.live_swaps());
  EXPECT_NE(woke.log.find("WAKE: the RAM copy registered again beside the caches' refill in "), std::string::npos)
      << woke.log;
  EXPECT_NE(woke.log.find("RAM homes released"), std::string::npos) << woke.log;
  EXPECT_EQ(woke.log.find("peer tier"), std::string::npos) << woke.log;
  EXPECT_EQ(rig.file.region_bytes(), 0u);
  ASSERT_NO_FATAL_FAILURE(rig.check("after WAKE"));
}

bool peer_holds(const VramRig& rig, int64_t l, int64_t e) {
  const int32_t s = rig.card.slot_for(l, e);
  if (s < 0) return false;
  std::vector<uint8_t> got(rig.pack.blob_bytes(l));
  cudaSetDevice(1);
  const bool copied = cudaMemcpy(got.data(), rig.card.slots.slot_ptr(s), got.size(), cudaMemcpyDeviceToHost) == cudaSuccess;
  cudaSetDevice(0);
  return copied && rig.pack.equals(l, e, got.data());
}

// "VRAM [reserve_mib]" on a 1 GiB card: a reserve a little above the free VRAM unmaps the
// segments above the target; the default reserve (a negative one) maps them again and refills
// the displaced experts into their old slots; a reserve below 256 MiB and an engine started
// without --vram-elastic are refused and change nothing.
TEST(ServeVram, VramRequestShrinksAndGrowsTheCache) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.opts.vram_reserve_mib = 256;
  size_t free0 = 0, total = 0;
  cudaMemGetInfo(&free0, &total);
  // One segment above the floor of 128 slots goes.
  const int64_t reserve = static_cast<int64_t>(free0 >> 20) + 3;
  const int64_t target = rig.cache.used_bytes() + static_cast<int64_t>(free0) - reserve * 1048576;
  const int64_t seg = static_cast<int64_t>(kSegment);
  const Call shrunk = resize(rig, reserve);
  ASSERT_EQ(shrunk.result.code, 0) << shrunk.result.message;
  EXPECT_EQ(rig.cache.used_bytes(), (target + seg - 1) / seg * seg);
  EXPECT_EQ(shrunk.slots, rig.cache.usable_slots);
  EXPECT_LT(shrunk.slots, kSlots);
  EXPECT_NE(shrunk.log.find("VRAM " + std::to_string(reserve) + " MiB kept free: the expert cache 160 -> " +
                            std::to_string(shrunk.slots) + " of 160 slots"),
            std::string::npos)
      << shrunk.log;
  EXPECT_NE(shrunk.log.find("VRAM reserve_mib=" + std::to_string(reserve) +
                            " expert_slots=" + std::to_string(shrunk.slots) + " expert_slots_full=160 "),
            std::string::npos)
      << shrunk.log;
  EXPECT_NE(shrunk.log.find("experts moved from the cache to RAM"), std::string::npos) << shrunk.log;
  EXPECT_FALSE(rig.file.live_swaps());  // a VRAM request keeps the registration
  ASSERT_NO_FATAL_FAILURE(rig.check("after the shrink"));

  struct Refusal {
    int64_t reserve;
    bool elastic;
    const char* message;
  };
  const Refusal refusals[] = {
      {255, true,
       "VRAM: a reserve below 256 MiB is too small for what is allocated after loading; the smallest safe value is "
       "256"},
      {-1, false, "VRAM needs an engine started with --vram-elastic (one NVIDIA GPU, --serve)"},
  };
  for (const Refusal& r : refusals) {
    rig.opts.vram_elastic = r.elastic;
    const Call c = resize(rig, r.reserve);
    EXPECT_EQ(c.result.code, 2) << r.reserve;
    EXPECT_EQ(c.result.message.rfind(r.message, 0), 0u) << c.result.message;
    EXPECT_EQ(c.slots, shrunk.slots);
  }
  rig.opts.vram_elastic = true;

  // A growth whose third copy fails keeps the two that landed; the next request refills the
  // rest although the cache is mapped whole by then.
  const size_t displaced = rig.engine->displaced.size();
  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 3);
  const Call failed = resize(rig, -1);
  EXPECT_EQ(failed.result.code, 2);
  EXPECT_EQ(failed.result.message.rfind("VRAM: refilling the cache failed: ", 0), 0u) << failed.result.message;
  EXPECT_EQ(rig.engine->displaced.size(), displaced - 2);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the failed growth"));

  const Call grown = resize(rig, -1);
  ASSERT_EQ(grown.result.code, 0) << grown.result.message;
  EXPECT_EQ(grown.slots, kSlots);
  EXPECT_NE(grown.log.find("VRAM 256 MiB kept free: the expert cache 160 -> 160"),
            std::string::npos)
      << grown.log;
  EXPECT_EQ(rig.slot_of, rig.before);
  EXPECT_TRUE(rig.engine->displaced.empty());
  ASSERT_NO_FATAL_FAILURE(rig.check("after the growth"));
}

// An exclusive peer tier (no RAM copy to come back from) cannot sleep: SLEEP warns and succeeds, the peer keeps its
// slots and the reply counts them; WAKE brings back what slept. A VRAM request is refused beside
// a peer card.
TEST(ServeVram, APeerThatCannotSleep) {
  VramRig rig(Peer::exclusive);
  const Call slept = release(rig, true);
  ASSERT_EQ(slept.result.code, 0) << slept.result.message;
  EXPECT_NE(slept.log.find("SLEEP: the peer tier on CUDA1 stays as it is (peer experts: an exclusive tier has no RAM copy to come back from)"),
            std::string::npos)
      << slept.log;
  EXPECT_EQ(slept.log.find("gave VRAM back"), std::string::npos) << slept.log;
  EXPECT_EQ(slept.slots, rig.cache.usable_slots + 8);
  EXPECT_TRUE(peer_holds(rig, 1, kExperts - 1));
  const Call request = resize(rig, 300);
  EXPECT_EQ(request.result.message, "VRAM: not with a peer card (gpu-mode peer)");
  const Call woke = release(rig, false);
  ASSERT_EQ(woke.result.code, 0) << woke.result.message;
  EXPECT_NE(woke.log.find("WAKE: the peer tier is back; "), std::string::npos) << woke.log;
  EXPECT_EQ(woke.slots, kSlots + 8);
  ASSERT_NO_FATAL_FAILURE(rig.check("after WAKE"));
}

// A segmented peer tier gives its VRAM back on SLEEP; a WAKE whose peer cannot map its slots
// again fails with the peer's text after the main card and the RAM copy came back; the next
// WAKE brings the peer back with its experts' bytes.
TEST(ServeVram, AFailedPeerWakeFailsWithItsText) {
  VramRig rig(Peer::sleeps);
  const Call slept = release(rig, true);
  ASSERT_EQ(slept.result.code, 0) << slept.result.message;
  EXPECT_NE(slept.log.find("SLEEP: the peer tier gave VRAM back; "), std::string::npos) << slept.log;
  EXPECT_EQ(rig.card.slots.usable_slots, 0);
  EXPECT_EQ(slept.slots, rig.cache.usable_slots);

  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
  const Call failed = release(rig, false);
  EXPECT_EQ(failed.result.code, 2);
  EXPECT_EQ(failed.result.message,
            "WAKE: the peer card's tier could not come back (peer experts: the driver has no VRAM for another "
            "expert-cache segment)");
  EXPECT_EQ(rig.cache.usable_slots, kSlots);
  EXPECT_FALSE(rig.file.live_swaps());
  ASSERT_NO_FATAL_FAILURE(rig.check("after the failed WAKE"));

  const Call woke = release(rig, false);
  ASSERT_EQ(woke.result.code, 0) << woke.result.message;
  EXPECT_EQ(woke.slots, kSlots + 8);
  for (int64_t e = 0; e < 8; ++e) EXPECT_TRUE(peer_holds(rig, 1, kExperts - 1 - e)) << e;
}

// The elastic KV's refill after a shrink: a copy that fails part-way keeps the fills that
// landed (their pairs leave the displaced list) and gives the other slots back, so no slot is
// listed for an expert whose bytes never reached it; the next refill brings the rest back into
// their old slots. A growth the headroom limits leaves the pairs above the new end displaced.
TEST(ServeVram, KvRefillKeepsTheFillsThatLanded) {
  VramRig rig;
  std::string error, status;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.engine->vram_step("VRAM 1073741824", error, 1, &status)) << error;
  const size_t shrunk = rig.engine->displaced.size();
  ASSERT_GT(shrunk, 8u);
  // A growth of one segment: between 2 and 3 MiB of headroom.
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  rig.opts.vram_reserve_mib = static_cast<int32_t>(free >> 20) - 2;
  const int64_t before_end = rig.cache.used_bytes();
  ASSERT_TRUE(rig.engine->kv_refill(error)) << error;
  EXPECT_EQ(rig.cache.used_bytes(), before_end + static_cast<int64_t>(kSegment));
  for (const qs::QfnEngine::DisplacedExpert& d : rig.engine->displaced) EXPECT_GE(d.slot, rig.cache.usable_slots);
  EXPECT_EQ(rig.engine->displaced.size(), static_cast<size_t>(kSlots - rig.cache.usable_slots));
  ASSERT_NO_FATAL_FAILURE(rig.check("after a growth of one segment"));

  rig.opts.vram_reserve_mib = 64;
  const size_t left = rig.engine->displaced.size();
  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 5);
  EXPECT_FALSE(rig.engine->kv_refill(error));
  EXPECT_EQ(error.rfind("elastic KV: refilling the cache failed: ExpertCache::fill_slot_queued: ", 0), 0u) << error;
  EXPECT_EQ(rig.engine->displaced.size(), left - 4);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the failed refill"));

  ASSERT_TRUE(rig.engine->kv_refill(error)) << error;
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rig.engine->displaced.empty());
  EXPECT_EQ(rig.slot_of, rig.before);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the second refill"));
}

// A displaced slot whose layer has no candidate left (no expert of layer 0 without a slot has a
// RAM copy any more) is skipped and leaves the list; layer 1's experts go back to their slots.
TEST(ServeVram, KvRefillSkipsALayerWithoutCandidates) {
  VramRig rig;
  std::string error, status;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.engine->vram_step("VRAM 1073741824", error, 1, &status)) << error;
  testing::internal::GetCapturedStderr();
  std::vector<qs::QfnEngine::DisplacedExpert> layer0, layer1;
  for (const auto& d : rig.engine->displaced) (d.expert / rig.E == 0 ? layer0 : layer1).push_back(d);
  ASSERT_FALSE(layer0.empty());
  ASSERT_FALSE(layer1.empty());
  for (int64_t e = 0; e < rig.E; ++e)
    if (rig.slot_of[static_cast<size_t>(e)] < 0) rig.file.evict(0, e);
  ASSERT_TRUE(rig.engine->kv_refill(error)) << error;
  EXPECT_TRUE(rig.engine->displaced.empty());
  for (const auto& d : layer0) EXPECT_EQ(rig.slot_of[static_cast<size_t>(d.expert)], -1) << d.expert;
  for (const auto& d : layer1) EXPECT_EQ(rig.slot_of[static_cast<size_t>(d.expert)], d.slot) << d.expert;
  ASSERT_NO_FATAL_FAILURE(rig.check("after the refill", 1));
}

// Before the cache shrinks to 150 slots, the routed experts of its last 10 slots move into the
// slots of the coldest lower experts (equal scores: the higher slot first); those leave VRAM
// for their RAM copies and keep the tail slot in the displaced list. A tail expert whose slot
// is lent comes from its RAM copy.
TEST(ServeVram, TailExpertsMoveDownBeforeAShrink) {
  VramRig rig;
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.engine->move_to_ram_homes(0, error)) << error;  // every expert gets a RAM copy
  testing::internal::GetCapturedStderr();
  const int64_t L = rig.L, E = rig.E;
  std::vector<float>& scores = rig.engine->pool_window.route_counts;
  scores.assign(static_cast<size_t>(L * E), 1.0f);
  std::vector<int64_t> by_slot(static_cast<size_t>(kSlots), -1);
  for (int64_t f = 0; f < L * E; ++f)
    if (rig.slot_of[static_cast<size_t>(f)] >= 0) by_slot[static_cast<size_t>(rig.slot_of[static_cast<size_t>(f)])] = f;
  // Tail: slots 150..159. Slots 150 and 152 (layer 0) and 151 (layer 1) are routed; the rest of
  // the tail is cold. Below the tail, slots 10 and 20 (layer 0) and 11 (layer 1) are cold.
  for (int64_t s = 150; s < kSlots; ++s) scores[static_cast<size_t>(by_slot[static_cast<size_t>(s)])] = 0.0f;
  for (int64_t s : {150, 151, 152}) scores[static_cast<size_t>(by_slot[static_cast<size_t>(s)])] = 9.0f;
  for (int64_t s : {10, 11, 20}) scores[static_cast<size_t>(by_slot[static_cast<size_t>(s)])] = 0.5f;
  const std::vector<int32_t> lent = {static_cast<int32_t>(by_slot[152])};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.engine->tail_moves(150, "elastic KV", error, &lent)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("elastic KV: 3 of the 3 routed experts in the cache's last 10 slots moved below them (1 from RAM, "),
            std::string::npos)
      << log;
  // Layer 0's movers (slots 150, 152) take slots 20 then 10; layer 1's (slot 151) takes 11.
  EXPECT_EQ(rig.slot_of[static_cast<size_t>(by_slot[150])], 20);
  EXPECT_EQ(rig.slot_of[static_cast<size_t>(by_slot[152])], 10);
  EXPECT_EQ(rig.slot_of[static_cast<size_t>(by_slot[151])], 11);
  for (int64_t s : {10, 11, 20}) EXPECT_EQ(rig.slot_of[static_cast<size_t>(by_slot[static_cast<size_t>(s)])], -1) << s;
  ASSERT_EQ(rig.engine->displaced.size(), 3u);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the tail moves"));
  // Nothing left to move: routed tail experts are gone, the log counts none.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.engine->tail_moves(150, "elastic KV", error, nullptr)) << error;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("elastic KV: 0 of the 0 routed experts"), std::string::npos);
}

// After a large KV growth the second card takes the evicted experts that route more than the
// ones it holds, layer by layer, while the evicted one is strictly hotter; queued takes reach
// the prompt split's plan only where the plan still gives the slot the held expert. A card
// with swaps pending takes nothing.
TEST(ServeVram, PeerTakes) {
  VramRig rig(Peer::sleeps);
  const int64_t E = rig.E;
  std::vector<float>& scores = rig.engine->pool_window.route_counts;
  scores.assign(static_cast<size_t>(rig.L * E), 0.0f);
  const auto flat = [&](int64_t l, int64_t e) { return static_cast<int32_t>(l * E + e); };
  // Off the main card and the peer: layer 1's experts 80..83, layer 0's 80. The card holds
  // layer 1's experts 88..95; 95 is hot.
  for (int64_t e : {80, 81, 82}) scores[static_cast<size_t>(flat(1, e))] = 5.0f;
  scores[static_cast<size_t>(flat(0, 80))] = 7.0f;
  scores[static_cast<size_t>(flat(1, 95))] = 9.0f;
  const std::vector<int32_t> evicted = {flat(1, 83), flat(1, 80), flat(1, 81), flat(1, 82), flat(0, 80)};

  // Queued: the three hot ones take the slots of 88, 89 and 90 (the coldest, in order).
  rig.engine->peer_defer = true;
  std::string error;
  ASSERT_TRUE(rig.engine->peer_take(evicted, error)) << error;
  ASSERT_EQ(rig.engine->peer_pending.size(), 3u);
  EXPECT_EQ(rig.engine->peer_pending_experts, evicted.size());
  std::vector<std::pair<int32_t, int32_t>> wanted;
  for (const auto& t : rig.engine->peer_pending) wanted.emplace_back(t.held, t.expert);
  EXPECT_EQ(wanted, (std::vector<std::pair<int32_t, int32_t>>{
                        {flat(1, 88), flat(1, 80)}, {flat(1, 89), flat(1, 81)}, {flat(1, 90), flat(1, 82)}}));
  EXPECT_TRUE(peer_holds(rig, 1, 88));  // nothing placed yet
  // The plan gives slot s88 expert 88 (taken), slot s89 another expert (stays queued).
  const int32_t s88 = rig.card.slot_for(1, 88), s89 = rig.card.slot_for(1, 89);
  std::vector<std::pair<int32_t, int32_t>> plan = {{flat(1, 88), s88}, {flat(1, 50), s89}};
  rig.engine->apply_peer_takes(plan);
  EXPECT_EQ(plan[0].first, flat(1, 80));
  EXPECT_EQ(plan[1].first, flat(1, 50));
  EXPECT_EQ(rig.engine->peer_applied, 1);
  EXPECT_EQ(rig.engine->peer_pending.size(), 2u);

  // At once: the card places them and logs it.
  rig.engine->peer_defer = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.engine->peer_take(evicted, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("elastic KV: the peer took 3 of the 5 experts the KV moved off CUDA0 ("), std::string::npos) << log;
  for (int64_t e : {80, 81, 82, 91, 95}) EXPECT_TRUE(peer_holds(rig, 1, e)) << e;
  for (int64_t e : {83, 88, 89, 90}) EXPECT_LT(rig.card.slot_for(1, e), 0) << e;

  // Pending swaps on the card: nothing is taken.
  rig.card.pending_refills.emplace_back(flat(1, 83), 0);
  scores[static_cast<size_t>(flat(1, 83))] = 50.0f;
  ASSERT_TRUE(rig.engine->peer_take({flat(1, 83)}, error)) << error;
  EXPECT_LT(rig.card.slot_for(1, 83), 0);
  rig.card.pending_refills.clear();
}

// The PROBE lines the session passes on, and the probe environment: the RAM copies the
// environment reads are the experts' pack bytes, experts only in VRAM read as none, and the
// second card's path comes with its device.
TEST(ServeProbe, CommandsAndEnvironment) {
  VramRig rig(Peer::exclusive);
  qs::QfnSession session(*rig.engine, 0);
  struct Case {
    const char* line;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"PROBE set share=1.5", 2, "PROBE: bad setting share=1.5"},
      {"PROBE set share=0", 1, "PROBE set: share= is not offered by this engine (its prompt reads take no CPU share)"},
      {"PROBE adapt", 2,
       "PROBE adapt: needs the adaptive tier on the main card (--adapt-every and --adapt-swaps above 0, no layer "
       "split)"},
      {"PROBE adaptive", 1, "PROBE: expected PROBE rates, PROBE set or PROBE adapt"},
      {"PROBE", 1, "PROBE: expected PROBE rates, PROBE set or PROBE adapt"},
  };
  for (const Case& c : cases) {
    const model::Result r = session.probe_command(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.message, c.message) << c.line;
  }
  core::ProbeEnv env;
  ASSERT_EQ(session.probe_env(env).code, 0);
  EXPECT_EQ(env.layers, rig.L);
  EXPECT_EQ(env.experts, rig.E);
  EXPECT_EQ(env.layout.size(), static_cast<size_t>(rig.L));
  EXPECT_EQ(env.peer_device, 1);
  EXPECT_NE(env.peer_path, nullptr);
  ASSERT_TRUE(env.blob);
  // Experts 0..79 of both layers sit in the cache, the others in the RAM copy.
  EXPECT_EQ(env.blob(0, 0), nullptr);
  EXPECT_TRUE(rig.pack.equals(1, kExperts - 1, env.blob(1, kExperts - 1)));
  EXPECT_EQ(env.blob(rig.L, 0), nullptr);
  EXPECT_EQ(env.blob(0, -1), nullptr);

  VramRig single;
  core::ProbeEnv alone;
  qs::QfnSession one(*single.engine, 0);
  ASSERT_EQ(one.probe_env(alone).code, 0);
  EXPECT_EQ(alone.peer_device, -1);
  EXPECT_EQ(alone.peer_path, nullptr);
}
}  // namespace
}  // namespace serve_vram_cases
}  // namespace trevik::test
