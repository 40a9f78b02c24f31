// The qwen4exp peer tier on two emulated 12.0 cards: which profiled experts the peer card gets,
// their reads queued into the start's load plan (the card holds them only after the plan ran),
// the card texts of the gpus line, the refusals of the peer planner, the card reserves, why the
// prompt split stays off, and the 8-bit to bfloat16 expansion held bit-exact to a CPU model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../core_peer/peer_fixture.h"
#include "core/expert_cache.h"
#include "kernels/cpu/scalar_numbers.h"
#include "models/qwen4exp/generation_rules.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/tier_peers.h"
#include "pack/load_plan.h"
#include "pack/weight_loader.h"
#include "platform/gpu/gpu_shares.h"

namespace trevik::test {
namespace peer_tier_cases {
namespace {

namespace pt = core::peer_testing;
namespace q = models::qwen4exp;
namespace el = models::qwen4exp::engine_local;

core::GpuCards cards_of(int32_t mode, int n) {
  core::GpuCards cards;
  cards.mode = mode;
  for (int i = 0; i < n; ++i) {
    core::GpuCardEntry e;
    e.cuda = i;
    e.number = i;
    e.label = "GPU " + std::to_string(i);
    e.card.name = "RTX " + std::to_string(i);
    cards.cards.push_back(e);
  }
  return cards;
}

// Two layers of eight experts; the main cache holds (0,0), (0,1) and (1,0); the profile ranks
// six pairs, three of which the main cache lacks.
class PeerTier : public pt::TwoCards {
 protected:
  void SetUp() override {
    pt::TwoCards::SetUp();
    pack_ = std::make_unique<pt::PeerPack>(2, 8);
    std::string err;
    ASSERT_TRUE(source_.open(pack_->section(), 2, 8, err)) << err;
    ASSERT_TRUE(main_.create(3, 2, 8, static_cast<int64_t>(pt::kBlob), err)) << err;
    for (auto [l, e] : std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}})
      ASSERT_GE(main_.assign_slot(l, e), 0);
    ranked_ = {{0, 0}, {0, 2}, {1, 0}, {1, 3}, {0, 1}, {1, 1}};
  }
  void TearDown() override {
    tier_.reset();
    more_.clear();
    first_.release();
    main_.reset();
    pack_.reset();
    pack::clear_expert_layout(0);
    pt::TwoCards::TearDown();
  }
  el::TierPeerSettings settings() {
    el::TierPeerSettings s;
    s.ranked = &ranked_;
    s.main_cache = &main_;
    s.source = &source_;
    s.plan = &plan_;
    s.post_steps = &post_;
    s.layers = 2;
    s.experts = 8;
    s.width = pt::kWidth;
    s.expert_width = pt::kWidth;
    s.peer_reserve = el::peer_reserve_bytes(0);
    return s;
  }
  el::TierPeers& tier() {
    if (!tier_) tier_ = std::make_unique<el::TierPeers>(first_, more_);
    return *tier_;
  }

  std::unique_ptr<pt::PeerPack> pack_;
  core::FileExpertSource source_;
  core::ExpertCache main_;
  std::vector<core::ExpertPair> ranked_;
  core::LoadPlan plan_;
  std::vector<q::generate::PostStep> post_;
  core::PeerExperts first_;
  std::vector<std::unique_ptr<core::PeerExperts>> more_;
  std::unique_ptr<el::TierPeers> tier_;
};

TEST_F(PeerTier, ThePeerGetsTheProfiledExpertsTheMainCacheLacksOnceThePlanRuns) {
  el::TierPeers& t = tier();
  t.configure(settings());
  EXPECT_EQ(t.candidates(), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 3}, {1, 1}}));
  const model::PeerNeed need = t.peer_need();
  EXPECT_EQ(need.kind, 2);
  EXPECT_EQ(need.sizes, std::vector<uint64_t>(3, (pt::kBlob + 255) / 256 * 256));
  EXPECT_EQ(need.reserve, uint64_t{128} << 20);
  EXPECT_EQ(need.layers, 0);
  EXPECT_EQ(t.card_text(0), "");  // nothing placed yet

  const core::GpuCards cards = cards_of(core::kGpuModePeer, 2);
  std::string err;
  testing::internal::CaptureStderr();
  const bool placed = t.place_all(cards, err);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(placed) << err << log;
  EXPECT_EQ(first_.device, 1);
  EXPECT_EQ(t.placed(), 3);
  EXPECT_NE(log.find("trevik generate: peer GPU 1: 3 experts, 0.00 GiB (read in the start's pass)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("trevik generate: with the main card's 3 experts that is 6 of 16 on the GPUs\n"),
            std::string::npos)
      << log;
  // The slots are assigned, but the blobs arrive with the start's load pass: before it the
  // post-load check finds the first placed expert's slot different from its blob.
  for (auto [l, e] : t.candidates()) EXPECT_GE(first_.slot_for(l, e), 0) << l << "/" << e;
  EXPECT_EQ(first_.slot_for(0, 0), -1);  // the main card's
  EXPECT_EQ(first_.slot_for(0, 3), -1);  // not profiled
  ASSERT_EQ(post_.size(), 1u);
  EXPECT_FALSE(pt::holds(first_, *pack_, 0, 2));
  std::string why;
  EXPECT_FALSE(post_[0](why));
  pack::WeightLoaderPtr loader = pack::WeightLoader::create(2);
  ASSERT_TRUE(loader->execute(plan_, err)) << err;
  for (auto [l, e] : t.candidates()) EXPECT_TRUE(pt::holds(first_, *pack_, l, e)) << l << "/" << e;
  why.clear();
  EXPECT_TRUE(post_[0](why)) << why;
  EXPECT_EQ(pt::current_device(), 0);

  // The gpus line: the main card's cache and the peer's share.
  EXPECT_EQ(t.card_text(0), "dense, KV, 3 experts (0.0 GiB)");
  EXPECT_EQ(t.card_text(1), "3 experts (0.0 GiB)");
  EXPECT_EQ(core::gpus_line(cards, {t.card_text(0), t.card_text(1)}),
            "gpus: RTX 0 dense, KV, 3 experts (0.0 GiB); RTX 1 3 experts (0.0 GiB)");
}

TEST_F(PeerTier, ACardsRoomIsItsFreeMemoryLessItsReserveNeverBelowZero) {
  el::TierPeers& t = tier();
  el::TierPeerSettings s = settings();
  uint64_t reserve = 0;
  s.card_reserve = [&reserve](uint64_t) { return reserve; };
  t.configure(s);
  std::string err;
  ASSERT_TRUE(t.open_peer(1, 1, err)) << err;
  const uint64_t free = first_.free_vram();
  ASSERT_GT(free, uint64_t{1} << 20);
  EXPECT_EQ(t.card_room(1), static_cast<int64_t>(free));
  reserve = uint64_t{1} << 20;
  EXPECT_EQ(t.card_room(1), static_cast<int64_t>(free - reserve));
  reserve = free + 1;
  EXPECT_EQ(t.card_room(1), 0);
  EXPECT_EQ(t.card_room(2), 0);  // never opened
  // A card's reserve: 1/512 of the mapped experts on every card; card 1 adds the split room and
  // the prompt share; each rounded up to a whole MiB.
  EXPECT_EQ(el::peer_card_reserve(2, 512ull << 20, 5, 7), uint64_t{1} << 20);
  EXPECT_EQ(el::peer_card_reserve(2, (512ull << 20) + 512, 5, 7), uint64_t{2} << 20);
  EXPECT_EQ(el::peer_card_reserve(1, 512ull << 20, 3ull << 20, 1), uint64_t{5} << 20);
  EXPECT_EQ(el::peer_card_reserve(1, 0, 0, 0), 0u);
  EXPECT_EQ(el::peer_reserve_bytes(600), 600ull << 20);
  EXPECT_EQ(el::peer_reserve_bytes(-1), 128ull << 20);
}

TEST_F(PeerTier, ThePlannersRefusalsEndThePlacementAndNothingIsKept) {
  struct Case {
    const char* what;
    int32_t mode;
    int cards;
    bool main_holds_profile;  // the main cache holds every ranked pair
    uint64_t reserve;         // the peer reserve
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"one card in peer mode: nothing to place", core::kGpuModePeer, 1, false, 128ull << 20, true, ""},
      {"a layer split places no peer experts", core::kGpuModeSplit, 2, false, 128ull << 20, true, ""},
      {"a reserve larger than the card", core::kGpuModePeer, 2, false, 4ull << 30, false,
       "gpu-mode peer: GPU 1 would hold nothing: no room for an expert; use gpu 0"},
      {"the main card holds every profiled expert", core::kGpuModePeer, 2, true, 128ull << 20, false,
       "gpu-mode peer: GPU 1 would hold nothing: the main card holds every expert; use gpu 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    tier_.reset();
    first_.release();
    post_.clear();
    plan_ = core::LoadPlan();
    if (k.main_holds_profile) ranked_ = {{0, 0}, {1, 0}};
    el::TierPeerSettings s = settings();
    s.peer_reserve = k.reserve;
    tier().configure(s);
    std::string err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tier().place_all(cards_of(k.mode, k.cards), err), k.ok);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, k.error);
    EXPECT_EQ(first_.device, k.ok || k.mode != core::kGpuModePeer || k.cards < 2 ? -1 : 1);
    EXPECT_EQ(tier().placed(), 0);
    EXPECT_TRUE(post_.empty());
    EXPECT_EQ(tier().card_text(0), "");
    EXPECT_EQ(tier().card_text(1), "");
  }
}

// The start's placement step: a card that would hold nothing ends the start with 2 and the
// planner's text under the tag "trevik"; without the token path's tier it fails with 1; a
// placement that goes through answers 0.
TEST_F(PeerTier, TheStartsPlacementAnswersTheExitCodeOfItsRefusal) {
  q::Options o;
  o.cards = cards_of(core::kGpuModePeer, 2);
  o.peer_reserve_mib = 0;  // raised to 128 MiB
  q::generate::Context c;
  c.options = &o;
  c.profile_pairs = &ranked_;
  c.cache = &main_;
  c.expert_source = &source_;
  c.plan = &plan_;
  c.post_steps = &post_;
  c.shape.layers = 2;
  c.shape.experts = 8;
  c.shape.hidden = pt::kWidth;
  c.shape.expert_width = pt::kWidth;
  testing::internal::CaptureStderr();
  EXPECT_EQ(q::generate::place_peer_experts(c, o), 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik generate: error: the peer tier was not built before its placement\n"),
            std::string::npos)
      << log;
  c.tier_peers = &tier();
  const std::vector<core::ExpertPair> ranked = ranked_;
  ranked_ = {{0, 0}, {1, 0}};  // the main cache holds both
  testing::internal::CaptureStderr();
  EXPECT_EQ(q::generate::place_peer_experts(c, o), 2);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find(
          "trevik: error: gpu-mode peer: GPU 1 would hold nothing: the main card holds every expert; use "
          "gpu 0\n"),
      std::string::npos)
      << log;
  EXPECT_TRUE(post_.empty());
  ranked_ = ranked;
  first_.release();
  testing::internal::CaptureStderr();
  EXPECT_EQ(q::generate::place_peer_experts(c, o), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tier().placed(), 3) << log;
  EXPECT_EQ(post_.size(), 1u);
}

TEST(PromptSplitOff, EachReasonInItsOrder) {
  struct Case {
    const char* what;
    q::PromptSplitFacts f;
    const char* reason;
  };
  q::PromptSplitFacts on;
  on.resident_cpu = on.ram_copy = true;
  on.max_context = 65536;
  on.chunk_limit = 16384;
  on.images_built = true;
  auto with = [&](auto change) {
    q::PromptSplitFacts f = on;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"every condition holds", on, ""},
      {"--peer-exclusive comes first", with([](q::PromptSplitFacts& f) {
         f.peer_exclusive = true;
         f.resident_cpu = false;
       }),
       "the tier's experts have no RAM copy (--peer-exclusive)"},
      {"no resident CPU experts", with([](q::PromptSplitFacts& f) { f.resident_cpu = false; }),
       "no RAM copy of the experts"},
      {"the file source made no RAM copy", with([](q::PromptSplitFacts& f) { f.ram_copy = false; }),
       "no RAM copy of the experts"},
      {"a whole prompt fits one chunk", with([](q::PromptSplitFacts& f) { f.max_context = 8192; }),
       "a 8192-token context is too short for it"},
      {"a context one token past a chunk: two chunks",
       with([](q::PromptSplitFacts& f) { f.max_context = 16386; }), ""},
      {"a context of exactly one chunk", with([](q::PromptSplitFacts& f) { f.max_context = 16385; }),
       "a 16385-token context is too short for it"},
      {"chunks below 4096", with([](q::PromptSplitFacts& f) { f.chunk_limit = 2048; }),
       "a 65536-token context is too short for it"},
      {"no prompt image on the peer", with([](q::PromptSplitFacts& f) { f.images_built = false; }),
       "the peer cards' prompt images are not built by this engine"},
  };
  for (const Case& k : cases) EXPECT_EQ(q::prompt_split_off_reason(k.f), k.reason) << k.what;
}

// The CPU model of one expanded value: the exact product (an int8 code times a half has at
// most 19 significant bits, so a double holds it) and the nearer of the two bfloat16 values
// around it, the even one on a tie; NaN becomes the quiet NaN of its sign.
uint16_t model_bf16(int8_t code, uint16_t scale, bool& tie) {
  tie = false;
  const double v = static_cast<double>(code) * static_cast<double>(kernels::cpu::half_to_float(scale));
  if (std::isnan(v)) return static_cast<uint16_t>((std::signbit(v) ? 0x8000u : 0u) | 0x7FC0u);
  const float f = static_cast<float>(v);  // exact
  const uint32_t bits = kernels::cpu::float_bits(f);
  const uint16_t down = static_cast<uint16_t>(bits >> 16);  // toward zero
  if ((bits & 0xFFFFu) == 0) return down;
  const uint16_t up = static_cast<uint16_t>(down + 1);  // away from zero (infinity past the largest)
  const double a =
      std::fabs(static_cast<double>(kernels::cpu::bits_float(static_cast<uint32_t>(down) << 16)));
  const double b = std::fabs(static_cast<double>(kernels::cpu::bits_float(static_cast<uint32_t>(up) << 16)));
  const double x = std::fabs(v);
  if (x - a < b - x) return down;
  if (b - x < x - a) return up;
  tie = true;
  return (down & 1u) == 0 ? down : up;
}

// Every code against every half scale (zeros, subnormals, infinities and NaNs among them),
// bit for bit, ties counted so that the case is known to be covered.
TEST(Hc8Expansion, EveryCodeTimesEveryHalfScaleIsTheNearestBfloat16) {
  int64_t ties = 0, nans = 0, mismatches = 0;
  for (uint32_t s = 0; s < 65536; ++s)
    for (int c = -128; c <= 127; ++c) {
      bool tie = false;
      const int8_t code = static_cast<int8_t>(c);
      const uint16_t want = model_bf16(code, static_cast<uint16_t>(s), tie);
      const uint16_t got = kernels::cpu::float_to_bf16(static_cast<float>(code) *
                                                       kernels::cpu::half_to_float(static_cast<uint16_t>(s)));
      ties += tie ? 1 : 0;
      const bool nan = (want & 0x7F80u) == 0x7F80u && (want & 0x7Fu) != 0;
      if (nan) {
        ++nans;
        // A quiet NaN: every exponent bit and the top mantissa bit set; the payload is free.
        if ((got & 0x7FC0u) != 0x7FC0u) ++mismatches;
      } else if (got != want) {
        if (++mismatches < 5)
          ADD_FAILURE() << "code " << c << " scale 0x" << std::hex << s << ": got 0x" << got << ", want 0x"
                        << want;
      }
    }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(ties, 1000);
  EXPECT_GT(nans, 0);
  // A signalling NaN input comes out quiet with its sign.
  EXPECT_EQ(kernels::cpu::float_to_bf16(kernels::cpu::bits_float(0x7F800001u)) & 0xFFC0u, 0x7FC0u);
  EXPECT_EQ(kernels::cpu::float_to_bf16(kernels::cpu::bits_float(0xFF800001u)) & 0xFFC0u, 0xFFC0u);
  // Ties to even: 1 + 2^-8 lies halfway between 1 and the next value up, 1 + 3 x 2^-8 between
  // two values of which the upper is even.
  EXPECT_EQ(kernels::cpu::float_to_bf16(1.00390625f), 0x3F80u);
  EXPECT_EQ(kernels::cpu::float_to_bf16(1.01171875f), 0x3F82u);
}

// A table of 3 rows of 64 codes, each 32-code block of a row with its own scale, the rows of
// scales 8 apart: every value takes its own block's scale.
TEST(Hc8Expansion, RowsTakeTheirBlocksScales) {
  const int64_t rows = 3, cols = 64, stride = 8;
  std::vector<int8_t> codes(static_cast<size_t>(rows * cols));
  for (size_t i = 0; i < codes.size(); ++i)
    codes[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 256) - 128);
  std::vector<uint16_t> scales(static_cast<size_t>(rows * stride), 0x7E00u);  // NaN off the blocks
  const uint16_t used[3][2] = {{0x3C00u, 0x3555u}, {0x0001u, 0xC200u}, {0x7BFFu, 0x7E00u}};
  for (int r = 0; r < 3; ++r)
    for (int b = 0; b < 2; ++b) scales[static_cast<size_t>(r * stride + b)] = used[r][b];
  std::vector<uint16_t> out(static_cast<size_t>(rows * cols), 0);
  kernels::cpu::hc8_rows_to_bf16(codes.data(), scales.data(), rows, cols, stride, out.data());
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) {
      bool tie = false;
      const uint16_t scale = used[r][c / 32];
      const uint16_t want = model_bf16(codes[static_cast<size_t>(r * cols + c)], scale, tie);
      const uint16_t got = out[static_cast<size_t>(r * cols + c)];
      if (scale == 0x7E00u)
        EXPECT_EQ(got & 0x7FC0u, 0x7FC0u) << r << "," << c;  // a NaN scale: a quiet NaN
      else
        EXPECT_EQ(got, want) << r << "," << c;
    }
}

}  // namespace
}  // namespace peer_tier_cases
}  // namespace trevik::test
