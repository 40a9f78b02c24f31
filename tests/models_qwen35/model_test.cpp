/*
 * Creates dense models directly from small generated packs on an emulated card and checks their
 * memory layout, size estimates and refusals. Creation comes first and takes the decode scratch;
 * prepare_prompt later takes the prompt workspaces, and size_kv_pool works with the room that
 * remains. Several tests allocate a filler to leave an exact amount of free memory, so each figure
 * is read at the moment that counts. The last two tests use a bare Model with only the fields
 * their method needs.
 */
#include "dense/model.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/emulated_cards.h"

namespace trevik::dense {
namespace {

namespace pg = tools::packgen;
using test::qwen35_pack_spec;
using test::Qwen35Shape;

class DenseModel : public ::testing::Test {
 protected:
  // The tests steer the matrix products through this object (partials_per_row, no_tile_rows) and
  // read back what was asked of them (asked, prepared, contexts). Steering must happen before
  // create_model.
  test::ProductScope products;
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:4g"};
};

// Each carve starts at the next multiple of 256, and used then becomes that start plus the size
// asked for. A carve that would end past the capacity returns null and leaves used as it was.
TEST_F(DenseModel, ArenaCarving) {
  DeviceArena a;
  ASSERT_TRUE(a.reset(1000));
  void* first = a.carve(1);
  EXPECT_EQ(first, a.base);
  // The one byte carved before moves the next start to 256. A size of zero still returns an
  // address and leaves used at that aligned start.
  EXPECT_EQ(a.carve(0), static_cast<char*>(a.base) + 256);
  // 256 + 800 = 1056 passes the 1000 bytes of the arena, while the 700 tried below end at 956 and
  // fit.
  EXPECT_EQ(a.carve(800), nullptr);
  EXPECT_EQ(a.used, 256u);
  EXPECT_EQ(a.carve(700), static_cast<char*>(a.base) + 256);
  EXPECT_EQ(a.carve(0), nullptr);  // the aligned end (1024) passes the capacity
  DeviceArena borrowed;
  // An adopted arena does not own its memory, so releasing it must leave the block to its owner.
  borrowed.adopt(a.base, 1000);
  EXPECT_FALSE(borrowed.owned);
  borrowed.release();
  EXPECT_EQ(a.carve_f16(1), nullptr);
}

TEST_F(DenseModel, CreationRefusalsComeBeforeDeviceMemory) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  struct Case {
    const char* what;
    std::function<void(Config&, ModelSettings&)> change;
    std::string want;
  };
  // The layer messages print the range with its last layer included: first 1 and end 1 read as
  // 1-0, and end 2 reads as 0-1. The first case fails because 300 is no multiple of 256.
  const Case cases[] = {
      {"geometry", [](Config& c, ModelSettings&) { c.n_embd = 300; },
       "qwen35: widths must be whole 256-value blocks"},
      {"nvfp4 with resident cells",
       [](Config&, ModelSettings& s) {
         s.kv_int8 = s.kv_nvfp4 = 1;
         s.kv_resident = 1;
       },
       "qwen35: --kv nvfp4 needs 256-wide heads, the int8 buffers (kv_int8) and every cell on the card (no "
       "--kv-resident)"},
      {"nvfp4 without the int8 buffers", [](Config&, ModelSettings& s) { s.kv_nvfp4 = 1; },
       "qwen35: --kv nvfp4 needs 256-wide heads, the int8 buffers (kv_int8) and every cell on the card (no "
       "--kv-resident)"},
      {"k8v5 with resident cells",
       [](Config&, ModelSettings& s) {
         s.kv_k8v5 = 1;
         s.kv_resident = 2;
       },
       "qwen35: --kv k8v5 needs 256-wide heads (the Hadamard transform) and every cell on the card (no "
       "--kv-resident)"},
      {"empty layer range", [](Config&, ModelSettings& s) { s.first_layer = s.end_layer = 1; },
       "qwen35: layers 1-0 of 1"},
      {"range past the layers", [](Config&, ModelSettings& s) { s.end_layer = 2; },
       "qwen35: layers 0-1 of 1"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so one change does not carry over into the next.
    Config config = w.config;
    ModelSettings settings = test::tiny_settings();
    c.change(config, settings);
    const size_t before = test::device_free();
    std::string error;
    EXPECT_EQ(create_model(config, w.weights, settings, error), nullptr) << c.what;
    EXPECT_EQ(error, c.want) << c.what;
    // Holds for every case, so a refused configuration costs no device memory at all.
    EXPECT_EQ(test::device_free(), before) << c.what;
  }
}

TEST_F(DenseModel, CreationLaysOutTheCard) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  // Set before creation because the products' workspace is sized there from this number.
  products->partials_per_row = 3;
  std::string error;
  ModelSettings settings = test::tiny_settings();
  const size_t before = test::device_free();
  std::unique_ptr<Model> m = create_model(w.config, w.weights, settings, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->first_layer, 0);
  EXPECT_EQ(m->end_layer, 1);
  // Both lists are indexed by layer and give its place among the layers of that kind, with -1 for
  // a layer of the other kind. The single layer here is attention number 0.
  EXPECT_EQ(m->kv_index, std::vector<int32_t>{0});
  EXPECT_EQ(m->gdn_index, std::vector<int32_t>{-1});
  EXPECT_EQ(m->n_attn_local, 1);
  EXPECT_EQ(m->n_gdn_local, 0);
  EXPECT_EQ(m->commit_events.size(), 256u);
  EXPECT_NE(m->ws_event, nullptr);
  // Streams for gated-delta-net layers and for shared experts are made only when the model has
  // such layers; this pack has neither.
  EXPECT_EQ(m->gdn_stream, nullptr);
  EXPECT_EQ(m->shexp_stream, nullptr);
  EXPECT_EQ(m->expert_prompt_arena.base, nullptr);
  // The largest value means that no cell position is ever streamed from host memory.
  EXPECT_EQ(m->stream_from, INT64_MAX);
  EXPECT_TRUE(m->device_blocks.empty());
  // The arena has exactly the size the configuration estimates, so the load budget and the real
  // allocation agree.
  EXPECT_EQ(m->decode_arena.bytes, w.config.decode_scratch_bytes(BlockDrafterWeights{}, 4096));
  EXPECT_LE(m->decode_arena.used, m->decode_arena.bytes);
  // Twice the largest answer: the LM head of 262144 rows at 3 partials per row.
  EXPECT_EQ(m->wgemm_ws.partial_floats, 2 * 3 * 262144);
  // Two sets of one counter for each of the 3 partials, in step with the doubled partial floats
  // above.
  EXPECT_EQ(m->wgemm_ws.counter_count, 2 * 3);
  for (const WindowGemmShape& s : products->asked) {
    EXPECT_EQ(s.k % 256, 0);
    if (s.epilogue == 3) {
      EXPECT_EQ(s.kind, 1);
    }
  }
  // The row ids are 0..127 and the rest of the scratch starts cleared.
  std::vector<int32_t> ids(128);
  // 512 bytes are 128 four-byte ids; the logits read below are 128 floats by the same count.
  ASSERT_EQ(cudaMemcpy(ids.data(), m->dec.row_ids, 512, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(ids[i], i);
  std::vector<float> logits(128);
  ASSERT_EQ(cudaMemcpy(logits.data(), m->dec.logits, 512, cudaMemcpyDeviceToHost), cudaSuccess);
  for (float v : logits) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(products->contexts, 2);
  EXPECT_FALSE(products->prepared.empty());
  // The decode weights start as the loaded ones.
  EXPECT_EQ(m->decode_weights.output.data, m->weights.output.data);
  // Destroying the model must close both product contexts and give back all of its device memory.
  // The weights were loaded before the baseline was read and stay loaded.
  m.reset();
  EXPECT_EQ(products->contexts, 0);
  EXPECT_EQ(test::device_free(), before);
}

TEST_F(DenseModel, StreamedAndNvfp4Copies) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  std::string error;
  ModelSettings s = test::tiny_settings(4096);
  // Cells from 1024 on live outside the card, so 4096 - 1024 = 3072 cells are streamed.
  s.kv_resident = 1024;
  s.kv_int8 = 1;
  std::unique_ptr<Model> m = create_model(w.config, w.weights, s, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->stream_from, 1024);
  ASSERT_EQ(m->device_blocks.size(), 1u);
  // Values in one streamed K or V buffer: 256 wide, one layer, 3072 cells, so 786432, one byte
  // each in int8.
  const uint64_t U = 256 * 1 * 3072;
  char* base = static_cast<char*>(m->kv_stream_k8);
  EXPECT_EQ(static_cast<char*>(m->kv_stream_v8) - base, static_cast<ptrdiff_t>(U));
  EXPECT_EQ(static_cast<char*>(m->kv_stream_ks) - base, static_cast<ptrdiff_t>(2 * U));
  // The order is K values, V values, K scales, V scales. There is one two-byte scale for 64
  // values, so the K scales take 2 * 12288 = 24576 bytes and the V scales start at 1597440.
  EXPECT_EQ(static_cast<char*>(m->kv_stream_vs) - base, static_cast<ptrdiff_t>(2 * U + 2 * (U / 64)));
  EXPECT_EQ(m->kv_stream_k16, nullptr);
  EXPECT_NE(m->kv_stream_stream, nullptr);

  s.kv_int8 = 0;
  // The new model is built before the assignment destroys the old one, so for a moment the card
  // holds both.
  m = create_model(w.config, w.weights, s, error);
  ASSERT_NE(m, nullptr) << error;
  // Without int8 each value takes two bytes, so V starts 2 * 786432 = 1572864 bytes after K.
  EXPECT_EQ(static_cast<char*>(m->kv_stream_v16) - static_cast<char*>(m->kv_stream_k16),
            static_cast<ptrdiff_t>(2 * U));

  s.kv_resident = 4096;  // at the context: nothing is streamed
  m = create_model(w.config, w.weights, s, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->stream_from, INT64_MAX);
  EXPECT_TRUE(m->device_blocks.empty());

  // Zero sets no resident limit, which nvfp4 needs: it is refused when cells are streamed.
  s.kv_resident = 0;
  s.kv_int8 = s.kv_nvfp4 = 1;
  m = create_model(w.config, w.weights, s, error);
  ASSERT_NE(m, nullptr) << error;
  ASSERT_EQ(m->device_blocks.size(), 1u);
  // The prompt copies cover all 4096 cells, 1048576 values each for K and V, in the same order as
  // the streamed buffers. The V scales therefore start at 2097152 + 32768 = 2129920.
  const uint64_t V = 1 * 4096 * 256;
  EXPECT_EQ(static_cast<char*>(m->nvfp4_prompt_vs) - static_cast<char*>(m->nvfp4_prompt_k8),
            static_cast<ptrdiff_t>(2 * V + 2 * (V / 64)));
}

TEST_F(DenseModel, ProductsWithoutATileRefuseTheModel) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  // The tile check belongs to creation, so one matrix without a tile refuses the whole model and
  // the message gives its row count.
  products->no_tile_rows = {512};  // the LM head and the query matrix
  std::string error;
  EXPECT_EQ(create_model(w.config, w.weights, test::tiny_settings(), error), nullptr);
  EXPECT_EQ(error, "qwen35: the products have no tile for a 512-row matrix");
}

TEST_F(DenseModel, RoutedExpertScratch) {
  Qwen35Shape shape;
  shape.moe = true;
  test::PackWeights w(qwen35_pack_spec(shape));
  std::string error;
  ModelSettings s = test::tiny_settings();
  s.name = "qwen35moe";
  std::unique_ptr<Model> m = create_model(w.config, w.weights, s, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_NE(m->expert_prompt.done_word, nullptr);
  // The fp4 tiles exist for prompt scratch only; the decode scratch below must leave them null.
  EXPECT_NE(m->expert_prompt.fp4_tiles, nullptr);
  EXPECT_NE(m->expert_decode.done_word, nullptr);
  EXPECT_EQ(m->expert_decode.fp4_tiles, nullptr);
  EXPECT_NE(m->shexp_stream, nullptr);
}

TEST_F(DenseModel, PromptChunksShrinkOnAShortCard) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  std::string error;
  std::unique_ptr<Model> m = create_model(w.config, w.weights, test::tiny_settings(), error);
  ASSERT_NE(m, nullptr) << error;
  // Leave room for the 4096-token workspaces plus 250 MiB: they fit but leave less than 256 MiB,
  // while the 2048-token ones leave more.
  const uint64_t ws = m->prompt_workspace_bytes(4096);
  void* filler = nullptr;
  // The mask rounds the filler down to 512 bytes, so the free memory can exceed the intended
  // amount by up to 511 bytes. That is far too little to reach 256 MiB.
  const size_t fill = test::device_free() - ws - (250ull << 20);
  ASSERT_EQ(cudaMalloc(&filler, fill & ~size_t{511}), cudaSuccess);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(m->prepare_prompt(error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m->prompt_chunk, 2048);
  EXPECT_NE(
      log.find("trevik dense: qwen35: prompt chunks of 2048 tokens (the device is short of memory for 4096)"),
      std::string::npos)
      << log;
  // The arena is sized for the chunk finally chosen, not for the first one tried.
  EXPECT_EQ(m->prompt_arena.bytes, m->prompt_workspace_bytes(2048));
  EXPECT_LE(m->prompt_arena.used, m->prompt_arena.bytes);
  std::vector<int32_t> ids(2048);
  ASSERT_EQ(cudaMemcpy(ids.data(), m->pr.row_ids, ids.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(ids[2047], 2047);
  // A second call succeeds without building anything again; the filler still leaves the card
  // short.
  EXPECT_TRUE(m->prepare_prompt(error));  // once
  cudaFree(filler);
}

TEST_F(DenseModel, PromptChunksStopShrinkingAt512) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  std::string error;
  std::unique_ptr<Model> m = create_model(w.config, w.weights, test::tiny_settings(), error);
  ASSERT_NE(m, nullptr) << error;
  void* filler = nullptr;
  // Only 1 MiB would remain beyond the smallest workspaces. The 256 MiB margin that shrinks larger
  // chunks no longer applies at 512, so they are accepted.
  const size_t fill = test::device_free() - m->prompt_workspace_bytes(512) - (1ull << 20);
  ASSERT_EQ(cudaMalloc(&filler, fill & ~size_t{511}), cudaSuccess);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(m->prepare_prompt(error)) << error;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m->prompt_chunk, 512);
  cudaFree(filler);

  std::unique_ptr<Model> n = create_model(w.config, w.weights, test::tiny_settings(), error);
  ASSERT_NE(n, nullptr) << error;
  // Leaves about 4096 bytes less than the smallest workspaces need. Rounding gives back at most
  // 511 of them, so the call has to fail.
  ASSERT_EQ(cudaMalloc(&filler, (test::device_free() - n->prompt_workspace_bytes(512) + 4096) & ~size_t{511}),
            cudaSuccess);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(n->prepare_prompt(error));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "qwen35: out of device memory for the prompt workspaces");
  cudaFree(filler);
}

TEST_F(DenseModel, KvPoolRoomAndItsEdge) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  std::string error;
  ModelSettings s = test::tiny_settings(4096);
  std::unique_ptr<Model> m = create_model(w.config, w.weights, s, error);
  ASSERT_NE(m, nullptr) << error;
  // Set by hand to make the sums exact: 40 MiB for the slot and 4096 cells of 1024 bytes, or 4
  // MiB, give a need of 44 MiB.
  m->slot_own_bytes = 40ull << 20;
  const uint64_t need = m->slot_own_bytes + m->cell_bytes() * 4096;
  // 256 values for K and 256 for V at two bytes each.
  EXPECT_EQ(m->cell_bytes(), 1024u);  // one attention layer, one 256-wide KV head, fp16
  const uint64_t free = test::device_free();
  // Before the prompt workspaces exist the room keeps their 4096-token size back.
  EXPECT_EQ(m->kv_room(0), free - (1ull << 30) - m->prompt_workspace_bytes(4096));
  m->settings.vision = 1;
  // Vision raises the amount held back from 1 GiB to 1.5 GiB.
  EXPECT_EQ(m->kv_room(0), free - (3ull << 29) - m->prompt_workspace_bytes(4096));
  m->settings.vision = 0;
  ASSERT_TRUE(m->prepare_prompt(error)) << error;
  const uint64_t after = test::device_free();
  EXPECT_EQ(m->kv_room(0), after - (1ull << 30));
  // The argument of these calls is taken off the room as well. With exactly this much the room
  // equals need, and one byte more leaves it one byte short.
  const uint64_t exact = after - (1ull << 30) - need;
  EXPECT_TRUE(m->pool_fits(exact));
  EXPECT_FALSE(m->pool_fits(exact + 1));
  EXPECT_FALSE(m->size_kv_pool(exact + 1, error));
  // One byte below 44 MiB prints as 43 after the shift, while the need prints as 44.
  EXPECT_EQ(error, "qwen35: the KV pool's " + std::to_string((need - 1) >> 20) +
                       " MiB do not hold one conversation of the whole context (" +
                       std::to_string(need >> 20) + " MiB); lower --max-context or --max-running");
  // A refused size leaves the pool unset, so the next call starts from the same state.
  EXPECT_EQ(m->kv_pool_bytes(), 0u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(m->size_kv_pool(exact, error)) << error;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m->kv_pool_bytes(), need);
  EXPECT_NE(log.find("trevik dense: KV pool: "), std::string::npos) << log;
  EXPECT_NE(log.find("(40 MiB each at least) and cells"), std::string::npos) << log;
  EXPECT_NE(log.find("(1.0 KiB each)"), std::string::npos) << log;
  // Without the pool nothing is sized and every slot fits.
  m->settings.kv_pool = 0;
  // Even an absurd amount to hold back must pass, since no room is computed when the pool is off.
  EXPECT_TRUE(m->pool_fits(UINT64_MAX / 2));
}

TEST_F(DenseModel, ByteEstimates) {
  test::PackWeights w(qwen35_pack_spec(Qwen35Shape{}));
  const Config& c = w.config;
  // One attention layer of 1024-byte cells, the logits rows, and the MTP head's K/V.
  EXPECT_EQ(c.session_bytes(4096, false, kKvFp16, 0, 0, 0), 16384u + 4096u * 1024 + 1024 + 128 * 512);
  // Only the 1024 resident cells count for the layer, but the MTP head's own K/V still spans the
  // whole context and 35 rows more, at 4 bytes for a K and V pair.
  EXPECT_EQ(c.session_bytes(4096, true, kKvFp16, 1024, 0, 0),
            16384u + 1024u * 1024 + 1024 + 128 * 512 + (4096u * 256 + 35 * 256) * 4 + 8192);
  // With an empty layer range just the fixed 16384 bytes stay, although the MTP head is asked for.
  EXPECT_EQ(c.session_bytes(4096, true, kKvFp16, 0, 1, 1), 16384u);
  EXPECT_EQ(c.fixed_bytes(4096, kKvFp16, 0), c.decode_scratch_bytes(BlockDrafterWeights{}, 4096) +
                                                 c.prompt_workspace_bytes(512) + (512ull << 20));
  // K and V each take 256 one-byte values and 8 bytes of scales per cell: 2 * 264 * 4096 = 2162688
  // bytes more than fp16.
  EXPECT_EQ(c.fixed_bytes(4096, kKvNvfp4, 0) - c.fixed_bytes(4096, kKvFp16, 0), 2u * (256 + 8) * 4096);
}


TEST_F(DenseModel, ConversionsRunOnceInOrderAndStopAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<bool> results;  // what each queued job answers
    uint64_t scratch;
    std::vector<int> ran;
    bool ok;
  };
  const Case cases[] = {
      {"nothing queued", {}, 1 << 20, {}, true},
      {"every job succeeds", {true, true, true}, 4096, {0, 1, 2}, true},
      {"the second fails", {true, false, true}, 4096, {0, 1}, false},
      {"no scratch wanted", {true}, 0, {0}, true},
  };
  for (const Case& c : cases) {
    // A bare model is enough, since run_conversions needs only the name, the scratch size and the
    // queue.
    Model m;
    m.settings.name = "qwen35";
    m.conversion_scratch_bytes = c.scratch;
    std::vector<int> ran;
    std::vector<void*> scratches;
    for (size_t i = 0; i < c.results.size(); ++i)
      m.pending_conversions.push_back([&, i](void* scratch) {
        ran.push_back(static_cast<int>(i));
        scratches.push_back(scratch);
        return static_cast<bool>(c.results[i]);
      });
    const size_t before = test::device_free();
    std::string error;
    EXPECT_EQ(m.run_conversions(error), c.ok) << c.name;
    EXPECT_EQ(error, c.ok ? "" : "qwen35: laying out the block drafter for decode windows failed") << c.name;
    EXPECT_EQ(ran, c.ran) << c.name;
    // The queue is emptied after a failure too, so the jobs behind the failed one are dropped, not
    // kept for later.
    EXPECT_TRUE(m.pending_conversions.empty()) << c.name;
    EXPECT_EQ(test::device_free(), before) << c.name << ": the scratch is freed";
    // Each job that ran received scratch memory if a size was set, and null if the size was zero.
    for (void* s : scratches) EXPECT_EQ(s != nullptr, c.scratch > 0) << c.name;
    // The queue ran once: a second call has nothing to do.
    ran.clear();
    // Succeeds even after a failed run, because an empty queue counts as success.
    EXPECT_TRUE(m.run_conversions(error)) << c.name;
    EXPECT_TRUE(ran.empty()) << c.name;
  }
}


TEST_F(DenseModel, MtpNormsPutTheEmbeddingThenTheHiddenRowSideBySide) {
  Model m;
  m.n_embd = 96;
  m.rms_eps = 1e-6f;
  const int64_t E = m.n_embd, rows = 3;
  std::vector<float> emb(static_cast<size_t>(rows * E)), hid(emb.size()), we(static_cast<size_t>(E)), wh(we.size());
  // Fixed formulas give the same input in each run, and the two sources differ, so swapped halves
  // would show.
  for (size_t i = 0; i < emb.size(); ++i) {
    emb[i] = std::sin(0.37 * static_cast<double>(i)) * 3.0f;
    hid[i] = std::cos(0.11 * static_cast<double>(i)) - 0.25f;
  }
  // One weight row rises from 0.5 and the other falls from 1.5 to below zero, so using the wrong
  // norm for a half changes the result.
  for (size_t j = 0; j < we.size(); ++j) {
    we[j] = 0.5f + 0.01f * static_cast<float>(j);
    wh[j] = 1.5f - 0.02f * static_cast<float>(j);
  }
  auto up = [](const std::vector<float>& v) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, v.size() * 4), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, v.data(), v.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    return static_cast<float*>(p);
  };
  float* d_emb = up(emb);
  float* d_hid = up(hid);
  m.weights.mtp_embed_norm = up(we);
  m.weights.mtp_hidden_norm = up(wh);
  m.device_blocks = {d_emb, d_hid, m.weights.mtp_embed_norm, m.weights.mtp_hidden_norm};
  // Starts as NaN, which fails every EXPECT_NEAR, so a value the method leaves unwritten cannot
  // pass.
  float* d_out = up(std::vector<float>(static_cast<size_t>(rows * 2 * E), NAN));
  m.device_blocks.push_back(d_out);
  m.mtp_norms(d_emb, d_hid, d_out, rows, nullptr);
  std::vector<float> got(static_cast<size_t>(rows * 2 * E));
  ASSERT_EQ(cudaMemcpy(got.data(), d_out, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int64_t r = 0; r < rows; ++r)
    for (int half = 0; half < 2; ++half) {
      const std::vector<float>& x = half ? hid : emb;
      const std::vector<float>& w = half ? wh : we;
      double ss = 0;
      for (int64_t j = 0; j < E; ++j) ss += static_cast<double>(x[static_cast<size_t>(r * E + j)]) * x[static_cast<size_t>(r * E + j)];
      // Divides by the root of the mean square. A row of all 2s has a mean square of 4 and a
      // factor of about 0.5, so each output would be close to its weight.
      const double inv = 1.0 / std::sqrt(ss / static_cast<double>(E) + 1e-6);
      for (int64_t j = 0; j < E; ++j) {
        const double want = x[static_cast<size_t>(r * E + j)] * inv * w[static_cast<size_t>(j)];
        // An output row is twice as wide as an input row: the first hidden value of row 1 sits at
        // 1 * 192 + 96 = 288. The tolerance grows with the size of the expected value.
        EXPECT_NEAR(got[static_cast<size_t>(r * 2 * E + half * E + j)], want, 1e-5 * (1 + std::fabs(want)))
            << "row " << r << " half " << half << " value " << j;
      }
    }
}

}  // namespace
}  // namespace trevik::dense
