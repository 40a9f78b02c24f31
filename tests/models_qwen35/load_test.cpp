/*
 * Loads small generated packs onto emulated cards and checks what the load leaves behind:
 * sessions, settings, tensor addresses, messages and free device memory. Each test writes or opens
 * a pack through the fixture's folder, then goes either through Adapter and start_model, as the
 * product would, or through ManualLoad, which calls plan and finish_load itself so a test can stop
 * between them. Result code 0 means loaded and 2 means refused with a message. Many tests compare
 * free device memory before and after, so the order in which loads are made and destroyed matters.
 */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "dense/session.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen35/adapter.h"
#include "models/qwen35/config_reader.h"
#include "models/qwen35/loaded.h"
#include "pack/load_plan.h"
#include "pack/weight_loader.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::qwen35 {
namespace {

namespace pg = tools::packgen;
using test::qwen35_pack_spec;
using test::Qwen35Shape;

// The pool is switched on here, so a test that wants plain per-session cells must set kv_pool to 0
// itself. Fields not set here keep the defaults of LoadRequest.
model::LoadRequest request_for(const std::string& path, int32_t slots = 1, int64_t context = 4096) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = context;
  r.slots = slots;
  r.kv_pool = 1;
  return r;
}

// Plans and finishes a load by hand (no weight copies), keeping the sessions it made.
struct ManualLoad {
  // Declared before the sessions, so it is destroyed after them: members go in reverse order of
  // declaration.
  Loaded loaded;
  model::SessionList sessions;
  model::Result planned, finished;
  std::string log;

  // With finish false the load stops after the plan and finished keeps its default value. Stderr
  // is captured for the whole run, and gtest allows one stderr capture at a time, so a caller must
  // not have its own open.
  ManualLoad(const model::LoadRequest& request, bool finish = true) {
    core::LoadPlan plan;
    testing::internal::CaptureStderr();
    planned = loaded.plan(request, plan, sessions);
    // A refused plan is never finished; a test that expects a refusal reads planned, not finished.
    if (planned.ok() && finish) finished = loaded.finish_load(request, sessions);
    log = testing::internal::GetCapturedStderr();
  }
  // Drops the sessions before any member is destroyed, while the loaded model is still whole.
  ~ManualLoad() { sessions.clear(); }
};

class Qwen35Load : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the emulated cards below go first
  // and the pack folder outlives them.
  test::ProductScope products;
  test::PackFolder folder;
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:4g"};
};

TEST_F(Qwen35Load, TheTinyPackLoadsThroughTheDriver) {
  pg::PackSpec spec = qwen35_pack_spec(Qwen35Shape{});
  // Random contents make the tensors differ from each other, so a tensor copied to another one's
  // address fails the byte comparison below.
  for (pg::TensorSpec& t : spec.tensors) t.fill = pg::Fill::random;
  const std::string path = folder.write(spec);
  // Read before the inner scope opens; the matching check stands after its end, when the sessions
  // and the model are gone.
  const size_t before = test::device_free();
  {
    model::LoadedSessions out;
    testing::internal::CaptureStderr();
    const model::Result r = Adapter(0).start_model(request_for(path, 2), out);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.code, 0) << r.message << log;
    ASSERT_EQ(out.sessions.size(), 2u);
    // The 13 leave out the embedding: fourteen tensors are checked below and one of them stays in
    // host memory. Its 262144 bytes are about 0.0002 GiB, hence the 0.00 in the text.
    EXPECT_NE(
        log.find(
            "trevik qwen35: 13 tensors, 0.00 GiB on the GPU, 0.00 GiB of embedding in page-locked RAM; "),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("trevik dense: KV pool: "), std::string::npos) << log;
    // The cast is unchecked; it holds because the adapter hands back its model as a Loaded.
    auto* loaded = static_cast<Loaded*>(out.model.get());
    ASSERT_NE(loaded->model, nullptr);
    EXPECT_EQ(out.model->info().arch, "qwen35");
    EXPECT_EQ(out.model->card_text(0), "every layer and its cells");

    // Every tensor's bytes are at its carved address; the embedding is in page-locked RAM.
    std::ifstream in(path, std::ios::binary);
    // The whole file is read, header included, because a tensor's offset is used below as a
    // position from the start of the file.
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // cudaMemcpyDefault works out the direction from the two pointers, so one helper serves both
    // device tensors and the page-locked embedding. A failed ASSERT leaves only the lambda, and
    // the remaining tensors are still checked.
    auto check = [&](const std::string& name, const void* address) {
      const pack::TensorInfo& t = loaded->tensors.at(name);
      std::vector<char> got(t.bytes);
      ASSERT_EQ(cudaMemcpy(got.data(), address, t.bytes, cudaMemcpyDefault), cudaSuccess) << name;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + static_cast<long>(t.offset))) << name;
    };
    const dense::Weights& w = loaded->model->weights;
    const dense::Layer& y = w.layers[0];
    check("token_embd.weight", loaded->embedding_host);
    check("output_norm.weight", w.output_norm);
    check("output.weight", w.output.data);
    check("blk.0.attn_norm.weight", y.attn_norm);
    check("blk.0.post_attention_norm.weight", y.post_attention_norm);
    check("blk.0.attn_q.weight", y.attn_q.data);
    check("blk.0.attn_k.weight", y.attn_k.data);
    check("blk.0.attn_v.weight", y.attn_v.data);
    check("blk.0.attn_output.weight", y.attn_output.data);
    check("blk.0.attn_q_norm.weight", y.attn_q_norm);
    check("blk.0.attn_k_norm.weight", y.attn_k_norm);
    check("blk.0.ffn_gate.weight", y.ffn_gate.data);
    check("blk.0.ffn_up.weight", y.ffn_up.data);
    check("blk.0.ffn_down.weight", y.ffn_down.data);
    // One allocation for each tensor on the card, again without the embedding.
    EXPECT_EQ(loaded->block_allocs, 13);
    EXPECT_EQ(loaded->model->settings.device_bytes, loaded->queued_bytes);
    // 512 rows of 256 two-byte values: 262144 bytes of embedding.
    EXPECT_EQ(loaded->model->settings.host_bytes, 512u * 256 * 2);
  }
  // Sessions, model, blocks and the embedding give the card back every byte.
  EXPECT_EQ(test::device_free(), before);
}

// Each case changes one fresh request and names the exact message it expects. An empty message
// means the plan must succeed; the word budget marks the case whose text holds figures that depend
// on the card.
TEST_F(Qwen35Load, PlanRefusals) {
  struct Case {
    const char* what;
    Qwen35Shape shape;
    std::function<void(model::LoadRequest&)> change;
    std::string want;
  };
  Qwen35Shape plain;
  // The plain shape carries no trained context and so has no upper limit on max_context; this copy
  // gets one of 32768.
  Qwen35Shape trained = plain;
  trained.ctx_train = 32768;
  Qwen35Shape moe = plain;
  moe.moe = true;
  Qwen35Shape wide = plain;
  wide.embd = 5120;
  Qwen35Shape wide_gdn = wide;  // layer 0 gated-delta-net, layer 1 attention
  wide_gdn.layers = 2;
  wide_gdn.interval = 2;
  const Case cases[] = {
      {"no path", plain, [](model::LoadRequest& r) { r.files.clear(); }, "qwen35: no model path"},
      {"spec 17 at width 256", plain, [](model::LoadRequest& r) { r.spec = 17; },
       "qwen35: verification windows past 16 rows require embedding width 5120"},
      {"spec 16 passes the width check", plain, [](model::LoadRequest& r) { r.spec = 16; }, ""},
      {"spec 17 at width 5120 over a GDN layer", wide_gdn, [](model::LoadRequest& r) { r.spec = 17; },
       "qwen35: verification windows past 16 rows need a model without gated-delta-net layers"},
      {"spec 32 at width 5120, attention only", wide, [](model::LoadRequest& r) { r.spec = 32; }, ""},
      {"past the trained context", trained, [](model::LoadRequest& r) { r.max_context = 40000; },
       "qwen35: --max-context 40000 is beyond the model's 32768 (--rope-scaling yarn --rope-scale F extends "
       "it)"},
      {"past the scaled context", trained,
       [](model::LoadRequest& r) {
         r.max_context = 140000;
         r.rope_scaling = "yarn";
         // The limit is the trained context times the scale: 32768 * 4 = 131072, which 140000
         // still passes.
         r.rope_scale = 4;
       },
       "qwen35: --max-context 140000 is beyond the model's 131072 with this rope scaling"},
      {"no trained context: no limit", plain, [](model::LoadRequest& r) { r.max_context = 40000; }, ""},
      {"qwen35moe on two cards", moe, [](model::LoadRequest& r) { r.gpus.cards.resize(2); },
       "qwen35moe: one card and the pack's MTP drafter only"},
      {"vision without a projector", plain, [](model::LoadRequest& r) { r.vision = true; },
       "qwen35: --vision needs the pack's vision/mmproj section"},
      {"the budget", plain, [](model::LoadRequest& r) { r.vram_reserve_mib = 3600; }, "budget"},
  };
  // Numbers the file names, so each case has its own pack in the shared folder.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path =
        folder.write(qwen35_pack_spec(c.shape), "refusal" + std::to_string(n++) + ".trevik");
    model::LoadRequest request = request_for(path);
    c.change(request);
    const size_t before = test::device_free();
    {
      ManualLoad load(request, false);
      // Holding back 3600 MiB of a 4 GiB card leaves at most 496 MiB, less than the 512 MiB that
      // fixed_bytes counts on top of its workspaces. Only the fixed start and end of the message
      // are compared, as the figures between them vary.
      if (std::string(c.want) == "budget") {
        EXPECT_EQ(load.planned.message.rfind("qwen35: 1 session(s) of 4096 cells need ", 0), 0u)
            << load.planned.message;
        EXPECT_NE(load.planned.message.find(" MiB are free; lower --max-context or --max-running"),
                  std::string::npos);
        continue;
      }
      EXPECT_EQ(load.planned.message, c.want) << c.what;
      EXPECT_EQ(load.planned.code, c.want.empty() ? 0 : 2) << c.what;
    }
    // Taken after the load has been destroyed, so it covers refused and accepted plans alike.
    EXPECT_EQ(test::device_free(), before) << c.what;
  }
}

TEST_F(Qwen35Load, TheBudgetNamesSessionsAndFreeMemory) {
  // Replaces the fixture's 4g card. The device caches are reset straight after, since they may
  // still describe the earlier card.
  hostcuda::configure_cards("sm120:1g");
  trevik::platform::reset_device_caches();
  pg::PackSpec spec = qwen35_pack_spec(Qwen35Shape{});
  const std::string path = folder.write(spec);
  model::LoadRequest request = request_for(path, 4);
  request.kv_pool = 0;  // without the pool every session's cells count
  ManualLoad load(request, false);
  // A second file name keeps the pack that the load was given untouched while its configuration is
  // read again.
  auto gguf = folder.open(spec, "again.trevik");
  std::string error;
  const dense::Config c = read_config(*gguf, error);
  // The plan's own sum, rebuilt: four sessions of 4096 cells plus the bytes needed once however
  // many sessions there are.
  const uint64_t need = 4 * c.session_bytes(4096, false, 0, 0, 0, 0) + c.fixed_bytes(4096, 0, 0);
  // The free figure is taken once the weight block exists; nothing is allocated after it.
  EXPECT_EQ(load.planned.code, 2);
  // Both figures are cut to whole MiB by the shift. Free memory is read while the load is still
  // alive, so its weight block counts as taken.
  EXPECT_EQ(load.planned.message, "qwen35: 4 session(s) of 4096 cells need " + std::to_string(need >> 20) +
                                      " MiB, " + std::to_string(test::device_free() >> 20) +
                                      " MiB are free; lower --max-context or --max-running");
}

TEST_F(Qwen35Load, SlotsStopWhenThePoolWouldRunShort) {
  // Without virtual memory every session's arena and cells take device memory at once, so
  // the room shrinks with each session made.
  hostcuda::configure_cards("sm120:8g:novmm");
  trevik::platform::reset_device_caches();
  const std::string path = folder.write(qwen35_pack_spec(Qwen35Shape{}));
  size_t free_one = 0, free_two = 0;
  uint64_t need = 0;
  {
    ManualLoad one(request_for(path, 1));
    ASSERT_EQ(one.finished.code, 0) << one.finished.message;
    free_one = test::device_free();
    // What one conversation of the whole context takes from the pool: the slot's own bytes and
    // 4096 cells.
    need = one.loaded.model->slot_own_bytes + one.loaded.model->cell_bytes() * 4096;
  }
  {
    ManualLoad two(request_for(path, 2));
    ASSERT_EQ(two.finished.code, 0) << two.finished.message;
    free_two = test::device_free();
  }
  // The two loads differ in one session only, so the difference in free memory is the cost of a
  // session.
  const size_t per_session = free_one - free_two;
  ASSERT_GT(per_session, 1u << 20);
  // Room before the third session: need + half a session; before the fourth: short of need.
  const size_t room_before_third = free_one - per_session - (1ull << 30);
  // Leaves the pool's room at need plus half a session once two sessions exist. If a session cost
  // 6 MiB, the room would be need + 3 MiB before the third, which is made, and need - 3 MiB before
  // the fourth, which is not. Rounding down to 512 bytes makes the filler at most 511 bytes
  // smaller.
  const size_t take = (room_before_third - need - per_session / 2) & ~size_t{511};
  void* filler = nullptr;
  ASSERT_EQ(cudaMalloc(&filler, take), cudaSuccess);
  {
    ManualLoad eight(request_for(path, 8));
    EXPECT_EQ(eight.sessions.size(), 3u);
    EXPECT_NE(eight.log.find("trevik qwen35: 3 slots of 8: the next would leave the KV pool short of one "
                             "conversation of the whole context"),
              std::string::npos)
        << eight.log;
    // The pool is sized against the same room, which holds no further conversation.
    EXPECT_EQ(eight.finished.code, 2);
    EXPECT_NE(eight.finished.message.find("do not hold one conversation of the whole context"),
              std::string::npos)
        << eight.finished.message;
  }
  {
    model::LoadRequest off = request_for(path, 8);
    // The filler is still held, so the same short card now takes all eight sessions: without the
    // pool no room is kept for a whole conversation.
    off.kv_pool = 0;
    ManualLoad all(off);
    EXPECT_EQ(all.finished.code, 0) << all.finished.message;
    EXPECT_EQ(all.sessions.size(), 8u);
    EXPECT_EQ(all.log.find("slots of"), std::string::npos);
  }
  cudaFree(filler);
}

// A request for zero slots is raised to one session instead of being refused.
TEST_F(Qwen35Load, ZeroSlotsMakeOneSession) {
  const std::string path = folder.write(qwen35_pack_spec(Qwen35Shape{}));
  ManualLoad load(request_for(path, 0));
  EXPECT_EQ(load.finished.code, 0) << load.finished.message;
  EXPECT_EQ(load.sessions.size(), 1u);
  EXPECT_EQ(load.log.find("prompt split"), std::string::npos);
}

TEST_F(Qwen35Load, LoadSettings) {
  Qwen35Shape shape;
  // The pack holds both kinds of drafter. The table shows that the block drafter (2) then wins
  // over the MTP head (1), and that 0 is set when no drafter is wanted.
  shape.mtp = true;
  shape.block_drafter = true;
  auto gguf = folder.open(qwen35_pack_spec(shape));
  struct Case {
    bool wanted;
    std::string kv;
    int32_t drafter;
    uint8_t int8, nvfp4, k8v5;
  };
  // nvfp4 turns on the int8 flag as well, while k8v5 stands alone. An empty kv string gives the
  // same flags as fp16.
  for (const Case& c :
       {Case{true, "int8", 2, 1, 0, 0}, Case{false, "nvfp4", 0, 1, 1, 0}, Case{true, "fp16", 2, 0, 0, 0},
        Case{true, "", 2, 0, 0, 0}, Case{true, "k8v5", 2, 0, 0, 1}}) {
    const dense::ModelSettings s = load_settings(*gguf, 4096, 3, 8, c.wanted, false, c.kv, 0);
    EXPECT_EQ(s.drafter, c.drafter) << c.kv;
    EXPECT_EQ(s.kv_int8, c.int8) << c.kv;
    EXPECT_EQ(s.kv_nvfp4, c.nvfp4) << c.kv;
    EXPECT_EQ(s.kv_k8v5, c.k8v5) << c.kv;
    EXPECT_EQ(s.name, "qwen35");
    EXPECT_EQ(s.sessions, 3);
  }
  // With the block drafter gone the same request falls back to the MTP head.
  shape.block_drafter = false;
  auto mtp = folder.open(qwen35_pack_spec(shape), "mtp.trevik");
  EXPECT_EQ(load_settings(*mtp, 4096, 1, 8, true, false, "", 0).drafter, 1);
}

}  // namespace
}  // namespace trevik::models::qwen35

namespace trevik::models::qwen35 {
namespace {

TEST_F(Qwen35Load, TheExampleDescriptionLoads) {
  // Climbs three levels from the test data directory to reach the root that holds tools. A
  // trailing slash in the macro would use up one of the three steps.
  const std::filesystem::path root =
      std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tools/packgen/examples/qwen35-tiny.txt");
  ASSERT_TRUE(in.good());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description(text, spec, error)) << error;
  const std::string path = folder.write(spec);
  auto gguf = folder.open(spec, "again.trevik");
  // check answers with the reason for a refusal, so an empty string means the pack is accepted.
  EXPECT_EQ(Adapter(0).check(*gguf), "");
  model::LoadedSessions out;
  testing::internal::CaptureStderr();
  const model::Result r = Adapter(0).start_model(request_for(path, 1), out);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(out.sessions.size(), 1u);
}

TEST_F(Qwen35Load, Qwen35moeWithItsMtpHead) {
  Qwen35Shape shape;
  shape.moe = true;
  shape.layers = 2;
  shape.mtp = true;
  const std::string path = folder.write(qwen35_pack_spec(shape));
  model::LoadRequest request = request_for(path, 1);
  request.use_drafter = true;
  request.spec = 8;
  model::LoadedSessions out;
  testing::internal::CaptureStderr();
  // The index picks the architecture: 0 is used for the qwen35 packs above and 1 for this
  // qwen35moe one.
  const model::Result r = Adapter(1).start_model(request, out);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.code, 0) << r.message;
  auto* loaded = static_cast<Loaded*>(out.model.get());
  const dense::Model& m = *loaded->model;
  EXPECT_EQ(m.settings.name, "qwen35moe");
  EXPECT_EQ(m.settings.drafter, 1);
  // The experts block holds three equal parts here: layer 0 at 0, layer 1 at one layer's bytes and
  // the MTP layer at two.
  const uint64_t layer = loaded->expert_layer_bytes;
  // The MTP layer's routed experts follow the model's layers in the one experts block.
  EXPECT_EQ(static_cast<char*>(m.weights.mtp_layer.experts_base) - static_cast<char*>(loaded->experts_block),
            static_cast<ptrdiff_t>(2 * layer));
  EXPECT_EQ(static_cast<char*>(m.weights.layers[1].experts_base) - static_cast<char*>(loaded->experts_block),
            static_cast<ptrdiff_t>(layer));
  EXPECT_NE(m.weights.mtp_layer.router, nullptr);
  EXPECT_EQ(m.weights.mtp_layer.kind, 1);
  EXPECT_NE(m.expert_decode.done_word, nullptr);
}

}  // namespace
}  // namespace trevik::models::qwen35
