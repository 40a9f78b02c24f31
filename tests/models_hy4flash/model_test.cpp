/*
 * Writes small model packs to a temporary directory, loads them through Hy4Model onto emulated
 * cards, and compares what lands there with the bytes in the pack. The path is pack spec, file,
 * LoadRequest, place_weights, which fills a LoadPlan, then load_weights, which runs it;
 * finish_load and size_pools come after a successful load. Other tests expect the exact refusal
 * messages, the layout over two cards, and the ExpertTierSpec derived for each card. One test
 * fills the model's fields by hand and needs neither pack nor card.
 */
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "ngram/ple_rows.h"
#include "pack/load_conversions.h"
#include "pack/weight_loader.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

using test::Hy4PackSpec;

// The temporary tree is shared by the whole suite and is deleted only after its last test, so a
// pack stays readable for as long as any model in a test has it open.
class Hy4ModelLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // The running count gives each pack its own file name, m0.trevik, m1.trevik and so on, across
  // tests as well as within one. A failed write is recorded with EXPECT because a fatal ASSERT
  // cannot be used in a function that returns a value; the path comes back either way.
  std::string write(const Hy4PackSpec& spec) {
    const std::string path = tree_->path("m" + std::to_string(count_++) + ".trevik");
    std::string error;
    EXPECT_TRUE(test::write_hy4flash_pack(spec, path, error)) << error;
    return path;
  }
  static model::LoadRequest request(const std::string& path) {
    model::LoadRequest q;
    q.files = {path};
    q.max_context = 4096;
    return q;
  }
  // Places the weights and runs the plan; the message of a refusal.
  static std::string load(Hy4Model& m, const model::LoadRequest& q, std::string* log = nullptr) {
    core::LoadPlan plan;
    // GoogleTest permits one stderr capture at a time, so a caller must not have its own open when
    // it calls load. The capture is closed before the returns below, which keeps it balanced on
    // failure too.
    testing::internal::CaptureStderr();
    const model::Result r = m.place_weights(q, plan);
    std::string error;
    bool ok = r.code == 0;
    // A refused request never reaches the loader, since its plan is not to be run. An empty string
    // from this helper means success, and any other text is either the refusal or the loader's
    // error.
    if (ok) {
      pack::WeightLoaderPtr loader = pack::WeightLoader::create(1);
      ok = pack::load_weights(*loader, plan, error);
    }
    const std::string lines = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = lines;
    if (r.code != 0) return r.message;
    return ok ? "" : error;
  }
  // A tensor's bytes in the pack and on its card.
  static std::vector<uint8_t> source(const Hy4Model& m, const std::string& name) {
    const pack::TensorInfo& t = m.pack.hp.tensors.at(name);
    std::vector<uint8_t> out(t.bytes);
    std::string error;
    const pack::PackSection s = m.pack.file.section("gguf");
    // The tensor's offset counts from the same origin as the section's own, while read_at counts
    // from the section's start, hence the subtraction.
    EXPECT_TRUE(s.read_at(t.offset - s.offset, out.data(), t.bytes, error)) << error;
    return out;
  }
  static std::vector<uint8_t> on_card(const Hy4Tensor& t) {
    std::vector<uint8_t> out(t.bytes);
    // The current device is thread-wide CUDA state, so it is switched to the tensor's card for the
    // copy and then put back; otherwise later calls in the test, such as cudaMemGetInfo, would ask
    // about the wrong card.
    int previous = 0;
    cudaGetDevice(&previous);
    cudaSetDevice(t.card);
    EXPECT_EQ(cudaMemcpy(out.data(), t.data, t.bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    cudaSetDevice(previous);
    return out;
  }
  static test::TempTree* tree_;
  static int count_;
};
test::TempTree* Hy4ModelLoad::tree_ = nullptr;
int Hy4ModelLoad::count_ = 0;

TEST_F(Hy4ModelLoad, PlacesTheDenseTensorsInTheirStoredForms) {
  // Declared ahead of the model, so it is destroyed after it: the model's destructor still has the
  // emulated cards when it frees its memory.
  testing_support::ScopedCards cards("5090:sm2:8g");
  Hy4Model m;
  ASSERT_EQ(load(m, request(write(Hy4PackSpec{}))), "");
  EXPECT_EQ(m.max_context(), 4096);
  EXPECT_EQ(m.info().arch, "hy4flash");
  EXPECT_EQ(m.info().vocab, 512);
  EXPECT_EQ(m.info().layers, 3);
  EXPECT_EQ(m.tensor("token_embd.weight"), nullptr);  // in host memory
  EXPECT_EQ(m.tensor("nothing"), nullptr);
  // The output head as Q8_0 rows converted from BF16.
  const Hy4Tensor* head = m.tensor("output.weight");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->type, 8);
  // 512 rows of 256 values; a Q8_0 block packs 32 values into 34 bytes (a 2-byte scale and 32
  // signed bytes), so a row is 8 blocks and the whole head is 139264 bytes.
  EXPECT_EQ(head->bytes, 512u * 8 * 34);
  const std::vector<uint8_t> bf16 = source(m, "output.weight");
  std::vector<uint8_t> want(head->bytes);
  // The expected bytes come from the same conversion routine, so this checks that the right
  // conversion ran over the whole tensor and landed in place, not the arithmetic of the routine
  // itself.
  pack::convert_chunk(static_cast<uint8_t>(core::LoadConversion::bf16_to_q8_0), bf16.data(), bf16.size(), want.data());
  EXPECT_EQ(on_card(*head), want);
  // A layer's F32 router as BF16: the high halves of its floats, rounded.
  const Hy4Tensor* router = m.tensor("blk.2.ffn_gate_inp.weight");
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(router->type, 30);
  EXPECT_EQ(router->bytes, 256u * 32 * 2);
  const std::vector<uint8_t> f32 = source(m, "blk.2.ffn_gate_inp.weight");
  const std::vector<uint8_t> got = on_card(*router);
  for (size_t i = 0; i < 256 * 32; ++i) {
    float v;
    std::memcpy(&v, f32.data() + 4 * i, 4);
    uint16_t h;
    std::memcpy(&h, got.data() + 2 * i, 2);
    // BF16 is the upper half of a 32-bit float, so shifting it up by 16 and filling with zeros
    // gives back the exact value it stands for.
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float back;
    std::memcpy(&back, &bits, 4);
    ASSERT_NEAR(back, v, std::fabs(v) / 128) << i;  // BF16 keeps 8 significant bits
  }
  // The norm as it is.
  EXPECT_EQ(on_card(*m.tensor("output_norm.weight")), source(m, "output_norm.weight"));
  // Embedding rows from the BF16 table.
  std::vector<float> row(256);
  ASSERT_TRUE(m.embedding_row(511, row.data()));
  const std::vector<uint8_t> table = source(m, "token_embd.weight");
  for (int i = 0; i < 256; ++i) {
    uint16_t h;
    // Row 511 is the last of 512: it starts at value 511 * 256 = 130816, which is byte 261632. The
    // comparison below is exact because widening BF16 to float loses nothing.
    std::memcpy(&h, table.data() + (511 * 256 + i) * 2, 2);
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float want_v;
    std::memcpy(&want_v, &bits, 4);
    ASSERT_EQ(row[i], want_v);
  }
  // 512 is the first index past the vocabulary and -1 is below it; both ends of the range must be
  // refused rather than read outside the table.
  EXPECT_FALSE(m.embedding_row(512, row.data()));
  EXPECT_FALSE(m.embedding_row(-1, row.data()));
  // 3 * 256 * 8 * 34 = 208896 bytes, which is 768 * 272, so rounding up to the unit adds nothing
  // here.
  EXPECT_EQ(m.expert_blob_stride(), 3u * 256 * 8 * 34);  // a whole number of 272-byte units already
  // The Engram table is read from the SSD by default.
  ASSERT_NE(m.engram, nullptr);
  EXPECT_TRUE(m.engram->is_open());
  EXPECT_FALSE(m.engram->in_ram());
  model::SessionList sessions;
  testing::internal::CaptureStderr();
  EXPECT_EQ(m.finish_load(request(""), sessions).code, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Engram table"), std::string::npos);
  // Pool budgets: the card's free memory less 1536 + 1536 MiB; with --vram-reserve-mib 0, less 1536.
  ASSERT_EQ(m.size_pools().code, 0);
  size_t free = 0, total = 0;
  // Read after size_pools, so the equality below also depends on size_pools computing a budget
  // without taking card memory.
  cudaMemGetInfo(&free, &total);
  EXPECT_EQ(m.pool_budget[0], free - 3072ull * 1048576);
  // Set directly on the model's stored request, with no reload: size_pools works the budget out
  // afresh from it at each call.
  m.request.vram_reserve_set = true;
  ASSERT_EQ(m.size_pools().code, 0);
  EXPECT_EQ(m.pool_budget[0], free - 1536ull * 1048576);
}

TEST_F(Hy4ModelLoad, Q8EmbeddingsRamEngramAndNoEngram) {
  testing_support::ScopedCards cards("5090:sm2:2g");
  {
    Hy4PackSpec s;
    s.q8_embedding = true;
    Hy4Model m;
    model::LoadRequest q = request(write(s));
    q.ple_io = "ram";
    ASSERT_EQ(load(m, q), "");
    std::vector<float> row(256), want(32);
    ASSERT_TRUE(m.embedding_row(7, row.data()));
    const std::vector<uint8_t> table = source(m, "token_embd.weight");
    for (int b = 0; b < 8; ++b) {
      // Row 7 begins at block 7 * 8 = 56, byte 1904. Each of its 8 blocks expands to 32 floats,
      // which must match the row exactly.
      ngram::q8_0_block_to_f32(table.data() + (7 * 8 + b) * 34, want.data());
      for (int i = 0; i < 32; ++i) ASSERT_EQ(row[b * 32 + i], want[i]);
    }
    ASSERT_NE(m.engram, nullptr);
    model::SessionList sessions;
    // The capture wraps finish_load alone, since that is the step that reads the table into RAM
    // and reports it. The 32768 bytes held round to the 0.00 GiB expected in the log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.finish_load(q, sessions).code, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.engram->in_ram());
    EXPECT_EQ(m.engram->ram_bytes(), 1024u * 32);
    EXPECT_NE(log.find("Engram table 0.00 GiB "), std::string::npos) << log;
    EXPECT_NE(log.find(" (--ple-io ram) in "), std::string::npos) << log;
  }
  {
    Hy4PackSpec s;
    s.engram = false;
    Hy4Model m;
    ASSERT_EQ(load(m, request(write(s))), "");
    EXPECT_EQ(m.engram, nullptr);
  }
}

TEST_F(Hy4ModelLoad, Refusals) {
  testing_support::ScopedCards cards("5090:sm2:2g");
  Hy4PackSpec q8_head;
  // The generated tensor is dropped and one of the same name is put in its place, so only its type
  // differs from what the loader accepts.
  q8_head.drop_tensors = {"output.weight"};
  tools::packgen::TensorSpec t;
  t.name = "output.weight";
  t.type = 8;
  t.shape = {256, 512};
  q8_head.tensors = {t};
  Hy4PackSpec bad_embd;
  bad_embd.drop_tensors = {"token_embd.weight"};
  // The same spec object is reused; q8_head already holds its own copy, so changing it here leaves
  // that pack alone.
  t.name = "token_embd.weight";
  t.type = 30;
  t.shape = {256, 500};
  bad_embd.tensors = {t};
  struct Case {
    const char* what;
    std::string path;
    std::function<void(model::LoadRequest&)> change;
    std::string error;
  };
  // The packs are written while this list is built, before any case runs. The first case names a
  // file that does not exist, so getting the --ple-io message shows that the option is checked
  // before the pack is opened.
  const std::vector<Case> cases = {
      {"ple-io before the pack", "/nowhere.trevik", [](model::LoadRequest& q) { q.ple_io = "mmap"; },
       "hy4flash: --ple-io mmap: direct or ram"},
      {"no path", "", [](model::LoadRequest& q) { q.files.clear(); }, "hy4flash: no model path"},
      {"a Q8_0 head", write(q8_head), [](model::LoadRequest&) {},
       "hy4flash: output.weight is not BF16 rows of whole Q8_0 blocks"},
      {"embedding rows short", write(bad_embd), [](model::LoadRequest&) {},
       "hy4flash: token_embd.weight is not Q8_0 or BF16 [n_embd][vocab]"},
      {"context below the least", write(Hy4PackSpec{}), [](model::LoadRequest& q) { q.max_context = 1000; },
       "hy4flash: --max-context 1000 is below the least Hy4-flash context, 1024"},
      {"vision without the projector", write(Hy4PackSpec{}), [](model::LoadRequest& q) { q.vision = true; },
       "hy4flash: vision: --vision needs the pack's vision/mmproj section (convert with --mmproj)"},
      {"a layer tensor missing", write([] {
         Hy4PackSpec s;
         s.drop_tensors = {"blk.2.attn_sinks.weight"};
         return s;
       }()),
       [](model::LoadRequest&) {}, "hy4flash: pack has no tensor blk.2.attn_sinks.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = 0, total = 0;
    cudaMemGetInfo(&before, &total);
    {
      Hy4Model m;
      model::LoadRequest q = request(c.path);
      c.change(q);
      EXPECT_EQ(load(m, q), c.error);
    }
    size_t after = 0;
    cudaMemGetInfo(&after, &total);
    EXPECT_EQ(after, before);  // the destructor frees what was placed
  }
}

TEST_F(Hy4ModelLoad, TheDrafterReadsTheHeadOnItsCard) {
  testing_support::ScopedCards cards("5090:sm2:2g");
  Hy4PackSpec s;
  s.n_embd = 2048;
  s.dfly_layers = 1;
  Hy4Model m;
  model::LoadRequest q = request(write(s));
  q.use_drafter = true;
  std::string log;
  ASSERT_EQ(load(m, q, &log), "");
  EXPECT_NE(log.find("trevik hy4flash: drafter: 1 layers reading target layers 2..2"), std::string::npos) << log;
  ASSERT_NE(m.dfly, nullptr);
  // The drafter points at the model's own head rather than holding a copy, so the two share one
  // allocation and its lifetime.
  EXPECT_EQ(m.dfly->lm_head, m.tensor("output.weight")->data);
  EXPECT_EQ(m.dfly->card, 0);
  model::SessionList sessions;
  EXPECT_EQ(m.finish_load(q, sessions).code, 0);
  // Without the request the drafter stays out.
  Hy4Model plain;
  ASSERT_EQ(load(plain, request(q.files[0])), "");
  EXPECT_EQ(plain.dfly, nullptr);
}

TEST_F(Hy4ModelLoad, SplitOverTwoCards) {
  testing_support::ScopedCards cards("5090:sm2:2g,5090:sm2:2g");
  Hy4Model m;
  model::LoadRequest q = request(write(Hy4PackSpec{}));
  q.gpus.mode = core::kGpuModeSplit;
  for (int i = 0; i < 2; ++i) {
    core::GpuCardEntry e;
    e.cuda = i;
    q.gpus.cards.push_back(e);
  }
  std::string log;
  ASSERT_EQ(load(m, q, &log), "") << log;
  EXPECT_NE(log.find("layer split: layers 0..1 on CUDA0, 2..2 with the head on CUDA1"), std::string::npos) << log;
  ASSERT_TRUE(m.is_split());
  EXPECT_EQ(m.split.second_card, 1);
  // Layer 0 is dense and the split layer is the first on the second card. In this three-layer pack
  // that is layer 2, leaving 0 and 1 on card 0, as the router checks below confirm.
  ASSERT_GE(m.split.split_layer, 2);  // past the dense layer
  EXPECT_EQ(m.tensor("output.weight")->card, 1);
  EXPECT_EQ(m.tensor("output_norm.weight")->card, 1);
  EXPECT_EQ(m.tensor("blk.1.ffn_gate_inp.weight")->card, 0);
  EXPECT_EQ(m.tensor("blk.2.ffn_gate_inp.weight")->card, 1);
  EXPECT_EQ(m.card_text(1), "layers 2-2, with their experts and caches (1.0 GiB), head and drafter");
  EXPECT_EQ(m.card_text(-1), "");
  // --expert-cache is refused on a split.
  Hy4Model capped;
  // The request is otherwise the one that just loaded, so the refusal can come only from the cache
  // cap.
  q.expert_cache = 4;
  EXPECT_EQ(load(capped, q), "hy4flash: gpu-mode split does not run --expert-cache (both cards would cap their tiers)");
}

}  // namespace
}  // namespace trevik::models::hy4flash

namespace trevik::models::hy4flash {
namespace {

TEST_F(Hy4ModelLoad, TierSpecOfEachCard) {
  testing_support::ScopedCards cards("5090:sm2:2g");
  Hy4Model m;
  model::LoadRequest q = request(write(Hy4PackSpec{}));
  q.route_tail_skip = 2;
  q.expert_cache = 3;
  ASSERT_EQ(load(m, q), "");
  const core::ExpertTierSpec s = m.tier_spec(0);
  EXPECT_EQ(s.tag, "trevik hy4flash");
  EXPECT_EQ(s.name, "hy4flash");
  // Three model layers less the leading dense one. The tier counts from the first expert layer
  // while expert_layout is indexed by model layer, so tier entry 1 is matched with layout entry 2
  // below.
  EXPECT_EQ(s.layers, 2);
  ASSERT_EQ(s.layer_entries.size(), 2u);
  EXPECT_EQ(s.layer_entries[1].offset, m.pack.hp.expert_layout[2].offset);
  EXPECT_EQ(s.layer_entries[1].blob_bytes, m.pack.hp.expert_layout[2].blob_bytes);
  EXPECT_FLOAT_EQ(s.layer_entries[0].swiglu_limit, 7.0f);
  EXPECT_EQ(s.experts, 32);
  EXPECT_EQ(s.top_k, 4);
  EXPECT_EQ(s.hidden, 256);
  EXPECT_EQ(s.experts_fd, m.pack_fd);
  EXPECT_EQ(s.experts_section.offset, m.pack.hp.experts_section.offset);
  EXPECT_EQ(s.vram_reserve_mib, 1536);
  EXPECT_EQ(s.expert_cache, 3);
  EXPECT_EQ(s.pool, nullptr);  // a single card's tier makes its own pool
  EXPECT_EQ(s.miss_threshold, 2);
  EXPECT_EQ(s.promotions_per_token, 128);
  EXPECT_EQ(s.use_margin, 2);
  EXPECT_EQ(s.use_halving_tokens, 256);
  EXPECT_TRUE(s.layer_weights.empty());  // not the 41 x 512 shape
  EXPECT_EQ(s.vram_segment_bytes, 268435456u);
  EXPECT_EQ(s.largest_blob, m.expert_blob_stride());
  EXPECT_EQ(s.peer_chunk_tokens, 32768);
  EXPECT_EQ(s.route_tail_skip, 2);
  // Checked for being set first, because calling an empty std::function throws.
  ASSERT_TRUE(s.held_host_bytes);
  EXPECT_EQ(s.held_host_bytes(), 0u);  // the Engram table read from the SSD holds no RAM
  EXPECT_EQ(s.host_bytes, 0u);
}

TEST(Hy4TierSpec, WeightsAndPoolOfASplitModel) {
  Hy4Model m;
  Hy4Params& hp = m.pack.hp;
  // One dense layer leaves 41 with experts: model layers 1 to 20 (20 of them) go to card 0 and 21
  // to 41 (21 of them) to card 1.
  hp.layers = 42;
  hp.leading_dense = 1;
  hp.expert_count = 512;
  hp.expert_layout.assign(42, Hy4ExpertLayer{});
  hp.swiglu_clamp.assign(42, 10.0f);
  m.request.pool_workers = 1;
  m.split.second_card = 1;
  m.split.split_layer = 21;
  m.split.moe_first[0] = 1;
  m.split.moe_count[0] = 20;
  m.split.moe_first[1] = 21;
  m.split.moe_count[1] = 21;
  const core::ExpertTierSpec a = m.tier_spec(0), b = m.tier_spec(1);
  // The weight table starts at the first expert layer, so model layer 21 is entry 21 - 1 = 20. The
  // second card takes entries 20 to 40 and the first takes 0 to 19, with no gap or overlap;
  // first_layer follows the same count.
  EXPECT_EQ(b.layer_weights, std::vector<float>(kExpertLayerWeights + 20, kExpertLayerWeights + 41));
  EXPECT_EQ(a.layer_weights, std::vector<float>(kExpertLayerWeights, kExpertLayerWeights + 20));
  EXPECT_EQ(a.first_layer, 0);
  EXPECT_EQ(b.first_layer, 20);
  EXPECT_EQ(b.model_layers, 41);
  ASSERT_NE(a.pool, nullptr);
  EXPECT_EQ(a.pool, b.pool);  // one pool for both cards
  // Each card of a split is given a reserve of 512 MiB here, against the 1536 MiB expected for a
  // single card in the test above.
  EXPECT_EQ(a.vram_reserve_mib, 512);
  ASSERT_EQ(b.gpus.cards.size(), 1u);
  EXPECT_EQ(b.gpus.cards[0].cuda, 1);
  EXPECT_EQ(a.gpus.cards[0].cuda, 0);
  // The whole 41-layer table on one card.
  Hy4Model whole;
  whole.pack.hp = hp;
  // Describes the same parameters as resting on one card, which brings back the full weight table
  // and leaves the tier to make its own pool.
  whole.split.whole(hp);
  EXPECT_EQ(whole.tier_spec(0).layer_weights.size(), 41u);
  EXPECT_EQ(whole.tier_spec(0).pool, nullptr);
}

}  // namespace
}  // namespace trevik::models::hy4flash

namespace trevik::models::hy4flash {
namespace {

TEST_F(Hy4ModelLoad, OnASplitTheDrafterSitsWithTheHead) {
  testing_support::ScopedCards cards("5090:sm2:2g,5090:sm2:2g");
  Hy4PackSpec s;
  s.n_embd = 2048;
  s.dfly_layers = 1;
  Hy4Model m;
  model::LoadRequest q = request(write(s));
  q.use_drafter = true;
  q.gpus.mode = core::kGpuModeSplit;
  for (int i = 0; i < 2; ++i) {
    core::GpuCardEntry e;
    e.cuda = i;
    q.gpus.cards.push_back(e);
  }
  std::string log;
  ASSERT_EQ(load(m, q, &log), "") << log;
  ASSERT_TRUE(m.is_split());
  ASSERT_NE(m.dfly, nullptr);
  // The drafter reads the head through a plain device pointer, so it has to be on the card that
  // holds the head, which on a split is the second one.
  EXPECT_EQ(m.dfly->card, 1);
  EXPECT_EQ(m.tensor("output.weight")->card, 1);
  EXPECT_EQ(m.dfly->lm_head, m.tensor("output.weight")->data);
  model::SessionList sessions;
  EXPECT_EQ(m.finish_load(q, sessions).code, 0);
  // Loading works on both cards, yet the caller must get device 0 back as the current one; a
  // leftover switch to card 1 would send its later CUDA calls there.
  int device = -1;
  cudaGetDevice(&device);
  EXPECT_EQ(device, 0);
}

}  // namespace
}  // namespace trevik::models::hy4flash
