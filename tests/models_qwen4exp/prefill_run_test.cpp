// The prompt run's chunk loop: how a range is cut into chunks, an empty range, a cancel before
// the first chunk, the rows a chunk starts from (handed over by an earlier stage, supplied by the
// caller, or embedded), the layer hook and progress, the refusal of a layer step without its
// buffers, and the hand-off between the stages of a layer split.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/dense_index.h"
#include "platform/progress_record.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_prefill_run_test {

namespace q = trevik::models::qwen4exp;

TEST(PrefillRun, ChunkPlan) {
  struct Case {
    int64_t count, chunk, cap;
    bool embeds;
    std::vector<int64_t> want;
  };
  for (const Case& c : {Case{0, 8, 0, true, {}}, Case{8, 8, 0, true, {8}}, Case{9, 8, 0, true, {8, 1}},
                        Case{20, 8, 3, true, {3, 8, 8, 1}}, Case{8, 8, 3, true, {8}}, Case{20, 8, 3, false, {8, 8, 4}},
                        Case{20, 8, 12, true, {8, 8, 4}}}) {
    EXPECT_EQ(c.want, q::chunk_plan(c.count, c.chunk, c.cap, c.embeds))
        << c.count << " tokens in chunks of " << c.chunk << ", first capped at " << c.cap
        << (c.embeds ? "" : ", rows handed over");
  }
}

// A chunk's PLE rows are gathered in one part per 2048 tokens, at least one and at most eight.
TEST(PrefillRun, PleGatherParts) {
  for (const auto& [tokens, parts] : std::vector<std::pair<int64_t, int64_t>>{
           {1, 1}, {4095, 1}, {4096, 2}, {6143, 2}, {6144, 3}, {16384, 8}, {20000, 8}})
    EXPECT_EQ(parts, q::ple_gather_parts(tokens)) << tokens << " tokens";
}

// A stage of a two-layer model (layer 0 a gated-delta-net layer, layer 1 an attention layer) set
// up for chunks of 4 tokens.
struct Stage {
  q::ModelGeometry geometry;
  q::Prefill prefill;
  cudaStream_t stream = nullptr;
  std::string error;
  Stage(int64_t first) {
    geometry.layers = 2;
    geometry.attn_interval = 2;
    EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
    prefill.set_layer_range(first, -1, nullptr);
    EXPECT_TRUE(prefill.check_layer_range(geometry.layers, error)) << error;
    prefill.bind_model(&geometry, nullptr, nullptr);
    q::DeviceScratch scratch;
    EXPECT_TRUE(prefill.setup_experts(nullptr, nullptr, q::MoeDims{8, 4, 4, 2, 4}, 4, 256, false, stream, scratch,
                                      error))
        << error;
    EXPECT_TRUE(prefill.setup_rows(4, geometry.hidden, scratch, error)) << error;
  }
  ~Stage() {
    prefill.stop();
    cudaStreamDestroy(stream);
  }
};

TEST(PrefillRun, EmptyRangeCancelAndTheChunksRows) {
  const std::vector<int64_t> ids = {5, 6, 7, 8, 9, 10};
  {
    SCOPED_TRACE("an empty range and a cancel");
    Stage s(0);
    int asked = 0;
    s.prefill.cancel_hook = [&] { return ++asked > 0; };
    EXPECT_TRUE(s.prefill.run(ids.data(), 0, 0, s.error)) << s.error;
    EXPECT_EQ(0, asked) << "no chunk, no cancel question";
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 0, s.error));
    EXPECT_EQ("cancelled", s.error);
    EXPECT_EQ(0, s.prefill.stats().chunks_read);
    EXPECT_EQ(0, s.prefill.stats().tokens_read);
  }
  {
    SCOPED_TRACE("supplied rows reach layer 0, whose layer step has no buffers");
    Stage s(0);
    std::vector<int64_t> hooked;
    s.prefill.layer_hook = [&](int64_t l, int64_t layers, int64_t n, int64_t pos) {
      hooked.insert(hooked.end(), {l, layers, n, pos});
    };
    s.prefill.set_rows_supplied(true);
    const auto progress = trevik::platform::progress_record().progress.load();
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 10, s.error));
    EXPECT_EQ("prefill: the layer step's buffers are not set up", s.error);
    EXPECT_EQ((std::vector<int64_t>{0, 2, 4, 10}), hooked) << "the first chunk's first layer, then the refusal";
    EXPECT_EQ(progress + 1, trevik::platform::progress_record().progress.load());
    EXPECT_EQ("reading the prompt (batched): layer 0 of the prompt chunk from token 10", trevik::platform::stage_text())
        << "the layer step publishes its layer and the chunk's first position";
    EXPECT_EQ(1, s.prefill.stats().chunks_read);
    EXPECT_FALSE(s.prefill.rows_supplied()) << "the run consumes the flag";
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 10, s.error));
    EXPECT_EQ("prefill: no token embedding is bound", s.error) << "without supplied rows the stage embeds";
    EXPECT_EQ("reading the prompt (batched): preparing the chunk from token 10", trevik::platform::stage_text())
        << "the chunk's inputs fail after its start was published";
  }
  {
    SCOPED_TRACE("handed-over rows reach layer 1, whose layer step has no buffers");
    Stage s(1);
    std::vector<float> handed(static_cast<size_t>(6 * 4 * s.geometry.hidden), 0.0f);
    handed[0] = -3.0f;
    s.prefill.set_handoff_rows(handed.data());
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 0, s.error));
    EXPECT_EQ("prefill: the layer step's buffers are not set up", s.error);
    // The chunk's rows were uploaded and packed to bfloat16 in place: -3.0 and 0.0.
    uint32_t packed = 0;
    ASSERT_EQ(cudaSuccess, cudaMemcpy(&packed, s.prefill.state().residual, 4, cudaMemcpyDeviceToHost));
    EXPECT_EQ(0x0000C040u, packed);
  }
}


// Two stages of a layer split whose own layer lists are empty (the layer step is tested on its
// own), so that only the chunk loop, the double-buffered hand-off and the hooks act: the first
// stage's rows (supplied by the caller, 1.5 and -2.25 in every value pair, exact in bfloat16) reach
// the last stage's rows hook chunk by chunk.
struct Split {
  q::ModelGeometry geometry;
  q::Prefill first, last;
  cudaStream_t streams[2] = {};
  std::string error;
  std::vector<int64_t> first_chunks, last_chunks;  // chunk hook positions
  std::vector<std::pair<int64_t, int64_t>> rows;   // rows hook (n, position)
  bool rows_ok = true;
  Split(int64_t chunk_tokens, int64_t handoff_tokens) {
    geometry.layers = 2;
    geometry.hidden = 64;
    first.set_layer_range(0, 0, &last);
    last.set_layer_range(0, 0, nullptr);
    q::Prefill* stages[2] = {&first, &last};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(cudaSuccess, cudaStreamCreate(&streams[i]));
      stages[i]->bind_model(&geometry, nullptr, nullptr);
      q::DeviceScratch scratch;
      EXPECT_TRUE(stages[i]->setup_experts(nullptr, nullptr, q::MoeDims{8, 4, 4, 2, 4}, chunk_tokens, 256, false,
                                           streams[i], scratch, error))
          << error;
      if (i == 0 && handoff_tokens < chunk_tokens) {
        // Set up for fewer tokens first: the later set-up for more replaces the hand-off buffers.
        EXPECT_TRUE(stages[i]->setup_rows(handoff_tokens, geometry.hidden, scratch, error)) << error;
        EXPECT_EQ(handoff_tokens, stages[i]->state().handoff_tokens);
      }
      EXPECT_TRUE(stages[i]->setup_rows(chunk_tokens, geometry.hidden, scratch, error)) << error;
    }
    std::vector<float> values(static_cast<size_t>(chunk_tokens * 4 * geometry.hidden));
    for (size_t v = 0; v < values.size(); ++v) values[v] = v % 2 ? -2.25f : 1.5f;
    EXPECT_EQ(cudaSuccess, cudaMemcpy(first.state().residual, values.data(), values.size() * 4, cudaMemcpyHostToDevice));
    first.chunk_hook = [&](int64_t end, std::string&) {
      first_chunks.push_back(end);
      return true;
    };
    last.chunk_hook = [&](int64_t end, std::string&) {
      last_chunks.push_back(end);
      return true;
    };
    last.rows_hook = [&](const float* d, int64_t n, int64_t pos, std::string& e) {
      rows.emplace_back(n, pos);
      std::vector<float> got(static_cast<size_t>(n * 4 * geometry.hidden));
      EXPECT_EQ(cudaSuccess, cudaMemcpy(got.data(), d, got.size() * 4, cudaMemcpyDeviceToHost));
      for (size_t v = 0; v < got.size(); ++v) rows_ok = rows_ok && got[v] == (v % 2 ? -2.25f : 1.5f);
      if (fail_at == pos) {
        e = "the last stage's rows hook failed";
        return false;
      }
      return true;
    };
  }
  ~Split() {
    first.stop();
    last.stop();
    for (cudaStream_t s : streams) cudaStreamDestroy(s);
  }
  bool run(int64_t count) {
    std::vector<int64_t> ids(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) ids[static_cast<size_t>(i)] = 1000 + i + (i == count - 1 ? 1ll << 32 : 0);
    first.set_rows_supplied(true);
    return first.run(ids.data(), count, 100, error);
  }
  int64_t fail_at = -1;
};

using Chunks = std::vector<std::pair<int64_t, int64_t>>;

TEST(PrefillRun, LayerSplitHandOff) {
  {
    SCOPED_TRACE("10 tokens in chunks of 4");
    Split s(4, 4);
    q::NativeState first_session, last_session;
    first_session.token_hist = {3, 4};
    s.first.bind_state(&first_session);
    s.last.bind_state(&last_session);
    ASSERT_TRUE(s.run(10)) << s.error;
    // Each stage slides its tokens' ids (their low 32 bits) through its session's two.
    EXPECT_EQ((std::array<int32_t, 2>{1008, 1009}), first_session.token_hist);
    EXPECT_EQ((std::array<int32_t, 2>{1008, 1009}), last_session.token_hist);
    EXPECT_EQ((Chunks{{4, 100}, {4, 104}, {2, 108}}), s.rows);
    EXPECT_TRUE(s.rows_ok) << "the handed-over rows arrive whole";
    EXPECT_EQ((std::vector<int64_t>{104, 108, 110}), s.first_chunks);
    EXPECT_EQ((std::vector<int64_t>{104, 108, 110}), s.last_chunks);
    EXPECT_EQ(10, s.first.stats().tokens_read);
    EXPECT_EQ(10, s.last.stats().tokens_read);
    EXPECT_EQ(3, s.last.stats().chunks_read);
    // Both stages' last finish publishes the last chunk's first position.
    EXPECT_EQ("reading the prompt (batched): finishing the chunk from token 108", trevik::platform::stage_text());
  }
  for (int64_t yield_at : {int64_t{-1}, int64_t{108}}) {
    SCOPED_TRACE(yield_at < 0 ? "yielding stage, never asked to yield" : "yield after the second chunk");
    Split s(4, 4);
    s.first.yield_between_chunks = true;
    std::vector<int64_t> asked;
    s.first.yield_hook = [&](int64_t next) {
      asked.push_back(next);
      return next == yield_at;
    };
    ASSERT_TRUE(s.run(10)) << s.error;
    EXPECT_EQ(yield_at < 0 ? (std::vector<int64_t>{104, 108}) : (std::vector<int64_t>{104, 108}), asked);
    // The last chunk is never handed over; a yield ends the run before its chunk is.
    EXPECT_EQ(yield_at < 0 ? (Chunks{{4, 100}, {4, 104}}) : (Chunks{{4, 100}}), s.rows);
  }
  {
    SCOPED_TRACE("set up for 3 tokens, then for chunks of 4");
    Split s(4, 3);
    EXPECT_EQ(4, s.first.state().handoff_tokens);
    ASSERT_TRUE(s.run(10)) << s.error;
    EXPECT_EQ((Chunks{{4, 100}, {4, 104}, {2, 108}}), s.rows);
    EXPECT_TRUE(s.rows_ok);
  }
  {
    SCOPED_TRACE("hand-off buffers that hold fewer tokens than a chunk");
    Split s(4, 4);
    s.first.state().handoff_tokens = 3;
    EXPECT_FALSE(s.run(10));
    EXPECT_EQ("prefill: the layer split's hand-off buffers are too small for the chunk", s.error);
    EXPECT_TRUE(s.rows.empty());
  }
  for (int64_t fail_at : {int64_t{100}, int64_t{108}}) {
    SCOPED_TRACE(fail_at == 100 ? "the first hand-off fails" : "the last hand-off fails");
    Split s(4, 4);
    q::NativeState session;
    session.token_hist = {3, 4};
    s.first.bind_state(&session);
    s.fail_at = fail_at;
    EXPECT_FALSE(s.run(10));
    // A failing first stage leaves them; when only the last task fails, the first stage's own run
    // has ended well.
    EXPECT_EQ(fail_at == 100 ? (std::array<int32_t, 2>{3, 4}) : (std::array<int32_t, 2>{1008, 1009}),
              session.token_hist);
    EXPECT_EQ("the last stage's rows hook failed", s.error);
    // A failure of the first task surfaces at the first stage's next finish, which stops there.
    EXPECT_EQ(fail_at == 100 ? (Chunks{{4, 100}}) : (Chunks{{4, 100}, {4, 104}, {2, 108}}), s.rows);
  }
}

// The hand-off buffers' capacity, and the routing counts of a split read: reset on both stages,
// summed over them by the take, with the tokens each stage read (a stage fed supplied rows counts
// none); a take after a take finds counting off.
TEST(PrefillRun, HandOffBuffersAndRoutingCounts) {
  q::ModelGeometry geometry;
  geometry.hidden = 64;
  q::Prefill p;
  p.bind_model(&geometry, nullptr, nullptr);
  std::string error;
  EXPECT_EQ(0, p.handoff_tokens());
  EXPECT_EQ(nullptr, p.handoff_buffer(2));
  ASSERT_TRUE(p.ensure_handoff(4, error)) << error;
  EXPECT_EQ(4, p.handoff_tokens());
  float* kept = p.handoff_buffer(1);
  ASSERT_NE(nullptr, kept);
  ASSERT_TRUE(p.ensure_handoff(3, error));
  EXPECT_EQ(4, p.handoff_tokens());
  EXPECT_EQ(kept, p.handoff_buffer(1)) << "large enough: kept";
  ASSERT_TRUE(p.ensure_handoff(8, error));
  EXPECT_EQ(8, p.handoff_tokens());
  std::vector<int32_t> out;
  int64_t most = 0;
  EXPECT_FALSE(p.take_route_counts(out, most)) << "never counted";

  Split s(4, 4);
  s.geometry.experts = 8;
  s.first.reset_route_counts();
  ASSERT_TRUE(s.first.state().counting && s.last.state().counting);
  const int32_t two = 2, five = 5;
  ASSERT_EQ(cudaSuccess, cudaMemcpy(s.first.state().route_counts, &two, 4, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(s.last.state().route_counts + 8 + 3, &five, 4, cudaMemcpyHostToDevice));
  ASSERT_TRUE(s.run(10)) << s.error;
  out.assign(3, 100);
  ASSERT_TRUE(s.first.take_route_counts(out, most));
  std::vector<int32_t> want(16, 0);
  want[0] = 100 + 2;
  want[1] = want[2] = 100;
  want[8 + 3] = 5;
  EXPECT_EQ(want, out) << "resized to 2 layers x 8 experts (new entries 0), the stages' counts added";
  EXPECT_EQ(10, most) << "the last stage read 4 + 4 + 2 handed-over tokens";
  EXPECT_FALSE(s.first.take_route_counts(out, most));
}

// A stage that embeds its tokens: each token's row (by the low 32 bits of its id) from the dense
// S8 table "token_embd.weight", written into the four streams of its residual rows as bfloat16;
// the table's values (code - 128) / 64 are exact in bfloat16, so the streams equal them bit for
// bit. A token past the table fails the chunk with the gather's own text.
TEST(PrefillRun, AStageThatEmbedsWritesEachRowIntoTheFourStreams) {
  const int64_t W = trevik::prefill::current_geometry().width, rows = 8, group = 64;
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes(static_cast<size_t>(rows * W));
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> codes = bytes;
  const size_t scale_at = bytes.size();
  bytes.resize(scale_at + static_cast<size_t>(rows * W / group) * 4);
  for (size_t at = scale_at; at < bytes.size(); at += 4) {
    const float scale = 1.0f / 64.0f;
    std::memcpy(bytes.data() + at, &scale, 4);
  }
  trevik::testing_support::DeviceVector<uint8_t> table(bytes);
  trevik::pack::DenseTensors dense;
  trevik::pack::DenseTensor& t = dense.entries["token_embd.weight"];
  t.address = reinterpret_cast<uint64_t>(table.p);
  t.bytes = bytes.size();
  t.ne0 = W;
  t.ne1 = rows;
  t.code_bits = 8;
  t.bias = -128;
  t.group = group;
  t.code_plane_bytes = codes.size();
  t.scale_plane_bytes = bytes.size() - codes.size();
  q::StateGeometry rows_geometry;
  rows_geometry.hidden = W;

  Stage s(0);
  s.geometry.hidden = W;
  q::DeviceScratch scratch;
  ASSERT_TRUE(s.prefill.setup_rows(4, W, scratch, s.error)) << s.error;
  s.prefill.bind_model(&s.geometry, &dense, &rows_geometry);
  const std::vector<int64_t> ids = {3 + (int64_t{1} << 32), 0, 7, 5};
  // The launches that gather the rows of a whole chunk of 4 tokens at once.
  const auto chunk_gathers = [&] {
    int found = 0;
    for (const trevik::hostcuda::LaunchRecord& r : trevik::hostcuda::launch_records())
      found += r.grid.x == static_cast<unsigned>((W + 255) / 256) && r.grid.y == 4 && r.block.x == 256;
    return found;
  };
  // Row k of the four streams holds token k's table row, or the picture row when one is given.
  const auto expect_rows = [&](const std::vector<float>* picture, int64_t picture_at) {
    std::vector<uint16_t> streams(static_cast<size_t>(4 * 4 * W));
    ASSERT_EQ(cudaSuccess,
              cudaMemcpy(streams.data(), s.prefill.state().residual, streams.size() * 2, cudaMemcpyDeviceToHost));
    for (int64_t k = 0; k < 4; ++k) {
      const int64_t token = static_cast<int32_t>(static_cast<uint32_t>(ids[static_cast<size_t>(k)]));
      for (int64_t stream = 0; stream < 4; ++stream)
        for (int64_t i = 0; i < W; ++i) {
          const float value = picture != nullptr && k == picture_at
                                  ? (*picture)[static_cast<size_t>(i)]
                                  : static_cast<float>(codes[static_cast<size_t>(token * W + i)] - 128) / 64.0f;
          uint32_t bits;
          std::memcpy(&bits, &value, 4);
          ASSERT_EQ(bits >> 16, streams[static_cast<size_t>((k * 4 + stream) * W + i)])
              << "token " << k << " stream " << stream << " value " << i;
        }
    }
  };
  trevik::hostcuda::record_launches(true);
  EXPECT_FALSE(s.prefill.run(ids.data(), 4, 0, s.error));
  EXPECT_EQ("prefill: the layer step's buffers are not set up", s.error);
  EXPECT_EQ(1, chunk_gathers()) << "the chunk's text rows are gathered on the card in one launch";
  expect_rows(nullptr, 0);

  // A picture at position 2 of a range read from position 1: that chunk embeds token by token.
  std::vector<float> picture(static_cast<size_t>(W));
  for (int64_t i = 0; i < W; ++i) picture[static_cast<size_t>(i)] = static_cast<float>(i % 7) - 3.0f;
  const std::vector<const float*> pictures = {nullptr, nullptr, picture.data()};
  s.prefill.image_rows = &pictures;
  trevik::hostcuda::record_launches(true);
  EXPECT_FALSE(s.prefill.run(ids.data(), 4, 1, s.error));
  EXPECT_EQ("prefill: the layer step's buffers are not set up", s.error);
  EXPECT_EQ(0, chunk_gathers()) << "a chunk with a picture embeds its text rows one by one";
  trevik::hostcuda::record_launches(false);
  expect_rows(&picture, 1);
  s.prefill.image_rows = nullptr;
  const std::vector<int64_t> past = {1, 9};
  EXPECT_FALSE(s.prefill.run(past.data(), 2, 0, s.error));
  EXPECT_EQ("embed_row: token 9 is outside 0..7", s.error);
}

}  // namespace qwen4exp_prefill_run_test
