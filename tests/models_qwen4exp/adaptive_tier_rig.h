// What the adaptive tier tests share: a small pack of routed experts (two blob sizes), a main
// card of 128 MiB with a full slot cache, a live RAM copy of the other experts with free swap
// places, an optional second card of 1 GiB (shared or exclusive), a recording verify engine
// and checks of the bytes every listed slot and RAM place holds.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen4exp/serve/adaptive_tier.h"
#include "pack/weight_loader.h"
#include "tests/core_experts/expert_pack.h"
#include "tests/core_experts/fake_host.h"
#include "tests/support/forwarding_expert_source.h"

namespace trevik::models::qwen4exp::testing_support {

using core::testing_support::ExpertPack;
using Pairs = std::vector<std::pair<int, int>>;

// The verify engine as the tier sees it: records what it was asked and keeps the deferred job.
class RecordingVerify : public TierVerify {
 public:
  bool planned_tail() const override { return tail; }
  void set_deferred_job(Job j) override {
    calls.push_back("deferred_job");
    job = std::move(j);
  }
  Job take_deferred_job() override {
    Job j = std::move(job);
    job = nullptr;
    return j;
  }
  bool sync_tables(cudaStream_t) override {
    calls.push_back("sync_tables");
    return true;
  }
  bool upload_moe_tables(std::string& error) override {
    calls.push_back("upload_moe_tables");
    error = "the MoE tables could not be uploaded";
    return moe_ok;
  }
  bool commit(std::string&) override {
    calls.push_back("commit");
    return true;
  }
  void upload_residency(const std::vector<int32_t>& table) override {
    calls.push_back("upload_residency");
    uploads.push_back(table);
  }

  bool tail = false;
  bool moe_ok = true;
  Job job;
  std::vector<std::string> calls;
  std::vector<std::vector<int32_t>> uploads;
};

// Records the blob lookups of the tier's source and answers null for chosen experts.
class RecordingSource : public ::trevik::test::ForwardingExpertSource {
 public:
  explicit RecordingSource(core::ExpertSource& inner) : ::trevik::test::ForwardingExpertSource(inner) {}
  const void* blob(int64_t l, int64_t e) override {
    looked_up.emplace_back(static_cast<int>(l), static_cast<int>(e));
    return missing.count({static_cast<int>(l), static_cast<int>(e)}) ? nullptr : inner_.blob(l, e);
  }
  int64_t note_dropped(int64_t l, int64_t e) override {
    entered.emplace_back(static_cast<int>(l), static_cast<int>(e));
    return inner_.note_dropped(l, e);
  }

  std::vector<std::pair<int, int>> looked_up, entered;
  std::set<std::pair<int, int>> missing;
};

enum class Second { none, shared, exclusive };

class TierRig {
 public:
  // `held`: the experts in the main cache (one slot each); `peer`: the second card's experts;
  // `places`: free swap places beyond the RAM copy.
  TierRig(std::vector<int> kinds, int64_t experts, const Pairs& held, int64_t places, Second second = Second::none,
          const Pairs& peer = {})
      : host(8 * core::testing_support::kGiB), pack(std::move(kinds), experts), second_(second) {
    hostcuda::configure_cards(second == Second::none ? "5090:sm4:128m:nonuma"
                                                     : "5090:sm4:128m:nonuma,5090:sm4:1g:nonuma");
    trevik::platform::reset_device_caches();
    cudaSetDevice(0);
    saved_guard_ = core::ram_guard_bytes();
    core::set_ram_guard(0);
    std::string err;
    L = pack.layers();
    E = pack.experts();
    EXPECT_TRUE(file.open(pack.section(), L, E, err)) << err;
    EXPECT_TRUE(cache.create(static_cast<int64_t>(held.size()), L, E,
                             static_cast<int64_t>(core::testing_support::kBlobQ80), err))
        << err;
    for (auto [l, e] : held) {
      const int32_t slot = cache.assign_slot(l, e);
      EXPECT_TRUE(cache.fill_slot(slot, pack.blob(l, e), nullptr, err, static_cast<int64_t>(pack.blob_bytes(l))))
          << err;
    }
    cudaDeviceSynchronize();
    cache.queued_copies = static_cast<uint64_t>(held.size());
    file.swap_places_wanted = places;
    core::LoadPlan plan;
    std::vector<std::pair<int, int>> excluded;
    if (second == Second::exclusive) excluded = peer;
    EXPECT_TRUE(file.plan_cache_complement(plan, cache, err, true, excluded, -1, 0, 0, nullptr, false)) << err;
    auto loader = pack::WeightLoader::create(2);
    EXPECT_TRUE(loader->execute(plan, err)) << err;
    EXPECT_TRUE(file.begin_live_swaps(err)) << err;
    slot_of.assign(static_cast<size_t>(L * E), -1);
    for (int64_t l = 0; l < L; ++l)
      for (int64_t e = 0; e < E; ++e) slot_of[static_cast<size_t>(l * E + e)] = cache.slot_of(l, e);
    if (second != Second::none) {
      EXPECT_TRUE(card.setup(1, &file, L, E, 256, 256, err)) << err;
      std::vector<core::PeerExperts::Pair> pairs(peer.begin(), peer.end());
      EXPECT_TRUE(card.fill(pairs, file, err)) << err;
      if (second == Second::exclusive) card.exclusive_source = &file;
      cudaSetDevice(0);
    }
    for (int64_t l = 0; l < L; ++l) blob_bytes.push_back(pack.blob_bytes(l));
  }
  ~TierRig() {
    tier.reset();
    card.release();
    file.close();
    cudaDeviceSynchronize();
    cudaGetLastError();
    core::set_ram_guard(saved_guard_);
    hostcuda::set_copy_rate(0);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }

  TierRefs refs() {
    TierRefs r;
    r.layers = L;
    r.experts = E;
    r.counts = &counts;
    r.vram_slot_of = &slot_of;
    r.cache = &cache;
    r.file_source = &file;
    r.tier_source = source != nullptr ? source : &file;
    r.second_card = card.device >= 0 ? &card : nullptr;
    r.blob_bytes = blob_bytes;
    r.verify = &verify;
    return r;
  }
  // An exclusive second card runs with --peer-exclusive.
  AdaptiveTier& make(TierSettings settings = {}) {
    if (second_ == Second::exclusive) settings.peer_exclusive = true;
    tier = std::make_unique<AdaptiveTier>(refs(), settings);
    EXPECT_EQ(tier->setup(), 0);
    return *tier;
  }

  int64_t flat(int64_t l, int64_t e) const { return l * E + e; }
  float& count(int64_t l, int64_t e) { return counts[static_cast<size_t>(flat(l, e))]; }
  int32_t slot(int64_t l, int64_t e) const { return slot_of[static_cast<size_t>(flat(l, e))]; }

  // The bytes of a main cache slot equal the pack's blob of (l, e).
  bool slot_holds(int32_t s, int64_t l, int64_t e) const {
    std::vector<uint8_t> got(pack.blob_bytes(l));
    if (cudaMemcpy(got.data(), cache.slot_ptr(s), got.size(), cudaMemcpyDeviceToHost) != cudaSuccess) return false;
    return std::memcmp(got.data(), pack.blob(l, e), got.size()) == 0;
  }
  // Every listed slot holds its expert and no slot is listed twice.
  void check_slots(const char* step) const {
    SCOPED_TRACE(step);
    std::vector<int> used(static_cast<size_t>(cache.n_slots), 0);
    for (int64_t l = 0; l < L; ++l)
      for (int64_t e = 0; e < E; ++e) {
        const int32_t s = slot(l, e);
        if (s < 0) continue;
        ASSERT_LT(s, cache.n_slots);
        ASSERT_EQ(used[static_cast<size_t>(s)]++, 0) << "slot " << s << " listed twice";
        ASSERT_TRUE(slot_holds(s, l, e)) << "slot " << s << " does not hold " << l << "/" << e;
      }
  }
  // Every RAM place holds its expert's bytes.
  void check_places(const char* step) const {
    SCOPED_TRACE(step);
    for (int64_t l = 0; l < L; ++l)
      for (int64_t e = 0; e < E; ++e)
        if (file.is_resident(l, e)) {
          ASSERT_TRUE(pack.equals(l, e, file.peek(l, e))) << l << "/" << e;
        }
  }
  // Places: held by experts, free, or taken by a move or a second-card eviction in flight.
  int64_t places() const {
    int64_t n = static_cast<int64_t>(file.free_places.size());
    for (uint64_t p : file.resident) n += p != core::kNoPlace ? 1 : 0;
    if (tier != nullptr && tier->adapt_state == 1 && !tier->evictions_settled)
      for (const MoveInFlight& m : tier->moves) n += m.evict_copied ? 1 : 0;
    for (const auto& r : card.pending_evictions) n += r.place >= 0 ? 1 : 0;
    return n;
  }

  core::testing_support::FakeHost host;
  ExpertPack pack;
  int64_t L = 0, E = 0;
  core::FileExpertSource file;
  core::ExpertCache cache;
  core::PeerExperts card;
  core::ExpertSource* source = nullptr;  // in place of the file source when set
  std::vector<int32_t> slot_of;
  std::vector<float> counts;
  std::vector<uint64_t> blob_bytes;
  RecordingVerify verify;
  std::unique_ptr<AdaptiveTier> tier;

 private:
  Second second_;
  uint64_t saved_guard_ = 0;
};

}  // namespace trevik::models::qwen4exp::testing_support
