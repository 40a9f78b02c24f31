// The one-shot prompt read's loan of the main cache's top slots: lending takes the experts in
// those slots out of the residency table (and the cache's map) and uploads the table, the block
// starts at the first lent slot; the give-back copies each expert's blob into its slot again and
// restores its entry, and a blob the source cannot give leaves that entry out with the reason.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../support/quiet_expert_source.h"
#include "core/expert_cache.h"
#include "models/qwen4exp/start/generation.h"

namespace trevik::test {
namespace one_shot_loan_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

constexpr int64_t kLayers = 2, kExperts = 4, kSlots = 160, kBlob = 512;

// Blobs of a recognisable pattern per (layer, expert); the ones listed in `missing` have none.
class BlobSource : public QuietExpertSource {
 public:
  const void* blob(int64_t l, int64_t e) override {
    if (missing.count({l, e}) != 0) return nullptr;
    std::vector<uint8_t>& b = blobs[{l, e}];
    if (b.empty()) {
      b.resize(kBlob);
      for (int64_t i = 0; i < kBlob; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(l * 37 + e * 11 + i);
    }
    return b.data();
  }
  std::map<std::pair<int64_t, int64_t>, std::vector<uint8_t>> blobs;
  std::map<std::pair<int64_t, int64_t>, bool> missing;
};

struct Rig {
  core::ExpertCache cache;
  BlobSource source;
  std::vector<int32_t> residency;
  int32_t* device = nullptr;
  std::vector<std::vector<int32_t>> uploads;  // the tables each upload copied
  gen::Context c;

  // Experts (0, 0) .. (0, 3) in slots 0..3, (1, 0) .. (1, 3) in the top four slots 156..159.
  Rig() {
    std::string error;
    EXPECT_TRUE(cache.create(kSlots, kLayers, kExperts, kBlob, error)) << error;
    residency.assign(static_cast<size_t>(kLayers * kExperts), -1);
    for (int64_t l = 0; l < kLayers; ++l)
      for (int64_t e = 0; e < kExperts; ++e) {
        const int32_t slot = static_cast<int32_t>(l == 0 ? e : kSlots - kExperts + e);
        EXPECT_TRUE(cache.fill_slot_queued(slot, source.blob(l, e), error)) << error;
        residency[static_cast<size_t>(l * kExperts + e)] = slot;
        cache.slot_map[static_cast<size_t>(l * kExperts + e)] = slot;
      }
    EXPECT_TRUE(cache.sync_queued(error)) << error;
    EXPECT_EQ(cudaSuccess, cudaMalloc(&device, residency.size() * sizeof(int32_t)));
    c.cache = &cache;
    c.expert_source = &source;
    c.residency = &residency;
    c.residency_device = device;
    c.shape.layers = kLayers;
    c.shape.experts = kExperts;
    c.upload_residency = [this](int32_t* table) {
      uploads.push_back(residency);
      return static_cast<int>(
          cudaMemcpy(table, residency.data(), residency.size() * sizeof(int32_t), cudaMemcpyHostToDevice));
    };
  }
  ~Rig() { cudaFree(device); }

  std::vector<uint8_t> slot_bytes(int64_t slot) const {
    std::vector<uint8_t> b(kBlob);
    EXPECT_EQ(cudaSuccess, cudaMemcpy(b.data(), cache.slot_ptr(slot), b.size(), cudaMemcpyDeviceToHost));
    return b;
  }
  std::vector<int32_t> device_table() const {
    std::vector<int32_t> t(residency.size());
    EXPECT_EQ(cudaSuccess, cudaMemcpy(t.data(), device, t.size() * sizeof(int32_t), cudaMemcpyDeviceToHost));
    return t;
  }
};

TEST(OneShotLoan, LentSlotsLeaveTheTablesAndComeBackRefilled) {
  Rig rig;
  const std::vector<int32_t> before = rig.residency;
  gen::LentSlots lent;
  std::string error;
  ASSERT_TRUE(gen::lend_cache_slots(rig.c, 6, lent, error)) << error;
  // Slots 154..159 are lent: layer 1's four experts leave both tables and the cache's map.
  EXPECT_EQ(lent.block, rig.cache.slot_ptr(154));
  EXPECT_EQ(lent.bytes, static_cast<uint64_t>(6 * kBlob));
  std::vector<int32_t> want = before;
  for (int64_t e = 0; e < kExperts; ++e) want[static_cast<size_t>(kExperts + e)] = -1;
  EXPECT_EQ(rig.residency, want);
  EXPECT_EQ(rig.device_table(), want);
  for (int64_t e = 0; e < kExperts; ++e) EXPECT_EQ(rig.cache.slot_of(1, e), -1) << "expert " << e;
  EXPECT_EQ(rig.cache.slot_of(0, 2), 2);
  // The prompt's buffers overwrite the lent block.
  ASSERT_EQ(cudaSuccess, cudaMemset(lent.block, 0xAB, lent.bytes));

  testing::internal::CaptureStderr();
  const int code = gen::refill_lent_slots(rig.c, lent);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(err.find("trevik generate: 4 lent slots refilled in "), std::string::npos) << err;
  EXPECT_EQ(rig.residency, before);
  EXPECT_EQ(rig.device_table(), before);
  ASSERT_EQ(rig.uploads.size(), 2u);
  for (int64_t e = 0; e < kExperts; ++e) {
    EXPECT_EQ(rig.cache.slot_of(1, e), kSlots - kExperts + e);
    const auto* blob = static_cast<const uint8_t*>(rig.source.blob(1, e));
    EXPECT_EQ(rig.slot_bytes(kSlots - kExperts + e), std::vector<uint8_t>(blob, blob + kBlob)) << "expert " << e;
  }
  EXPECT_EQ(lent.block, nullptr);
}

// A blob the source cannot give: the give-back fails with its reason and the lent entries stay
// out of the tables, so no window reads a slot that still holds the prompt's buffers.
TEST(OneShotLoan, ABlobTheSourceLacksKeepsTheLentEntriesOut) {
  Rig rig;
  gen::LentSlots lent;
  std::string error;
  ASSERT_TRUE(gen::lend_cache_slots(rig.c, 4, lent, error)) << error;
  const std::vector<int32_t> lent_table = rig.residency;
  rig.source.missing[{1, 2}] = true;
  testing::internal::CaptureStderr();
  const int code = gen::refill_lent_slots(rig.c, lent);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("trevik generate: error: refilling the lent slots failed: the prompt path cannot give a lent "
                     "slot back: expert 2 of layer 1 has no host copy"),
            std::string::npos)
      << err;
  EXPECT_EQ(rig.residency, lent_table);
  EXPECT_EQ(rig.device_table(), lent_table);
}

// More slots than the cache has: nothing is lent and nothing changes.
TEST(OneShotLoan, ALoanBeyondTheCacheLendsNothing) {
  Rig rig;
  const std::vector<int32_t> before = rig.residency;
  gen::LentSlots lent;
  std::string error;
  EXPECT_FALSE(gen::lend_cache_slots(rig.c, kSlots + 1, lent, error));
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(lent.block, nullptr);
  EXPECT_TRUE(lent.card.lent.empty());
  EXPECT_EQ(rig.residency, before);
  EXPECT_TRUE(rig.uploads.empty());
}

}  // namespace
}  // namespace one_shot_loan_cases
}  // namespace trevik::test
