// The glm5next load through the shared driver on emulated cards: the dense and pool tensors on
// the card as the pack holds them, the main and drafter tiers with their room and their experts,
// the peer card, the layout refusals, the drafter warnings and the summary lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "glm5next_fixture.h"
#include "model/loaded_model.h"
#include "models/glm5next/adapter.h"
#include "models/glm5next/model.h"
#include "models/glm5next/session.h"
#include "platform/device_caches.h"

namespace trevik::test {
namespace {

using models::glm5next::GlmModel;
using models::glm5next::GlmSession;

// Writes small glm5next packs, loads them on emulated cards and compares what reaches the card,
// the tiers and the log with the bytes in the file. Most tests go through load(), which runs the
// adapter and returns sessions, result and captured stderr in one Loaded; the card memory is
// expected back once that object is gone. Two tests call GlmModel::plan directly instead, to look
// at the figures a load is sized by. A refused pack shows as code 2 with a message, while a fault
// in the drafter's block leaves code 0 and shows in the log and in whether a drafter tier opens.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Owns the model and its sessions, so the scope of a Loaded is the lifetime of the load. Tests
// that compare card memory before and after put it in an inner block for that reason.
struct Loaded {
  model::LoadedSessions sessions;
  model::Result result;
  std::string log;
  // Null when the sessions hold no model or one of another type. The pointer is borrowed and ends
  // with this object.
  GlmModel* model() { return dynamic_cast<GlmModel*>(sessions.model.get()); }
};

// Returns whatever code the adapter gave, so each caller checks result itself. gtest allows one
// capture per stream at a time, so a caller must not have a capture of its own open across this
// call.
Loaded load(const model::LoadRequest& r) {
  Loaded out;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  out.result = models::glm5next::Adapter().start_model(r, out.sessions);
  // The stdout text is dropped, but the capture still has to be ended, or later output of the test
  // would stay hidden and the next load() could not start its own.
  testing::internal::GetCapturedStdout();
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// The expert of a layer in its VRAM slot equals its blob in the pack.
void expect_expert(const core::ExpertTier& tier, int32_t layer, int32_t expert, const std::string& path,
                   uint64_t at, uint64_t blob) {
  // A negative slot means the expert is not in VRAM. The ASSERT leaves only this helper, so a
  // caller's loop goes on to the next expert after a miss.
  const int32_t slot = tier.vram_slot(layer, expert);
  ASSERT_GE(slot, 0) << layer << " " << expert;
  EXPECT_EQ(device_bytes(tier.slot_address(slot), blob), file_bytes(path, at, blob))
      << layer << " " << expert;
}

// The tests on this fixture share one pack built from an unchanged GlmShape. Because shape_ also
// feeds glm_expert_blob, the offsets they work out belong to the pack at path_.
class GlmLoad : public GlmTest {
 protected:
  void SetUp() override {
    GlmTest::SetUp();
    path_ = write(glm_pack_spec(shape_), "glm.trevik");
  }
  GlmShape shape_;
  std::string path_;
};

TEST_F(GlmLoad, ThePackReachesTheCardThroughTheDriver) {
  // Taken before anything is loaded; the inner block then destroys the Loaded, so the last check
  // of the test can ask for exactly this figure again.
  const size_t before = card_used(0);
  {
    Loaded l = load(glm_request(path_, 2048));
    ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
    GlmModel* m = l.model();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->info().arch, "glm5next");
    EXPECT_EQ(m->info().layers, 4);
    EXPECT_EQ(m->info().vocab, 512);
    // Every tensor but the token table, and the pool rows, each equal to the pack's bytes.
    const models::glm5next::GlmPack& p = m->pack;
    // One is taken off for the token table, which stays off the card, and the drafter's pool rows
    // are added because they are kept in a table of their own.
    EXPECT_EQ(m->dense.size(), p.tensors.size() - 1 + p.pool.size());
    EXPECT_EQ(m->dense_tensor("token_embd.weight"), nullptr);
    uint64_t total = 0;
    for (const auto* table : {&p.tensors, &p.pool})
      for (const auto& [name, t] : *table) {
        // The token table is in the pack's table but has no device copy, so the lookup below would
        // fail on it. Skipping it here also keeps its bytes out of total.
        if (name == "token_embd.weight") continue;
        const models::glm5next::DenseTensor* d = m->dense_tensor(name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_EQ(d->bytes, t.bytes) << name;
        EXPECT_EQ(d->type, static_cast<int32_t>(t.type)) << name;
        EXPECT_EQ(device_bytes(d->device, d->bytes), file_bytes(path_, t.offset, t.bytes)) << name;
        // Summed from the pack rather than from the model, so the MiB figure expected in the log
        // line is independent of what the load itself counted.
        total += t.bytes;
      }
    EXPECT_TRUE(has(
        l.log, "trevik glm5next: " + std::to_string(m->dense.size()) + " dense tensors, " +
                   [&] {
                     char b[32];
                     std::snprintf(b, sizeof b, "%.2f", static_cast<double>(total) / kMiB);
                     return std::string(b);
                   }() +
                   " MiB on the GPU; 4 expert layers in the tier"))
        << l.log;
    EXPECT_TRUE(has(l.log,
                    "the pack describes 1 next-n drafter block(s) from blk.4: their indexer is the model's "
                    "own, their experts have a card path (the pass says whether it can draft with them)"))
        << l.log;
    // The main tier holds the experts of layers 1 to 3 after finish_load; layer 0 has none. No
    // drafter tier without a draft length.
    ASSERT_NE(m->tier, nullptr);
    EXPECT_EQ(m->drafter_tier, nullptr);
    EXPECT_NE(m->peer_hooks(), nullptr);  // the open tier is the model's peer hooks
    const uint64_t blob = glm_expert_blob(shape_);
    // Experts 0 and 31 are the first and last of a layer's 32, which catches a wrong stride as
    // well as a wrong start. For layer 2, whose entry starts 32 blobs in, expert 31 is read 63
    // blobs past the start of the experts section.
    for (int32_t layer = 1; layer < 4; ++layer)
      for (int32_t x : {0, 31})
        expect_expert(*m->tier, layer, x, path_, p.experts.offset + p.expert_layout[layer].offset + x * blob,
                      blob);
    // One session, its caches at the request's context.
    ASSERT_EQ(l.sessions.sessions.size(), 1u);
    auto* s = dynamic_cast<GlmSession*>(l.sessions.sessions[0].get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->context(), 2048u);
    // What the session really allocated must equal what the plan counted, since the tier's floors
    // are worked out from the planned number.
    EXPECT_EQ(s->caches().total_bytes(), m->session_cache_bytes);
  }
  EXPECT_EQ(card_used(0), before);
}

// Opening the tier takes both a draft length of at least 2 and use_drafter. The oracle case
// separates the two: with spec 3 and no drafter there is no tier, yet the fixed bytes still
// include the snapshot, because that depends on the length alone.
TEST_F(GlmLoad, TheDrafterTierNeedsDraftsOfTwoOrMore) {
  struct Case {
    const char* name;
    int32_t spec;
    bool use_drafter;
    bool tier;
  };
  for (const Case& c :
       {Case{"no draft length", 0, false, false}, Case{"a draft length of 1", 1, false, false},
        Case{"an oracle file", 3, false, false}, Case{"drafts of 3", 3, true, true}}) {
    model::LoadRequest r = glm_request(path_, 1024);
    r.spec = c.spec;
    r.use_drafter = c.use_drafter;
    Loaded l = load(r);
    ASSERT_EQ(l.result.code, 0) << c.name << l.result.message << l.log;
    GlmModel* m = l.model();
    EXPECT_EQ(m->drafter_tier != nullptr, c.tier) << c.name;
    EXPECT_FALSE(has(l.log, "warning")) << c.name << l.log;
    // The snapshot of the drafted window joins the fixed bytes when drafts may run.
    EXPECT_EQ(m->forward_fixed_bytes, m->pack.geometry.forward_bytes(m->pack, c.spec >= 2)) << c.name;
    // From here on the checks read the drafter tier, which is null in the first three cases.
    if (!c.tier) continue;
    const core::ExpertTierSpec s = m->drafter_tier_spec();
    EXPECT_EQ(s.name, "glm5next-mtp");
    // The tier numbers its own layers from 0, so the block the pack calls blk.4 is layer 0 in the
    // vram_slot and ram_blob calls below.
    EXPECT_EQ(s.layers, 1);
    EXPECT_EQ(s.expert_cache, 4);
    EXPECT_EQ(s.experts_section.offset, m->pack.mtp_experts.offset);
    // At most 2 x 2 experts in VRAM slots, every expert in RAM, each as the pack holds it.
    const uint64_t blob = glm_expert_blob(shape_);
    int32_t in_vram = 0;
    for (int32_t x = 0; x < 32; ++x) {
      const uint64_t at = m->pack.mtp_experts.offset + static_cast<uint64_t>(x) * blob;
      // Which experts get a slot is left open; only those that have one are compared on the card,
      // while the RAM copy is compared for all 32.
      if (m->drafter_tier->vram_slot(0, x) >= 0) {
        ++in_vram;
        expect_expert(*m->drafter_tier, 0, x, path_, at, blob);
      }
      const auto* host = static_cast<const uint8_t*>(m->drafter_tier->ram_blob(0, x));
      ASSERT_NE(host, nullptr) << x;
      EXPECT_EQ(std::vector<uint8_t>(host, host + blob), file_bytes(path_, at, blob)) << x;
    }
    // Without a lower bound the VRAM comparison above could pass by never having run.
    EXPECT_GE(in_vram, 1);
    EXPECT_LE(in_vram, 4);
  }
}

// Runs plan alone, without the driver, so the spec and the budgets can be read and the request
// changed afterwards. It captures stderr itself because load() is not used.
TEST_F(GlmLoad, TheTierSpecAndItsRoom) {
  GlmModel m;
  model::LoadRequest r = glm_request(path_, 2048);
  model::SessionList sessions;
  core::LoadPlan plan;
  testing::internal::CaptureStderr();
  ASSERT_EQ(m.plan(r, plan, sessions).message, "");
  const std::string log = testing::internal::GetCapturedStderr();
  const core::ExpertTierSpec s = m.tier_spec();
  EXPECT_EQ(s.tag, "trevik glm5next");
  EXPECT_EQ(s.layers, 4);
  EXPECT_EQ(s.experts, 32);
  EXPECT_EQ(s.top_k, 2);
  EXPECT_EQ(s.hidden, 256);
  EXPECT_EQ(s.intermediate, 64);
  ASSERT_EQ(s.layer_entries.size(), 4u);
  EXPECT_EQ(s.layer_entries[0].blob_bytes, 0u);
  // Layer 0 has no experts and takes no room, so layer 1 starts at 0 and layer 2 follows its 32
  // blobs.
  EXPECT_EQ(s.layer_entries[2].offset, 32 * glm_expert_blob(shape_));
  EXPECT_EQ(s.vram_segment_bytes, 268435456u);
  EXPECT_EQ(s.experts_fd, m.pack_fd);
  // Two KDA and two MLA main layers and one next-n block, by hand: per position 2 x 512 + 512
  // latent floats, per pool of 4 positions 2 x 16 keys, and fixed 2 x 8 x 16 x 16 state,
  // 2 x 3 x 3 x 128 conv and 2 x 2 x 3 x 16 pending floats.
  const uint64_t session = 4 * (512 * 32 + 2048 * 1536 + 4096 + 2304 + 192);
  // The sum is 16,384 + 3,145,728 + 4,096 + 2,304 + 192 = 3,168,704 floats, or 12,674,816 bytes.
  // The 512 in its first term is 2,048 positions in pools of 4.
  EXPECT_EQ(m.session_cache_bytes, session);
  // The division drops a part of a MiB, and the reserve and the log line are both expected to be
  // built on that rounded-down number plus 512.
  const uint64_t fixed_mib = m.forward_fixed_bytes / kMiB;
  EXPECT_EQ(m.request.vram_reserve_mib, static_cast<int32_t>(fixed_mib + 512));
  EXPECT_EQ(s.vram_reserve_mib, m.request.vram_reserve_mib);
  EXPECT_TRUE(has(log, "the pass holds " + std::to_string(fixed_mib) +
                           " MiB on the card outside a window, so the tier leaves at least " +
                           std::to_string(fixed_mib + 512) + " MiB free"))
      << log;
  const core::TierBudgets b = m.tier_reserve();
  const auto& g = m.pack.geometry;
  EXPECT_EQ(b.cache_floor_bytes, session + 256 * kMiB);
  // The workspace is counted in floats, hence the factor 4. The home floor takes a window as long
  // as the context, 2,048 rows here, while the prompt figure below takes 1,024 rows.
  EXPECT_EQ(b.home_floor_bytes, session + 4 * g.workspace_floats(2048, 2048) + 320 * kMiB);
  EXPECT_EQ(b.prompt_bytes, 4 * g.workspace_floats(2048, 1024) + 64 * kMiB);
  EXPECT_EQ(b.margin_bytes, 256 * kMiB);
  // A larger free-room setting stands; a context past 8,192 rows sizes the window at 8,192.
  m.request.vram_reserve_set = true;
  m.request.vram_reserve_mib = 5000;
  // tier_reserve reads the request again at each call, but the session bytes stay as planned for
  // 2,048 positions, so only the workspace term of the expected sum changes.
  m.request.max_context = 100000;
  EXPECT_EQ(m.tier_reserve().home_floor_bytes, session + 4 * g.workspace_floats(100000, 8192) + 320 * kMiB);
  // The workspace grows by one row's floats a row: W + 64 + pools.
  const uint64_t w0 = g.workspace_floats(2048, 0), w1 = g.workspace_floats(2048, 1),
                 w2 = g.workspace_floats(2048, 2);
  // Equal steps from 0 to 1 and from 1 to 2 rows show that the growth is linear; the next check
  // shows that a negative row count is taken as 0.
  EXPECT_EQ(w2 - w1, w1 - w0);
  EXPECT_EQ(g.workspace_floats(2048, -5), w0);
  // Drops the sessions while both the plan and the model still exist. Left to scope end, the plan,
  // declared last of the three, would go first.
  sessions.clear();
}

TEST_F(GlmLoad, APeerCardTakesExpertsForTheMainTier) {
  // The second card has to be configured before the load, and the device caches are reset after
  // the change of cards, not before it.
  hostcuda::configure_cards("sm120:8g,sm120:8g");
  trevik::platform::reset_device_caches();
  model::LoadRequest r = glm_request(path_, 1024);
  r.gpus.mode = core::kGpuModePeer;
  core::GpuCardEntry second;
  second.cuda = 1;
  r.gpus.cards.push_back(second);
  r.peer_reserve_mib = 0;
  Loaded l = load(r);
  ASSERT_EQ(l.result.code, 0) << l.result.message << "\n" << l.log;
  GlmModel* m = l.model();
  ASSERT_NE(m->peer_hooks(), nullptr);
  // rfind with position 0 is a prefix test: card 0's text must begin with the dense tensors and
  // the KV. For card 1 it is enough that the text names experts and layers somewhere.
  EXPECT_EQ(m->card_text(0).rfind("dense, KV, ", 0), 0u) << m->card_text(0);
  EXPECT_NE(m->card_text(1).find(" experts, layers "), std::string::npos) << m->card_text(1);
}

// One refused load. The three edits apply at different stages: shape before the pack is described,
// spec before it is written, request before it is loaded. An error of "?" asks only for the
// family's prefix.
struct Refusal {
  const char* name;
  std::function<void(GlmShape&)> shape;
  std::function<void(pg::PackSpec&)> spec;
  std::function<void(model::LoadRequest&)> request;
  std::string error;
};

TEST_F(GlmTest, LoadRefusals) {
  // These three change nothing; a case uses them for the stages it leaves alone.
  const auto none = [](GlmShape&) {};
  const auto keep = [](pg::PackSpec&) {};
  const auto same = [](model::LoadRequest&) {};
  const GlmShape base;
  const uint64_t blob = glm_expert_blob(base);
  const std::vector<Refusal> cases = {
      {"no model path", none, keep, [](model::LoadRequest& r) { r.files.clear(); },
       "glm5next: no model path"},
      {"nine experts a token", [](GlmShape& s) { s.experts_used = 9; }, keep, same,
       "glm5next: the pack routes every token to 9 experts; the expert sum covers 8"},
      {"a blob one byte long", none,
       [&](pg::PackSpec& s) {
         // The line reads layer, gate type, down type, offset, blob bytes, up type. Only the blob
         // size is wrong, by one byte, so the refusal must come from comparing it with the size
         // that the types and the 256 x 64 shape give.
         glm_set_section(s, "experts.layout", "# experts v7\n1 8 8 0 " + std::to_string(blob + 1) + " 8\n");
       },
       same,
       "glm5next: layer 1's expert blob is " + std::to_string(blob + 1) +
           " bytes; its Q8_0 gate/up, Q8_0 down rows at 256 x 64 come to " + std::to_string(blob)},
      {"no grouped kernel", none,
       [&](pg::PackSpec& s) { glm_set_section(s, "experts.layout", "# experts v7\n2 1 1 0 100 1\n"); }, same,
       "glm5next: layer 2's experts (F16 gate/up, F16 down, 256 x 64) have no grouped kernel for the card to "
       "compute them from a device blob"},
      {"every block next-n",
       [](GlmShape& s) {
         // The shape has five blocks, so five next-n blocks leave no main layer at all.
         s.nextn = 5;
         s.leading_dense = 0;
       },
       keep, same, "glm5next: geometry has no KDA or MLA layers"},
      {"a missing pack", none, keep, [](model::LoadRequest& r) { r.files = {"/nonexistent/x.trevik"}; }, "?"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Refusal& c = cases[i];
    GlmShape shape;
    c.shape(shape);
    pg::PackSpec spec = glm_pack_spec(shape);
    c.spec(spec);
    model::LoadRequest r = glm_request(write(spec, "r" + std::to_string(i) + ".trevik"));
    c.request(r);
    // A refused load must give back what it had already put on the card, so the use is compared
    // per case, again after the Loaded has gone.
    const size_t before = card_used(0);
    {
      Loaded l = load(r);
      EXPECT_EQ(l.result.code, 2) << c.name;
      if (c.error == "?") {
        EXPECT_EQ(l.result.message.rfind("glm5next: ", 0), 0u) << l.result.message;
      } else {
        EXPECT_EQ(l.result.message, c.error) << c.name;
      }
      EXPECT_TRUE(l.sessions.sessions.empty());
    }
    EXPECT_EQ(card_used(0), before) << c.name;
  }
}

TEST_F(GlmTest, PlanFigures) {
  // No context asked and none in the pack: the session gets 1,024 positions; the tier's own
  // context is the pack's (0 here, one row).
  GlmShape shape;
  // With 0 both in the pack and in the request, the session falls back to 1,024 positions while
  // the tier's figures are worked out for context 0 and one row. The two defaults are separate, as
  // the checks below show.
  shape.context = 0;
  const std::string path = write(glm_pack_spec(shape), "c.trevik");
  GlmModel m;
  model::SessionList sessions;
  core::LoadPlan plan;
  testing::internal::CaptureStderr();
  model::LoadRequest r = glm_request(path, 0);
  // Four slots are asked for and the plan cuts them to 1, which is also the slot count in the
  // expected cache bytes.
  r.slots = 4;
  ASSERT_EQ(m.plan(r, plan, sessions).message, "");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(dynamic_cast<GlmSession&>(*sessions[0]).context(), 1024u);
  EXPECT_EQ(m.request.slots, 1);
  EXPECT_EQ(m.session_cache_bytes,
            models::glm5next::GlmCacheShape::from_geometry(m.pack.geometry).session_bytes(1024, 1));
  EXPECT_EQ(m.tier_reserve().prompt_bytes, 4 * m.pack.geometry.workspace_floats(0, 1) + 64 * kMiB);
  // finish_load is called straight after plan, without the driver's steps in between, and must
  // still succeed.
  EXPECT_EQ(m.finish_load(r, sessions).code, 0);
  sessions.clear();
  // The snapshot of the drafted window: per KDA layer 8 x 16 x (16 + 3 x 3) floats.
  EXPECT_EQ(m.pack.geometry.forward_bytes(m.pack, true) - m.pack.geometry.forward_bytes(m.pack, false),
            2u * 8 * 16 * 25 * 4);
  // The prompt MoE's staging: three sets of eight places and their padding, 0 without MoE layers.
  const models::glm5next::GlmPack& p = m.pack;
  // 24 is three sets of eight places. The expected value branches on has_prompt_moe, so the check
  // holds whether or not the pack has such layers.
  EXPECT_EQ(p.prompt_moe_bytes(),
            p.has_prompt_moe() ? 24 * p.expert_stride() + 3 * p.mmq_pad_bytes() + 3564 : 0u);
  EXPECT_GE(p.mmq_pad_bytes(), 16u);
  // A pack that was never read has no expert layout, so its stride and staging must come out as 0.
  models::glm5next::GlmPack dense_only;
  EXPECT_EQ(dense_only.expert_stride(), 0u);
  EXPECT_FALSE(dense_only.has_prompt_moe());
  EXPECT_EQ(dense_only.prompt_moe_bytes(), 0u);
  // A model whose plan never ran has no hooks and nothing to finish.
  GlmModel empty;
  EXPECT_EQ(empty.peer_hooks(), nullptr);
  EXPECT_EQ(empty.finish_load(r, sessions).message, "");
  // The adapter hands out a model that has not been planned, so its info is still blank.
  EXPECT_EQ(models::glm5next::Adapter().make_model()->info().arch, "");
  EXPECT_NE(dynamic_cast<GlmModel*>(models::glm5next::Adapter().make_model().get()), nullptr);
}

// A layout without data lines opens no tier and pins no rows; lines of blob bytes 0 go to the
// tier, which refuses a model without routed experts (the family's prefix once).
TEST_F(GlmTest, LayoutsWithoutExperts) {
  // The same spec is written twice with different layout sections. The first load is still alive
  // during the second, so each pack has a file name of its own.
  pg::PackSpec spec = glm_pack_spec(GlmShape{});
  glm_set_section(spec, "experts.layout", "# experts v7\n");
  Loaded l = load(glm_request(write(spec, "z0.trevik"), 1024));
  ASSERT_EQ(l.result.code, 0) << l.result.message << l.log;
  EXPECT_EQ(l.model()->tier, nullptr);
  EXPECT_EQ(l.model()->expert_rows, nullptr);
  EXPECT_EQ(l.model()->peer_hooks(), nullptr);
  // The fifth field, the blob bytes, is 0 on both lines: the layout has lines but describes no
  // experts.
  glm_set_section(spec, "experts.layout", "# experts v7\n1 8 8 0 0 8\n2 8 8 0 0 8\n");
  Loaded zero = load(glm_request(write(spec, "z1.trevik"), 1024));
  EXPECT_EQ(zero.result.code, 2);
  EXPECT_EQ(zero.result.message, "glm5next: the expert tier has no routed experts");
}

// card_path says whether the drafter's expert layout is kept as one the card can read, and tier
// whether a drafter tier opened. They differ when the layout is good but the block cannot be
// drafted from.
struct DrafterCase {
  const char* name;
  std::function<void(pg::PackSpec&)> spec;
  std::function<void(model::LoadRequest&)> request;
  std::vector<std::string> lines;  // each in the log
  bool card_path;
  bool tier;
};

TEST_F(GlmTest, DrafterWarnings) {
  const GlmShape base;
  const uint64_t blob = glm_expert_blob(base);
  // A length of 2 is the smallest that opens a drafter tier, so where a case expects none, the
  // pack is the cause and not the request.
  const auto drafts = [](model::LoadRequest& r) {
    r.spec = 2;
    r.use_drafter = true;
  };
  const std::string tail = " - the drafter refuses to run rather than draft from a block it cannot complete";
  const std::vector<DrafterCase> cases = {
      {"a missing and a narrow tensor",
       [](pg::PackSpec& s) {
         // Both faults must appear in one warning, the missing tensor first and then the narrow
         // one.
         glm_drop_tensor(s, "blk.4.nextn.eh_proj.weight");
         glm_tensor(s, "blk.4.attn_q_b.weight")->shape = {64, 128};
       },
       drafts,
       {"trevik glm5next: warning: blk.4 is the drafter's block and is not the block the geometry describes: "
        "it "
        "holds no nextn.eh_proj.weight; attn_q_b.weight is 64x128, the geometry wants 64x256" +
        tail},
       true,
       true},
      {"a mismatch alone",
       [](pg::PackSpec& s) {
         glm_tensor(s, "blk.4.attn_k_b.weight")->shape = {32, 2048};
       },
       drafts,
       {},
       true,
       true},
      {"its own indexer",
       [](pg::PackSpec& s) {
         // size() - 1 is the place of the closing brace, so the new member lands inside the
         // geometry object.
         for (auto& [n, json] : s.meta_members)
           if (n == "geometry") json.insert(json.size() - 1, ",\"attention.indexer.index_share_mtp\":false");
       },
       drafts,
       {"their indexer is their own, which this pass does not run",
        "trevik glm5next: warning: glm5next: blk.4 is a next-n block with an indexer of its own, which this "
        "pass "
        "does not run: the pack drafts nothing"},
       true,
       false},
      {"a drafter blob of another size",
       [&](pg::PackSpec& s) {
         // 34 bytes is one Q8_0 block, so the blob is one block short. Unlike a wrong blob in the
         // main layers, this does not refuse the load.
         glm_set_section(s, "mtp/experts.layout",
                         "# experts v7\n4 8 8 0 " + std::to_string(blob - 34) + " 8\n");
       },
       drafts,
       {"blk.4's expert blob is " + std::to_string(blob - 34) +
            " bytes; its Q8_0 gate/up, Q8_0 down rows at 256 x 64 "
            "come to " +
            std::to_string(blob) + ", so the drafter's experts are not the layout the card reads",
        "their experts have none for the card"},
       false,
       false},
      {"drafter experts without a grouped kernel",
       [](pg::PackSpec& s) { glm_set_section(s, "mtp/experts.layout", "# experts v7\n4 1 1 0 100 1\n"); },
       drafts,
       {"blk.4's experts (F16 gate/up, F16 down, 256 x 64) have no grouped kernel for the card; the drafter "
        "would "
        "have to compute them on the CPU pool alone"},
       false,
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const DrafterCase& c = cases[i];
    pg::PackSpec spec = glm_pack_spec(base);
    c.spec(spec);
    model::LoadRequest r = glm_request(write(spec, "d" + std::to_string(i) + ".trevik"), 1024);
    c.request(r);
    Loaded l = load(r);
    ASSERT_EQ(l.result.code, 0) << c.name << l.result.message;
    for (const std::string& line : c.lines) EXPECT_TRUE(has(l.log, line)) << c.name << "\n" << l.log;
    // The mismatch must follow "describes: " directly, which shows that no missing tensor was
    // listed before it. It is checked here because the expected text ends in tail and that case's
    // own list is empty.
    if (std::string(c.name) == "a mismatch alone") {
      EXPECT_TRUE(has(l.log, "describes: attn_k_b.weight is 32x2048, the geometry wants 32x512x8" + tail))
          << l.log;
    }
    EXPECT_EQ(models::glm5next::layout_set(l.model()->drafter_layout), c.card_path) << c.name;
    EXPECT_EQ(l.model()->drafter_tier != nullptr, c.tier) << c.name;
  }
}

}  // namespace
}  // namespace trevik::test
