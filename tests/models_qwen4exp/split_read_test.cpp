// A prompt read split over two cards on the full-weight test pack as the start loads it: the main
// card (CUDA0) reads layers 0-1 of each chunk but the last and hands the rows to a stage card
// (CUDA1) that reads layers 2-3 into a state of its own; the state comes back at the kept chunk,
// which the main card reads through every layer. After a split read from a later start (the stage
// takes the session's earlier positions first) the session holds exactly what a read on the main
// card alone leaves; a read from position 0 copies nothing to the stage; failures before the
// stages start allow a read on the main card, later ones do not.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/pool_rate_model.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_stage_card.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_read_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;
namespace gen = models::qwen4exp::generate;

// What a read left in the session: the last layers' rows of every position, the first attention
// layer's K and V planes and the GDN states, as bytes.
struct Left {
  std::vector<float> rows;
  std::vector<uint8_t> k, v, gdn;
  bool read(const q::NativeState& s, const q::StateGeometry& g) {
    if (s.qsa_layers.empty()) return false;
    const q::QsaLayerState& a = s.qsa_layers.front();
    const size_t plane = static_cast<size_t>(a.blocks * g.kv_heads * 4 * g.head_dim) * 2;
    k.resize(plane);
    v.resize(plane);
    gdn.resize(static_cast<size_t>(g.gdn_state_bytes() * s.gdn_count));
    return cudaMemcpy(k.data(), a.k_half, plane, cudaMemcpyDeviceToHost) == cudaSuccess &&
           cudaMemcpy(v.data(), a.v_half, plane, cudaMemcpyDeviceToHost) == cudaSuccess &&
           cudaMemcpy(gdn.data(), s.gdn_states, gdn.size(), cudaMemcpyDeviceToHost) == cudaSuccess;
  }
};

class SplitRead : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    hostcuda::configure_cards("5090,5090");
    trevik::platform::reset_device_caches();
  }
  void TearDown() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
    StageTest::TearDown();
  }
  TempTree tree_;
};

TEST_F(SplitRead, TwoCardsLeaveTheSessionOfAMainCardRead) {
  const std::string pack = tree_.path("full.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  // Six tokens in chunks of 2 (each chunk costs the dequantised weights of every layer, so the
  // reads are as few as the cases allow): the main card reads [0, 2) alone, then the split reads
  // [2, 4) on the stage and keeps [4, 6).
  const std::vector<int64_t> ids = {7, 22, 41, 30, 5, 61};
  const int64_t n = static_cast<int64_t>(ids.size()), chunk = 2;
  Left alone, from_two;
  int64_t copies_in = 0, later_copies = -1, zero_copies = -1, failed_came_back = -2;
  core::pool_rate_model start_model;
  std::pair<int64_t, int64_t> room_asked{-1, -1};
  bool roomy_room = false, tight_room = true;
  std::mutex progress_lock;
  std::vector<int64_t> progress, later_progress;
  int64_t stage_position = -1;
  std::vector<std::pair<int64_t, int64_t>> draft_positions;
  std::vector<float> draft_values;
  std::vector<std::string> failures;
  std::vector<bool> fallbacks;
  int64_t came_back = -2, stage_chunks = -1, row_width = 0;
  bool reached = false;
  std::string why;
  const auto read = [&](gen::Context& c) {
    reached = true;
    auto* session = static_cast<q::NativeState*>(c.native_state);
    if (session == nullptr || c.tensors == nullptr || c.shape.layers != 4) {
      why = "no session of 4 layers";
      return 1;
    }
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    const int64_t width = 4 * c.shape.hidden;
    row_width = width;
    std::vector<float> rows;
    const auto keep_rows = [&](const float* d, int64_t count, int64_t pos, std::string&) {
      if (rows.size() < static_cast<size_t>((pos + count) * width)) rows.resize(static_cast<size_t>((pos + count) * width));
      return cudaMemcpy(rows.data() + pos * width, d, static_cast<size_t>(count * width) * 4, cudaMemcpyDeviceToHost) ==
             cudaSuccess;
    };
    const auto clear = [&](cudaStream_t stream) {
      session->reset_layers(g, stream);
      session->invalidate();
      rows.clear();
      return cudaStreamSynchronize(stream) == cudaSuccess;
    };
    cudaStream_t stream = nullptr;
    if (cudaStreamCreate(&stream) != cudaSuccess) return 1;
    // The main card's reader in chunks of 4.
    q::Prefill main;
    main.set_layer_range(0, -1, nullptr);
    main.rows_hook = keep_rows;
    bool ok = main.check_layer_range(4, why) &&
              main.setup(c.tensors, &c.shape, session, nullptr, nullptr, chunk, stream, why) &&
              main.run(ids.data(), n, 0, why) && cudaStreamSynchronize(stream) == cudaSuccess;
    alone.rows = rows;
    ok = ok && alone.read(*session, g) && clear(stream);
    // The stage card: a state for layers 2-3 and a reader over them.
    SplitStageCard stage;
    ok = ok && stage.open(c, *session, g, chunk, why);
    if (!ok) {
      if (why.empty()) why = "the set-up";
      return 1;
    }
    const auto copier = [](void* d, const void* s, uint64_t b) {
      return cudaMemcpy(d, s, static_cast<size_t>(b), cudaMemcpyDefault) == cudaSuccess;
    };
    const auto count_in = [&copies_in, copier](void* d, const void* s, uint64_t b) {
      ++copies_in;
      return copier(d, s, b);
    };
    qs::SplitRead r;
    r.main = &main;
    r.session = session;
    r.geometry = g;
    r.layer_count = 4;
    r.main_device = 0;
    r.rows_hook = keep_rows;
    r.progress = [&](int64_t position) {
      const std::lock_guard<std::mutex> hold(progress_lock);
      progress.push_back(position);
    };
    qs::SplitStage st;
    st.reader = &stage.reader;
    st.state = &stage.state;
    st.device = 1;
    st.first = 2;
    st.end = 4;
    st.stream = stage.stream;
    st.copy_in = count_in;
    st.copy_back = copier;
    r.stages.push_back(st);
    const qs::SplitPlan plan{chunk, 0, 2, {2}};
    start_model.layers = 4;
    start_model.current = 2;
    start_model.enabled = true;
    r.start_model = &start_model;
    bool fallback = false;
    // From position 2 after a main-card read of [0, 2): the stage takes [0, 2) of its layers.
    copies_in = 0;
    main.rows_hook = keep_rows;
    // The draft layer's rows from position 3: the stage's chunk [2, 4) keeps its second row.
    r.draft_from = 3;
    r.row_floats = width;
    ok = ok && main.run(ids.data(), 2, 0, why) &&
         qs::read_split(r, ids.data(), 2, n, plan, fallback, why) && cudaStreamSynchronize(stream) == cudaSuccess;
    later_copies = copies_in;
    for (const auto& kept_rows : r.draft_rows) {
      draft_positions.push_back({kept_rows.position, kept_rows.rows});
      draft_values.insert(draft_values.end(), kept_rows.host, kept_rows.host + kept_rows.rows * width);
    }
    r.draft_from = -1;
    later_progress = progress;
    stage_position = r.stage_position.load();
    came_back = r.came_back;
    stage_chunks = r.stages[0].chunks_run;
    from_two.rows = rows;
    ok = ok && from_two.read(*session, g);
    // Refusals before the stages start, then a failure after it.
    std::string text;
    const auto attempt = [&](const qs::SplitPlan& p, int64_t start, int64_t end) {
      text.clear();
      fallback = false;
      failures.push_back(qs::read_split(r, ids.data(), start, end, p, fallback, text) ? "" : text);
      fallbacks.push_back(fallback);
    };
    attempt(qs::SplitPlan{4, 0, 2, {2}}, 0, n);
    attempt(plan, 4, n);  // one chunk
    r.stages[0].end = 3;
    attempt(plan, 0, n);
    r.stages[0].end = 4;
    // Arenas on the stage card of ten ninths of what the stage needs for 70 positions and chunks
    // of 2 (weights of 4096 bytes), 8 KiB more and 8 KiB less (slots of 4096 bytes, the three
    // 256-byte alignments lose under 1 KiB): nine tenths of the first hold it, of the second not.
    const uint64_t need = q::native_session_bytes(g, 70, session->routed_k, 2, 4) +
                          q::prefill_chunk_bytes(c.shape, stage.state, chunk) + 4096;
    core::ExpertCache roomy, tight;
    std::string cache_error;
    const auto sized = [&](core::ExpertCache& cache, uint64_t bytes) {
      const int64_t slots = static_cast<int64_t>((bytes + 4095) / 4096);
      return cudaSetDevice(1) == cudaSuccess && cache.create(slots, 1, slots, 4096, cache_error) &&
             cudaSetDevice(0) == cudaSuccess;
    };
    ok = ok && sized(roomy, need * 10 / 9 + 8192) && sized(tight, need * 10 / 9 - 8192);
    const auto layout = [&](const core::ExpertCache& cache) {
      return qs::stage_layout(cache, 4096, g, session->routed_k, c.shape, stage.state, 70, chunk, 2, 4);
    };
    roomy_room = layout(roomy).room;
    tight_room = layout(tight).room;
    r.stages[0].room = [&](int64_t positions, int64_t c) {
      room_asked = {positions, c};
      return layout(tight).room;
    };
    attempt(plan, 0, n);
    r.stages[0].room = nullptr;
    r.stages[0].copy_in = [](void*, const void*, uint64_t) { return false; };
    attempt(plan, 2, n);
    r.stages[0].copy_in = count_in;
    // Eight tokens in chunks of 2 keep the draft rows of [0, 2) in the spare rows of hand-off
    // buffers that hold just a chunk: refused before anything is read.
    const std::vector<int64_t> eight = {7, 22, 41, 30, 5, 61, 12, 3};
    r.draft_from = 0;
    text.clear();
    fallback = false;
    failures.push_back(qs::read_split(r, eight.data(), 0, 8, plan, fallback, text) ? "" : text);
    fallbacks.push_back(fallback);
    r.draft_from = -1;
    // From position 0 (chunks [0, 2) on the stage, [2, 4) kept): nothing goes to the stage first;
    // the state cannot come back.
    copies_in = 0;
    r.stages[0].copy_back = [](void*, const void*, uint64_t) { return false; };
    attempt(plan, 0, 4);
    zero_copies = copies_in;
    failed_came_back = r.came_back;
    r.stages[0].copy_back = copier;
    main.stop();
    stage.close();
    cudaStreamDestroy(stream);
    return ok ? 0 : 1;
  };
  const auto [code, err] = run_stages(o, prompt_read_chain(read));
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(code, 0) << why << "\n" << err;
  // The same chunks through the same kernels, the rows handed over in f32: every row, K, V and
  // GDN byte is the main-card read's (so is the next greedy id, the head's over the last row).
  ASSERT_EQ(alone.rows.size(), static_cast<size_t>(n * row_width));
  EXPECT_EQ(came_back, 4);
  EXPECT_EQ(stage_chunks, 1);
  EXPECT_EQ(later_progress, std::vector<int64_t>({4, 6})) << "the stage's chunk, then the kept one";
  EXPECT_EQ(stage_position, 4);
  // The kept draft row is the stage's last-layer row of position 3, in the incoming hand-off
  // buffer.
  ASSERT_EQ(draft_positions, (std::vector<std::pair<int64_t, int64_t>>{{3, 1}}));
  ASSERT_EQ(draft_values.size(), static_cast<size_t>(row_width));
  EXPECT_EQ(std::memcmp(draft_values.data(), alone.rows.data() + 3 * row_width, draft_values.size() * 4), 0);
  EXPECT_EQ(start_model.current, 2) << "one stage and fewer than four chunks: the stage start stays";
  EXPECT_GT(later_copies, 0) << "the session's [0, 2) to the stage";
  ASSERT_EQ(from_two.rows.size(), alone.rows.size());
  EXPECT_EQ(std::memcmp(from_two.rows.data(), alone.rows.data(), alone.rows.size() * 4), 0) << "the rows";
  EXPECT_EQ(from_two.k, alone.k) << "K";
  EXPECT_EQ(from_two.v, alone.v) << "V";
  EXPECT_EQ(from_two.gdn, alone.gdn) << "the GDN states";
  EXPECT_EQ(zero_copies, 0) << "a read from position 0 copies nothing to the stage";
  EXPECT_EQ(failed_came_back, -1);
  const std::vector<std::string> want = {
      "prompt split: the main card's prompt buffers are not laid out for the split's chunk",
      "prompt split: a read of one chunk is not split",
      "prompt split: too few tier slots for the prompt",
      "prompt split: too few tier slots for the prompt",
      "a session state copy could not be queued",
      "prompt split: the draft layer's rows do not fit the hand-off buffers",
      "a session state copy could not be queued",
  };
  EXPECT_EQ(failures, want);
  EXPECT_EQ(fallbacks, std::vector<bool>({true, true, true, true, true, true, false}));
  // The stage's room is asked for the read's end + 64 positions and the split's chunk.
  EXPECT_EQ(room_asked, std::make_pair(int64_t{70}, int64_t{2}));
  // The report line of the read from 2 (its times and free memory vary).
  const std::string head = "prompt split: 4 tokens in chunks of 2 (1 on CUDA1, layers 2-3), ";
  const size_t at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(" ms (setup "), std::string::npos) << line;
  EXPECT_NE(line.find(", draft rows 0); CUDA1 0 lent slots, its stage "), std::string::npos) << line;
  EXPECT_NE(line.find(" ms, 0 experts streamed, "), std::string::npos) << line;
  EXPECT_NE(line.find(" MiB free after; CUDA0 "), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 11), " 0 streamed") << line;
  EXPECT_EQ(err.find(head, at + 1), std::string::npos) << "one read succeeded";
  EXPECT_TRUE(roomy_room);
  EXPECT_FALSE(tight_room);
}

}  // namespace
}  // namespace split_read_cases
}  // namespace trevik::test
