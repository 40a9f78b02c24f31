// Placing a tier's experts on two second cards through the model's PeerHooks: the plan, the
// layer ranges and rates, the second-card homes and their bytes, and the report lines.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "prefill/mmq/mmq_bytes.h"
#include "tests/support/emulated_cards.h"
#include "tests/model_tier_peer/tier_peer_fixture.h"

namespace trevik::model::tier_peer_testing {
namespace {

TEST_F(TierPeer, TwoSecondCardsSplitTheLayersWithRatesFromTheirLinks) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  std::string error, log;
  ASSERT_TRUE(open(spec_for(pack), error, &log)) << error << "\n" << log;
  core::ExpertTier& t = *tier_;

  // The plan: two cards, two layers each, four experts per layer on each.
  ASSERT_EQ(t.second_cards.size(), 2u);
  EXPECT_TRUE(hooks_->peer_active);
  EXPECT_EQ(t.second_first_layer, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(t.second_end_layer, (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(t.layer_card, (std::vector<int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(t.home_second, kPerLayer);
  EXPECT_EQ(t.home_main, 0);
  EXPECT_EQ(t.home_ram, kExperts - kPerLayer);
  EXPECT_EQ(t.home_file, 0);
  for (int c = 0; c < 2; ++c) EXPECT_EQ(t.second_cards[static_cast<size_t>(c)]->device, c + 1);

  // Rates: the links' widths and generations as NVML gives them (x16 gen 5 on the main card,
  // x16 and x8 gen 4 on the second cards), compute per expert row of 256 x 256.
  const double main_link = 16 * core::pcie_lane_rate(5);
  const double second_links[2] = {16 * core::pcie_lane_rate(4), 8 * core::pcie_lane_rate(4)};
  ASSERT_EQ(t.layer_rates.size(), static_cast<size_t>(kLayers));
  for (int l = 0; l < kLayers; ++l) {
    const auto& r = t.layer_rates[static_cast<size_t>(l)];
    const int card = l / 2;
    EXPECT_DOUBLE_EQ(r[0], main_link) << l;
    EXPECT_DOUBLE_EQ(r[1], second_links[card]) << l;
    const double main_compute = core::nvml_link_info(0).second;
    EXPECT_GT(main_compute, 0.0);
    EXPECT_DOUBLE_EQ(r[4], main_compute);
    EXPECT_DOUBLE_EQ(r[2], main_compute * 128 / (3.0 * 256 * 256));
    EXPECT_DOUBLE_EQ(r[3], core::nvml_link_info(card + 1).second * 128 / (3.0 * 256 * 256));
  }

  // Every expert has one home: a second card's slot or a RAM place; the second-card experts are
  // the card's map, and every slot and place holds the pack's bytes.
  std::vector<uint8_t> buffer;
  for (int l = 0; l < kLayers; ++l) {
    core::PeerExperts* card = t.layer_second_card(l);
    ASSERT_NE(card, nullptr);
    std::set<int32_t> slots, places;
    for (int e = 0; e < kExperts; ++e) {
      const core::ExpertPlaces at = t.locate(l, e);
      const int32_t place = t.ram_place_of[static_cast<size_t>(l * kExperts + e)];
      EXPECT_NE(at.peer != nullptr, place >= 0) << l << "/" << e;
      if (at.peer != nullptr) {
        EXPECT_TRUE(slots.insert(card->slot_for(l, e)).second);
        EXPECT_TRUE(pack.equals(l, e, card_bytes(*card, at.peer, kBlobQ80).data())) << l << "/" << e;
      } else {
        EXPECT_TRUE(places.insert(place).second);
        EXPECT_TRUE(pack.equals(l, e, at.host)) << l << "/" << e;
      }
      if (at.vram != nullptr) {
        buffer.resize(kBlobQ80);
        ASSERT_EQ(cudaMemcpy(buffer.data(), at.vram, kBlobQ80, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_TRUE(pack.equals(l, e, buffer.data())) << l << "/" << e;
      }
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(kPerLayer));
    // The slots of a card's layers are numbered layer by layer.
    const int first = (l / 2) * 2;
    for (int32_t s : slots) {
      EXPECT_GE(s, kPerLayer * (l - first));
      EXPECT_LT(s, kPerLayer * (l - first + 1));
    }
    for (int m = 0; m < kPerLayer; ++m) {
      const int32_t e = t.second_experts[static_cast<size_t>(l * kPerLayer + m)];
      EXPECT_GE(card->slot_for(l, e), 0);
    }
  }
  // Each card keeps a fetch slot beside its slots and reserve.
  for (const auto& card : t.second_cards) EXPECT_EQ(card->scratch_expert.size(), 1u);
  EXPECT_EQ(t.total_slots(), t.slot_total() + 2 * 2 * kPerLayer);
  const std::vector<core::CardUsage> usage = t.card_usage();
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].device, 0);
  EXPECT_EQ(usage[0].expert_slots, kLayers * t.vram_slots);
  EXPECT_EQ(usage[0].expert_bytes, static_cast<uint64_t>(kLayers * t.vram_slots) * kBlobQ80);
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(usage[static_cast<size_t>(c)].device, c);
    EXPECT_EQ(usage[static_cast<size_t>(c)].expert_slots, 2 * kPerLayer);
    EXPECT_EQ(usage[static_cast<size_t>(c)].expert_bytes, 2 * kPerLayer * kBlobQ80);
  }

  // The report: a line per card with its layers, the homes line, the cards' texts.
  EXPECT_NE(log.find("peer GPU 1: 8 experts (layers 0-1)"), std::string::npos) << log;
  EXPECT_NE(log.find("peer GPU 2: 8 experts (layers 2-3)"), std::string::npos) << log;
  EXPECT_NE(log.find("expert homes of 16 per layer: main card 0, second card 4, RAM 12, file 0"),
            std::string::npos)
      << log;
  EXPECT_EQ(hooks_->card_text(0), t.main_text());
  EXPECT_EQ(t.main_text().rfind("dense, KV, " + std::to_string(t.vram_slots) + " of 16 experts per layer (", 0),
            0u);
  EXPECT_EQ(hooks_->card_text(1), "8 experts, layers 0-1");
  EXPECT_EQ(t.layer_peer_share(0), nullptr);
}

TEST_F(TierPeer, OneSecondCardAndPromptShares) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  // The second card holds the share's buffers beside its experts.
  prefill::PeerShare::Config share_config;
  share_config.width = 256;
  share_config.expert_width = 256;
  share_config.staging_bytes = 6 * kBlobQ80;
  share_config.activation_bytes = prefill::mmq::q8_1_bytes(512, 256);
  share_config.tokens = 512;
  share_config.rows = 2048;
  share_config.experts = kExperts;
  configure(kPerLayer, &share_config);
  core::ExpertTierSpec spec = spec_for(pack, 2);
  spec.peer_chunk_tokens = 512;
  std::string error, log;
  // One card of the two sized for two layers cannot hold four per layer of all four layers.
  ASSERT_TRUE(open(std::move(spec), error, &log)) << error << "\n" << log;
  core::ExpertTier& t = *tier_;
  ASSERT_EQ(t.second_cards.size(), 1u);
  EXPECT_EQ(t.layer_card, (std::vector<int32_t>(kLayers, 0)));
  EXPECT_EQ(t.home_second, kPerLayer / 2);
  const std::string line = "peer GPU 1: " + std::to_string(kLayers * t.home_second) + " experts\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("(layers"), std::string::npos) << log;
  // The card's prompt share keeps its configuration.
  ASSERT_EQ(t.peer_shares.size(), 1u);
  const prefill::PeerShare* share = t.layer_peer_share(3);
  ASSERT_NE(share, nullptr);
  const prefill::PeerShare::Config* c = share->config();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(share->main_device(), 0);
  EXPECT_EQ(share->peer_device(), 1);
  EXPECT_EQ(c->width, 256u);
  EXPECT_EQ(c->expert_width, 256u);
  EXPECT_EQ(c->staging_bytes, 6 * kBlobQ80);
  EXPECT_EQ(c->activation_bytes, prefill::mmq::q8_1_bytes(512, 256));
  EXPECT_EQ(c->tokens, 512u);
  EXPECT_EQ(c->rows, 2048u);
  EXPECT_EQ(c->experts, kExperts);
  EXPECT_EQ(c->experts_per_group, 6);
  EXPECT_EQ(c->launch_rows, 1024u);
  EXPECT_EQ(c->staging_buffers, 3);
  EXPECT_EQ(c->launch_buffers, 3);
}

TEST_F(TierPeer, SecondCardsWithoutRoomForAnExpertAreRefused) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  configure(0);
  struct Case {
    int64_t home;
    const char* reason;
  };
  const Case cases[] = {{6, "no room for an expert"}, {kExperts, "the main card holds every expert"}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(open(spec_for(pack), error, nullptr, true, 6, c.home));
    EXPECT_EQ(error, std::string("gpu-mode peer: GPU 1 would hold nothing: ") + c.reason + "; leave it out of gpu");
    EXPECT_EQ(tier_->home_second, 0);
  }
}

// A plan that leaves a layer without a second card gives no second-card homes: that layer would
// otherwise take them into RAM places made for fewer experts.
TEST_F(TierPeer, ALayerWithoutASecondCardLeavesEveryExpertOffTheCards) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  tier_ = std::make_shared<core::ExpertTier>(spec_for(pack));
  core::ExpertTier& t = *tier_;
  t.place_peers = [&t](const core::GpuCards&, std::string& why) {
    core::PeerPlacement plan;
    plan.range_first = {0, 0, 2};
    plan.range_end = {0, 1, 4};  // layer 1 on no card
    plan.experts_per_layer = 2;
    return t.open_peer(1, 1, why) && t.open_peer(2, 2, why) && t.peer_place(plan, why);
  };
  core::LoadPlan plan;
  std::string error;
  ::testing::internal::CaptureStderr();
  bool ok = t.open(budgets(6, 6), rows_, plan, error);
  if (ok) ok = pack::WeightLoader::create(2)->execute(plan, error) && t.load_experts(error);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(t.layer_card, (std::vector<int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(t.layer_second_card(1), nullptr);
  EXPECT_EQ(t.layer_rates[1], (std::array<double, 5>{0, 0, 0, 0, 0}));
  EXPECT_GT(t.layer_rates[2][1], 0.0);
  EXPECT_EQ(t.home_second, 0);
  EXPECT_EQ(t.home_ram, kExperts);
  for (int l = 0; l < kLayers; ++l)
    for (int e = 0; e < kExperts; ++e) {
      EXPECT_EQ(t.locate(l, e).peer, nullptr);
      EXPECT_TRUE(pack.equals(l, e, t.ram_blob(l, e))) << l << "/" << e;
    }
}

TEST_F(TierPeer, OtherModesPlaceNothing) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  core::ExpertTierSpec spec = spec_for(pack);
  spec.gpus.mode = core::kGpuModeSplit;
  std::string error;
  ASSERT_TRUE(open(std::move(spec), error)) << error;
  EXPECT_TRUE(tier_->second_cards.empty());
  EXPECT_EQ(tier_->home_second, 0);
  EXPECT_EQ(tier_->layer_second_card(0), nullptr);
  EXPECT_TRUE(hooks_->card_text(0).empty());
}

TEST(PeerShareConfig, CreateChecksTheBufferCountsAndKeepsTheConfig) {
  struct Case {
    int32_t launch, staging;
    bool ok;
  };
  const Case cases[] = {{2, 1, true}, {3, 3, true}, {1, 1, false}, {4, 2, false}, {2, 0, false}, {3, 4, false}};
  // A share allocates on both of its cards.
  trevik::testing_support::ScopedCards cards("sm120:sm2:1g,sm120:sm2:1g,sm120:sm2:1g,sm120:sm2:1g");
  for (const Case& c : cases) {
    prefill::PeerShare share;
    prefill::PeerShare::Config kept;
    kept.tokens = 7;
    std::string error;
    ASSERT_TRUE(prefill::PeerShare::create(share, 0, 1, kept, error));
    prefill::PeerShare::Config config;
    config.tokens = 99;
    config.launch_buffers = c.launch;
    config.staging_buffers = c.staging;
    EXPECT_EQ(prefill::PeerShare::create(share, 2, 3, config, error), c.ok) << c.launch << "/" << c.staging;
    if (c.ok) {
      EXPECT_EQ(share.config()->tokens, 99u);
      EXPECT_EQ(share.peer_device(), 3);
    } else {
      EXPECT_EQ(error, "peer share: 2 or 3 launch buffers, 1 to 3 staging buffers");
      EXPECT_EQ(share.config()->tokens, 7u) << "a refused create keeps the previous state";
      EXPECT_EQ(share.peer_device(), 1);
    }
  }
  EXPECT_TRUE(prefill::PeerShare().empty());
  // A card that does not exist: the share cannot be built and keeps its previous state.
  prefill::PeerShare share;
  std::string error;
  prefill::PeerShare::Config config;
  config.tokens = 5;
  ASSERT_TRUE(prefill::PeerShare::create(share, 0, 1, config, error)) << error;
  config.tokens = 6;
  EXPECT_FALSE(prefill::PeerShare::create(share, 0, 9, config, error));
  EXPECT_EQ(error, "out of memory for the second card's prompt share");
  EXPECT_EQ(share.config()->tokens, 5u);
}

}  // namespace
}  // namespace trevik::model::tier_peer_testing
