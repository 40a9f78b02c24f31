// The gemma4 memory budget: the cache figures, the solo and pool refusals with their figures,
// the expert tier's fit and caps, the load's info lines and the sessions the KV pool leaves room
// for; and a whole start through the load driver.
#include <cstdio>
#include <regex>

#include "models/gemma4/adapter.h"
#include "models/gemma4/session.h"
#include "pack/weight_loader.h"
#include "tests/models_gemma4/gemma4_fixture.h"

namespace trevik::test {
namespace {

using models::gemma4::Gemma4Model;
constexpr uint64_t kMiB = uint64_t{1} << 20;

class Gemma4Budget : public Gemma4Test {
 protected:
  void SetUp() override {
    Gemma4Test::SetUp();
    Gemma4Shape s;
    s.random_weights = false;
    path_ = write(gemma4_pack_spec(s), "g.trevik");
  }
  // Plans the model; the result and the log.
  model::Result plan(Gemma4Model& m, const model::LoadRequest& r, std::string* log = nullptr) {
    core::LoadPlan plan;
    model::SessionList sessions;
    testing::internal::CaptureStderr();
    model::Result res = m.plan(r, plan, sessions);
    std::string error;
    if (res.code == 0) {
      auto loader = pack::WeightLoader::create(2);
      EXPECT_TRUE(loader->make_copy_streams({-1}, error)) << error;
      testing::internal::CaptureStdout();  // the loader's report
      const bool loaded = pack::load_weights(*loader, plan, error);
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(loaded) << error;
    }
    const std::string text = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = text;
    return res;
  }
  std::string path_;
};

TEST_F(Gemma4Budget, CacheFigures) {
  Gemma4Model m;
  ASSERT_EQ(plan(m, gemma4_request(path_)).message, "");
  // Three sliding layers of one 256-wide key head and one global layer of one 512-wide head
  // whose keys are its values.
  EXPECT_EQ(m.kv_bytes_per_position(), 512u * 2);
  EXPECT_EQ(m.ring_bytes(), 3u * 2 * (32 + 2048) * 2 * 256);
  const auto& p = m.pack.params;
  EXPECT_EQ(p.session_kv_bytes(4096, 0), 3u * (32 + 2048) * 256 * 2 * 2 + 4096u * 512 * 2 + 64 * 512 + 96 * kMiB);
  EXPECT_EQ(p.session_kv_bytes(4096, 1) - 64 * 512 - 96 * kMiB,
            (p.session_kv_bytes(4096, 0) - 64 * 512 - 96 * kMiB) / 2);
  // Pool mode adds the nested 16-row scratch; the FP8 MLP needs no GEMM workspace.
  EXPECT_EQ(p.mlp_gemm_workspace(512, false), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_GT(p.shared_bytes(512, false, 2048, 0, true, true), p.shared_bytes(512, false, 2048, 0, true, false));
  // A keys-are-values global layer's derived keys grow the prompt path with the context.
  EXPECT_EQ(p.shared_bytes(512, false, 4096, 0, true, false) - p.shared_bytes(512, false, 2048, 0, true, false),
            2048u * 512 * 2);
  EXPECT_EQ(m.expert_blob_stats().second, (gemma4_expert_blob(Gemma4Shape{}, 46) + 255) / 256 * 256);
  EXPECT_EQ(m.window_rows(), 16);  // solo with routed experts
}

TEST_F(Gemma4Budget, TheWeightsLine) {
  Gemma4Model m;
  std::string log;
  ASSERT_EQ(plan(m, gemma4_request(path_, 2048, 3), &log).message, "");
  EXPECT_NE(log.find("trevik gemma4: weights: projections and head 0.00 GiB (FP8), experts (NVFP4, MXFP8 at 1 "
                     "layers) 0.01 GiB on the card (32 of 32 a layer), 0.01 GiB in RAM, embedding 0.00 GiB in RAM; "
                     "context 2048 x 3 sessions, fp16 KV\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(m.offcard_per_layer, 0);
  // A dense model has no tier and no experts part.
  Gemma4Shape s;
  s.random_weights = false;
  s.experts = 0;
  Gemma4Model dense;
  model::LoadRequest r = gemma4_request(write(gemma4_pack_spec(s), "dense.trevik"));
  r.kv = "fp8";
  ASSERT_EQ(plan(dense, r, &log).message, "");
  EXPECT_EQ(dense.tier, nullptr);
  EXPECT_EQ(dense.window_rows(), 64);
  EXPECT_NE(log.find("trevik gemma4: weights: projections and head 0.00 GiB (FP8), embedding 0.00 GiB in RAM; "
                     "context 2048 x 1 sessions, fp8 KV\n"),
            std::string::npos)
      << log;
}

TEST_F(Gemma4Budget, ResidentExpertsFollowTheCaps) {
  struct Case {
    int32_t tier_vram;
    int32_t expert_cache;
    int offcard;
  };
  // The tier itself keeps a card copy for each expert a token routes to.
  for (const Case& c : {Case{0, 0, 32}, Case{2, 0, 30}, Case{-1, 8, 30}, Case{-1, 400, 0}, Case{5, 8, 30}}) {
    SCOPED_TRACE(std::to_string(c.tier_vram) + " " + std::to_string(c.expert_cache));
    Gemma4Model m;
    model::LoadRequest r = gemma4_request(path_);
    r.diag_tier_vram = c.tier_vram;
    r.expert_cache = c.expert_cache;
    const model::Result res = plan(m, r);
    ASSERT_EQ(res.message, "");
    EXPECT_EQ(m.offcard_per_layer, c.offcard);
    EXPECT_NE(m.expert_rows, nullptr);
  }
}

TEST_F(Gemma4Budget, TheFitOfABudget) {
  // h experts a layer fit when h x s + 2c(X - h) stays within the budget; below 2cX none do.
  Gemma4Model m;
  ASSERT_EQ(plan(m, gemma4_request(path_)).message, "");
  const auto [s, c] = m.expert_blob_stats();
  for (uint64_t h : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{32}}) {
    for (uint64_t extra : {uint64_t{0}, s - 2 * c - 1}) {
      const uint64_t budget = h * s + 2 * c * (32 - h) + extra;
      core::LoadPlan plan;
      std::string error;
      testing::internal::CaptureStderr();
      const size_t free = card_free();
      const bool opened = m.open_tier(m.request, free - budget, free, plan, error);
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(opened) << error;
      EXPECT_EQ(m.offcard_per_layer, static_cast<int>(32 - h)) << h << " " << extra;
    }
  }
  core::LoadPlan plan;
  std::string error;
  const size_t free = card_free();
  testing::internal::CaptureStderr();
  m.open_tier(m.request, free - (2 * c * 32 - 1), free, plan, error);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.offcard_per_layer, 32);
}

// The number between `before` and `after` in the text.
uint64_t figure(const std::string& text, const std::string& before, const std::string& after) {
  const size_t a = text.find(before);
  if (a == std::string::npos) return ~uint64_t{0};
  const size_t b = text.find(after, a + before.size());
  return std::stoull(text.substr(a + before.size(), b - a - before.size()));
}

class Gemma4SmallCard : public Gemma4Budget {
 protected:
  const char* cards() const override { return "sm120:1700m"; }
};

TEST_F(Gemma4SmallCard, SoloRefusalGivesThePositionsThatFit) {
  model::LoadRequest r = gemma4_request(path_, 262144, 2);
  model::Result res;
  {
    Gemma4Model m;
    res = plan(m, r);
  }
  ASSERT_EQ(res.code, 2);
  const std::regex form(
      "gemma4: --max-context 262144 needs [0-9]+ MiB beside the weights, [0-9]+ MiB are free: at most about [0-9]+ "
      "positions fit \\(a smaller --max-context, --kv fp8 or a lower --max-running\\)");
  EXPECT_TRUE(std::regex_match(res.message, form)) << res.message;
  const uint64_t need = figure(res.message, "needs ", " MiB"), free = figure(res.message, "weights, ", " MiB");
  EXPECT_GT(need, free);
  EXPECT_LE(free, 1700u);
  // The estimate holds: a context of that many positions (less one table row) fits, twice as
  // many does not.
  const int64_t fit = static_cast<int64_t>(figure(res.message, "at most about ", " positions"));
  ASSERT_GE(fit, 2048) << res.message;
  {
    Gemma4Model ok;
    EXPECT_EQ(plan(ok, gemma4_request(path_, fit - 256, 2)).message, "");
  }
  Gemma4Model too_many;
  EXPECT_EQ(plan(too_many, gemma4_request(path_, 2 * fit, 2)).code, 2);
}

TEST_F(Gemma4Budget, Fp8CachesFitMorePositions) {
  model::LoadRequest r = gemma4_request(path_, 1 << 21, 8);
  // Eight sessions: a position costs 8 x 1 KiB of caches and 1 KiB of the prompt path's derived
  // keys in fp16; in fp8 8 x 512 bytes and 2 KiB (derived keys and values): 1.5 times the positions.
  r.slots = 8;
  int64_t fits[2];
  for (int fp8 : {0, 1}) {
    r.kv = fp8 ? "fp8" : "";
    Gemma4Model g;
    const model::Result refused = plan(g, r);
    fits[fp8] = static_cast<int64_t>(figure(refused.message, "at most about ", " positions"));
  }
  EXPECT_NEAR(static_cast<double>(fits[1]) / static_cast<double>(fits[0]), 1.5, 0.05) << fits[0] << " " << fits[1];
}

TEST_F(Gemma4SmallCard, PoolRefusalAndTheReserve) {
  Gemma4Model m;
  model::LoadRequest r = gemma4_request(path_, 1 << 20, 4);
  r.serve = true;
  const model::Result res = plan(m, r);
  const std::regex form(
      "gemma4: --max-context 1048576 needs [0-9]+ MiB beside the weights for one conversation of the whole context, "
      "[0-9]+ MiB are free \\(a smaller --max-context or --kv fp8\\)");
  EXPECT_TRUE(std::regex_match(res.message, form)) << res.message;
  // One conversation of the whole context: 1 Mi positions of 1 KiB in the global layer.
  EXPECT_GE(figure(res.message, "needs ", " MiB"), 1024u + 1024u);
  // A reserve of 0 or below means 1 GiB; a given reserve replaces it.
  for (int32_t mib : {0, -5, 100}) {
    Gemma4Model g;
    model::LoadRequest q = gemma4_request(path_);
    q.vram_reserve_mib = mib;
    ASSERT_EQ(plan(g, q).message, "");
    EXPECT_EQ(g.vram_reserve, (mib > 0 ? static_cast<uint64_t>(mib) : 1024u) * kMiB);
    EXPECT_EQ(g.reserve_total, g.vram_reserve);
  }
}

TEST_F(Gemma4Budget, PoolSessionsAndTheKvPool) {
  // The KV pool takes what the sessions leave; a session's floor that leaves no room for the
  // next stops the sessions at one, and a floor beyond the card fails the pool.
  for (bool room : {true, false}) {
    SCOPED_TRACE(room);
    Gemma4Model m;
    model::LoadRequest r = gemma4_request(path_, 4096, 8);
    r.serve = true;
    ASSERT_EQ(plan(m, r).message, "");
    const uint64_t whole = m.kv_bytes_per_position() * 4096 + m.ring_bytes();
    // A first session sets the floor of a slot (its logits and the pool's margin); what is
    // spare beside it is what the pool gets beside the first session made below.
    uint64_t spare = 0;
    {
      std::string error;
      const auto probe = models::gemma4::Session::create(m, error);
      ASSERT_NE(probe, nullptr) << error;
      spare = m.free_beyond_reserve();
    }
    const uint64_t floor = m.slot_floor_bytes;
    EXPECT_GE(floor, 48 * kMiB);
    // The card keeps back all but one conversation and a floor and 8 MiB (room), or all but the
    // conversation (no room).
    m.reserve_total += room ? spare - whole - floor - 8 * kMiB : spare - whole;
    model::SessionList sessions;
    testing::internal::CaptureStderr();
    const model::Result res = m.finish_load(r, sessions);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_NE(log.find("trevik gemma4: 1 slots of 8: the next would leave the KV pool short of one conversation of "
                       "the whole context\n"),
              std::string::npos)
        << log;
    EXPECT_NE(m.stream, nullptr);
    if (room) {
      ASSERT_EQ(res.code, 0) << res.message;
      EXPECT_EQ(m.kv_pool.limit.load(), m.free_beyond_reserve());
      char line[256];
      std::snprintf(line, sizeof line,
                    "trevik gemma4: KV pool: %.2f GiB for the running slots' logits (%.0f MiB each at least), rings "
                    "and cells, %llu positions in all (1.0 KiB each)\n",
                    static_cast<double>(m.kv_pool.limit.load()) / 1073741824.0,
                    static_cast<double>(m.slot_floor_bytes) / kMiB,
                    static_cast<unsigned long long>(m.kv_pool.limit.load() / 1024));
      EXPECT_NE(log.find(line), std::string::npos) << log << line;
    } else {
      EXPECT_EQ(res.code, 2);
      EXPECT_EQ(res.message.rfind("gemma4: the KV pool's ", 0), 0u) << res.message;
      EXPECT_NE(res.message.find(" MiB do not hold one conversation of the whole context ("), std::string::npos);
      EXPECT_EQ(res.message.substr(res.message.size() - 26), " MiB); lower --max-context");
    }
    sessions.clear();
  }
  // Without a floor every slot is made.
  Gemma4Model m;
  model::LoadRequest r = gemma4_request(path_, 4096, 8);
  r.serve = true;
  ASSERT_EQ(plan(m, r).message, "");
  model::SessionList sessions;
  testing::internal::CaptureStderr();
  EXPECT_EQ(m.finish_load(r, sessions).code, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(sessions.size(), 8u);
  sessions.clear();
}

TEST_F(Gemma4Budget, AStartThroughTheLoadDriver) {
  const size_t before = card_free();
  {
    model::LoadedSessions out;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const model::Result r = models::gemma4::Adapter().start_model(gemma4_request(path_, 2048, 2), out);
    testing::internal::GetCapturedStdout();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.code, 0) << r.message << log;
    EXPECT_EQ(out.sessions.size(), 2u);
    EXPECT_EQ(out.model->info().arch, "gemma4");
    EXPECT_EQ(out.model->info().experts, 32);
    EXPECT_EQ(out.model->max_context(), 2048);
    EXPECT_EQ(out.sessions[0]->decode_window(model::DecodeRequest{}).message, "gemma4: an empty window");
  }
  EXPECT_EQ(card_free(), before);
}

}  // namespace
}  // namespace trevik::test
