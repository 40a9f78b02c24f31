#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "models/deepseek41/model.h"
#include "models/deepseek41/prefill.h"
#include "models/deepseek41/session.h"
#include "tests/models_deepseek41/loaded_pack.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr uint64_t kSizingMiB = 1ull << 20;

DsGeometry sizing_geometry(uint64_t used) {
  DsGeometry g;
  g.width = 5120;
  g.experts_used = used;
  g.experts = 256;
  g.expert_ffn = 2048;
  g.largest_blob = 3 * kSizingMiB;
  g.session_fixed = 64 * kSizingMiB;
  return g;
}

// The chunk rule: the candidates from 16,384 that it tries (those whose half is below the cap or
// the floor), the first that fits winning; the blob ring from 50,000 routed rows; the message
// with both figures in whole MiB rounded down when nothing fits.
TEST(Ds41PromptSizing, TheChunkRuleTriesHalvesBelowTheCap) {
  const DsGeometry g = sizing_geometry(4);
  const uint64_t reserve = 1024 * kSizingMiB;
  const auto need = [&](int32_t d, int32_t cap) { return g.workspace_bytes(d) + prompt_ring_bytes(g, d, cap) + reserve; };
  struct Case {
    const char* what;
    uint64_t free;
    int32_t cap, start, floor, rows;
  };
  const Case cases[] = {
      {"cap 1,000: 1,024 fits", need(1024, 1000), 1000, 16384, 256, 1024},
      {"cap 1,000: a byte short of 1,024", need(1024, 1000) - 1, 1000, 16384, 256, 512},
      {"cap 1,024: 2,048 is skipped though it fits", need(2048, 1024) + 1, 1024, 16384, 256, 1024},
      {"cap 5,000: 8,192 is tried", need(8192, 5000), 5000, 16384, 256, 8192},
      {"only the floor", need(256, 1000), 1000, 16384, 256, 256},
      {"a byte short of the floor", need(256, 1000) - 1, 1000, 16384, 256, 0},
      {"start below the floor", ~uint64_t{0}, 1000, 128, 256, 0},
  };
  for (const Case& c : cases) {
    const ChunkRows r = prefill_chunk_rows(g, c.free, reserve, c.cap, c.start, c.floor);
    EXPECT_EQ(r.rows, c.rows) << c.what;
    EXPECT_EQ(r.message.empty(), c.rows > 0) << c.what;
  }
  const uint64_t free = need(256, 1000) - 1;
  const ChunkRows none = prefill_chunk_rows(g, free, reserve, 1000, 16384, 256);
  EXPECT_EQ(none.message, "not enough free device memory to read this prompt: " + std::to_string(free >> 20) +
                              " MiB free, the prompt workspaces need " + std::to_string(need(256, 1000) >> 20) +
                              " MiB at the smallest chunk (a smaller --max-context or a smaller expert tier leaves "
                              "more)");
  // The ring: 12,500 rows of 4 picks are 50,000 routed rows; the cap bounds the rows counted.
  EXPECT_EQ(prompt_ring_bytes(g, 12500, 16384), 192 * g.largest_blob);
  EXPECT_EQ(prompt_ring_bytes(g, 12499, 16384), 0u);
  EXPECT_EQ(prompt_ring_bytes(g, 16384, 1024), 0u);
  const ChunkRows big = prefill_chunk_rows(g, need(16384, 16384) - 1, reserve, 16384, 16384, 256);
  EXPECT_EQ(big.rows, 8192);  // 16,384 rows need the ring, 8,192 (32,768 routed rows) do not
}

TEST(Ds41PromptSizing, ResumableStarts) {
  // start, history, short bound, resumable
  const struct {
    int64_t start, history, bound;
    bool ok;
  } cases[] = {{0, 50, 40, true},  {10, 50, 40, false}, {39, 50, 40, false}, {40, 50, 40, true},
               {50, 50, 60, true}, {10, 50, 0, true},   {10, 5, 40, true}};
  for (const auto& c : cases)
    EXPECT_EQ(rows_resumable(c.start, c.history, c.bound), c.ok) << c.start << " " << c.history << " " << c.bound;
}

struct Draw {
  int32_t id = -1;
  std::vector<float> logits;
};

// The draw after `last` at `pos`, and its logits.
Draw draw_after(Session& s, int32_t last, int64_t pos) {
  Draw d;
  d.logits.resize(static_cast<size_t>(s.rows().vocab));
  std::string error;
  EXPECT_TRUE(s.run_step(&last, 1, pos, true, &d.id, d.logits.data(), error)) << error;
  return d;
}

model::PrefillRequest prompt_request(const std::vector<int32_t>& ids, int32_t count, int64_t start,
                                     std::vector<int64_t>& progress) {
  model::PrefillRequest r;
  r.ids = ids.data() + start;
  r.count = count;
  r.start = start;
  r.remaining = static_cast<int64_t>(ids.size()) - start;
  r.on_rows = [&progress](int64_t done) { progress.push_back(done); };
  return r;
}

// A 3-row prompt read by the prompt path in chunks of 2 and 1 leaves the caches that decode
// windows of 2 and 1 rows leave: the chunk's attention runs each chunk's rows as the window did,
// and each chunk's experts, shared experts and mixing give each row the bits of its window. So
// the draw after the prompt and its logits are the windows' to the bit (the windows are held to
// the double forward pass by Ds41Generate). Bit-exact: the same kernels on the same rows; the
// tier is frozen, so every pick runs where it ran in the windows.
// Then the attention of a 9-row chunk on the compressor layer, in its pieces of 8 and 1 rows,
// against windows of 8 and 1 rows on the same input rows: output rows to the bit.
// And the read loop's checks and hooks on a path of one row a chunk.
TEST(Ds41Prompt, ChunksGiveTheBitsOfDecodeWindows) {
  test::Ds41LoadedPack m;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  m.model->prompt_chunk_rows = 2;
  Session& s = m.session();
  const std::vector<int32_t> ids = {42, 300, 7, 131};
  const int32_t rows = 3;

  ASSERT_TRUE(s.run_step(ids.data(), 2, 0, false, nullptr, nullptr, error)) << error;
  ASSERT_TRUE(s.run_step(ids.data() + 2, 1, 2, false, nullptr, nullptr, error)) << error;
  const Draw want = draw_after(s, ids[rows], rows);

  // The same prompt again from 0 as the first chunk of a longer read (more than 12 rows
  // remain), so it goes through the prompt path.
  std::vector<int64_t> progress;
  model::PrefillRequest r = prompt_request(ids, rows, 0, progress);
  r.remaining = 13;
  model::Result res = s.prefill_chunk(r);
  ASSERT_EQ(res.code, 0) << res.message;
  ASSERT_NE(s.prefill(), nullptr);  // a read of at most 2,048 rows keeps its prompt path warm
  EXPECT_TRUE(s.prefill_warm());
  EXPECT_EQ(s.prefill()->chunk_rows(), 2);
  EXPECT_EQ(progress, std::vector<int64_t>({2, 3}));
  EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + rows));
  EXPECT_EQ(s.history_len(), rows);
  EXPECT_EQ(s.short_rows_below(), 0);
  const Draw got = draw_after(s, ids[rows], rows);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.logits, want.logits);

  {
    SCOPED_TRACE("the attention of 9 rows in pieces");
    KernelOps& ops = s.ops();
    cudaStream_t st = s.stream();
    constexpr int32_t kRows = 9, kLayer = 2;
    constexpr size_t n = 5120;
    std::vector<float> x(kRows * n);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int32_t>((i * 2654435761u) % 2001) - 1000) / 1000.0f;
    float* dx = nullptr;
    float* dout = nullptr;
    ASSERT_EQ(cudaMalloc(&dx, x.size() * 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dout, x.size() * 4), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dx, x.data(), x.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<float> by_windows(x.size()), by_chunk(x.size());
    ops.clear_compress_state();
    ASSERT_TRUE(ops.stage_window(0, 8, st, error)) << error;
    ASSERT_TRUE(ops.attend_window(kLayer, 8, dx, dout, st, error)) << error;
    ASSERT_TRUE(ops.stage_window(8, 1, st, error)) << error;
    ASSERT_TRUE(ops.attend_token(kLayer, 8, dx + 8 * n, dout + 8 * n, st, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(by_windows.data(), dout, x.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    ops.clear_compress_state();
    ASSERT_EQ(cudaMemset(dout, 0, x.size() * 4), cudaSuccess);
    ASSERT_TRUE(ops.attend_chunk(kLayer, 0, kRows, dx, dout, st, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(by_chunk.data(), dout, x.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(by_chunk, by_windows);
    EXPECT_NE(std::vector<float>(by_chunk.begin() + 8 * n, by_chunk.end()),
              std::vector<float>(by_chunk.begin() + 7 * n, by_chunk.begin() + 8 * n));  // the last row was written
    EXPECT_FALSE(ops.attend_chunk(kLayer, ops.backed_positions(), 1, dx, dout, st, error));
    EXPECT_EQ(error, "deepseek41: chunk attention past the backed positions");
    cudaFree(dx);
    cudaFree(dout);
  }

  {
    SCOPED_TRACE("the read loop");
    EXPECT_EQ(make_prefill(*m.model, &s.ops(), s.stream(), 0, error), nullptr);
    EXPECT_EQ(error, "deepseek41: a prompt path of 0 rows a chunk (1 to 64)");
    EXPECT_EQ(make_prefill(*m.model, &s.ops(), s.stream(), 65, error), nullptr);
    std::unique_ptr<Prefill> p = make_prefill(*m.model, &s.ops(), s.stream(), 1, error);
    ASSERT_NE(p, nullptr) << error;
    std::vector<int32_t> history = {1, 2};
    EXPECT_FALSE(p->read_tokens(ids.data(), 3, 3, 0, history, error, nullptr, 0));
    EXPECT_EQ(error, "positions must be consecutive from 0 (the session keeps one sequence)");
    EXPECT_EQ(history, std::vector<int32_t>({1, 2}));
    EXPECT_TRUE(p->read_tokens(ids.data(), 0, 2, 0, history, error, nullptr, 0));
    EXPECT_EQ(history.size(), 2u);
    progress.clear();
    p->on_progress = [&](int64_t done) { progress.push_back(done); };
    p->should_stop = [] { return true; };
    ASSERT_TRUE(p->read_tokens(ids.data(), 3, 0, 0, history, error, nullptr, 0)) << error;
    EXPECT_EQ(progress, std::vector<int64_t>({1}));
    EXPECT_EQ(history, std::vector<int32_t>({42}));  // start 0 forgot the earlier history
    EXPECT_FALSE(p->rows_left_short());
  }
}

}  // namespace
}  // namespace trevik::models::deepseek41
