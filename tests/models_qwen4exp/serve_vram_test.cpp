// SLEEP, WAKE and "VRAM [reserve_mib]" on the serve engine, in process: a small pack of routed
// experts, a main card with a segmented slot cache of 160 slots (2 MiB segments), a registered
// RAM copy of the other experts and an optional second card. After every step each listed slot
// holds its expert's pack bytes and the slot counts are the mapped ones.
// The prompt path's cache-slot loan on the same rig: a read's buffers in lent slots or in memory of
// their own, the loan kept, widened and shrunk, and the give-back.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "core/peer_experts.h"
#include "core/ram_guard.h"
#include "hostcuda/testing.h"
#include "kernels/qsa/qsa_records.h"
#include "platform/device_caches.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/options.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/dec_moe_rings.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/state/native_state.h"
#include "ngram/ple_table.h"
#include "pack/weight_loader.h"
#include "platform/gpu/vmm.h"
#include "tests/core_experts/expert_pack.h"
#include "tests/core_experts/fake_host.h"
#include "tests/models_qwen4exp/dflash_pack.h"
#include "tests/ngram_ple/ple_fixture.h"
#include "tests/support/temp_tree.h"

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

// The main session and further slot sessions over two attention layers of the default geometry,
// carved with their KV in elastic pools that back `window` cells at first (0: whole KV).
struct ElasticSessions {
  q::StateGeometry g{};
  std::vector<std::unique_ptr<q::NativeState>> states;
  std::vector<void*> blocks;
  ElasticSessions(int64_t window, int64_t cells, int32_t count, bool whole_last = false) {
    for (int32_t i = 0; i < count; ++i) {
      q::set_elastic_step(whole_last && i == count - 1 ? 0 : window);
      const uint64_t bytes = i == 0 ? q::native_session_bytes(g, cells, 10, 0, 8) : q::native_slot_bytes(g, cells, 0, 8);
      void* block = nullptr;
      EXPECT_EQ(cudaMalloc(&block, bytes), cudaSuccess);
      blocks.push_back(block);
      states.push_back(std::make_unique<q::NativeState>());
      const uint64_t used = i == 0 ? q::NativeState::carve(g, cells, 10, block, *states.back(), 0, 8)
                                   : q::NativeState::carve_slot(g, cells, block, *states.back(), *states.front(), 0, 8);
      EXPECT_NE(used, 0u) << "slot " << i;
    }
    q::set_elastic_step(0);
  }
  ~ElasticSessions() {
    for (size_t i = states.size(); i-- > 0;) {
      states[i]->release_layers();
      cudaFree(blocks[i]);
    }
  }
};

class VramRig {
 public:
  explicit VramRig(Peer peer = Peer::none, const std::string& main_card = "5090:sm4:128m:nonuma",
                   int64_t slots = kSlots)
      : host(8 * core::testing_support::kGiB), pack({core::testing_support::kQ4K, core::testing_support::kQ4K}, kExperts) {
    hostcuda::configure_cards(peer == Peer::none ? main_card : main_card + ",5090:sm4:1g:nonuma");
    trevik::platform::reset_device_caches();
    cudaSetDevice(0);
    // The shape below is the default (flash) width, which the prompt kernels' flash copy takes:
    // set here, not left to whatever model an earlier test in the process loaded.
    saved_geometry_ = kernels::native_geometry();
    kernels::set_native_geometry(0);
    saved_guard_ = core::ram_guard_bytes();
    core::set_ram_guard(0);
    std::string err;
    L = pack.layers();
    E = pack.experts();
    EXPECT_TRUE(file.open(pack.section(), L, E, err)) << err;
    cache.segment_bytes = static_cast<int64_t>(kSegment);
    EXPECT_TRUE(cache.create(slots, L, E, static_cast<int64_t>(core::testing_support::kBlobQ4K), err)) << err;
    for (int64_t f = 0; f < slots; ++f) {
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
    qs::EngineRefs& r = refs;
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
  // The engine again over sessions whose KV is elastic with that window (0: whole), `count`
  // slots of `cells` cells each (slot 0 the main session), run by as many slots at once.
  void elastic(int64_t window, int64_t cells, int32_t count, bool whole_last = false) {
    engine.reset();
    kv = std::make_unique<ElasticSessions>(window, cells, count, whole_last);
    refs.main_state = kv->states.front().get();
    refs.slot_states.clear();
    for (auto& s : kv->states) refs.slot_states.push_back(s.get());
    refs.kv_window_cells = window;
    opts.vram_elastic = false;
    opts.max_running = count;
    opts.slots = count;
    opts.max_context = cells;
    engine = std::make_unique<qs::QfnEngine>(refs);
  }
  // The reserve that leaves `bytes` (to 1 MiB) of headroom above the reserve and the windows' room.
  void leave_headroom(int64_t bytes) {
    size_t free = 0, total = 0;
    cudaMemGetInfo(&free, &total);
    opts.vram_reserve_mib = static_cast<int32_t>((static_cast<int64_t>(free) - (int64_t{112} << 20) - bytes) >> 20);
  }
  ~VramRig() {
    engine.reset();
    kv.reset();
    card.release();
    cudaSetDevice(0);
    cudaFree(residency_dev);
    file.close();
    cudaDeviceSynchronize();
    cudaGetLastError();
    core::set_ram_guard(saved_guard_);
    kernels::set_native_geometry(saved_geometry_);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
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
  qs::EngineRefs refs;
  std::unique_ptr<ElasticSessions> kv;
  std::unique_ptr<qs::QfnEngine> engine;

 private:
  uint64_t saved_guard_ = 0;
  int32_t saved_geometry_ = 0;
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

// The engine hands its peer cards to the verify engine's tail: the second card as the peer, the
// other present cards as further peers (a card without a device is skipped); each view reads its
// card's own residency table and slot addresses, and a second hand-over replaces the first.
TEST(ServeVram, PeerCardsGoToTheVerifyEngine) {
  VramRig rig(Peer::exclusive);
  std::string err;
  core::PeerExperts further, absent;
  ASSERT_TRUE(further.setup(1, &rig.file, rig.L, rig.E, 256, 256, err)) << err;
  ASSERT_TRUE(further.fill({{0, 3}}, rig.file, err)) << err;
  cudaSetDevice(0);
  struct Case {
    const char* name;
    bool second;
    bool more;
    int further_count;
  };
  const Case cases[] = {{"no peer", false, false, 0},
                        {"the second card", true, false, 0},
                        {"the second card and a further one", true, true, 1},
                        {"further cards only", false, true, 1}};
  // The view of card p holds its table and its slots' device addresses.
  const auto same = [&](const q::TailPeerView& v, core::PeerExperts& p, int64_t layer, int64_t expert) {
    EXPECT_EQ(v.device, p.device);
    EXPECT_EQ(v.residency, p.slot_of.data());
    const int32_t slot = p.slot_for(layer, expert);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(v.residency[layer * rig.E + expert], slot);
    ASSERT_TRUE(v.slot_address);
    EXPECT_EQ(v.slot_address(slot), reinterpret_cast<uint64_t>(p.slots.slot_ptr(slot)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qs::EngineRefs refs = rig.engine->refs;
    refs.second_card = c.second ? &rig.card : nullptr;
    refs.more_peers.clear();
    if (c.more) refs.more_peers = {&absent, &further};
    qs::QfnEngine engine(refs);
    for (int round = 0; round < 2; ++round) {
      engine.hand_peers_to_verify();
      ASSERT_EQ(engine.verify.peer != nullptr, c.second);
      if (c.second) same(*engine.verify.peer, rig.card, 1, kExperts - 1);
      ASSERT_EQ(static_cast<int>(engine.verify.further_peers.size()), c.further_count);
      if (c.further_count == 1) same(*engine.verify.further_peers[0], further, 0, 3);
    }
  }
  further.release();
  cudaSetDevice(0);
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
      {"PROBE set share=0.25 share=0", 0, ""},
      {"PROBE set share=0.5 share=-1", 2, "PROBE: bad setting share=-1"},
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
  // The settings before a bad one were taken: the reads' CPU share is the last good one.
  EXPECT_EQ(rig.opts.prefill_cpu_share, 0.5);
  core::ProbeEnv env;
  ASSERT_EQ(session.probe_env(env).code, 0);
  EXPECT_EQ(env.layers, rig.L);
  EXPECT_EQ(env.experts, rig.E);
  EXPECT_EQ(env.layout.size(), static_cast<size_t>(rig.L));
  EXPECT_EQ(env.peer_device, 1);
  // The path is a fresh set of decode MoE rings; this pack's 256-wide experts are no form of the
  // peer kernel, which it says before touching a card.
  ASSERT_NE(dynamic_cast<qs::DecMoeRings*>(env.peer_path.get()), nullptr);
  std::string reason;
  EXPECT_FALSE(env.peer_path->prepare(env, env.layout.front(), reason));
  EXPECT_EQ(reason, "format_not_covered");
  core::ProbeEnv again;
  ASSERT_EQ(session.probe_env(again).code, 0);
  EXPECT_NE(again.peer_path, env.peer_path);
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
  EXPECT_NE(dynamic_cast<qs::DecMoeRings*>(alone.peer_path.get()), nullptr);
}

// ---- PROBE adapt ----

struct Reply {
  model::Result result;
  std::string out;
};

Reply probe(VramRig& rig, const std::string& line) {
  qs::QfnSession session(*rig.engine, 0);
  Reply r;
  testing::internal::CaptureStdout();
  r.result = session.probe_command(line);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// The reply line without its elapsed time, which the test cannot know: "" when the line does not
// end in " ms=<digits>\n".
std::string without_ms(const std::string& out) {
  const size_t at = out.rfind(" ms=");
  if (at == std::string::npos || out.empty() || out.back() != '\n') return "";
  const std::string ms = out.substr(at + 4, out.size() - at - 5);
  if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos) return "";
  return out.substr(0, at);
}

// The routing counts' hottest RAM-copy experts brought in by the upkeep's rounds.
void run_round(VramRig& rig, const std::vector<int64_t>& hot) {
  qs::QfnEngine& e = *rig.engine;
  for (int64_t f : hot) e.pool_window.route_counts[static_cast<size_t>(f)] = 100.0f;
  std::string error;
  const int64_t rounds = e.rounds_total;
  for (int i = 0; i < 12 && (e.tier->adapt_state != 0 || e.rounds_total == rounds); ++i)
    ASSERT_TRUE(e.window_upkeep(1, error)) << error;
  ASSERT_EQ(e.tier->adapt_state, 0);
  for (int64_t f : hot) ASSERT_GE(rig.slot_of[static_cast<size_t>(f)], 0) << "the round did not bring " << f << " in";
}

std::vector<int64_t> ram_experts(const VramRig& rig, size_t count) {
  std::vector<int64_t> out;
  for (int64_t f = 0; f < rig.L * rig.E && out.size() < count; ++f)
    if (rig.slot_of[static_cast<size_t>(f)] < 0) out.push_back(f);
  return out;
}

// The refusals leave the placement, the counts and the settings as they were; right after the
// start nothing moves; after adaptive rounds the start placement comes back with the new
// settings, the counts cleared and the reply line counting the copies; every listed slot then
// holds its expert's pack bytes.
TEST(ServeProbe, AdaptRestoresTheStartPlacement) {
  VramRig rig;
  qs::QfnEngine& e = *rig.engine;
  // Without the tier.
  Reply none = probe(rig, "PROBE adapt");
  EXPECT_EQ(none.result.code, 2);
  EXPECT_EQ(none.result.message,
            "PROBE adapt: needs the adaptive tier on the main card (--adapt-every and --adapt-swaps above 0, no layer "
            "split)");
  rig.opts.adapt_every = 4;
  ASSERT_EQ(e.adapt_setup(), 0);
  e.keep_start_placement();
  std::vector<float>& counts = e.pool_window.route_counts;
  const std::vector<int64_t> hot = ram_experts(rig, 3);
  ASSERT_NO_FATAL_FAILURE(run_round(rig, hot));
  const std::vector<int32_t> adapted = rig.slot_of;
  counts[5] = 7.0f;
  const std::vector<float> counts_before = counts;

  struct Refusal {
    const char* what;
    const char* line;
    int code;
    const char* message;
    std::function<void(bool on)> state;  // set up (true) and undone (false)
  };
  const std::string range = "PROBE adapt: every and swaps must be at least 1, decay between 0 and 1";
  const Refusal refusals[] = {
      {"swaps=0", "PROBE adapt swaps=0", 2, range.c_str(), nullptr},
      {"decay=1", "PROBE adapt decay=1", 2, range.c_str(), nullptr},
      {"every=0", "PROBE adapt every=0", 2, range.c_str(), nullptr},
      {"an unknown setting", "PROBE adapt foo", 2, "PROBE adapt: bad setting foo", nullptr},
      {"an empty value", "PROBE adapt every=", 2, "PROBE adapt: bad setting every=", nullptr},
      {"no blank after adapt", "PROBE adaptive", 1, "PROBE: expected PROBE rates, PROBE set or PROBE adapt", nullptr},
      {"a profile that cannot be read", "PROBE adapt profile=/nonexistent/profile.bin", 2, nullptr, nullptr},
      {"a prompt's loan out", "PROBE adapt", 2, "PROBE adapt: a prompt's loan is still out",
       [&](bool on) {
         if (on) {
           e.prompt_cards.emplace_back();
           e.prompt_cards.back().lent.push_back({0, 0});
         } else {
           e.prompt_cards.pop_back();
         }
       }},
      {"an exclusive peer tier", "PROBE adapt", 2, "PROBE adapt: not with more than one peer card or an exclusive peer tier",
       [&](bool on) {
         // A second card whose tier is exclusive: the flag as the tier's set-up sets it.
         e.refs.second_card = on ? &rig.card : nullptr;
         rig.card.device = on ? 1 : -1;
         e.tier->peer_exclusive = on;
       }},
      {"a layer split", "PROBE adapt", 2,
       "PROBE adapt: needs the adaptive tier on the main card (--adapt-every and --adapt-swaps above 0, no layer "
       "split)",
       [&](bool on) { e.tier->adaptive_allowed = !on; }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    if (r.state) r.state(true);
    const Reply got = probe(rig, r.line);
    if (r.state) r.state(false);
    EXPECT_EQ(got.result.code, r.code);
    if (r.message != nullptr) {
      EXPECT_EQ(got.result.message, r.message);
    } else {
      EXPECT_EQ(got.result.message.rfind("PROBE adapt: ", 0), 0u) << got.result.message;
    }
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(rig.slot_of, adapted);
    EXPECT_EQ(counts, counts_before);
    EXPECT_EQ(e.tier->settings().adapt_every, 4);
  }

  // The restore: the slots the rounds gave to the hot experts go back to their start experts.
  int64_t changed = 0;
  for (size_t f = 0; f < adapted.size(); ++f) changed += rig.before[f] >= 0 && adapted[f] != rig.before[f];
  ASSERT_EQ(changed, static_cast<int64_t>(hot.size()));
  const Reply restored = probe(rig, "PROBE adapt every=2 swaps=3 every=5 decay=0.5");
  ASSERT_EQ(restored.result.code, 0) << restored.result.message;
  EXPECT_EQ(restored.result.message, "");
  EXPECT_EQ(without_ms(restored.out),
            "PROBE end adapt every=5 swaps=3 decay=0.500 moved=" + std::to_string(changed) + " peer_moved=0 kept=0")
      << restored.out;
  EXPECT_EQ(rig.slot_of, rig.before);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the restore", 0));
  EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](float c) { return c == 0.0f; }));
  EXPECT_EQ(e.adapt_windows, 0);
  EXPECT_EQ(e.tier->settings().adapt_every, 5);
  EXPECT_EQ(e.tier->settings().adapt_swaps, 3);
  EXPECT_EQ(e.tier->adapt_decay, 0.5f);
  EXPECT_EQ(rig.opts.adapt_every, 5);
  EXPECT_TRUE(rig.opts.adapt_decay_given);

  // Again right away: nothing moves, and the settings stay.
  const Reply again = probe(rig, "PROBE adapt");
  ASSERT_EQ(again.result.code, 0) << again.result.message;
  EXPECT_EQ(without_ms(again.out), "PROBE end adapt every=5 swaps=3 decay=0.500 moved=0 peer_moved=0 kept=0")
      << again.out;
  EXPECT_EQ(rig.slot_of, rig.before);

  // The rounds go on under the new settings: a hot expert comes in again.
  ASSERT_NO_FATAL_FAILURE(run_round(rig, {hot[0]}));
  ASSERT_NO_FATAL_FAILURE(rig.check("a round after the restore", 0));
}

// With live swaps (the RAM copy's registration dropped, swap places for the cached experts) the
// restore leaves every slot holding its expert's pack bytes and every expert without a slot
// reading its pack bytes from RAM.
TEST(ServeProbe, AdaptUnderLiveSwapsLeavesEveryCopyRight) {
  VramRig rig;
  // Places for the cached experts' RAM copies, then the registration dropped.
  std::vector<std::pair<int, int>> cached;
  for (int64_t f = 0; f < rig.L * rig.E; ++f)
    if (rig.slot_of[static_cast<size_t>(f)] >= 0) cached.emplace_back(static_cast<int>(f / rig.E), static_cast<int>(f % rig.E));
  long long places = 0;
  ASSERT_GT(rig.file.make_swap_places(cached, nullptr, true, places), 0u);
  ASSERT_GE(places, 2);
  std::string err;
  ASSERT_TRUE(rig.file.begin_live_swaps(err)) << err;
  qs::QfnEngine& e = *rig.engine;
  rig.opts.adapt_every = 4;
  ASSERT_EQ(e.adapt_setup(), 0);
  e.keep_start_placement();
  const std::vector<int64_t> hot = ram_experts(rig, 2);
  ASSERT_NO_FATAL_FAILURE(run_round(rig, hot));
  ASSERT_NO_FATAL_FAILURE(rig.check("after the round"));
  const Reply r = probe(rig, "PROBE adapt");
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  EXPECT_EQ(without_ms(r.out), "PROBE end adapt every=4 swaps=96 decay=0.850 moved=2 peer_moved=0 kept=0") << r.out;
  EXPECT_EQ(rig.slot_of, rig.before);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the restore"));
}

// A profile placement: the slots the start's profile filled go to the new profile's best experts,
// main card first; experts already in VRAM stay in their slots, the others come in, and the
// profile's ranks become the tier's.
TEST(ServeProbe, AdaptPlacesAProfile) {
  VramRig rig;
  // The start's profile: the cached experts in slot order.
  std::vector<std::pair<int32_t, int32_t>> by_slot(static_cast<size_t>(kSlots));
  for (int64_t f = 0; f < rig.L * rig.E; ++f)
    if (const int32_t s = rig.slot_of[static_cast<size_t>(f)]; s >= 0)
      by_slot[static_cast<size_t>(s)] = {static_cast<int32_t>(f / rig.E), static_cast<int32_t>(f % rig.E)};
  rig.refs.profile_pairs = by_slot;
  rig.engine = std::make_unique<qs::QfnEngine>(rig.refs);
  qs::QfnEngine& e = *rig.engine;
  rig.opts.adapt_every = 4;
  ASSERT_EQ(e.adapt_setup(), 0);
  e.keep_start_placement();
  // The new profile: the RAM experts first, then the cached ones from the last slot down, with an
  // expert named twice and one outside the model (both skipped).
  std::vector<core::ExpertPair> pairs;
  for (int64_t f : ram_experts(rig, 1000)) pairs.emplace_back(static_cast<int32_t>(f / rig.E), static_cast<int32_t>(f % rig.E));
  const size_t from_ram = pairs.size();
  ASSERT_GT(from_ram, 0u);
  pairs.push_back(pairs.front());
  for (size_t i = by_slot.size(); i-- > 0;) pairs.push_back(by_slot[i]);
  const std::string path = ::testing::TempDir() + "probe_adapt_profile.bin";
  std::string err;
  ASSERT_TRUE(core::write_expert_profile(path, rig.L, rig.E, pairs, err)) << err;

  const Reply r = probe(rig, "PROBE adapt profile=" + path);
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  EXPECT_EQ(without_ms(r.out), "PROBE end adapt every=4 swaps=96 decay=0.850 moved=" + std::to_string(from_ram) +
                                   " peer_moved=0 kept=0")
      << r.out;
  // The wanted set is the profile's first 160 distinct experts: all the RAM ones and the cached
  // ones of the highest slots; the cached experts that stay keep their slots.
  std::vector<uint8_t> wanted(rig.slot_of.size(), 0);
  size_t dealt = 0;
  for (const auto& [l, x] : pairs) {
    const size_t f = static_cast<size_t>(int64_t{l} * rig.E + x);
    if (dealt == static_cast<size_t>(kSlots)) break;
    if (!wanted[f]) ++dealt;
    wanted[f] = 1;
  }
  for (size_t f = 0; f < rig.slot_of.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(rig.slot_of[f] >= 0, wanted[f] != 0);
    if (rig.before[f] >= 0 && wanted[f]) {
      EXPECT_EQ(rig.slot_of[f], rig.before[f]);
    }
  }
  ASSERT_NO_FATAL_FAILURE(rig.check("after the profile placement", 0));
  // The ranks: position in the new profile, first occurrence.
  const int64_t first = int64_t{pairs.front().first} * rig.E + pairs.front().second;
  EXPECT_EQ(e.tier->profile_rank[static_cast<size_t>(first)], 0);
  const int64_t last = int64_t{by_slot.front().first} * rig.E + by_slot.front().second;
  EXPECT_EQ(e.tier->profile_rank[static_cast<size_t>(last)], static_cast<int32_t>(pairs.size() - 1));

  // Back to the start placement without a profile.
  const Reply back = probe(rig, "PROBE adapt");
  ASSERT_EQ(back.result.code, 0) << back.result.message;
  EXPECT_EQ(rig.slot_of, rig.before);
  ASSERT_NO_FATAL_FAILURE(rig.check("back at the start placement", 0));
  std::remove(path.c_str());
}

// The start profile of the rigs: the cached experts in slot order.
std::vector<core::ExpertPair> slot_order(const VramRig& rig) {
  std::vector<core::ExpertPair> by_slot(static_cast<size_t>(kSlots));
  for (int64_t f = 0; f < rig.L * rig.E; ++f)
    if (const int32_t s = rig.slot_of[static_cast<size_t>(f)]; s >= 0)
      by_slot[static_cast<size_t>(s)] = {static_cast<int32_t>(f / rig.E), static_cast<int32_t>(f % rig.E)};
  return by_slot;
}

// With --expert-profile-save the engine's end writes the run's profile: the experts in VRAM at
// the end first (the ones the rounds brought in, with their routing, ahead of the others, which
// keep the start profile's order), then the rest (the evicted ones in the start profile's order,
// then the unprofiled ones by index). PROBE adapt reads the file back and, the end placement
// being the profile's, moves nothing. A save that cannot create its file, or cannot put it in
// place, is a warning in the engine's words and leaves no file behind.
TEST(ServeProbe, TheEndSavesTheRunsProfile) {
  TempTree tree;
  VramRig rig;
  const std::vector<core::ExpertPair> by_slot = slot_order(rig);
  rig.refs.profile_pairs = by_slot;
  rig.engine = std::make_unique<qs::QfnEngine>(rig.refs);
  qs::QfnEngine& e = *rig.engine;
  rig.opts.adapt_every = 4;
  const std::string path = tree.path("experts.prof");
  rig.opts.profile_save = path;
  ASSERT_EQ(e.adapt_setup(), 0);
  e.keep_start_placement();
  const std::vector<int64_t> hot = ram_experts(rig, 3);
  ASSERT_NO_FATAL_FAILURE(run_round(rig, hot));

  const auto flat = [&](const core::ExpertPair& p) { return int64_t{p.first} * rig.E + p.second; };
  const auto resident = [&](int64_t f) { return rig.slot_of[static_cast<size_t>(f)] >= 0; };
  std::vector<int64_t> want(hot.begin(), hot.end());  // equal routing: by index
  for (const core::ExpertPair& p : by_slot)
    if (resident(flat(p))) want.push_back(flat(p));
  const size_t in_vram = want.size();
  for (const core::ExpertPair& p : by_slot)
    if (!resident(flat(p))) want.push_back(flat(p));
  for (int64_t f = 0; f < rig.L * rig.E; ++f)
    if (std::find(want.begin(), want.end(), f) == want.end()) want.push_back(f);
  ASSERT_EQ(want.size(), static_cast<size_t>(rig.L * rig.E));
  for (int64_t f : hot) ASSERT_TRUE(resident(f)) << f;
  ASSERT_EQ(in_vram, static_cast<size_t>(kSlots));

  testing::internal::CaptureStderr();
  e.finish();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik serve: expert profile saved to " + path + " (exit)\n"), std::string::npos) << log;
  std::vector<core::ExpertPair> saved;
  uint64_t slots = 0;
  std::string error;
  ASSERT_TRUE(core::read_expert_profile(path, rig.L, rig.E, saved, slots, error)) << error;
  std::vector<int64_t> got;
  for (const core::ExpertPair& p : saved) got.push_back(flat(p));
  EXPECT_EQ(got, want);

  const std::vector<int32_t> placed = rig.slot_of;
  const Reply r = probe(rig, "PROBE adapt profile=" + path);
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  EXPECT_EQ(without_ms(r.out), "PROBE end adapt every=4 swaps=96 decay=0.850 moved=0 peer_moved=0 kept=0") << r.out;
  EXPECT_EQ(rig.slot_of, placed);

  // Saves that fail: no directory to create the file in; a directory where the file would go.
  std::filesystem::create_directory(tree.path("taken"));
  std::FILE* inside = std::fopen(tree.path("taken/kept").c_str(), "wb");
  ASSERT_NE(inside, nullptr);
  std::fclose(inside);
  struct Failure {
    std::string path, text;
  };
  const Failure failures[] = {
      {tree.path("missing/experts.prof"), "write_expert_profile: cannot create " + tree.path("missing/experts.prof")},
      {tree.path("taken"), "write_expert_profile: cannot write " + tree.path("taken")},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.path);
    e.tier->settings().profile_save = f.path;
    testing::internal::CaptureStderr();
    e.finish();
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned.find("expert profile saved"), std::string::npos) << warned;
    const std::string lead = "trevik serve: warning: the expert profile was not saved: ";
    const size_t at = warned.find(lead);
    ASSERT_NE(at, std::string::npos) << warned;
    EXPECT_EQ(warned.compare(at + lead.size(), f.text.size(), f.text), 0) << warned;
  }
  EXPECT_FALSE(std::filesystem::exists(tree.path("missing")));
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("taken")));
  EXPECT_TRUE(std::filesystem::exists(tree.path("taken/kept")));
  // Nothing but the saved profile and the directory: no temporary file stays.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tree.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"experts.prof", "taken"}));
}

// A profile that deals one of the second card's slots to an expert the main card holds: the
// expert stays in VRAM, is not placed on the card and counts as kept; the card's other slots go
// to the experts it holds already, which need no copy.
TEST(ServeProbe, AdaptCountsASecondCardExpertInVramAsKept) {
  VramRig rig(Peer::sleeps);
  std::vector<core::ExpertPair> by_slot(static_cast<size_t>(kSlots));
  for (int64_t f = 0; f < rig.L * rig.E; ++f)
    if (const int32_t s = rig.slot_of[static_cast<size_t>(f)]; s >= 0)
      by_slot[static_cast<size_t>(s)] = {static_cast<int32_t>(f / rig.E), static_cast<int32_t>(f % rig.E)};
  // The start's profile: the first 150 slots' experts, then the card's eight (95 down to 88).
  std::vector<core::ExpertPair> start(by_slot.begin(), by_slot.begin() + 150);
  for (int32_t x = kExperts - 1; x >= kExperts - 8; --x) start.emplace_back(1, x);
  rig.refs.profile_pairs = start;
  rig.engine = std::make_unique<qs::QfnEngine>(rig.refs);
  qs::QfnEngine& e = *rig.engine;
  rig.opts.adapt_every = 4;
  ASSERT_EQ(e.adapt_setup(), 0);
  e.keep_start_placement();
  const std::vector<int32_t> card_start = rig.card.slot_of;
  // The new profile: the same 150, then slot 155's expert, then the card's 95 down to 89.
  std::vector<core::ExpertPair> pairs(by_slot.begin(), by_slot.begin() + 150);
  pairs.push_back(by_slot[155]);
  for (int32_t x = kExperts - 1; x >= kExperts - 7; --x) pairs.emplace_back(1, x);
  const std::string path = ::testing::TempDir() + "probe_adapt_kept.bin";
  std::string err;
  ASSERT_TRUE(core::write_expert_profile(path, rig.L, rig.E, pairs, err)) << err;
  const Reply r = probe(rig, "PROBE adapt profile=" + path);
  std::remove(path.c_str());
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  EXPECT_EQ(without_ms(r.out), "PROBE end adapt every=4 swaps=96 decay=0.850 moved=0 peer_moved=0 kept=1") << r.out;
  EXPECT_EQ(rig.slot_of, rig.before);
  EXPECT_EQ(rig.card.slot_of, card_start);
  const int64_t in_vram = int64_t{by_slot[155].first} * rig.E + by_slot[155].second;
  EXPECT_LT(rig.card.slot_of[static_cast<size_t>(in_vram)], 0);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the placement", 0));
}

// The second card: a round that brings one of its experts into VRAM hands the card's slot to the
// expert that left; the restore takes the expert out of VRAM again and puts it back on the card.
TEST(ServeProbe, AdaptRestoresTheSecondCard) {
  VramRig rig(Peer::sleeps);
  qs::QfnEngine& e = *rig.engine;
  rig.opts.adapt_every = 4;
  ASSERT_EQ(e.adapt_setup(), 0);
  e.keep_start_placement();
  const std::vector<int32_t> card_start = rig.card.slot_of;
  const int64_t on_card = 1 * rig.E + (kExperts - 1);
  ASSERT_GE(rig.card.slot_of[static_cast<size_t>(on_card)], 0);
  ASSERT_LT(rig.slot_of[static_cast<size_t>(on_card)], 0);
  ASSERT_NO_FATAL_FAILURE(run_round(rig, {on_card}));
  ASSERT_NE(rig.card.slot_of, card_start) << "the round left the card as it was";
  const Reply r = probe(rig, "PROBE adapt");
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  EXPECT_EQ(without_ms(r.out), "PROBE end adapt every=4 swaps=96 decay=0.850 moved=1 peer_moved=1 kept=0") << r.out;
  EXPECT_EQ(rig.slot_of, rig.before);
  EXPECT_EQ(rig.card.slot_of[static_cast<size_t>(on_card)], card_start[static_cast<size_t>(on_card)]);
  EXPECT_TRUE(peer_holds(rig, 1, kExperts - 1));
  ASSERT_NO_FATAL_FAILURE(rig.check("after the restore", 0));
}

// ---- The prompt path's cache-slot loan ----

// A card whose buffers take `per_slot` tokens a slot of `cache`, counting the chunks asked for.
qs::PromptCard loan_card(core::ExpertCache& cache, int64_t per_slot, std::vector<int64_t>* asked = nullptr) {
  qs::PromptCard c;
  c.cache = &cache;
  c.first_layer = 0;
  c.layer_end = cache.n_layers;
  const uint64_t slot = static_cast<uint64_t>(cache.slot_bytes);
  c.chunk_bytes = [slot, per_slot, asked](int64_t tokens) {
    if (asked != nullptr) asked->push_back(tokens);
    return static_cast<uint64_t>((tokens + per_slot - 1) / per_slot) * slot;
  };
  return c;
}

// The chunk searches and the lend rule: a fixed chunk halves under the plain rule until a value
// below 512 fails, auto takes the largest multiple of 256 under the strict rule, a card keeps
// 128 slots whatever it lends; the bytes from a slot to the arena's end; the own buffer's room.
TEST(ServeLoan, ChunkSearchesLendRuleAndOwnBufferRoom) {
  std::string err;
  core::ExpertCache small, wide;
  ASSERT_TRUE(small.create(1628, 1, 1, 256, err)) << err;  // 1500 tokens' buffers + 128 kept
  ASSERT_TRUE(wide.create(40000, 1, 1, 256, err)) << err;
  std::vector<int64_t> asked;
  const qs::PromptCard one = loan_card(small, 1, &asked);
  // 3000 does not fit, its half does.
  EXPECT_EQ(qs::chunk_fit({&one}, false, 3000, 8192, 90), 1500);
  EXPECT_EQ(asked, (std::vector<int64_t>{3000, 1500}));
  // 128 slots beyond what the chunk borrows pass, 127 fail.
  EXPECT_TRUE(qs::card_can_lend(one, 1500, false, 90));
  EXPECT_FALSE(qs::card_can_lend(one, 1501, false, 90));
  // 300 that does not fit: the search stops after it (below 512); below 256 nothing is tried.
  core::ExpertCache tiny;
  ASSERT_TRUE(tiny.create(228, 1, 1, 256, err)) << err;
  asked.clear();
  const qs::PromptCard short_card = loan_card(tiny, 1, &asked);
  EXPECT_EQ(qs::chunk_fit({&short_card}, false, 300, 8192, 90), 0);
  EXPECT_EQ(asked, (std::vector<int64_t>{300}));
  asked.clear();
  EXPECT_EQ(qs::chunk_fit({&short_card}, false, 255, 8192, 90), 0);
  EXPECT_TRUE(asked.empty());
  // Auto with a ceiling of 8192 and room for 5000 tokens: 19 x 256.
  qs::PromptCard roomy = loan_card(wide, 1);
  roomy.chunk_bytes = [](int64_t tokens) { return tokens <= 5000 ? uint64_t{256} : uint64_t{1} << 40; };
  EXPECT_EQ(qs::chunk_fit({&roomy}, true, 0, 8192, 90), 4864);
  EXPECT_EQ(qs::chunk_fit({&roomy}, true, 0, 255, 90), 0);
  // Every card must pass: the small card holds auto down to what it lends under 90 %.
  EXPECT_EQ(qs::chunk_fit({&roomy, &one}, true, 0, 8192, 90), 1280);
  // The strict rule: 1000 slots lend 850 at 85 %, not 851 (which the plain rule allows).
  core::ExpertCache thousand;
  ASSERT_TRUE(thousand.create(1000, 1, 1, 256, err)) << err;
  const qs::PromptCard strict = loan_card(thousand, 1);
  EXPECT_TRUE(qs::card_can_lend(strict, 850, true, 85));
  EXPECT_FALSE(qs::card_can_lend(strict, 851, true, 85));
  EXPECT_TRUE(qs::card_can_lend(strict, 851, false, 85));
  // No bytes and no tokens lend nothing.
  EXPECT_EQ(qs::slots_for_chunk(strict, 0), 0);
  EXPECT_FALSE(qs::card_can_lend(strict, 0, false, 85));

  // The bytes from a slot to the arena's end: uniform slots, sized slots (each rounded to 256).
  EXPECT_EQ(qs::lent_bytes(thousand, 990, 256), 10 * 256);
  EXPECT_EQ(qs::lent_bytes(thousand, 1000, 256), 0);
  core::ExpertCache sized;
  ASSERT_TRUE(sized.create_sized({256, 300, 1000}, 1, 3, err)) << err;
  EXPECT_EQ(qs::lent_bytes(sized, 1, 0), 512 + 1024);
  qs::PromptCard sized_card = loan_card(sized, 1);
  sized_card.chunk_bytes = [](int64_t) { return uint64_t{1000}; };
  EXPECT_EQ(qs::slots_for_chunk(sized_card, 8), 1);  // the last slot holds 1024 bytes
  sized_card.chunk_bytes = [](int64_t) { return uint64_t{1025}; };
  EXPECT_EQ(qs::slots_for_chunk(sized_card, 8), 2);

  // Memory of its own: exactly the headroom (reserve + 1 GiB) plus the need fits, a byte less
  // does not; the shortfall is what is missing; a negative reserve counts as 0 and a huge one
  // does not overflow.
  const uint64_t need = 3u << 20, headroom = (64ull + 1024) << 20;
  EXPECT_EQ(qs::own_buffer_headroom(64), headroom);
  EXPECT_EQ(qs::own_buffer_headroom(-5), 1024ull << 20);
  EXPECT_TRUE(qs::own_buffer_fits(headroom + need, 64, need));
  EXPECT_FALSE(qs::own_buffer_fits(headroom + need - 1, 64, need));
  EXPECT_FALSE(qs::own_buffer_fits(headroom, 64, 0));  // free must exceed the headroom
  EXPECT_EQ(qs::beside_loan_shortfall(headroom + need, 64, need), 0);
  EXPECT_EQ(qs::beside_loan_shortfall(headroom + need - 1, 64, need), 1);
  EXPECT_EQ(qs::beside_loan_shortfall(0, 64, need), static_cast<int64_t>(headroom + need));
  EXPECT_EQ(qs::own_buffer_headroom(int64_t{1} << 50), ((uint64_t{1} << 30) + 1024) << 20);
  EXPECT_GT(qs::beside_loan_shortfall(0, int64_t{1} << 50, need), int64_t{1} << 50);
}

struct LoanRun {
  std::string error, log;
  bool ok = false;
};

LoanRun prepare(VramRig& rig, int64_t chunk, int32_t ring) {
  LoanRun r;
  testing::internal::CaptureStderr();
  r.ok = rig.engine->prepare_buffers(1000, chunk, ring, r.error);
  r.log = testing::internal::GetCapturedStderr();
  return r;
}

// The slots of the card's lent list, sorted; each lent expert is out of the residency table
// and no expert left in it sits in a lent slot.
std::vector<int32_t> lent_slots(const qs::PromptCard& card, const std::vector<int32_t>& slot_of) {
  std::vector<int32_t> slots;
  for (const qs::LentEntry& e : card.lent) {
    slots.push_back(e.slot);
    EXPECT_EQ(slot_of[static_cast<size_t>(e.index)], -1) << "expert " << e.index << " is lent and listed";
  }
  std::sort(slots.begin(), slots.end());
  for (const int32_t s : slot_of)
    EXPECT_FALSE(std::binary_search(slots.begin(), slots.end(), s)) << "slot " << s << " is lent and listed";
  return slots;
}

std::vector<int32_t> slot_range(int32_t from, int32_t to) {
  std::vector<int32_t> v;
  for (int32_t s = from; s < to; ++s) v.push_back(s);
  return v;
}

// One card of 160 slots on a 128 MiB card (too small for memory of its own): the read lends the
// top slots its chunk needs (64 tokens a slot) and lays its buffers out there (they overwrite the
// slots). A second read with the same chunk lends nothing new and lays nothing out; a smaller
// chunk keeps the larger loan; a larger one widens it without a copy; another ring size with a
// smaller chunk shrinks it and refills only the slots that leave it. The give-back refills every
// lent slot from the host copies. After every step each listed slot holds its expert (a lent
// expert is read from the pack file meanwhile).
TEST(ServeVram, APromptLoanIsReusedWidenedShrunkAndGivenBack) {
  VramRig rig;
  std::vector<int64_t> laid;  // the chunks the buffers were laid out for
  qs::PromptCard card = loan_card(rig.cache, 64);
  card.relayout = [&](int64_t chunk, void* block, uint64_t bytes, std::string&) {
    laid.push_back(chunk);
    EXPECT_EQ(block, rig.cache.slot_ptr(rig.cache.usable_slots -
                                        static_cast<int64_t>(bytes) / rig.cache.slot_bytes));
    return cudaMemset(block, 0xAB, bytes) == cudaSuccess;
  };
  rig.engine->prompt_cards.push_back(std::move(card));
  rig.engine->plan_loans(640);
  qs::PromptCard& c = rig.engine->prompt_cards.front();
  EXPECT_EQ(c.lent_first, 150);
  EXPECT_EQ(c.lent_now, -1);

  LoanRun r = prepare(rig, 320, 8);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.log.find("trevik batch: a read lends cache slots for a part of 1000 tokens (chunk 320)"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(lent_slots(c, rig.slot_of), slot_range(155, 160));
  EXPECT_EQ(c.lent_now, 155);
  EXPECT_EQ(laid, (std::vector<int64_t>{320}));
  ASSERT_NO_FATAL_FAILURE(rig.check("after the first loan", 0));

  // The same chunk, then a smaller one with the same ring: nothing new.
  for (const int64_t chunk : {320, 192}) {
    r = prepare(rig, chunk, 8);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(lent_slots(c, rig.slot_of), slot_range(155, 160)) << chunk;
    EXPECT_EQ(laid.size(), 1u) << chunk;
  }
  // Wider: no copy (the first one would fail).
  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 1);
  r = prepare(rig, 640, 8);
  hostcuda::clear_faults();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(lent_slots(c, rig.slot_of), slot_range(150, 160));
  EXPECT_EQ(c.lent_now, 150);
  EXPECT_EQ(laid, (std::vector<int64_t>{320, 640}));
  ASSERT_NO_FATAL_FAILURE(rig.check("after the wider loan", 0));

  // Another ring with 192 tokens: slots 157..159 stay lent, 150..156 come back with their bytes.
  r = prepare(rig, 192, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(lent_slots(c, rig.slot_of), slot_range(157, 160));
  EXPECT_EQ(laid, (std::vector<int64_t>{320, 640, 192}));
  ASSERT_NO_FATAL_FAILURE(rig.check("after the narrower loan", 0));

  // The give-back: every expert in its old slot with its bytes.
  std::string error;
  ASSERT_TRUE(rig.engine->take_back(error)) << error;
  EXPECT_TRUE(c.lent.empty());
  EXPECT_EQ(c.loan_chunk, 0);
  EXPECT_EQ(rig.slot_of, rig.before);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the give-back"));
  // A read after it lends the same slots again without a new layout.
  r = prepare(rig, 192, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(lent_slots(c, rig.slot_of), slot_range(157, 160));
  EXPECT_EQ(laid.size(), 3u);
  ASSERT_TRUE(rig.engine->take_back(error)) << error;
  EXPECT_EQ(rig.slot_of, rig.before);
}

// A give-back whose third copy fails keeps every lent entry out of the tables (-1, still listed)
// so that no slot is listed for an expert whose bytes may never have landed; the next give-back
// brings them all back. A chunk of 0 is refused.
TEST(ServeVram, AFailedGiveBackKeepsTheLentSlotsOut) {
  VramRig rig;
  rig.engine->prompt_cards.push_back(loan_card(rig.cache, 64));
  qs::PromptCard& c = rig.engine->prompt_cards.front();
  c.relayout = [](int64_t, void* block, uint64_t bytes, std::string&) {
    return cudaMemset(block, 0xCD, bytes) == cudaSuccess;
  };
  rig.engine->plan_loans(640);
  LoanRun r = prepare(rig, 0, 8);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "prefill: cannot lend buffers for an empty request segment");
  EXPECT_TRUE(c.lent.empty());
  r = prepare(rig, 640, 8);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(c.lent.size(), 10u);

  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 3);
  std::string error;
  EXPECT_FALSE(rig.engine->take_back(error));
  hostcuda::clear_faults();
  EXPECT_EQ(error.rfind("ExpertCache::fill_slot_queued: ", 0), 0u) << error;
  EXPECT_EQ(lent_slots(c, rig.slot_of), slot_range(150, 160));
  ASSERT_NO_FATAL_FAILURE(rig.check("after the failed give-back", 0));

  error.clear();
  ASSERT_TRUE(rig.engine->take_back(error)) << error;
  EXPECT_EQ(rig.slot_of, rig.before);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the give-back"));
}

// One card with room beside the reserve and 1 GiB (a 4 GiB card) keeps its buffers in memory of
// its own: the slots it lent before come back first, no slot is lent, a second read reuses the
// buffer, and the give-back frees it. The beside-loan query answers 0 there, and on the 128 MiB
// card what is missing.
TEST(ServeVram, ACardWithRoomKeepsItsBuffersInMemoryOfItsOwn) {
  {
    VramRig rig(Peer::none, "5090:sm4:4g:nonuma");
    std::vector<void*> blocks;
    qs::PromptCard card = loan_card(rig.cache, 64);
    card.relayout = [&](int64_t, void* block, uint64_t bytes, std::string&) {
      blocks.push_back(block);
      return cudaMemset(block, 0xEF, bytes) == cudaSuccess;
    };
    rig.engine->prompt_cards.push_back(std::move(card));
    rig.engine->plan_loans(640);
    qs::PromptCard& c = rig.engine->prompt_cards.front();
    // A loan from before (as a read on a fuller card left it).
    ASSERT_TRUE(qs::mark_loan(c, 157, rig.slot_of, rig.E));
    c.loan_chunk = 192;
    c.lent_now = 157;
    LoanRun r = prepare(rig, 320, 8);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.log.find("trevik batch: a read keeps its buffers in 0.00 GiB of memory of its own and lends "
                         "no cache slot"),
              std::string::npos)
        << r.log;
    ASSERT_NE(c.own_buffer, nullptr);
    EXPECT_EQ(c.own_bytes, 5u * static_cast<uint64_t>(rig.cache.slot_bytes));
    EXPECT_TRUE(c.laid_own);
    EXPECT_TRUE(c.lent.empty());
    EXPECT_EQ(c.lent_now, -1);
    EXPECT_EQ(rig.slot_of, rig.before);
    ASSERT_NO_FATAL_FAILURE(rig.check("with memory of its own"));
    EXPECT_EQ(blocks, (std::vector<void*>{c.own_buffer}));
    EXPECT_EQ(rig.engine->beside_loan_bytes(1000, 320), 0);
    r = prepare(rig, 320, 8);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(r.log.find("memory of its own"), std::string::npos) << r.log;
    std::string error;
    ASSERT_TRUE(rig.engine->take_back(error)) << error;
    EXPECT_EQ(c.own_buffer, nullptr);
  }
  VramRig small;
  small.engine->prompt_cards.push_back(loan_card(small.cache, 64));
  small.engine->plan_loans(640);
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  const uint64_t need = 5u * static_cast<uint64_t>(small.cache.slot_bytes);
  EXPECT_EQ(small.engine->beside_loan_bytes(1000, 320),
            static_cast<int64_t>(qs::own_buffer_headroom(small.opts.vram_reserve_mib) + need - free));
  EXPECT_EQ(small.engine->beside_loan_bytes(0, 320), 0);
}

// The VRAM request beside the prompt loan (16 tokens a slot): refused while slots are lent out;
// a reserve past the free VRAM stops the cache at the slots a 256-token chunk borrows plus 128
// (rounded up to its segment) and says so; the loan is planned again for the new size. The
// loan's planned chunk for a cache of a slots: the chunk when it passes, else shrunk (fixed) or
// searched (auto).
TEST(ServeVram, TheVramRequestKeepsTheLoansFloorAndPlansItAgain) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.opts.vram_reserve_mib = 256;
  rig.opts.prefill_chunk = 1024;
  rig.engine->prompt_cards.push_back(loan_card(rig.cache, 16));
  rig.engine->plan_loans(1024);
  qs::PromptCard& c = rig.engine->prompt_cards.front();
  ASSERT_EQ(c.lent_first, 96);
  struct Plan {
    bool auto_chunk;
    int64_t slots, chunk, first;
  };
  for (const Plan& p : {Plan{false, 200, 1024, 136}, Plan{false, 150, 256, 134}, Plan{false, 100, 256, 84},
                        Plan{true, 200, 1024, 136}, Plan{true, 150, 256, 134}, Plan{true, 100, 256, 84},
                        Plan{true, 176, 768, 128}}) {
    rig.opts.prefill_auto = p.auto_chunk;
    int64_t chunk = 0;
    EXPECT_EQ(rig.engine->loan_for_slots(p.slots, chunk), p.first)
        << p.slots << (p.auto_chunk ? " auto" : "");
    EXPECT_EQ(chunk, p.chunk) << p.slots << (p.auto_chunk ? " auto" : "");
  }
  rig.opts.prefill_auto = false;

  // A loan out: refused, nothing changes.
  LoanRun r = prepare(rig, 256, 8);
  ASSERT_TRUE(r.ok) << r.error;
  const int64_t slots = rig.cache.usable_slots;
  const Call refused = resize(rig, 1 << 20);
  EXPECT_EQ(refused.result.code, 2);
  EXPECT_EQ(refused.result.message, "VRAM: a prompt's loan is still out");
  EXPECT_EQ(rig.cache.usable_slots, slots);
  std::string error;
  ASSERT_TRUE(rig.engine->take_back(error)) << error;

  // The floor: 16 + 128 slots, in whole segments.
  const int64_t seg = static_cast<int64_t>(kSegment);
  const auto segments_for = [&](int64_t n) { return (n * rig.cache.slot_bytes + seg - 1) / seg * seg; };
  ASSERT_GT(segments_for(144), segments_for(128)) << "the rig cannot tell the floors apart";
  const Call shrunk = resize(rig, 1 << 20);
  ASSERT_EQ(shrunk.result.code, 0) << shrunk.result.message;
  EXPECT_EQ(rig.cache.used_bytes(), segments_for(144));
  EXPECT_NE(shrunk.log.find(" (the cache keeps its smallest size: the prompt path's buffers)"),
            std::string::npos)
      << shrunk.log;
  int64_t chunk = 0;
  const int64_t first = rig.engine->loan_for_slots(rig.cache.usable_slots, chunk);
  EXPECT_EQ(c.lent_first, first);
  EXPECT_EQ(rig.opts.prefill_chunk, chunk);
  EXPECT_EQ(c.lent_now, -1);
  EXPECT_NE(shrunk.log.find(", prompt chunk " + std::to_string(chunk) + ", in "), std::string::npos)
      << shrunk.log;
  ASSERT_NO_FATAL_FAILURE(rig.check("after the shrink"));
  // Back to the default reserve: the cache grows again and the loan follows it, planned from the
  // capture-time chunk (1024 tokens would keep 96 of 160 slots: halved to 512), not from the
  // chunk the shrink left.
  const Call grown = resize(rig, -1);
  ASSERT_EQ(grown.result.code, 0) << grown.result.message;
  EXPECT_EQ(rig.cache.usable_slots, kSlots);
  EXPECT_EQ(c.lent_first, 128);
  EXPECT_EQ(rig.opts.prefill_chunk, 512);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the growth"));
}

// The start's prompt chunk and loans on one card of 160 slots: auto takes the largest multiple of
// 256 the cache lends (128 slots kept, at most 90 % lent), a fixed chunk its first half that fits,
// a chunk that fits stays; without room auto reads 1024 tokens a chunk and a fixed chunk keeps
// its value, and the prompt path allocates its own buffers. Each case says so in its lines.
TEST(ServeVram, TheStartChoosesThePromptChunkItsCacheCanLend) {
  VramRig rig;
  struct Case {
    bool auto_chunk;
    int64_t chunk, per_slot, want_chunk;
    int32_t want_first;
    std::vector<std::string> lines;
  };
  const std::string own = "the prompt path allocates its own buffers (too few cache slots to borrow)";
  const Case cases[] = {
      {true,
       0,
       64,
       2048,
       128,
       {"prompt chunk auto: 2048 tokens, a 7-slot ring", "the prompt path borrows 32 CUDA0 cache slots ("}},
      {false,
       3000,
       64,
       1500,
       136,
       {"prompt chunk 3000 -> 1500 tokens so its buffers fit in every expert cache",
        "the prompt path borrows 24 CUDA0 cache slots ("}},
      {false, 2048, 64, 2048, 128, {"the prompt path borrows 32 CUDA0 cache slots ("}},
      {false, 256, 1, 256, -1, {own}},
      {true, 0, 1, 1024, -1, {own}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.auto_chunk ? std::string("auto") : std::to_string(c.chunk)) + ", " +
                 std::to_string(c.per_slot) + " tokens a slot");
    rig.opts.prefill_auto = c.auto_chunk;
    rig.opts.prefill_chunk = c.chunk;
    rig.engine->kv_ceiling_chunk = 0;
    rig.engine->prompt_cards.assign(1, loan_card(rig.cache, c.per_slot));
    testing::internal::CaptureStderr();
    rig.engine->plan_prompt_path([](int64_t) { return 7; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.opts.prefill_chunk, c.want_chunk);
    EXPECT_EQ(rig.engine->prompt_cards.front().lent_first, c.want_first);
    EXPECT_EQ(rig.engine->lending, c.want_first >= 0);
    for (const std::string& l : c.lines) EXPECT_NE(log.find("trevik serve: " + l), std::string::npos) << log;
    if (c.want_first >= 0) {
      EXPECT_EQ(log.find(own), std::string::npos) << log;
    }
  }
}

// Two cards: a tier card of 150 slots holds the chunk at 1024 where the main card alone could lend
// 2048, and says so; the main card has 1.5 GiB beside its buffers (a 4 GiB card) and keeps its
// own, the tier card lends.
TEST(ServeVram, ATierCardHoldsThePromptChunkDown) {
  VramRig rig(Peer::sleeps, "5090:sm4:4g:nonuma");
  core::ExpertCache tier;
  std::string err;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_TRUE(tier.create(150, rig.L, rig.E, rig.cache.slot_bytes, err)) << err;
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  rig.opts.prefill_auto = false;
  rig.opts.prefill_chunk = 2048;
  rig.engine->prompt_cards.push_back(loan_card(rig.cache, 64));
  qs::PromptCard second = loan_card(tier, 64);
  second.device = 1;
  second.name = "tier";
  rig.engine->prompt_cards.push_back(std::move(second));
  testing::internal::CaptureStderr();
  rig.engine->plan_prompt_path(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.opts.prefill_chunk, 1024);
  EXPECT_NE(
      log.find(
          "prompt chunk 1024 tokens, not 2048: CUDA1 (tier) has 150 expert-cache slots, and a 2048-token "
          "chunk borrows 32 of them (it must keep 128) - prompts read slower than on CUDA0 alone"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("  CUDA0 keeps its own prompt buffers (0.00 GiB of "), std::string::npos) << log;
  EXPECT_EQ(rig.engine->prompt_cards[0].lent_first, -1);
  EXPECT_EQ(rig.engine->prompt_cards[1].lent_first, 134);
  EXPECT_NE(log.find("  CUDA1 prompt path borrows 16 of its 150 slots ("), std::string::npos) << log;
  EXPECT_EQ(log.find("CUDA0 cache slots"), std::string::npos) << log;
  EXPECT_TRUE(rig.engine->lending);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  tier.reset();
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// The engine's start failures with their texts and status 1: the penalty histories' device
// stage refused, a start without the loaded session, and a start without a serve runtime linked
// in.
TEST(ServeVram, StartFailuresAndTheirTexts) {
  VramRig rig;
  if (!model::find_adapter("qwen4exp")) model::register_adapter(std::make_unique<q::Adapter>());
  struct Case {
    const char* name;
    int fault;  // the nth device allocation refused, 0: none
    const char* text;
  };
  const Case cases[] = {
      {"penalty stage", 1, "trevik serve: error: the penalty-history allocation failed"},
      {"no session", 0, "trevik serve: error: the qwen4exp session is not set up"},
  };
  for (const Case& c : cases) {
    qs::EngineRefs refs = rig.engine->refs;
    qs::QfnEngine engine(refs);
    if (c.fault > 0) hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, c.fault);
    testing::internal::CaptureStderr();
    const int code = engine.setup();
    const std::string log = testing::internal::GetCapturedStderr();
    hostcuda::clear_faults();
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_NE(log.find(c.text), std::string::npos) << c.name << ": " << log;
  }
  model::set_serve_entry(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rig.engine->start(), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik serve: error: no serve runtime is linked into this program"), std::string::npos) << log;
}
}  // namespace
}  // namespace serve_vram_cases
}  // namespace trevik::test

// ---- Elastic KV ----

namespace trevik::test {
namespace serve_vram_cases {
namespace {

struct KvCall {
  model::Result result;
  std::string log, out;
};

KvCall back(VramRig& rig, int32_t slot, int64_t positions) {
  qs::QfnSession session(*rig.engine, slot);
  KvCall c;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  c.result = session.back_positions(positions);
  c.out = testing::internal::GetCapturedStdout();
  c.log = testing::internal::GetCapturedStderr();
  return c;
}

KvCall give_back(VramRig& rig, int32_t slot, int64_t positions) {
  qs::QfnSession session(*rig.engine, slot);
  KvCall c;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  session.release_positions(positions);
  session.regrow_tier();
  c.out = testing::internal::GetCapturedStdout();
  c.log = testing::internal::GetCapturedStderr();
  return c;
}

int64_t backed(const VramRig& rig, int32_t slot) { return rig.kv->states[static_cast<size_t>(slot)]->cells_backed(); }

// Without a KV window the KV is whole: the ceiling is -1, backing and giving back change
// nothing and report success, the pool line says so and nothing is missing.
TEST(ServeElasticKv, WholeKvChangesNothing) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.elastic(0, 1024, 2);
  ASSERT_EQ(backed(rig, 1), -1);
  qs::QfnSession session(*rig.engine, 1);
  EXPECT_EQ(session.kv_room(), -1);
  EXPECT_EQ(session.pool_line(), "KV: whole");
  EXPECT_EQ(session.try_back(5000), 0);
  const KvCall grown = back(rig, 1, 5000);
  EXPECT_EQ(grown.result.code, 0) << grown.result.message;
  EXPECT_TRUE(grown.log.empty()) << grown.log;
  const KvCall released = give_back(rig, 1, 0);
  EXPECT_TRUE(released.log.empty()) << released.log;
  EXPECT_EQ(rig.cache.usable_slots, kSlots);
  EXPECT_EQ(rig.engine->elastic_changes, 0);
}

// Each session starts with the window backed. The ceiling: with room for every state's whole
// range, the sum of the capacities; without headroom and with a prompt chunk that needs the
// cache's slots, each state keeps what it backs; a state without pools counts its capacity.
// The INFO line is printed when the ceiling moves, once.
TEST(ServeElasticKv, TheCeiling) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.elastic(256, 1024, 2);
  const int64_t b0 = backed(rig, 0), b1 = backed(rig, 1);
  EXPECT_GE(b0, 256);
  EXPECT_LT(b0, 1024);
  EXPECT_EQ(b1, b0);
  qs::QfnSession session(*rig.engine, 1);
  rig.leave_headroom(int64_t{64} << 20);
  EXPECT_EQ(session.kv_room(), 2048);
  testing::internal::CaptureStdout();
  rig.engine->print_kv_ceiling();
  rig.engine->print_kv_ceiling();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO elastic_kv_ceiling=2048\n");
  // A prompt chunk of 256 tokens borrows 22 slots: with 128 kept beyond them the cache gives
  // nothing (its last segment would take it below 150).
  rig.engine->prompt_cards.push_back(loan_card(rig.cache, 12));
  rig.engine->prompt_cards.front().lent_first = 138;
  ASSERT_EQ(rig.engine->chunk_slots(), 150);
  rig.leave_headroom(0);
  EXPECT_EQ(session.kv_room(), b0 + b1);
  // With the headroom of one granted step more for the first state only.
  const int64_t step = static_cast<int64_t>(rig.kv->states[0]->kv_bytes_grow(b0 + 256));
  ASSERT_GT(step, 0);
  rig.leave_headroom(step);
  const int64_t room = session.kv_room();
  EXPECT_GE(room, b0 + b1 + 256);
  EXPECT_LT(room, 2048);

  VramRig mixed(Peer::none, "5090:sm4:1g:nonuma");
  mixed.elastic(256, 1024, 2, true);
  ASSERT_EQ(backed(mixed, 1), -1);
  mixed.engine->prompt_cards.push_back(loan_card(mixed.cache, 12));
  mixed.engine->prompt_cards.front().lent_first = 138;
  mixed.leave_headroom(0);
  qs::QfnSession whole(*mixed.engine, 1);
  EXPECT_EQ(whole.kv_room(), backed(mixed, 0) + 1024);
}

// A prompt card whose next 256-token chunk borrows 22 slots, so that the cache keeps 150.
void chunk_floor_150(VramRig& rig) {
  rig.engine->prompt_cards.push_back(loan_card(rig.cache, 12));
  rig.engine->prompt_cards.front().lent_first = 138;
}

// One slot's growth (the KV pages are 2 MiB granules: the 256-cell window backs 512 cells, a
// growth to the whole 1,024 cells takes 2 MiB more). Within the backed cells + 80 it returns at
// once; in the headroom it leaves the cache alone; without headroom it takes the cache's last
// segment, whose experts are listed as displaced; a growth that would take the cache below the
// next prompt chunk's slots is refused with code 3 and nothing shrinks; a loan still out is a
// hard failure (code 2); the driver's refusal of the pages takes a further 16 MiB of the cache.
TEST(ServeElasticKv, ASlotGrows) {
  struct Case {
    const char* what;
    int64_t headroom_mib;
    int64_t positions;
    bool floor_150 = false, loan_out = false, driver_refuses = false;
    int code = 0;
    const char* message = "";
    int64_t cells_after = 1024;
    int64_t cache_bytes_given = 0;  // how far the mapped end falls
  };
  const int64_t g = static_cast<int64_t>(core::vmm_granularity());
  const Case cases[] = {
      {"within the backed cells", 64, 300, false, false, false, 0, "", 512, 0},
      {"in the headroom", 64, 600},
      {"from the cache's tail", 0, 600, false, false, false, 0, "", 1024, g},
      {"below the chunk's slots", 0, 600, true, false, false, 3,
       "elastic KV: 680 cells of KV (+2 MiB) would take the expert cache below the 150 slots the next prompt chunk "
       "needs (160 now, 0 MiB free above the reserve)",
       512, 0},
      {"a loan still out", 0, 600, false, true, false, 2, "elastic KV: a prompt's loan is still out", 512, 0},
      {"the driver refuses the pages", 64, 600, false, false, true, 0, "", 1024, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
    rig.elastic(256, 1024, 2);
    ASSERT_EQ(backed(rig, 1), 512);
    if (k.floor_150) chunk_floor_150(rig);
    if (k.loan_out) rig.engine->prompt_cards.push_back(qs::PromptCard{});
    if (k.loan_out) rig.engine->prompt_cards.back().lent.push_back({0, 159});
    rig.leave_headroom(k.headroom_mib << 20);
    const int64_t end = rig.cache.used_bytes();
    // On the driver's refusal the free figure is not trusted: the cache gives the growth and
    // 16 MiB more.
    const int64_t given = k.driver_refuses ? g + (16 << 20) : k.cache_bytes_given;
    if (k.driver_refuses) hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
    const KvCall c = back(rig, 1, k.positions);
    hostcuda::clear_faults();
    EXPECT_EQ(c.result.code, k.code) << c.result.message;
    EXPECT_EQ(c.result.message, k.message);
    EXPECT_EQ(backed(rig, 1), k.cells_after);
    EXPECT_EQ(backed(rig, 0), 512);
    EXPECT_EQ(rig.cache.used_bytes(), end - given);
    EXPECT_EQ(rig.cache.usable_slots, rig.cache.slots_below(end - given));
    EXPECT_EQ(rig.engine->room_short, k.code == 3);
    // Every expert that lost its slot is listed with it; the others keep theirs.
    EXPECT_EQ(rig.engine->displaced.size(), static_cast<size_t>(kSlots - rig.cache.usable_slots));
    for (const qs::QfnEngine::DisplacedExpert& d : rig.engine->displaced) {
      EXPECT_EQ(rig.slot_of[static_cast<size_t>(d.expert)], -1);
      EXPECT_EQ(rig.before[static_cast<size_t>(d.expert)], d.slot);
    }
    ASSERT_NO_FATAL_FAILURE(rig.check("after the growth", 0));
    if (k.code == 0 && k.cells_after > 512) {
      EXPECT_NE(c.log.find("elastic KV: 1024 cells backed (+2 MiB), the expert cache 160 -> " +
                           std::to_string(rig.cache.usable_slots) + " slots, in "),
                std::string::npos)
          << c.log;
      EXPECT_EQ(rig.engine->elastic_changes, 1);
      EXPECT_EQ(c.out.rfind("INFO elastic_kv_ceiling=", 0), 0u) << c.out;
    } else {
      EXPECT_EQ(rig.engine->elastic_changes, 0);
      EXPECT_TRUE(c.out.empty()) << c.out;
    }
  }
}

// A slot's give-back after a growth that took the cache's tail: the KV above what the slot keeps
// goes, the refill the runtime asks for next maps the cache again and fills every slot from the
// RAM copies; the pool line follows. Slot 1 ending its conversation gives all its KV
// back; slot 0 keeps the positions it still holds and 80 more.
TEST(ServeElasticKv, AGiveBackRefillsTheCache) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.elastic(256, 1024, 2);
  rig.leave_headroom(0);
  ASSERT_EQ(back(rig, 1, 600).result.code, 0);
  ASSERT_EQ(back(rig, 0, 600).result.code, 0);
  ASSERT_EQ(backed(rig, 0), 1024);
  ASSERT_LT(rig.cache.usable_slots, kSlots);
  const int64_t shrunk = rig.cache.usable_slots;
  qs::QfnSession one(*rig.engine, 1);
  EXPECT_EQ(one.pool_line(), "elastic KV: slot 1 backs 1024 cells, the expert cache " + std::to_string(shrunk) +
                                 " of 160 slots");

  const KvCall partial = give_back(rig, 0, 300);
  EXPECT_EQ(backed(rig, 0), 512);  // 380 cells kept, in whole pages
  EXPECT_NE(partial.log.find("elastic KV: 1024 -> 512 cells backed, the expert cache " + std::to_string(shrunk) +
                             " -> " + std::to_string(shrunk) + " slots, in "),
            std::string::npos)
      << partial.log;
  rig.opts.vram_reserve_mib = 0;
  const KvCall ended = give_back(rig, 1, 0);
  EXPECT_EQ(backed(rig, 1), 0);
  EXPECT_FALSE(rig.engine->refill_pending);
  EXPECT_EQ(rig.cache.usable_slots, kSlots);
  EXPECT_TRUE(rig.engine->displaced.empty());
  // Every slot is filled again; an evicted expert without a RAM copy leaves its slot to the
  // hottest expert of its layer that has one (and is read from the pack file meanwhile).
  EXPECT_EQ(std::count_if(rig.slot_of.begin(), rig.slot_of.end(), [](int32_t s) { return s >= 0; }), kSlots);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the refill", 0));
  EXPECT_EQ(one.pool_line(), "elastic KV: slot 1 backs 0 cells, the expert cache 160 of 160 slots");
  // The cache could always give the sessions' whole ranges: the ceiling never moved.
  EXPECT_TRUE(partial.out.empty() && ended.out.empty()) << partial.out << ended.out;
  // Backing it again starts from nothing.
  ASSERT_EQ(back(rig, 1, 10).result.code, 0);
  EXPECT_EQ(backed(rig, 1), 1024);
}

// Room for another buffer (batch window graphs, drafter rings): within the free VRAM above the
// reserve nothing moves; beyond it the cache gives its tail (rounded to the granule) and its
// experts are displaced; below the next chunk's slots it is refused with room_short. The bytes
// missing to back a slot and the KV bytes it holds.
TEST(ServeElasticKv, RoomForOtherBuffersAndTheShortfall) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.elastic(256, 1024, 2);
  const int64_t g = static_cast<int64_t>(core::vmm_granularity());
  qs::QfnSession one(*rig.engine, 1);
  EXPECT_EQ(one.kv_backed_bytes(), static_cast<int64_t>(rig.kv->states[1]->kv_bytes_backed()));
  EXPECT_EQ(one.kv_backed_bytes(), 4 << 20);
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  // 3 MiB above the reserve.
  rig.opts.vram_reserve_mib = static_cast<int32_t>((static_cast<int64_t>(free) >> 20) - 3);
  const int64_t h = static_cast<int64_t>(free) - (static_cast<int64_t>(rig.opts.vram_reserve_mib) << 20);
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(rig.engine->make_room(h, error, "batch window graphs", nullptr)) << error;
  EXPECT_EQ(rig.cache.usable_slots, kSlots);
  const int64_t end = rig.cache.used_bytes();
  EXPECT_TRUE(rig.engine->make_room(h + (5 << 20), error, "batch window graphs", nullptr)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  const int64_t target = (end + h - (h + (5 << 20))) / g * g;
  EXPECT_EQ(rig.cache.used_bytes(), target);
  EXPECT_NE(log.find("batch window graphs: +" + std::to_string((h >> 20) + 5) + " MiB, the expert cache 160 -> " +
                     std::to_string(rig.cache.usable_slots) + " slots, in "),
            std::string::npos)
      << log;
  EXPECT_EQ(rig.engine->displaced.size(), static_cast<size_t>(kSlots - rig.cache.usable_slots));
  ASSERT_NO_FATAL_FAILURE(rig.check("after the room", 0));

  chunk_floor_150(rig);
  const int64_t now = rig.cache.usable_slots;
  EXPECT_FALSE(rig.engine->make_room(int64_t{64} << 20, error, "a slot's drafter rings", nullptr));
  EXPECT_EQ(error, "a slot's drafter rings would take the expert cache below the slots the next prompt chunk needs");
  EXPECT_TRUE(rig.engine->room_short);
  EXPECT_EQ(rig.cache.usable_slots, now);

  // The shortfall of a growth to the whole range: its 2 MiB less the headroom.
  rig.leave_headroom(0);
  EXPECT_EQ(one.try_back(600), (2 << 20) - std::max<int64_t>(rig.engine->kv_headroom(), 0));
  EXPECT_EQ(one.try_back(400), 0);  // within the backed cells + 80
  rig.leave_headroom(int64_t{8} << 20);
  EXPECT_EQ(one.try_back(600), 0);
}

// A growth by 32,768 cells or more offers the experts it evicted to the second card, which takes
// those that route more than the ones it holds (layer 1's held experts are cold, every other
// expert of layer 1 routes); a smaller growth that evicts experts offers none.
TEST(ServeElasticKv, ALargeGrowthOffersTheEvictedExpertsToTheSecondCard) {
  VramRig rig(Peer::sleeps, "5090:sm4:1g:nonuma");
  rig.elastic(256, 34816, 2);
  std::vector<float>& scores = rig.engine->pool_window.route_counts;
  scores.assign(static_cast<size_t>(rig.L * rig.E), 0.0f);
  for (int64_t e = 0; e < 88; ++e) scores[static_cast<size_t>(rig.E + e)] = 1.0f;
  rig.leave_headroom(0);
  const KvCall small = back(rig, 0, 600);
  ASSERT_EQ(small.result.code, 0) << small.result.message;
  ASSERT_EQ(backed(rig, 0), 1024);
  ASSERT_FALSE(rig.engine->displaced.empty());
  EXPECT_EQ(small.log.find("the peer took"), std::string::npos) << small.log;

  const size_t before = rig.engine->displaced.size();
  const int64_t cost = static_cast<int64_t>(rig.kv->states[1]->kv_bytes_grow(34080));
  rig.leave_headroom(cost - (int64_t{3} << 20));
  const KvCall large = back(rig, 1, 34000);
  ASSERT_EQ(large.result.code, 0) << large.result.message;
  EXPECT_GE(backed(rig, 1), 34080);  // in whole pages
  std::vector<int64_t> layer1;
  for (size_t i = before; i < rig.engine->displaced.size(); ++i)
    if (rig.engine->displaced[i].expert / rig.E == 1) layer1.push_back(rig.engine->displaced[i].expert % rig.E);
  ASSERT_FALSE(layer1.empty());
  const size_t taken = std::min<size_t>(layer1.size(), 8);
  EXPECT_NE(large.log.find("elastic KV: the peer took " + std::to_string(taken) + " of the " +
                           std::to_string(rig.engine->displaced.size() - before) + " experts the KV moved off CUDA0 ("),
            std::string::npos)
      << large.log;
  for (size_t i = 0; i < taken; ++i) EXPECT_TRUE(peer_holds(rig, 1, layer1[i])) << layer1[i];
  ASSERT_NO_FATAL_FAILURE(rig.check("after the growths", 0));
}

// With every expert in VRAM and zero-doorbell windows, taking experts out of VRAM would slow the
// other slots that hold KV: a growth that needs the cache is refused (code 3) while another slot
// backs cells, and so is room for another buffer asked for a slot; once the other slot gave its
// KV back the growth takes the cache's tail.
TEST(ServeElasticKv, BesideOtherBusySlotsTheCacheStays) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma", 2 * kExperts);
  rig.elastic(256, 1024, 2);
  rig.engine->verify.zero_doorbell_ok = true;  // as the windows' set-up finds with every expert in VRAM
  ASSERT_TRUE(rig.engine->verify.zero_doorbell());
  ASSERT_EQ(rig.cache.usable_slots, static_cast<int64_t>(rig.slot_of.size()));
  rig.leave_headroom(0);
  const KvCall refused = back(rig, 0, 600);
  EXPECT_EQ(refused.result.code, 3);
  EXPECT_EQ(refused.result.message,
            "elastic KV: +2 MiB of KV would take experts out of VRAM beside 1 other slots (0 MiB free above the "
            "reserve)");
  EXPECT_EQ(backed(rig, 0), 512);
  EXPECT_EQ(rig.cache.usable_slots, 2 * kExperts);
  std::string error;
  // Room for other buffers counts no window room: 200 MiB are more than the 112 MiB it leaves.
  EXPECT_FALSE(rig.engine->make_room(int64_t{200} << 20, error, "a slot's drafter rings", rig.kv->states[0].get()));
  EXPECT_EQ(error.rfind("a slot's drafter rings: +200 MiB would take experts out of VRAM beside 1 other slots (112 MiB "
                        "free above the reserve)",
                        0),
            0u)
      << error;
  EXPECT_TRUE(rig.engine->room_short);

  give_back(rig, 1, 0);
  ASSERT_EQ(backed(rig, 1), 0);
  rig.leave_headroom(0);
  const KvCall grown = back(rig, 0, 600);
  ASSERT_EQ(grown.result.code, 0) << grown.result.message;
  EXPECT_EQ(backed(rig, 0), 1024);
  EXPECT_LT(rig.cache.usable_slots, 2 * kExperts);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the growth", 0));
}

// The prompt warm-up on elastic KV, slot 0 of two with 2,048 cells each (the window backs 512):
// with room for 1,536 cells and a chunk of 1,500 the first prompt (1,501 tokens, which needs the
// whole range) shrinks by 256 to 1,245 tokens, the second (1,007) is short enough as it is. Each
// prompt backs its positions in the headroom and gives them back afterwards: the slot backs its
// window again, the cache keeps every slot with its expert's bytes and the statistics are those
// before. Without that room the prompts stop shrinking at 989 tokens and are skipped, and nothing
// moves. (The rig has no layers, so the reads themselves fail here; the full-pack start reads
// them.)
TEST(ServeElasticKv, TheWarmUpShrinksItsPromptsToTheVramAndGivesThePositionsBack) {
  struct Case {
    const char* what;
    bool room;
    std::vector<int64_t> lengths;
  };
  const Case cases[] = {{"room for 1536 cells", true, {1245, 1007}}, {"no room", false, {989, 1007}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
    rig.elastic(256, 2048, 2);
    rig.opts.prefill_chunk = 1500;
    ASSERT_EQ(backed(rig, 0), 512);
    const q::NativeState& s0 = *rig.kv->states[0];
    // The pages come in 512-cell steps: 1,245 + 80 cells fit in 1,536, 1,501 + 80 do not.
    ASSERT_LT(s0.kv_bytes_grow(1325), s0.kv_bytes_grow(1581));
    ASSERT_EQ(s0.kv_bytes_grow(1325), s0.kv_bytes_grow(1536));
    rig.leave_headroom(k.room ? static_cast<int64_t>(s0.kv_bytes_grow(1536)) : 0);
    ASSERT_TRUE(rig.engine->warm_up_due());
    // Marked statistics: a warm-up that clears them or adds to them shows.
    auto& w = rig.engine->pool_window;
    w.route_counts.assign(static_cast<size_t>(rig.L * rig.E), 0.5f);
    w.cpu_jobs = 7;
    w.vram_hits = 11;
    rig.engine->report_windows = 3;
    const int64_t end = rig.cache.used_bytes();
    qs::QfnSession session(*rig.engine, 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    rig.engine->warm_prompt_path(session);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.engine->warm_lengths, k.lengths);
    EXPECT_NE(log.find("trevik serve: prompt path warmed by two internal prompts of " +
                       std::to_string(k.lengths[0]) + " and " + std::to_string(k.lengths[1]) +
                       " tokens (one or both skipped) in "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("elastic KV: 2048 cells backed"), std::string::npos) << log;
    if (k.room) {
      // Both prompts backed 1,536 cells from the headroom and gave them back.
      const int64_t mib = static_cast<int64_t>(s0.kv_bytes_grow(1536)) >> 20;
      EXPECT_NE(log.find("elastic KV: 1536 cells backed (+" + std::to_string(mib) +
                         " MiB), the expert cache 160 -> 160 slots, in "),
                std::string::npos)
          << log;
      const auto count = [&log](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
      };
      EXPECT_EQ(count("elastic KV: 1536 cells backed (+"), 2u) << log;
      EXPECT_EQ(count("elastic KV: 1536 -> 512 cells backed, the expert cache 160 -> 160 slots, in "), 2u) << log;
      EXPECT_EQ(rig.engine->elastic_changes, 4);
    } else {
      EXPECT_EQ(log.find("cells backed"), std::string::npos) << log;
      EXPECT_EQ(rig.engine->elastic_changes, 0);
    }
    EXPECT_TRUE(out.empty() || out.rfind("INFO elastic_kv_ceiling=", 0) == 0) << out;
    EXPECT_EQ(backed(rig, 0), 512);
    EXPECT_EQ(backed(rig, 1), 512);
    EXPECT_EQ(rig.cache.used_bytes(), end);
    EXPECT_EQ(rig.cache.usable_slots, kSlots);
    EXPECT_TRUE(rig.engine->displaced.empty());
    EXPECT_EQ(rig.slot_of, rig.before);
    ASSERT_NO_FATAL_FAILURE(rig.check("after the warm-up", 0));
    EXPECT_EQ(w.route_counts, std::vector<float>(static_cast<size_t>(rig.L * rig.E), 0.5f));
    EXPECT_EQ(w.cpu_jobs, 7);
    EXPECT_EQ(w.vram_hits, 11);
    EXPECT_EQ(rig.engine->report_windows, 3);
  }
}

// A DFlash 2 drafter of two sessions (its load makes session 0's rings): a slot's request makes
// the slot's rings once, their bytes rounded up to the granule, taking the room from the cache's
// tail when the free VRAM above the reserve lacks it; a second request makes nothing and takes
// nothing. Room held by the next prompt chunk's slots is refused with code 3 and the slot's
// request logged; a hard failure (a loan still out) is code 2 without that line.
TEST(ServeElasticKv, ASlotsDrafterRingsAreMadeOnceWithTheirRoom) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.elastic(256, 1024, 2);
  TempTree tree;
  const dflash2_pack::Pack drafts;
  tree.write("dflash2.bin", std::string(drafts.section.begin(), drafts.section.end()));
  pack::PackSection section;
  section.path = tree.path("dflash2.bin");
  section.offset = 0;
  section.recorded_size = drafts.section.size();
  q::Dflash2Drafter drafter;
  std::string error;
  ASSERT_TRUE(drafter.load(section, {}, drafts.meta(), q::Dflash2Geometry{drafts.m.E, 4}, 2, error)) << error;
  ASSERT_TRUE(drafter.holds_session(0));
  ASSERT_FALSE(drafter.holds_session(1));
  rig.engine->refs.dflash2 = &drafter;
  rig.engine->dflash2_on = true;
  const int64_t g = static_cast<int64_t>(core::vmm_granularity());
  const int64_t bytes = (static_cast<int64_t>(drafter.ring_bytes()) + g - 1) / g * g;
  ASSERT_GT(bytes, 0);
  // Less than 1 MiB free above the reserve (room for other buffers counts no window room).
  const auto no_room = [&rig] {
    size_t free = 0, total = 0;
    cudaMemGetInfo(&free, &total);
    rig.opts.vram_reserve_mib = static_cast<int32_t>(static_cast<int64_t>(free) >> 20);
  };
  const int64_t end = rig.cache.used_bytes();

  struct Refusal {
    const char* what;
    bool loan_out;
    int code;
    std::string message;
  };
  const Refusal refusals[] = {
      {"the next chunk's slots", false, 3,
       "a slot's drafter rings would take the expert cache below the slots the next prompt chunk needs"},
      {"a loan still out", true, 2, "elastic KV: a prompt's loan is still out"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    rig.engine->prompt_cards.clear();
    if (r.loan_out) {
      rig.engine->prompt_cards.push_back(qs::PromptCard{});
      rig.engine->prompt_cards.back().lent.push_back({0, 159});
    } else {
      chunk_floor_150(rig);
    }
    no_room();
    const KvCall c = back(rig, 1, 10);
    EXPECT_EQ(c.result.code, r.code) << c.result.message;
    EXPECT_EQ(c.result.message, r.message);
    EXPECT_EQ(rig.engine->room_short, r.code == 3);
    const std::string line = "trevik serve: slot 1's request: " + r.message + "\n";
    EXPECT_EQ(c.log.find(line) != std::string::npos, r.code == 3) << c.log;
    EXPECT_FALSE(drafter.holds_session(1));
    EXPECT_EQ(rig.cache.used_bytes(), end);
    EXPECT_TRUE(rig.engine->displaced.empty());
  }

  rig.engine->prompt_cards.clear();
  no_room();
  const KvCall made = back(rig, 1, 10);
  ASSERT_EQ(made.result.code, 0) << made.result.message;
  EXPECT_TRUE(drafter.holds_session(1));
  EXPECT_NE(made.log.find("trevik serve: a slot's drafter rings: +" + std::to_string(bytes >> 20) +
                          " MiB, the expert cache 160 -> " + std::to_string(rig.cache.usable_slots) + " slots, in "),
            std::string::npos)
      << made.log;
  EXPECT_LT(rig.cache.usable_slots, kSlots);
  EXPECT_LE(rig.cache.used_bytes(), end - bytes + (int64_t{1} << 20));
  EXPECT_EQ(rig.engine->displaced.size(), static_cast<size_t>(kSlots - rig.cache.usable_slots));
  EXPECT_EQ(backed(rig, 1), 512);  // 10 positions are within the window
  ASSERT_NO_FATAL_FAILURE(rig.check("after the rings' room", 0));

  const void* key = drafter.rings[1][0].key;
  const int64_t slots = rig.cache.usable_slots, after = rig.cache.used_bytes();
  no_room();
  const KvCall again = back(rig, 1, 10);
  ASSERT_EQ(again.result.code, 0) << again.result.message;
  EXPECT_EQ(again.log.find("drafter rings"), std::string::npos) << again.log;
  EXPECT_EQ(drafter.rings[1][0].key, key);
  EXPECT_EQ(rig.cache.usable_slots, slots);
  EXPECT_EQ(rig.cache.used_bytes(), after);
  // Slot 0's rings came with the load: its request takes nothing either.
  const KvCall first = back(rig, 0, 10);
  ASSERT_EQ(first.result.code, 0) << first.result.message;
  EXPECT_EQ(rig.cache.used_bytes(), after);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the second requests", 0));
}

// The start announces the ceiling and how many cells fit before the cache reaches a chunk's
// slots; batch-window graphs captured on first use take their room from the cache's tail.
TEST(ServeElasticKv, TheStartAnnouncesTheCeilingAndTheGraphsGetTheirRoom) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.elastic(256, 1024, 2);
  rig.opts.no_capture = true;
  rig.leave_headroom(int64_t{64} << 20);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(rig.engine->capture_windows(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("INFO elastic_kv_ceiling=2048\n", 0), 0u) << out;
  EXPECT_NE(log.find("trevik serve: elastic KV: about 2048 cells fit in the 2 sessions (2048 at full context) before "
                     "the expert cache reaches the 0 slots a prompt chunk needs\n"),
            std::string::npos)
      << log;
  ASSERT_TRUE(rig.engine->verify.vram_check);
  std::string error;
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  const uint64_t above = free - (static_cast<uint64_t>(rig.opts.vram_reserve_mib) << 20);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(rig.engine->verify.vram_check(above + (uint64_t{3} << 20), error)) << error;
  const std::string room = testing::internal::GetCapturedStderr();
  EXPECT_NE(room.find("trevik serve: batch window graphs: +" + std::to_string((above >> 20) + 3) +
                      " MiB, the expert cache 160 -> "),
            std::string::npos)
      << room;
  EXPECT_LT(rig.cache.usable_slots, kSlots);
  ASSERT_NO_FATAL_FAILURE(rig.check("after the graphs' room", 0));
}

// The engine's capture step with what it prints swallowed: its exit code.
int capture_quietly(qs::QfnEngine& engine) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = engine.capture_windows();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return code;
}

// The capture step leaves the elastic KV its working values for serving, whatever the start's
// earlier steps left: no change counted, no refusal pending, the loan replanned from the chunk
// the start chose, and a growth step of 16384 cells without serve slots (4096 with them).
TEST(ServeElasticKv, TheCaptureStepSetsTheWorkingValues) {
  struct Case {
    int32_t max_running;
    int64_t chunk;
    int64_t step;
  };
  for (const Case c : {Case{2, 512, 4096}, Case{0, 2048, 16384}, Case{-1, 0, 16384}}) {
    SCOPED_TRACE(c.max_running);
    VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
    rig.elastic(256, 1024, 2);
    rig.opts.no_capture = true;
    rig.opts.max_running = c.max_running;
    rig.opts.prefill_chunk = c.chunk;
    qs::QfnEngine& e = *rig.engine;
    // What a start's earlier steps might have left.
    e.elastic_changes = 7;
    e.room_short = true;
    e.kv_step = 1;
    e.kv_ceiling_chunk = 12345;
    ASSERT_EQ(capture_quietly(e), 0);
    EXPECT_EQ(e.elastic_changes, 0);
    EXPECT_FALSE(e.room_short);
    EXPECT_EQ(e.kv_step, c.step);
    EXPECT_EQ(e.kv_ceiling_chunk, c.chunk);
  }
}

// The capture step makes the sessions' per-layer-embedding tables ready for the decode windows:
// the read-ahead queues that the start's own reads left (here tokens queued on the main
// session's table and on a slot's own table) are empty, so the first windows' prefetches read
// their own tokens ahead.
TEST(ServeElasticKv, TheCaptureStepEmptiesThePleReadAheadQueues) {
  VramRig rig(Peer::none, "5090:sm4:1g:nonuma");
  rig.elastic(256, 1024, 2);
  rig.opts.no_capture = true;
  ple_test::GgufWriter w;
  const uint64_t rows = 200;
  const ple_test::Tensor table{"per_layer_token_embd.weight", {32, rows}, 8, std::vector<uint8_t>(34 * rows, 0)};
  const std::string path = w.write("ple.gguf", {}, {table});
  ngram::PleOpenOptions o;
  o.mode = 0;  // rows read from the file through the reader, with the read-ahead queue
  ngram::PleTable main_table, slot_table;
  std::string error;
  ASSERT_TRUE(main_table.open(path, error, o)) << error;
  ASSERT_TRUE(slot_table.open(path, error, o)) << error;
  rig.kv->states[0]->ple_table = &main_table;
  rig.kv->states[1]->ple_table = &slot_table;
  std::vector<ngram::PleRowKey> keys(5);
  for (size_t i = 0; i < keys.size(); ++i)
    for (uint32_t k = 0; k < 16; ++k) keys[i].rows[k] = static_cast<uint32_t>((7 * i + 3 * k) % rows);
  for (const ngram::PleRowKey& k : keys) main_table.queue_token(k);
  slot_table.queue_token(keys[0]);
  ASSERT_EQ(main_table.queued(), 5);
  ASSERT_EQ(slot_table.queued(), 1);
  ASSERT_EQ(capture_quietly(*rig.engine), 0);
  EXPECT_EQ(main_table.queued(), 0);
  EXPECT_EQ(slot_table.queued(), 0);
  for (auto& s : rig.kv->states) s->ple_table = nullptr;
}

// The MTP draft layer's most drafts per window: 15 for pipelined windows, mtp_max - 1 when the
// windows are held below --spec, else what it had.
TEST(ServeDraftLimit, TheRule) {
  struct Case {
    int32_t current, spec, mtp_max;
    bool pipelined;
    int32_t limit;
  };
  const Case cases[] = {
      {15, 4, 3, false, 2}, {15, 4, 4, false, 15}, {7, 8, 8, false, 7}, {15, 4, 1, false, 0},
      {2, 4, 3, true, 15},  {15, 2, 2, true, 15},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qs::mtp_draft_limit(c.current, c.spec, c.mtp_max, c.pipelined), c.limit)
        << c.current << " " << c.spec << " " << c.mtp_max << " " << c.pipelined;
}

// The capture step gives the MTP draft layer the limit of the start's window lengths: --spec 4
// with --mtp-max-t 3 drafts at most 2 a window; --mtp-max-t above --spec leaves it; without the
// drafter in use the layer is not touched.
TEST(ServeDraftLimit, TheCaptureStepSetsIt) {
  struct Case {
    int32_t spec, mtp_max_t;
    bool in_use;
    int32_t limit;
  };
  for (const Case c : {Case{4, 3, true, 2}, Case{4, 9, true, 15}, Case{4, 0, true, 15}, Case{4, 3, false, 15}}) {
    SCOPED_TRACE(std::to_string(c.spec) + " " + std::to_string(c.mtp_max_t) + " " + std::to_string(c.in_use));
    VramRig rig;
    rig.opts.no_capture = true;
    rig.opts.spec = c.spec;
    rig.opts.mtp_max_t = c.mtp_max_t;
    // A layer without steps: it captures no draft graphs, only its limit changes.
    q::MtpDrafter layer;
    rig.refs.mtp = &layer;
    rig.engine = std::make_unique<qs::QfnEngine>(rig.refs);
    rig.engine->mtp_on = c.in_use;
    ASSERT_EQ(capture_quietly(*rig.engine), 0);
    EXPECT_EQ(layer.max_drafts, c.limit);
    rig.engine.reset();
  }
}

// The upkeep before a window round gives a read's lent slots back, each refilled with its
// expert's pack bytes and listed again; while the prompt path keeps its buffers it leaves them.
TEST(ServeVram, TheUpkeepGivesThePromptLoanBack) {
  VramRig rig;
  qs::PromptCard card = loan_card(rig.cache, 64);
  card.relayout = [&](int64_t, void* block, uint64_t bytes, std::string&) {
    return cudaMemset(block, 0xAB, bytes) == cudaSuccess;  // the read's buffers over the slots
  };
  rig.engine->prompt_cards.push_back(std::move(card));
  rig.engine->plan_loans(640);
  const LoanRun r = prepare(rig, 320, 8);
  ASSERT_TRUE(r.ok) << r.error;
  qs::PromptCard& c = rig.engine->prompt_cards.front();
  ASSERT_EQ(lent_slots(c, rig.slot_of), slot_range(155, 160));
  std::string error;
  rig.engine->keep_buffers = true;
  ASSERT_TRUE(rig.engine->window_upkeep(1, error)) << error;
  EXPECT_EQ(lent_slots(c, rig.slot_of), slot_range(155, 160));
  rig.engine->keep_buffers = false;
  ASSERT_TRUE(rig.engine->window_upkeep(1, error)) << error;
  EXPECT_TRUE(c.lent.empty());
  for (int32_t s = 155; s < 160; ++s)
    EXPECT_NE(std::find(rig.slot_of.begin(), rig.slot_of.end(), s), rig.slot_of.end()) << "slot " << s << " unlisted";
  ASSERT_NO_FATAL_FAILURE(rig.check("after the upkeep"));
}

// The per-window upkeep runs the adaptive tier: an expert of the RAM copy that routing made hot
// takes the slot of a cold resident one every --adapt-every windows (not before the 4th), the
// round's copies land over the following upkeeps, the counts decay, and afterwards every listed
// slot holds its expert's pack bytes and the device table is the host one. A VRAM request or a
// SLEEP while a round is in flight runs the round to its end before it changes the cache.
TEST(ServeVram, TheUpkeepRunsAdaptiveRounds) {
  VramRig rig;
  qs::QfnEngine& e = *rig.engine;
  rig.opts.adapt_every = 4;
  ASSERT_EQ(e.adapt_setup(), 0);
  ASSERT_TRUE(e.adaptive_on());
  std::vector<float>& counts = e.pool_window.route_counts;
  ASSERT_EQ(counts.size(), static_cast<size_t>(rig.L * rig.E));
  int64_t hot = -1;
  for (int64_t f = 0; f < rig.L * rig.E && hot < 0; ++f)
    if (rig.slot_of[static_cast<size_t>(f)] < 0) hot = f;
  ASSERT_GE(hot, 0);
  counts[static_cast<size_t>(hot)] = 100.0f;
  std::string error;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(e.window_upkeep(1, error)) << error;
  EXPECT_EQ(e.tier->adapt_state, 0);
  EXPECT_EQ(e.rounds_total, 0);
  EXPECT_EQ(rig.slot_of, rig.before);
  ASSERT_TRUE(e.window_upkeep(1, error)) << error;
  EXPECT_EQ(e.rounds_total, 1);
  EXPECT_GE(e.swaps_total, 1);
  for (int i = 0; i < 4 && e.tier->adapt_state != 0; ++i) ASSERT_TRUE(e.window_upkeep(1, error)) << error;
  EXPECT_EQ(e.tier->adapt_state, 0);
  EXPECT_GE(rig.slot_of[static_cast<size_t>(hot)], 0) << "the hot expert has no slot after the round";
  EXPECT_LT(counts[static_cast<size_t>(hot)], 100.0f) << "the counts did not decay";
  rig.check("after the round", 0);

  // A round in flight when a VRAM request comes: the request runs it to its end first.
  int64_t next = -1;
  for (int64_t f = 0; f < rig.L * rig.E && next < 0; ++f)
    if (rig.slot_of[static_cast<size_t>(f)] < 0 && f != hot) next = f;
  ASSERT_GE(next, 0);
  counts[static_cast<size_t>(next)] = 200.0f;
  for (int i = 0; i < 4 && e.tier->adapt_state == 0; ++i) ASSERT_TRUE(e.window_upkeep(1, error)) << error;
  ASSERT_NE(e.tier->adapt_state, 0) << "no round started";
  const Call c = resize(rig, 256);  // the smallest reserve: the cache shrinks to its floor
  EXPECT_EQ(c.result.code, 0) << c.result.message;
  EXPECT_EQ(e.tier->adapt_state, 0);
  rig.check("after the VRAM request", 0);

  // And SLEEP with a round in flight: the round ends before any card gives its VRAM back.
  int64_t third = -1;
  for (int64_t f = 0; f < rig.L * rig.E && third < 0; ++f)
    if (rig.slot_of[static_cast<size_t>(f)] < 0 && rig.file.is_resident(f / rig.E, f % rig.E)) third = f;
  ASSERT_GE(third, 0);
  counts[static_cast<size_t>(third)] = 400.0f;
  for (int i = 0; i < 4 && e.tier->adapt_state == 0; ++i) ASSERT_TRUE(e.window_upkeep(1, error)) << error;
  ASSERT_NE(e.tier->adapt_state, 0) << "no round started";
  const Call slept = release(rig, true);
  EXPECT_EQ(slept.result.code, 0) << slept.result.message;
  EXPECT_EQ(e.tier->adapt_state, 0);
  const Call woke = release(rig, false);
  EXPECT_EQ(woke.result.code, 0) << woke.result.message;
  rig.check("after SLEEP and WAKE", 0);
}

// The start's prompt path: with an expert profile it plans the main card's loan over the main
// session's buffer bytes as the prompt reader sizes them, with the reader's ring rule. A cache of
// 1 MiB slots that keeps exactly 128 slots beside a 512-token chunk's buffers lends for 512
// tokens (auto, a loan sized for 512); one slot fewer holds the chunk to 256. Without a profile
// there is no card, and without the device table an automatic chunk reads 1024 tokens.
TEST(ServeVram, TheStartPlansTheMainCardsPromptLoan) {
  VramRig rig(Peer::none, "5090:sm4:8g:nonuma");
  rig.elastic(0, 256, 1);
  const q::NativeState& state = *rig.refs.main_state;
  constexpr int64_t kSlotBytes = int64_t{1} << 20;  // small slots keep the caches small
  const auto slots_for = [&](int64_t tokens) {
    const uint64_t b = q::prefill_chunk_bytes(rig.shape, state, tokens);
    return static_cast<int64_t>((b + kSlotBytes - 1) / kSlotBytes);
  };
  const int64_t s512 = slots_for(512), s256 = slots_for(256);
  ASSERT_GT(s512, s256) << "the rig cannot tell the chunks apart";
  struct Case {
    int64_t slots, want_chunk;
    int64_t want_lent;
  };
  for (const Case& k : {Case{128 + s512, 512, s512}, Case{127 + s512, 256, s256}}) {
    SCOPED_TRACE(std::to_string(k.slots) + " slots");
    core::ExpertCache big;
    std::string err;
    ASSERT_TRUE(big.create(k.slots, rig.L, rig.E, kSlotBytes, err)) << err;
    qs::EngineRefs refs = rig.refs;
    refs.cache = &big;
    refs.profile_in_use = true;
    refs.loan_chunk = 512;
    refs.loan_percent = 90;
    rig.opts.prefill_auto = true;
    rig.opts.prefill_chunk = 512;  // --prefill auto starts from its ceiling
    rig.opts.spec = 2;
    // The reader laid out at the start over the lent slots does not write them.
    const int64_t first = k.slots - k.want_lent;
    const size_t lent_bytes = static_cast<size_t>(k.want_lent * kSlotBytes);
    ASSERT_EQ(cudaMemset(big.slot_ptr(first), 0x5a, lent_bytes), cudaSuccess);
    qs::QfnEngine engine(refs);
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine.prompt_path_setup(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<uint8_t> after(lent_bytes);
    ASSERT_EQ(cudaMemcpy(after.data(), big.slot_ptr(first), lent_bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0x5a; }));
    EXPECT_EQ(log.find("trying a"), std::string::npos) << log;
    ASSERT_EQ(engine.prompt_cards.size(), 1u);
    const qs::PromptCard& c = engine.prompt_cards.front();
    EXPECT_EQ(c.cache, &big);
    EXPECT_EQ(c.chunk_bytes(k.want_chunk), q::prefill_chunk_bytes(rig.shape, state, k.want_chunk));
    EXPECT_EQ(rig.opts.prefill_chunk, k.want_chunk);
    EXPECT_EQ(c.lent_first, k.slots - k.want_lent);
    EXPECT_TRUE(engine.lending);
    EXPECT_TRUE(engine.main_lends());
    EXPECT_NE(log.find("trevik serve: prompt chunk auto: " + std::to_string(k.want_chunk) + " tokens, a " +
                       std::to_string(q::prompt_ring_slots(k.want_chunk, false)) + "-slot ring\n"),
              std::string::npos)
        << log;
    char gib[32];
    std::snprintf(gib, sizeof gib, "%.2f", static_cast<double>(k.want_lent * kSlotBytes) / (1 << 30));
    EXPECT_NE(log.find("trevik serve: the prompt path borrows " + std::to_string(k.want_lent) + " CUDA0 cache slots (" +
                       gib + " GiB)\n"),
              std::string::npos)
        << log;
  }
  // Without a profile: no card; the rig's cache of small slots could lend nothing anyway.
  qs::EngineRefs refs = rig.refs;
  refs.profile_in_use = false;
  rig.opts.prefill_chunk = 65536;
  {
    qs::QfnEngine engine(refs);
    EXPECT_EQ(engine.prompt_path_setup(), 0);
    EXPECT_TRUE(engine.prompt_cards.empty());
    EXPECT_FALSE(engine.lending);
    // Reads without a loan lay out 1024-token chunks; the options keep the ceiling.
    EXPECT_EQ(rig.opts.prefill_chunk, 65536);
    EXPECT_EQ(engine.read_chunk(), 1024);
  }
  refs.residency_device = nullptr;
  {
    qs::QfnEngine engine(refs);
    EXPECT_EQ(engine.prompt_path_setup(), 0);
    EXPECT_EQ(rig.opts.prefill_chunk, 1024);
  }
}


// The chunks the start falls back to, in order, below any chunk.
TEST(ServePromptSetup, TheSmallerChunks) {
  struct Case {
    int64_t chunk, next;
  };
  for (const Case& c : {Case{65536, 6144}, Case{6145, 6144}, Case{6144, 4096}, Case{4096, 3072}, Case{3000, 2048},
                        Case{2048, 1536}, Case{1536, 1024}, Case{1024, 512}, Case{513, 512}, Case{512, 0},
                        Case{300, 0}})
    EXPECT_EQ(qs::smaller_prompt_chunk(c.chunk), c.next) << c.chunk;
}

// Options the prompt path cannot serve with are refused with exit status 2 and the one text,
// before anything is planned: windows of one row while drafting is on, no prompt chunk, and the
// graphed hit path without its residency record or slot table.
TEST(ServePromptSetup, TheOptionChecks) {
  VramRig rig(Peer::none, "5090:sm4:8g:nonuma");
  rig.elastic(0, 256, 1);
  struct Case {
    const char* what;
    int32_t spec;
    bool drafting_off;
    int64_t chunk;
    bool hit_path, no_device_table, no_slot_table;
    int want;
  };
  for (const Case& k : {Case{"windows of one row", 1, false, 512, false, false, false, 2},
                        Case{"drafting switched off", 1, true, 512, false, false, false, 0},
                        Case{"no prompt chunk", 2, false, 0, false, false, false, 2},
                        Case{"the hit path without its device table", 2, false, 512, true, true, false, 2},
                        Case{"the hit path without its slot table", 2, false, 512, true, false, true, 2},
                        Case{"the hit path with both", 2, false, 512, true, false, false, 0}}) {
    SCOPED_TRACE(k.what);
    qs::EngineRefs refs = rig.refs;
    std::vector<int32_t> empty;
    refs.drafting_off = k.drafting_off;
    refs.hit_path_on = k.hit_path;
    refs.profile_in_use = true;
    if (k.no_device_table) refs.residency_device = nullptr;
    if (k.no_slot_table) refs.vram_slot_of = &empty;
    rig.opts.spec = k.spec;
    rig.opts.prefill_auto = false;
    rig.opts.prefill_chunk = k.chunk;
    qs::QfnEngine engine(refs);
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine.prompt_path_setup(), k.want);
    const std::string log = testing::internal::GetCapturedStderr();
    const bool refused = log.find(std::string("trevik serve: error: ") + qs::kPromptOptionsRefusal + "\n") != std::string::npos;
    EXPECT_EQ(refused, k.want == 2) << log;
    if (k.want == 2) {
      EXPECT_TRUE(engine.prompt_cards.empty());
      EXPECT_EQ(rig.opts.prefill_chunk, k.chunk);
    }
  }
}

// A main card that keeps its prompt buffers in memory of its own: with too little VRAM for the
// chunk's buffers beside 512 MiB the start takes the first smaller chunk that has room and says
// so; a reader whose buffers still cannot be had is laid out again for smaller chunks, down to
// 512 tokens, and then fails with status 1, its text and the hint. No try keeps any VRAM.
TEST(ServePromptSetup, TheChunkShrinksToTheVramThereIs) {
  VramRig rig(Peer::none, "5090:sm4:32g:nonuma");
  rig.elastic(0, 256, 1);
  const q::NativeState& state = *rig.refs.main_state;
  const auto need = [&](int64_t tokens) { return q::prefill_chunk_bytes(rig.shape, state, tokens); };
  constexpr uint64_t kMargin = uint64_t{512} << 20;
  ASSERT_LT(need(2048), need(3072));
  // Takes VRAM until `left` bytes are free.
  void* blocker = nullptr;
  const auto leave = [&](uint64_t left) {
    if (blocker != nullptr) cudaFree(blocker);
    blocker = nullptr;
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    ASSERT_GT(free, left);
    ASSERT_EQ(cudaMalloc(&blocker, free - left), cudaSuccess);
  };
  const auto free_now = [] {
    size_t free = 0, total = 0;
    cudaMemGetInfo(&free, &total);
    return static_cast<uint64_t>(free);
  };
  struct Run {
    int code;
    std::string log;
  };
  const auto start = [&](int64_t chunk) {
    rig.opts.spec = 2;
    rig.opts.prefill_auto = false;
    rig.opts.prefill_chunk = chunk;
    qs::EngineRefs refs = rig.refs;
    refs.profile_in_use = false;
    qs::QfnEngine engine(refs);
    const uint64_t before = free_now();
    testing::internal::CaptureStderr();
    Run r;
    r.code = engine.prompt_path_setup();
    r.log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(free_now(), before) << "the start's reader kept VRAM";
    return r;
  };
  {
    SCOPED_TRACE("room for 2048 tokens' buffers, not for 3072");
    const uint64_t left = need(2048) + kMargin + (need(3072) - need(2048)) / 2;
    leave(left);
    const Run r = start(4096);
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(rig.opts.prefill_chunk, 2048);
    const std::string want = "trevik serve: warning: a 4096-token chunk's prompt buffers need " +
                             std::to_string(need(4096) >> 20) + " MiB on CUDA0, " + std::to_string(free_now() >> 20) +
                             " MiB free: 2048-token chunks\n";
    EXPECT_NE(r.log.find(want), std::string::npos) << want << r.log;
  }
  {
    SCOPED_TRACE("room for every chunk: nothing changes");
    leave(need(4096) + kMargin + (uint64_t{64} << 20));  // 64 MiB for what the engine allocates
    const Run r = start(4096);
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(rig.opts.prefill_chunk, 4096);
    EXPECT_EQ(r.log.find("chunk"), std::string::npos) << r.log;
  }
  {
    SCOPED_TRACE("the reader's first device buffer refused once");
    leave(need(4096) + kMargin + (uint64_t{64} << 20));
    hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
    const Run r = start(2048);
    hostcuda::clear_faults();
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(rig.opts.prefill_chunk, 1536);
    // The first buffer is the Gemm's 16-bit workspace.
    EXPECT_NE(r.log.find("prefill: GEMM scratch does not fit: trying a 1536-token chunk\n"), std::string::npos)
        << r.log;
  }
  {
    SCOPED_TRACE("no room for any chunk");
    leave(need(512) / 2);
    const Run r = start(2048);
    EXPECT_EQ(r.code, 1) << r.log;
    for (const char* tried : {"1536", "1024", "512"})
      EXPECT_NE(r.log.find(std::string("do not fit: trying a ") + tried + "-token chunk\n"), std::string::npos)
          << tried << "\n" << r.log;
    EXPECT_NE(r.log.find("trevik serve: error: prefill: device buffers for a chunk of 512 tokens do not fit\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("trevik serve: error: the GPU has too little free VRAM for the prompt path: move images to the CPU "
                         "(--vision cpu) or off, close other programs using the GPU, use a shorter context, or read "
                         "prompts in smaller chunks (--prefill 512)\n"),
              std::string::npos)
        << r.log;
  }
  cudaFree(blocker);
}

}  // namespace
}  // namespace serve_vram_cases
}  // namespace trevik::test
