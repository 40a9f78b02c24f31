#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "models/deepseek41/model.h"
#include "models/deepseek41/prefill.h"
#include "models/deepseek41/session.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/deepseek41/prompt_experts.h"
#include "core/checkpoint_transfer.h"
#include "tests/models_deepseek41/batched_form.h"
#include "tests/models_deepseek41/engine_stages.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/forward.h"
#include "tests/support/deepseek41/reference.h"
#include "tests/support/emulated_cards.h"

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

// What a read leaves for the decoding after it: the running state (window rings and compress
// states) and the compressed caches' cells of `positions`.
std::vector<uint8_t> cache_image(Session& s, int64_t positions) {
  core::RunningStateRegions regions;
  const model::Result r = s.checkpoint(positions, true, regions);
  EXPECT_EQ(r.code, 0) << r.message;
  std::vector<uint8_t> image(regions.device_bytes());
  std::string error;
  EXPECT_TRUE(regions.copy_out(image.data(), error)) << error;
  std::vector<model::KvCells> cells;
  EXPECT_EQ(s.read_cells(cells, positions).code, 0);
  for (const model::KvCells& c : cells)
    for (size_t part = 0; part < c.parts.size(); ++part) {
      std::vector<uint8_t> bytes(c.parts[part].size());
      EXPECT_TRUE(c.parts[part].read(bytes.data(), 0, bytes.size()));
      image.insert(image.end(), bytes.begin(), bytes.end());
    }
  return image;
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

// The picks of a chunk of its first `rows` rows (all in RAM) that run on the CPU pool, per layer,
// by the read's rule from the picks of `stages` (its "route_ids" rows in position order).
std::vector<std::vector<int32_t>> chunk_cpu_picks(const testing_support::deepseek41::ForwardRef::Stages& stages,
                                                  int32_t layers, size_t rows) {
  std::vector<std::vector<int32_t>> on_cpu(static_cast<size_t>(layers));
  for (int32_t l = 0; l < layers; ++l) {
    std::vector<int32_t> picks;
    for (const auto& [name, row] : stages)
      if (name == "layer " + std::to_string(l) + " route_ids" && picks.size() < rows * row.size())
        picks.insert(picks.end(), row.begin(), row.end());
    std::vector<int32_t> used = picks;
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    EXPECT_FALSE(used.empty()) << "layer " << l;
    if (used.empty()) continue;
    std::vector<std::vector<int32_t>> rows_of(static_cast<size_t>(used.back()) + 1);
    for (size_t j = 0; j < picks.size(); ++j) rows_of[static_cast<size_t>(picks[j])].push_back(static_cast<int32_t>(j));
    const std::vector<uint8_t> in_ram(rows_of.size(), 1);
    on_cpu[static_cast<size_t>(l)] =
        pick_cpu_experts(used, rows_of, in_ram, static_cast<int32_t>(used.size()), kCpuShareRows);
  }
  return on_cpu;
}

// What the reference of a batched read gives: the logits of the draw after it, the largest
// difference of the read's attention output rows and of its FFN output rows from the engine's
// (each over their largest), and the near ties met and taken (by kind) as a line to print.
struct BatchedRef {
  testing_support::deepseek41::Vec logits;
  double attention = 0, ffn = 0;
  std::string ties;
};

// The reference of a prompt read of tokens[0 .. rows - 1] whose attention ran batched, and of
// the draw after it at position `rows` (tokens[rows] fed as a decode window): the read's
// positions in the batched form, the chunk's first `mmq` positions' routed experts on the MMQ
// launches' grid (the picks `on_cpu` names on the CPU pool's), following `stages` (read_stages of
// the read, then the draw's staged window or nothing) on the engine's side of the near codes it
// meets and nothing else; with `got` (the engine's logits of the draw, when no staged window
// follows), the draw's position is held to them as ForwardRef::feed_near holds it (within
// `bound`). `trace` receives the pass's stages.
BatchedRef feed_batched_read(testing_support::deepseek41::ForwardRef& forward,
                             const testing_support::deepseek41::ForwardRef::Stages& stages,
                             const std::vector<int32_t>& tokens, size_t rows, size_t mmq,
                             const std::vector<std::vector<int32_t>>& on_cpu,
                             testing_support::deepseek41::ForwardRef::Stages* trace = nullptr,
                             const float* got = nullptr, double bound = 0) {
  BatchedRef out;
  forward.restart();
  const int64_t taken = forward.ties_taken();
  const std::map<std::string, int64_t> kinds = forward.ties_taken_by_kind();
  testing_support::deepseek41::ForwardRef::Stages own;
  if (trace == nullptr) trace = &own;
  trace->clear();
  forward.trace = trace;
  forward.follow = &stages;
  forward.ties_only = true;
  forward.mmq_cpu = [&on_cpu](int l, int e) {
    const std::vector<int32_t>& c = on_cpu[static_cast<size_t>(l)];
    return std::find(c.begin(), c.end(), e) != c.end();
  };
  for (size_t p = 0; p <= rows && p < tokens.size(); ++p) {
    forward.batched_attention = forward.follow_ffn_ties = p < rows;
    forward.mmq_experts = p < mmq;
    out.logits = p == rows && got != nullptr ? forward.feed_near(tokens[p], got, bound) : forward.feed(tokens[p]);
  }
  forward.batched_attention = forward.follow_ffn_ties = forward.mmq_experts = forward.ties_only = false;
  forward.follow = nullptr;
  forward.trace = nullptr;
  forward.mmq_cpu = nullptr;
  std::string by_kind;
  for (const auto& [kind, n] : forward.ties_taken_by_kind()) {
    const int64_t before = kinds.count(kind) ? kinds.at(kind) : 0;
    if (n > before) by_kind += " " + kind + " " + std::to_string(n - before);
  }
  out.ties = "near ties met " + std::to_string(forward.ties_met()) + ", the engine's side taken of " +
             std::to_string(forward.ties_taken() - taken) + " (" + by_kind + " )";
  // The k-th row of a layer's output in the trace is position k's, as in `stages`.
  std::map<std::string, size_t> seen;
  for (const auto& [name, row] : *trace) {
    const bool attn = name.size() > 9 && name.compare(name.size() - 9, 9, " attn_out") == 0;
    const bool ffn = name.size() > 8 && name.compare(name.size() - 8, 8, " ffn_out") == 0;
    if (!attn && !ffn) continue;
    const size_t k = seen[name]++;
    if (k >= rows) continue;
    size_t c = 0;
    for (const auto& [fname, frow] : stages) {
      if (fname != name || c++ != k) continue;
      double& worst = ffn ? out.ffn : out.attention;
      worst = std::max(worst, apart_of_largest(row, frow));
      break;
    }
  }
  return out;
}

// The windows first: a read of the prompt's first two rows on a full card falls back to a decode
// window of 2 rows (the fallback's rows are run_step's), and the third row decodes in its own.
// A 3-row prompt read by the prompt path in chunks of 2 and 1 leaves the caches that those decode
// windows of 2 and 1 rows leave: the chunk's attention runs each chunk's rows as the window did,
// and each chunk's experts, shared experts and mixing give each row the bits of its window. So
// the running state and the compressed caches are the windows' to the bit, and so is whatever
// decodes after them (the windows are held to the double forward pass by Ds41Generate). The
// reads run in turn from position 0, each compared before anything decodes past them.
// Bit-exact: the same kernels on the same rows; the tier is frozen, so every pick runs where it
// ran in the windows. The same for the prompt's own embedding rows read as ready rows.
// A path whose chunks reach the batched bound reads their attention through the batched
// attention instead: every layer's batched attention held to its reference from the engine's
// input rows, the logits after the read to the reference of the read in the batched form, and
// the read to the windows within the forms' distance (layer 0's attention rows, the logits
// after the read, the draw).
// Then the attention of a 9-row chunk on the compressor layer, in its pieces of 8 and 1 rows,
// against windows of 8 and 1 rows on the same input rows: output rows to the bit; and through
// the batched attention (ratio 2: its gated compressor), each row within tolerance.
// And the read loop's checks and hooks (progress, a stop, dumps) on the MMQ read.
TEST(Ds41Prompt, ChunksGiveTheBitsOfDecodeWindows) {
  test::Ds41LoadedPack m;
  // Conditioned: a rounding difference does not grow from layer to layer (below).
  m.shape.conditioned = true;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  m.model->prompt_chunk_rows = 2;
  Session& s = m.session();
  const std::vector<int32_t> ids = {42, 300, 7, 131};
  const int32_t rows = 3;
  std::vector<int64_t> progress;
  model::Result res;
  std::vector<uint8_t> caches;

  {
    SCOPED_TRACE("a card without room");
    // With the card full, a chunk of fewer than 48 rows still reads through decode windows (the
    // windows of the first two rows here: with the third row's own window after it, they give
    // the caches every read below is held to); one of 48 fails with code 3 (room) and the chunk
    // rule's text.
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    void* filler = nullptr;
    ASSERT_EQ(cudaMalloc(&filler, free - (64ull << 20)), cudaSuccess);
    model::PrefillRequest few = prompt_request(ids, 2, 0, progress);
    few.remaining = 13;
    res = s.prefill_chunk(few);
    EXPECT_EQ(res.code, 0) << res.message;
    EXPECT_EQ(s.prefill(), nullptr);
    EXPECT_EQ(progress, std::vector<int64_t>({2}));
    EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + 2));
    ASSERT_TRUE(s.run_step(ids.data() + 2, 1, 2, false, nullptr, nullptr, error)) << error;
    EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + rows));
    caches = cache_image(s, rows);
    {
      SCOPED_TRACE("a read below the rows the caches hold");
      // Position 2's row took the slot of layer 2's compress state (ratio 2) that a read from 1
      // needs (position 0's row): a read, a picture's rows, a window or a save there is refused and
      // changes nothing. A read from 2 (a group's first row) gives the caches of the window at 2.
      const std::string text = "deepseek41: the caches no longer hold what a read from position 1 needs (rows up to "
                               "3 were written since): read from 0, or from a state saved there";
      std::vector<int64_t> done;
      model::PrefillRequest below = prompt_request(ids, 2, 1, done);
      res = s.prefill_chunk(below);
      EXPECT_EQ(res.code, 2);
      EXPECT_EQ(res.message, text);
      std::vector<float> rows_in(2 * 5120, 0.5f);
      res = s.prefill_embeddings(rows_in.data(), 2, 1, model::ImageGrid{});
      EXPECT_EQ(res.code, 2);
      EXPECT_EQ(res.message, text);
      EXPECT_FALSE(s.run_step(ids.data() + 1, 1, 1, false, nullptr, nullptr, error));
      EXPECT_EQ(error, text);
      core::RunningStateRegions regions;
      res = s.checkpoint(1, true, regions);
      EXPECT_EQ(res.code, 2);
      EXPECT_EQ(res.message, text);
      EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + rows));
      EXPECT_TRUE(done.empty());
      EXPECT_TRUE(cache_image(s, rows) == caches);
      model::PrefillRequest again = prompt_request(ids, 1, 2, done);
      res = s.prefill_chunk(again);
      EXPECT_EQ(res.code, 0) << res.message;
      EXPECT_EQ(done, std::vector<int64_t>({1}));
      EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + rows));
      EXPECT_TRUE(cache_image(s, rows) == caches);
    }
    std::vector<int32_t> many(48, 9);
    model::PrefillRequest wide = prompt_request(many, 48, 0, progress);
    res = s.prefill_chunk(wide);
    EXPECT_EQ(res.code, 3);
    EXPECT_EQ(res.message.rfind("deepseek41: not enough free device memory to read this prompt: ", 0), 0u)
        << res.message;
    EXPECT_EQ(s.prefill(), nullptr);
    cudaFree(filler);
  }
  ASSERT_FALSE(HasFailure());
  progress.clear();

  // The same prompt again from 0 as the first chunk of a longer read (more than 12 rows
  // remain), so it goes through the prompt path.
  // Each chunk writes its timing line (no Engram layers here: no Engram time).
  model::PrefillRequest r = prompt_request(ids, rows, 0, progress);
  r.remaining = 13;
  ::testing::internal::CaptureStderr();
  res = s.prefill_chunk(r);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(res.code, 0) << res.message;
  {
    const std::regex line(
        "trevik deepseek41: prefill chunk of ([0-9]+) tokens: attention [0-9]+ ms, ffn [0-9]+ ms, engram 0 ms "
        "\\(wait 0, io 0, dequant 0, host 0\\), other -?[0-9]+ ms; layers 1\\.\\. [0-9]+ ms \\([0-9]+ ms per "
        "pass\\)\n");
    std::vector<std::string> chunks;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) chunks.push_back((*it)[1]);
    EXPECT_EQ(chunks, std::vector<std::string>({"2", "1"})) << log;
  }
  ASSERT_NE(s.prefill(), nullptr);  // a read of at most 2,048 rows keeps its prompt path warm
  EXPECT_TRUE(s.prefill_warm());
  {
    // Giving way to other slots keeps a warm path for the next short read.
    const Prefill* kept = s.prefill();
    s.warm_up();
    EXPECT_EQ(s.prefill(), kept);
    EXPECT_TRUE(s.prefill_warm());
  }
  EXPECT_EQ(s.prefill()->chunk_rows(), 2);
  EXPECT_EQ(progress, std::vector<int64_t>({2, 3}));
  EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + rows));
  EXPECT_EQ(s.history_len(), rows);
  EXPECT_EQ(s.short_rows_below(), 0);
  EXPECT_TRUE(cache_image(s, rows) == caches);
  EXPECT_EQ(s.chunk_align(), 4096);
  EXPECT_EQ(s.chunk_align_other(), 8192);
  EXPECT_EQ(s.min_chunk_rows(100000, 0), INT32_MAX);

  {
    SCOPED_TRACE("embedding rows");
    // The prompt's own embedding rows read as ready rows (the pack has no rows-only router bias)
    // leave the caches the ids left, bit for bit; the history marks the rows.
    std::vector<float> embedded;
    for (int32_t i = 0; i < rows; ++i) {
      std::vector<float> row;
      ASSERT_TRUE(read_embedding_row(*m.model, ids[static_cast<size_t>(i)], row, error)) << error;
      ASSERT_EQ(row.size(), 5120u);
      embedded.insert(embedded.end(), row.begin(), row.end());
    }
    res = s.prefill_embeddings(embedded.data(), rows, 0, model::ImageGrid{});
    ASSERT_EQ(res.code, 0) << res.message;
    EXPECT_EQ(s.history(), std::vector<int32_t>(static_cast<size_t>(rows), -1));
    EXPECT_EQ(s.history_len(), rows);
    EXPECT_TRUE(cache_image(s, rows) == caches);
    res = s.prefill_embeddings(nullptr, 2, 0, model::ImageGrid{});
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.message, "deepseek41: an embedding read without its rows");
  }

  {
    SCOPED_TRACE("a long read");
    // A read of more than 2,048 rows drops the path the short one kept and sizes its own, which
    // goes when the read ends.
    ASSERT_NE(s.prefill(), nullptr);
    model::PrefillRequest longer = prompt_request(ids, rows, 0, progress);
    longer.remaining = 5000;
    res = s.prefill_chunk(longer);
    ASSERT_EQ(res.code, 0) << res.message;
    EXPECT_EQ(s.prefill(), nullptr);
    EXPECT_FALSE(s.prefill_warm());
    EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + rows));
    EXPECT_TRUE(cache_image(s, rows) == caches);
    // The first chunk of a long read keeps its path for the chunks to come; giving way ends the
    // read and drops it (a path sized for a long read is not kept warm).
    longer.more = true;
    res = s.prefill_chunk(longer);
    ASSERT_EQ(res.code, 0) << res.message;
    EXPECT_NE(s.prefill(), nullptr);
    EXPECT_FALSE(s.prefill_warm());
    s.warm_up();
    EXPECT_EQ(s.prefill(), nullptr);
    EXPECT_TRUE(cache_image(s, rows) == caches);
  }

  // The caches are the windows' again: the draw after them is the windows' draw.
  const Draw want = draw_after(s, ids[rows], rows);

  {
    SCOPED_TRACE("MMQ experts");
    // The first chunk's routed experts as MMQ launches from the experts' RAM places (the tier
    // holds none in VRAM), the second's through the window procedure. The read stops after its
    // first chunk (its hook asks to) and goes on from there in a second read.
    // With --diag-dump, every layer's rows of a chunk land in files named by tensor, layer and
    // position: those of the stopped read's two rows (MMQ experts), none of the row it left, and
    // then that row's from the second read (the window procedure's experts).
    m.model->prompt_mmq_rows = 2;
    m.model->prompt_batch_rows = 1024;  // the attention still in the windows' pieces
    std::unique_ptr<Prefill> p = make_prefill(*m.model, &s.ops(), s.stream(), 2, error);
    ASSERT_NE(p, nullptr) << error;
    std::vector<int32_t> history = {1, 2};
    progress.clear();
    p->on_progress = [&](int64_t done) { progress.push_back(done); };
    p->should_stop = [] { return true; };
    const std::string dump = m.tree.path("dump");
    std::filesystem::create_directories(dump);
    m.model->diag_dump = dump;
    const auto dumped = [&](int pos) {
      for (int layer = 0; layer < 3; ++layer)
        for (const auto& [name, bytes] : {std::pair<std::string, uintmax_t>{"attn_out", 20480},
                                          {"ffn_moe_out", 20480}, {"ffn_shexp", 20480}, {"l_out", 81920}}) {
          const std::string file = dump + "/" + name + "." + std::to_string(layer) + "." + std::to_string(pos) + ".bin";
          ASSERT_TRUE(std::filesystem::exists(file)) << file;
          EXPECT_EQ(std::filesystem::file_size(file), bytes) << file;
        }
    };
    ASSERT_TRUE(p->read_tokens(ids.data(), rows, 0, 0, history, error, nullptr, 0)) << error;
    EXPECT_EQ(progress, std::vector<int64_t>({2}));
    EXPECT_EQ(history, std::vector<int32_t>(ids.begin(), ids.begin() + 2));  // start 0 forgot the earlier history
    EXPECT_FALSE(p->rows_left_short());
    dumped(0);
    dumped(1);
    EXPECT_FALSE(std::filesystem::exists(dump + "/attn_out.0.2.bin"));  // the stopped read's third row
    p->should_stop = nullptr;
    ASSERT_TRUE(p->read_tokens(ids.data() + 2, rows - 2, 2, 0, history, error, nullptr, 0)) << error;
    m.model->diag_dump.clear();
    dumped(2);
    EXPECT_EQ(progress, std::vector<int64_t>({2, 1}));
    ASSERT_EQ(history, std::vector<int32_t>(ids.begin(), ids.begin() + rows));
    ASSERT_EQ(s.set_history(history.data(), static_cast<int64_t>(history.size())).code, 0);
    // The read stage by stage: its attention and shared experts, and the last row's experts, as
    // the windows run them on the read's rows (they give the read's bits, above); the MMQ chunk's
    // routed sums and every layer's streams of its rows the read's own, as it dumped them. Then
    // the draw after it, staged as the session's step runs it.
    namespace ref = testing_support::deepseek41;
    const int32_t layers = m.model->pack.layers;
    const ref::ForwardRef::Stages read_rows = dumped_layer_rows(dump, layers, 0, 2);
    const std::vector<int32_t> tokens(ids.begin(), ids.begin() + rows + 1);
    ref::ForwardRef::Stages staged;
    engine_stages(*m.model, s, {ids[0], ids[1]}, staged, 0,
                  [&](int32_t l, int64_t at) { return read_rows_of(read_rows, layers, 0, l, at); });
    engine_stages(*m.model, s, tokens, staged, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(staged.back().first, "argmax");
    Draw mmq;
    mmq.logits.assign(staged[staged.size() - 2].second.begin(), staged[staged.size() - 2].second.end());
    mmq.id = static_cast<int32_t>(staged.back().second[0]);
    double scale = 0, err = 0;
    for (size_t i = 0; i < want.logits.size(); ++i) {
      scale = std::max(scale, static_cast<double>(std::fabs(want.logits[i])));
      err = std::max(err, static_cast<double>(std::fabs(mmq.logits[i] - want.logits[i])));
    }
    std::vector<float> top = want.logits;
    std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<float>());
    // The MMQ launches read their activations on a grid of float block scales, the windows' CPU
    // kernels on the q8_1 grid of f16 scales (each expert's sum ~2e-3 of its scale apart; the
    // reference on the launches' grid follows the read at 1e-6, below), and each
    // layer's q8_1 inputs take such differences on as code steps of their own, so on this
    // conditioned pack (its rows do not grow tenfold a layer) the logits after three layers lie
    // ~1.5e-2 of their scale apart (1.51e-2 seen; 2.4e-2 on the random pack): 3e-2. The draw is
    // firm: its top-two gap is above twice that.
    EXPECT_LT(err, 3e-2 * scale);
    EXPECT_GT(top[0] - top[1], 2 * 3e-2 * scale);
    EXPECT_EQ(mmq.id, want.id);
    EXPECT_NE(mmq.logits, want.logits);  // the MMQ sums round differently: the launches did run
    {
      // The reference on the staged read, the MMQ chunk's routed experts on the launches' grid,
      // taking the engine's side of the near ties it meets: every layer's experts' output row of
      // the chunk within 1e-6 of its largest and the draw's logits within 1e-6 of the largest
      // (float sums ~1e-7 of their scale from the double ones), as Ds41PromptPlaces holds them.
      // Layer 0's query latent x1.005 in the windows (each value moved less than its q8_1 step)
      // moves the output rows 8.8e-3 to 2.4e-2 and the logits 2.4e-2; position 1's window rows
      // x(1 + 2^-12) (less than an f16 step) 9.1e-3 to 2.1e-2 and 2.3e-2.
      // The chunk's RAM experts of few rows run on the CPU pool (its own grid of the rows): those
      // the read's rule picks from the staged picks of the chunk's two rows.
      const std::vector<std::vector<int32_t>> on_cpu = chunk_cpu_picks(staged, layers, 2);
      ASSERT_FALSE(HasFatalFailure());
      ref::ForwardRef forward;
      ASSERT_TRUE(forward.open(m.tree.path("weights.trevik"), error)) << error;
      forward.mmq_cpu = [&](int l, int e) {
        const std::vector<int32_t>& c = on_cpu[static_cast<size_t>(l)];
        return std::find(c.begin(), c.end(), e) != c.end();
      };
      const ref::Vec logits = feed_on_read(forward, staged, tokens, 2, 1e-6);
      const double apart = apart_of_largest(logits, mmq.logits);
      EXPECT_LT(apart, 1e-6);
      RecordProperty("mmq_logits_apart_of_scale", std::to_string(apart));
      std::printf("logits after the MMQ read apart %.3g of their scale\n", apart);
    }

    SCOPED_TRACE("batched attention");
    // The same read on a path whose chunks reach the batched bound: every chunk's attention,
    // the last one's single row too, through the batched attention; the experts as before (MMQ
    // for the 2-row chunk, the window procedure for the last row). Layer 0's attention output
    // has the same input rows in both reads, so it differs by the batched attention's rounding
    // alone; the later layers carry the earlier layers' differences on.
    p.reset();
    m.model->prompt_batch_rows = 2;
    p = make_prefill(*m.model, &s.ops(), s.stream(), 2, error);
    ASSERT_NE(p, nullptr) << error;
    EXPECT_TRUE(s.ops().attn_batch_open());
    const std::string dump2 = m.tree.path("dump2");
    std::filesystem::create_directories(dump2);
    m.model->diag_dump = dump2;
    history.clear();
    std::vector<AttnBatchCapture> captured;
    attn_batch_capture(&captured);
    ASSERT_TRUE(p->read_tokens(ids.data(), rows, 0, 0, history, error, nullptr, 0)) << error;
    attn_batch_capture(nullptr);
    m.model->diag_dump.clear();
    ASSERT_EQ(history, std::vector<int32_t>(ids.begin(), ids.begin() + rows));
    {
      // Every layer's batched attention of every row from the engine's own input rows, held to
      // the batched form's reference on the engine's side of its near ties (batched_form.h;
      // measured: 2 grid codes and 400 f16 queries taken, none kept beyond the window): the two
      // differ by float roundings alone (measured: each step within 6.4e-7 of its largest value,
      // the outputs within 8.5e-7), each step held to 1e-5 of its largest, the output to 2e-6,
      // the tie window, as Ds41LayerOps.BatchedChunkAttentionMatchesDecodeWindows holds them.
      // Head 7's values x 1.01 in the tensor-core kernel fails every row's output bound (up to
      // 4.0e-3 of the largest apart, the attention rows up to 8.9e-3), where the checks below on
      // the windows' read see nothing (layer 0's worst RMS difference 0.742% without it, 0.759%
      // with it).
      namespace bf = batched_form;
      KernelOps& ops = s.ops();
      const auto host = [&](const std::string& name, auto& to) {
        const DeviceTensor& t = m.model->device_tensors.at(name);
        to.resize(static_cast<size_t>(t.bytes) / sizeof(to[0]));
        ASSERT_EQ(cudaMemcpy(to.data(), t.ptr, static_cast<size_t>(t.bytes), cudaMemcpyDeviceToHost), cudaSuccess);
      };
      // Layer 2's compressed rows (ratio 2: position p sees (p + 1) / 2 of them).
      std::vector<uint16_t> cells(2 * 512);
      ASSERT_EQ(cudaMemcpy(cells.data(), ops.compressed_cache(2), cells.size() * 2, cudaMemcpyDeviceToHost),
                cudaSuccess);
      std::vector<ref::Vec> cmp(2, ref::Vec(512));
      for (size_t r = 0; r < 2; ++r)
        for (size_t i = 0; i < 512; ++i) cmp[r][i] = f16_decode(cells[r * 512 + i]);
      bf::Ties ties;
      int checked = 0;
      double worst_step = 0, worst_out = 0;
      for (int32_t layer = 0; layer < m.model->pack.layers; ++layer) {
        const int32_t ratio = m.model->pack.compress_ratios[static_cast<size_t>(layer)];
        const std::string b = "blk." + std::to_string(layer) + ".";
        bf::Weights w;
        host(b + "attn_q_a.weight", w.q_a);
        host(b + "attn_q_b.weight", w.q_b);
        host(b + "attn_output_a.weight", w.o_a);
        host(b + "attn_output_b.weight", w.o_b);
        host(b + "attn_q_a_norm.weight", w.q_a_norm);
        host(b + "attn_sinks.weight", w.sinks);
        w.eps = m.model->pack.rms_eps;
        w.rope.resize(32);
        ASSERT_EQ(cudaMemcpy(w.rope.data(), ratio != 0 ? ops.scaled_freqs() : ops.plain_freqs(), 128,
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
        w.mscale = (ratio != 0 ? ops.scaled_table() : ops.plain_table()).mscale;
        for (const AttnBatchCapture& c : captured) {
          if (c.layer != layer) continue;
          for (int32_t j = 0; j < c.rows; ++j) {
            const int64_t pos = c.start + j;
            SCOPED_TRACE("layer " + std::to_string(layer) + ", position " + std::to_string(pos));
            const bf::Off o = bf::row(w, c, static_cast<size_t>(j), pos, cmp, ratio == 0 ? 0 : (pos + 1) / ratio, ties);
            worst_step = std::max({worst_step, o.latent, o.queries, o.attention, o.grouped});
            worst_out = std::max(worst_out, o.output);
            EXPECT_LT(o.latent, 1e-5) << "query latent";
            EXPECT_LT(o.queries, 1e-5) << "query heads";
            EXPECT_LT(o.attention, 1e-5) << "attention rows";
            EXPECT_LT(o.grouped, 1e-5) << "grouped projection";
            EXPECT_LT(o.output, 2e-6) << "output";
            ++checked;
          }
        }
      }
      EXPECT_EQ(checked, m.model->pack.layers * rows) << "rows the batched attention made";
      EXPECT_EQ(ties.grid_kept, 0) << "grid codes beyond the tie window";
      EXPECT_EQ(ties.queries_kept, 0) << "f16 queries beyond the tie window";
      std::printf("batched attention: steps within %.2e, outputs within %.2e of their largest; grid codes taken %lld "
                  "(widest %.2e), f16 queries taken %lld\n",
                  worst_step, worst_out, static_cast<long long>(ties.grid_taken), ties.widest,
                  static_cast<long long>(ties.queries_taken));
    }
    const auto load = [](const std::string& file) {
      std::vector<float> v(static_cast<size_t>(std::filesystem::file_size(file)) / 4);
      FILE* f = std::fopen(file.c_str(), "rb");
      EXPECT_NE(f, nullptr) << file;
      if (f != nullptr) {
        EXPECT_EQ(std::fread(v.data(), 4, v.size(), f), v.size());
        std::fclose(f);
      }
      return v;
    };
    // Each row's RMS difference relative to its RMS at layer 0, whose input rows are the same in
    // both reads: the batched attention's f16 tensor-core products and q8_1 inputs put a row
    // ~1% from the windows' (0.65-0.9% seen; a window start one row late gives 2.6-4.7%): 2e-2.
    double worst = 0;
    for (int32_t pos = 0; pos < rows; ++pos) {
      const std::string tail = "/attn_out.0." + std::to_string(pos) + ".bin";
      const std::vector<float> a = load(dump + tail), b = load(dump2 + tail);
      ASSERT_EQ(a.size(), b.size()) << tail;
      double d2 = 0, n2 = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        d2 += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
        n2 += static_cast<double>(a[i]) * a[i];
      }
      const double rel = std::sqrt(d2 / n2);
      worst = std::max(worst, rel);
      EXPECT_GT(rel, 0.0) << tail << ": the batched attention did not run";
      EXPECT_LT(rel, 2e-2) << tail;
    }
    RecordProperty("worst_rms_attn_layer0", std::to_string(worst));
    ASSERT_EQ(s.set_history(history.data(), static_cast<int64_t>(history.size())).code, 0);
    const Draw batched = draw_after(s, ids[rows], rows);
    double berr = 0;
    for (size_t i = 0; i < want.logits.size(); ++i)
      berr = std::max(berr, static_cast<double>(std::fabs(batched.logits[i] - want.logits[i])));
    // The two forms' distance after the three layers (the batched read's own check is the
    // reference's, below): layer 0's ~1% reaches the head through layers 1 and 2, whose own
    // attention adds ~1% each and whose experts round on rows that moved; on this conditioned
    // pack nothing amplifies it (2.9e-2 of the scale seen; 0.13 on the random pack, whose layers
    // grow their rows tenfold each): 6e-2. The draw is the windows' (the run is deterministic).
    EXPECT_LT(berr, 6e-2 * scale);
    EXPECT_EQ(batched.id, want.id);
    {
      // The batched read end to end: the reference of its three positions in the batched form
      // (the 2-row chunk's routed experts on the MMQ launches' grid, the CPU pool's picks by the
      // read's rule from the reference's own picks), then the draw's window, on the engine's side
      // of the near codes it meets (the captures' rows, the dump's expert sums and streams, whose
      // search takes the FFN half's codes, and the draw's staged window; ~3,300 taken, printed by
      // kind). The logits within 1e-6 of their largest: float sums ~1e-7 of their scale from the
      // double ones (8.9e-8 seen), as the MMQ read's are held; the top-two gap (0.19 of the
      // largest) above ten times that. Head 7's values x 1.01 in the tensor-core kernel puts
      // them 1.5e-2 apart (the attention outputs 2.6e-2, the FFN outputs 3.5e-2); layer 1's
      // expert 9 x 1.01 in the reference, 1.2e-2.
      const std::vector<int32_t> ratios(m.model->pack.compress_ratios.begin(), m.model->pack.compress_ratios.end());
      ref::ForwardRef::Stages follow =
          batched_form::read_stages(captured, dumped_layer_rows(dump2, layers, 0, rows), ratios, 0, rows);
      ref::ForwardRef::Stages draw;
      engine_stages(*m.model, s, tokens, draw, static_cast<size_t>(rows));
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(draw[draw.size() - 2].first, "logits");
      EXPECT_EQ(std::vector<float>(draw[draw.size() - 2].second.begin(), draw[draw.size() - 2].second.end()),
                batched.logits)
          << "the staged draw is the session's";
      follow.insert(follow.end(), draw.begin(), draw.end());
      ref::ForwardRef forward;
      ASSERT_TRUE(forward.open(m.tree.path("weights.trevik"), error)) << error;
      // The CPU pool's picks come from the picks of the chunk's rows, which depend on where the
      // earlier layers' picks ran: from none on the pool, the pass again until they stand.
      ref::ForwardRef::Stages own;
      std::vector<std::vector<int32_t>> on_cpu(static_cast<size_t>(layers));
      BatchedRef r;
      for (int pass = 0; pass < 4; ++pass) {
        r = feed_batched_read(forward, follow, tokens, static_cast<size_t>(rows), 2, on_cpu, &own);
        const std::vector<std::vector<int32_t>> picked = chunk_cpu_picks(own, layers, 2);
        if (picked == on_cpu) break;
        on_cpu = picked;
      }
      const double apart = apart_of_largest(r.logits, batched.logits);
      std::vector<float> top2 = batched.logits;
      std::partial_sort(top2.begin(), top2.begin() + 2, top2.end(), std::greater<float>());
      const double big = ref::largest_of(r.logits);
      std::printf("batched read: %s; attention outputs within %.2e, FFN outputs within %.2e of their largest; the "
                  "logits after it apart %.3g of their scale, top-two gap %.3g of it\n",
                  r.ties.c_str(), r.attention, r.ffn, apart, (top2[0] - top2[1]) / big);
      RecordProperty("batched_logits_apart_of_scale", std::to_string(apart));
      EXPECT_LT(apart, 1e-6);
      EXPECT_GT(top2[0] - top2[1], 10 * 1e-6 * big);
      // On the way, each layer's attention output rows within the 2e-6 the captures' rows are
      // held to, its FFN output rows within the 1e-6 the search by them stops at (8.6e-7 and
      // 2.1e-7 seen).
      EXPECT_LT(r.attention, 2e-6) << "attention outputs";
      EXPECT_LT(r.ffn, 1e-6) << "FFN outputs";
    }
    p.reset();
    EXPECT_FALSE(s.ops().attn_batch_open());  // the path gave its batched attention back
    m.model->prompt_mmq_rows = 512;
    m.model->prompt_batch_rows = 512;
  }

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
    // A window's staging copies its records from the pinned host records, which the next
    // staging rewrites: a decode window ends with a stream wait, so these windows do too.
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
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
    // The same chunk through the batched attention: each row's RMS difference within 2e-2 of
    // its RMS (f16 tensor-core products and q8_1 inputs: ~1%, as on every layer of the read).
    ops.clear_compress_state();
    ASSERT_TRUE(ops.open_attn_batch(kRows, error)) << error;
    ASSERT_EQ(cudaMemset(dout, 0, x.size() * 4), cudaSuccess);
    ASSERT_TRUE(ops.attend_chunk(kLayer, 0, kRows, dx, dout, st, error)) << error;
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    ops.close_attn_batch();
    ASSERT_EQ(cudaMemcpy(by_chunk.data(), dout, x.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int32_t r = 0; r < kRows; ++r) {
      double d2 = 0, n2 = 0;
      for (size_t i = 0; i < n; ++i) {
        const double a = by_windows[static_cast<size_t>(r) * n + i], b = by_chunk[static_cast<size_t>(r) * n + i];
        d2 += (a - b) * (a - b);
        n2 += a * a;
      }
      EXPECT_LT(std::sqrt(d2 / n2), 2e-2) << "row " << r;
      EXPECT_GT(d2, 0.0) << "row " << r;
    }
    EXPECT_FALSE(ops.attend_chunk(kLayer, ops.backed_positions(), 1, dx, dout, st, error));
    EXPECT_EQ(error, "deepseek41: chunk attention past the backed positions");
    cudaFree(dx);
    cudaFree(dout);
  }

  {
    SCOPED_TRACE("the read loop");
    EXPECT_EQ(make_prefill(*m.model, &s.ops(), s.stream(), 0, error), nullptr);
    EXPECT_EQ(error, "deepseek41: a prompt path of 0 rows a chunk (1 to 1024)");
    EXPECT_EQ(make_prefill(*m.model, &s.ops(), s.stream(), 1025, error), nullptr);
    std::unique_ptr<Prefill> p = make_prefill(*m.model, &s.ops(), s.stream(), 1, error);
    ASSERT_NE(p, nullptr) << error;
    std::vector<int32_t> history = {1, 2};
    EXPECT_FALSE(p->read_tokens(ids.data(), 3, 3, 0, history, error, nullptr, 0));
    EXPECT_EQ(error, "positions must be consecutive from 0 (the session keeps one sequence)");
    EXPECT_EQ(history, std::vector<int32_t>({1, 2}));
    EXPECT_TRUE(p->read_tokens(ids.data(), 0, 2, 0, history, error, nullptr, 0));
    EXPECT_EQ(history.size(), 2u);
  }
}

// A model cut over two cards (layers 0-1 on the first, layer 2 and the head on the second): a
// 2-row prompt read in one chunk with the attention in the windows' pieces, then again
// on a path whose chunks reach the batched bound, each card's layers through its own batched
// attention. The draw after the batched read is the pieces' draw, its logits within the chunk
// test's 6e-2 of their scale (the two forms' distance on the same conditioned pack and rows: ~1%
// a layer from the batched attention's f16 tensor-core products and q8_1 inputs; 3.3e-2 seen,
// 0.17 on the random pack) and not their bits; and within 1e-6 of the reference of the read in
// the batched form, both cards' layers captured (below).
TEST(Ds41Prompt, BatchedAttentionOnACutModel) {
  test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g");
  m.shape.conditioned = true;
  m.split = true;
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  ASSERT_EQ(m.model->cut, 2);
  m.model->prompt_chunk_rows = 2;
  Session& s = m.session();
  const std::vector<int32_t> ids = {42, 300, 7};
  const int32_t rows = 2;
  std::vector<int64_t> progress;
  Draw by[2];
  const std::string dump = m.tree.path("dump");
  std::filesystem::create_directories(dump);
  std::vector<AttnBatchCapture> captured;
  for (int batched = 0; batched < 2; ++batched) {
    SCOPED_TRACE(batched ? "batched attention" : "in pieces");
    m.model->prompt_batch_rows = batched ? 2 : 512;
    model::PrefillRequest r = prompt_request(ids, rows, 0, progress);
    r.remaining = 5000;  // a long read: its own path, dropped when it ends
    if (batched) {
      m.model->diag_dump = dump;
      attn_batch_capture(&captured);
    }
    const model::Result res = s.prefill_chunk(r);
    attn_batch_capture(nullptr);
    m.model->diag_dump.clear();
    ASSERT_EQ(res.code, 0) << res.message;
    EXPECT_EQ(s.prefill(), nullptr);
    EXPECT_EQ(s.history(), std::vector<int32_t>(ids.begin(), ids.begin() + rows));
    by[batched] = draw_after(s, ids[rows], rows);
  }
  m.model->prompt_batch_rows = 512;
  double scale = 0, err = 0;
  for (size_t i = 0; i < by[0].logits.size(); ++i) {
    scale = std::max(scale, static_cast<double>(std::fabs(by[0].logits[i])));
    err = std::max(err, static_cast<double>(std::fabs(by[1].logits[i] - by[0].logits[i])));
  }
  EXPECT_LT(err, 6e-2 * scale);
  EXPECT_GT(err, 0.0);  // the batched attention ran
  EXPECT_EQ(by[1].id, by[0].id);
  RecordProperty("logit_difference_of_scale", std::to_string(err / scale));
  {
    SCOPED_TRACE("the batched read end to end");
    // Both cards' batched attention, each layer's rows as its card's captures and the dump give
    // them, held to the reference of the read in the batched form on the engine's side of the
    // near codes it meets (as Ds41Prompt.ChunksGiveTheBitsOfDecodeWindows holds a read on one
    // card), the draw's window (no staged window of a cut model) on the engine's side of the
    // near ties the search by its logits finds. The logits within 1e-6 of their largest: float
    // sums ~1e-7 of their scale from the double ones (1.1e-7 seen); the top-two gap (3.1e-2 of
    // the largest) above ten times that. Head 7's values x 1.01 in the tensor-core kernel puts
    // them 2.0e-2 apart (the attention outputs 2.3e-2, the FFN outputs 2.1e-2); layer 1's expert
    // 9 x 1.01 in the reference, 1.0e-2.
    namespace ref = testing_support::deepseek41;
    const int32_t layers = m.model->pack.layers;
    EXPECT_EQ(captured.size(), static_cast<size_t>(layers)) << "one piece a layer, on both cards";
    const std::vector<int32_t> ratios(m.model->pack.compress_ratios.begin(), m.model->pack.compress_ratios.end());
    const ref::ForwardRef::Stages follow =
        batched_form::read_stages(captured, dumped_layer_rows(dump, layers, 0, rows), ratios, 0, rows);
    ASSERT_FALSE(HasFatalFailure());
    ref::ForwardRef forward;
    std::string error;
    ASSERT_TRUE(forward.open(m.tree.path("weights.trevik"), error)) << error;
    constexpr double kBound = 1e-6;
    const double largest = ref::largest_of(ref::Vec(by[1].logits.begin(), by[1].logits.end()));
    const BatchedRef r =
        feed_batched_read(forward, follow, std::vector<int32_t>(ids.begin(), ids.end()), static_cast<size_t>(rows), 0,
                          std::vector<std::vector<int32_t>>(static_cast<size_t>(layers)), nullptr, by[1].logits.data(),
                          kBound * largest);
    const double apart = apart_of_largest(r.logits, by[1].logits);
    std::vector<float> top2 = by[1].logits;
    std::partial_sort(top2.begin(), top2.begin() + 2, top2.end(), std::greater<float>());
    std::printf("the cut model's batched read: %s; attention outputs within %.2e, FFN outputs within %.2e of their "
                "largest; the logits after it apart %.3g of their scale, top-two gap %.3g of it\n",
                r.ties.c_str(), r.attention, r.ffn, apart, (top2[0] - top2[1]) / largest);
    RecordProperty("batched_logits_apart_of_scale", std::to_string(apart));
    EXPECT_LT(apart, kBound);
    EXPECT_GT(top2[0] - top2[1], 10 * kBound * largest);
    // The layers' output rows as on one card (6.4e-7 and 1.2e-7 seen).
    EXPECT_LT(r.attention, 2e-6) << "attention outputs";
    EXPECT_LT(r.ffn, 1e-6) << "FFN outputs";
  }
}

// A Q8_0 matrix of rows x k with block scales sigma / 73 and random codes (never -128).
std::vector<uint8_t> expert_matrix(int64_t rows, int k, double sigma, std::mt19937& rng) {
  std::vector<uint8_t> w(static_cast<size_t>(rows) * static_cast<size_t>(k / 32) * 34);
  const float d = static_cast<float>(sigma / 73.0);
  // f16 bits of d (a normal value): sign 0, the exponent rebiased, 10 mantissa bits.
  uint32_t f = 0;
  std::memcpy(&f, &d, 4);
  const uint16_t h = static_cast<uint16_t>((((f >> 23) & 255) - 112) << 10 | ((f >> 13) & 1023));
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t b = 0; b < w.size(); b += 34) {
    w[b] = static_cast<uint8_t>(h & 255);
    w[b + 1] = static_cast<uint8_t>(h >> 8);
    for (int i = 0; i < 32; ++i) w[b + 2 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<int8_t>(code(rng)));
  }
  return w;
}

// A chunk of prompt rows on the card: its rows, its picks' weights and ids copied up, room for
// its output rows, and a stream; all freed with it.
struct ChunkOnCard {
  float *x = nullptr, *w = nullptr, *out = nullptr;
  int32_t* ids = nullptr;
  cudaStream_t stream = nullptr;
  bool ok = false;
  ChunkOnCard(const std::vector<float>& rows, const std::vector<float>& weights, const std::vector<int32_t>& picks) {
    ok = cudaMalloc(&x, rows.size() * 4) == cudaSuccess && cudaMalloc(&w, weights.size() * 4) == cudaSuccess &&
         cudaMalloc(&out, rows.size() * 4) == cudaSuccess && cudaMalloc(&ids, picks.size() * 4) == cudaSuccess &&
         cudaMemcpy(x, rows.data(), rows.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(w, weights.data(), weights.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaMemcpy(ids, picks.data(), picks.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess &&
         cudaStreamCreate(&stream) == cudaSuccess;
  }
  ~ChunkOnCard() {
    for (void* p : {static_cast<void*>(x), static_cast<void*>(w), static_cast<void*>(out), static_cast<void*>(ids)})
      cudaFree(p);
    if (stream != nullptr) cudaStreamDestroy(stream);
  }
  ChunkOnCard(const ChunkOnCard&) = delete;
  ChunkOnCard& operator=(const ChunkOnCard&) = delete;
};

// One Q8_0 expert of FFN width f over width e in `layout`: gate, up (block scales 1/sqrt(e)) and
// down (1/8) drawn from rng in that order.
std::vector<uint8_t> q8_expert_blob(const kernels::NativeExpertLayout& layout, int e, int f, std::mt19937& rng) {
  const std::vector<uint8_t> g = expert_matrix(f, e, 1.0 / std::sqrt(double(e)), rng);
  const std::vector<uint8_t> u = expert_matrix(f, e, 1.0 / std::sqrt(double(e)), rng);
  const std::vector<uint8_t> d = expert_matrix(e, f, 1.0 / 8, rng);
  std::vector<uint8_t> b(static_cast<size_t>(layout.blob_bytes), 0);
  std::copy(g.begin(), g.end(), b.begin());
  std::copy(u.begin(), u.end(), b.begin() + layout.up_offset);
  std::copy(d.begin(), d.end(), b.begin() + layout.down_offset);
  return b;
}

// The layer record of `experts` such experts (SwiGLU limit 0.5).
PromptExpertLayer q8_expert_layer(const kernels::NativeExpertLayout& layout, int32_t experts) {
  PromptExpertLayer L;
  L.gate_type = 8;
  L.down_type = 8;
  L.up_offset = layout.up_offset;
  L.down_offset = layout.down_offset;
  L.blob_bytes = layout.blob_bytes;
  L.stride = layout.blob_bytes;
  L.limit = 0.5f;
  L.experts = experts;
  return L;
}

// Engram layers in prompt chunks, on a 2-layer pack whose layers 1 and 0 (in that order) are
// Engram layers of bigrams and trigrams with two heads (each token-layer costs ~0.6 s here). A
// 4-row prompt read in chunks of 2 leaves the caches that decode windows of 2 rows leave, to the
// bit: the same table rows, dequantized on the card (layer 1's staged while layer 0 computes:
// the table is in RAM, so its gathers have landed when layer 0's rows are applied), the same
// projection in groups of up to 8 tokens and the same mixing kernel. The second chunk finds its
// gathers issued ahead by the first. Then the last chunk read again from position 2
// with the rows dequantized on the host (one piece a layer) gives the same bits.
TEST(Ds41Prompt, EngramChunksGiveTheBitsOfDecodeWindows) {
  test::Ds41LoadedPack m;
  m.shape.layers = 2;
  m.shape.compress_ratios = {0, 0};
  m.shape.engram = true;
  m.shape.engram_layers = {1, 0};
  m.shape.ngram_size = 3;
  m.shape.heads_per_ngram = 2;
  m.shape.geometry = {{"swiglu_clamp_exp", "[7, 7]"}, {"swiglu_clamp_shexp", "[9.5, 9.5]"}};
  m.ple_io = "ram";
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  m.model->prompt_chunk_rows = 2;
  Session& s = m.session();
  const std::vector<int32_t> ids = {42, 300, 7, 131};
  const int32_t rows = static_cast<int32_t>(ids.size());
  for (int64_t p = 0; p < rows; p += 2) ASSERT_TRUE(s.run_step(ids.data() + p, 2, p, false, nullptr, nullptr, error)) << error;
  const std::vector<uint8_t> caches = cache_image(s, rows);
  std::vector<int64_t> progress;
  model::PrefillRequest r = prompt_request(ids, rows, 0, progress);
  r.remaining = 13;
  model::Result res = s.prefill_chunk(r);
  ASSERT_EQ(res.code, 0) << res.message;
  ASSERT_NE(s.prefill(), nullptr);
  EXPECT_EQ(s.history(), ids);
  EXPECT_TRUE(cache_image(s, rows) == caches);
  // The first chunk's own gathers and its look-ahead of the second: 2, not one per chunk and
  // the look-ahead.
  EXPECT_EQ(s.prefill()->engram_gathers, 2);
  EXPECT_EQ(s.prefill()->engram_staged_ahead, 2);  // layer 1 in each chunk
  EXPECT_EQ(s.prefill()->engram_host_pieces, 0);
  m.model->prompt_engram_host = true;
  r = prompt_request(ids, 2, 2, progress);
  r.remaining = 13;
  res = s.prefill_chunk(r);
  ASSERT_EQ(res.code, 0) << res.message;
  EXPECT_EQ(s.history(), ids);
  EXPECT_TRUE(cache_image(s, rows) == caches);
  EXPECT_EQ(s.prefill()->engram_host_pieces, 2);
  EXPECT_EQ(s.prefill()->engram_staged_ahead, 3);
  EXPECT_EQ(s.prefill()->engram_gathers, 3);
}

// Each token's weighted sum of its K picks (ids, weights) over T rows of x (width 5120) by a
// double feed-forward of Q8_0 experts of FFN 64 with SwiGLU limit 0.5 over the q8_1 grids of
// its input and of its activations.
std::vector<double> reference_sums(const std::vector<std::vector<uint8_t>>& blobs,
                                   const kernels::NativeExpertLayout& layout, const std::vector<int32_t>& ids,
                                   const std::vector<float>& w, const std::vector<float>& x, int T, int K) {
  namespace ref = testing_support::deepseek41;
  constexpr int E = 5120, F = 64;
  std::vector<double> out(static_cast<size_t>(T) * E, 0.0);
  for (int t = 0; t < T; ++t) {
    const ref::Vec xt = ref::q8_1_round(ref::Vec(x.begin() + t * E, x.begin() + (t + 1) * E));
    for (int j = 0; j < K; ++j) {
      const std::vector<uint8_t>& b = blobs[static_cast<size_t>(ids[static_cast<size_t>(t * K + j)])];
      ref::Vec act(F);
      for (int f = 0; f < F; ++f) {
        const double gv = std::min(ref::q8_0_dot(b.data() + static_cast<size_t>(f) * 160 * 34, xt.data(), E), 0.5);
        const double uv = std::clamp(
            ref::q8_0_dot(b.data() + layout.up_offset + static_cast<size_t>(f) * 160 * 34, xt.data(), E), -0.5, 0.5);
        act[static_cast<size_t>(f)] = uv * gv / (1 + std::exp(-gv));
      }
      const ref::Vec aq = ref::q8_1_round(act);
      for (int i = 0; i < E; ++i)
        out[static_cast<size_t>(t) * E + static_cast<size_t>(i)] +=
            w[static_cast<size_t>(t * K + j)] *
            ref::q8_0_dot(b.data() + layout.down_offset + static_cast<size_t>(i) * 2 * 34, aq.data(), F);
    }
  }
  return out;
}

// Each token's largest difference from the reference within `tolerance` of its scale.
void expect_sums(const std::vector<double>& want, const std::vector<float>& got, int T, double tolerance,
                 const std::string& what) {
  constexpr int E = 5120;
  for (int t = 0; t < T; ++t) {
    double scale = 0, err = 0;
    for (int i = 0; i < E; ++i) {
      const size_t k = static_cast<size_t>(t) * E + static_cast<size_t>(i);
      scale = std::max(scale, std::fabs(want[k]));
      err = std::max(err, std::fabs(want[k] - got[k]));
    }
    EXPECT_LT(err, tolerance * scale) << what << ", token " << t;
    EXPECT_GT(scale, 0.0) << what;
  }
}

// The MMQ routed experts of 12 tokens of 3 picks over 34 distinct experts (two launches: 32
// experts, then 2), whose blobs come from the card, from host memory and from the pack reader in
// turn: each token's weighted sum against a double feed-forward of Q8_0 experts (FFN 64, SwiGLU
// limit 0.5) over the q8_1 grids of its input and of its activations. Then a bad id and a short
// read are refused with their texts.
TEST(Ds41PromptExperts, LaunchesMatchTheReference) {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  namespace ref = testing_support::deepseek41;
  constexpr int E = 5120, F = 64, K = 3, T = 12, X = 40;
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, 8, 8, E, F, 0.5f);
  std::mt19937 rng(81);
  std::vector<std::vector<uint8_t>> blobs(X);
  std::vector<void*> device(X, nullptr);
  for (int e = 0; e < X; ++e) {
    std::vector<uint8_t>& b = blobs[static_cast<size_t>(e)];
    b = q8_expert_blob(layout, E, F, rng);
    if (e % 3 == 0) {
      ASSERT_EQ(cudaMalloc(&device[static_cast<size_t>(e)], b.size()), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(device[static_cast<size_t>(e)], b.data(), b.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  // 34 distinct experts: 0..33 once each, then two tokens repeat experts 5 and 7.
  std::vector<int32_t> ids(T * K);
  for (int r = 0; r < 34; ++r) ids[static_cast<size_t>(r)] = (r * 7) % 34;
  ids[34] = 5;
  ids[35] = 7;
  std::vector<float> w(T * K);
  std::uniform_real_distribution<float> wd(-1.0f, 1.0f);
  for (float& v : w) v = wd(rng);
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(T) * E);
  for (float& v : x) v = h(rng);

  std::string error;
  std::unique_ptr<PromptExperts> pe = PromptExperts::create(0, 16, K, E, F, layout.blob_bytes, error);
  ASSERT_NE(pe, nullptr) << error;
  PromptExpertLayer L = q8_expert_layer(layout, X);
  L.layer = 1;
  int reads = 0;
  const BlobLocator where = [&](int32_t e) {
    if (e % 3 == 0) return BlobPlace{device[static_cast<size_t>(e)], true};
    if (e % 3 == 1) return BlobPlace{blobs[static_cast<size_t>(e)].data(), false};
    return BlobPlace{};
  };
  const BlobReader read = [&](int32_t e, void* dst) {
    ++reads;
    std::memcpy(dst, blobs[static_cast<size_t>(e)].data(), blobs[static_cast<size_t>(e)].size());
    return true;
  };
  const ChunkOnCard chunk(x, w, ids);
  ASSERT_TRUE(chunk.ok);
  float *dx = chunk.x, *dw = chunk.w, *dout = chunk.out;
  int32_t* dids = chunk.ids;
  cudaStream_t st = chunk.stream;
  ASSERT_TRUE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error)) << error;
  std::vector<float> got(x.size());
  ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(reads, 11);  // experts 2, 5, ..., 32 of the 34

  // Float sums against double ones; a q8_1 code of the 64 activations a step away (the
  // kernels' approximate division) moves a sum by ~2e-3 of its scale: two fit.
  const std::vector<double> want = reference_sums(blobs, layout, ids, w, x, T, K);
  expect_sums(want, got, T, 5e-3, "32 + 2 experts");
  EXPECT_EQ(pe->last_launches(), 2);
  EXPECT_EQ(pe->row_capacity(), 1024 * K);

  {
    // A row capacity of 16: experts 0..13 (16 rows: 5 and 7 have two each), 14..29, then
    // 30..33; the same sums.
    std::unique_ptr<PromptExperts> narrow = PromptExperts::create(0, 16, K, E, F, layout.blob_bytes, error, 16);
    ASSERT_NE(narrow, nullptr) << error;
    ASSERT_TRUE(narrow->run(L, T, dx, dids, dw, dout, where, read, st, error)) << error;
    ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(narrow->last_launches(), 3);
    expect_sums(want, got, T, 5e-3, "a capacity of 16 rows");
    EXPECT_EQ(PromptExperts::create(0, 16, K, E, F, layout.blob_bytes, error, 15), nullptr);
    EXPECT_EQ(error, "deepseek41: a launch row capacity of 15 below the chunk's 16 rows");
  }

  ids[4] = X;
  ASSERT_EQ(cudaMemcpy(dids, ids.data(), ids.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_FALSE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error));
  EXPECT_EQ(error, "deepseek41: router returned a bad expert id");
  ids[4] = -1;
  ASSERT_EQ(cudaMemcpy(dids, ids.data(), ids.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_FALSE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error));
  EXPECT_EQ(error, "deepseek41: router returned a bad expert id");
  ids[4] = 2;
  ASSERT_EQ(cudaMemcpy(dids, ids.data(), ids.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_FALSE(pe->run(L, T, dx, dids, dw, dout, where, [](int32_t, void*) { return false; }, st, error));
  EXPECT_EQ(error, "deepseek41: short read of an expert blob");
  EXPECT_FALSE(pe->run(L, 17, dx, dids, dw, dout, where, read, st, error));
  EXPECT_EQ(error, "deepseek41: prompt experts of 17 rows (at most 16)");
  for (void* p : device) cudaFree(p);
}

// Which RAM experts of few rows the CPU takes: one-row experts first, each while the CPU's rows
// plus its own stay within the RAM experts left to the card minus one, and within the row cap.
TEST(Ds41PromptExperts, TheCpuTakesRamExpertsOfFewRows) {
  struct Case {
    const char* what;
    std::vector<int32_t> rows;  // rows of experts 0, 1, ...
    std::vector<uint8_t> ram;
    int32_t most;
    std::vector<int32_t> taken;
  };
  const Case cases[] = {
      {"ten one-row experts: the five lowest (5 + 1 > 10 - 5 - 1)", std::vector<int32_t>(10, 1),
       std::vector<uint8_t>(10, 1), 2048, {0, 1, 2, 3, 4}},
      {"the row cap", std::vector<int32_t>(10, 1), std::vector<uint8_t>(10, 1), 2, {0, 1}},
      {"one-row experts before two-row ones", {2, 1, 1, 3, 1, 9}, std::vector<uint8_t>(6, 1), 2048, {1, 2, 4}},
      {"two-row experts once the one-row ones are taken", {2, 1, 2, 2, 2, 2, 2, 2, 2, 2},
       std::vector<uint8_t>(10, 1), 2048, {1, 0, 2}},
      {"only RAM experts, counted among themselves", std::vector<int32_t>(10, 1), {0, 0, 0, 0, 0, 1, 1, 1, 1, 1},
       2048, {5, 6}},
      {"more than 8 rows never", {9, 9, 9, 9}, std::vector<uint8_t>(4, 1), 2048, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int32_t>> rows_of(c.rows.size());
    std::vector<int32_t> used;
    int32_t ram = 0, r = 0;
    for (size_t e = 0; e < c.rows.size(); ++e) {
      for (int32_t i = 0; i < c.rows[e]; ++i) rows_of[e].push_back(r++);
      used.push_back(static_cast<int32_t>(e));
      ram += c.ram[e];
    }
    EXPECT_EQ(pick_cpu_experts(used, rows_of, c.ram, ram, c.most), c.taken) << c.what;
  }
}

// The CPU pool's share of a chunk of ten tokens of one pick each over ten experts whose blobs
// are in RAM: the pool computes the five lowest, the card the other five, and every token's sum
// holds to the double reference. With a peer share set, a chunk of the row cut or more gives
// the CPU nothing; one row short of it, the same five; a chunk of the stream bound's routed rows
// gives it nothing.
TEST(Ds41PromptExperts, TheCpuShareMatchesTheReference) {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  constexpr int E = 5120, F = 64, K = 1, T = 10;
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, 8, 8, E, F, 0.5f);
  kernels::cpu::ActivationFormat format{};
  std::string error;
  ASSERT_TRUE(kernels::cpu::check_native_experts(8, 8, E, F, &format, &error, 0.5f)) << error;
  ASSERT_EQ(format.up_offset, static_cast<uint64_t>(layout.up_offset));
  ASSERT_EQ(format.down_offset, static_cast<uint64_t>(layout.down_offset));
  std::mt19937 rng(82);
  std::vector<std::vector<uint8_t>> blobs(T);
  for (auto& b : blobs) b = q8_expert_blob(layout, E, F, rng);
  std::vector<int32_t> ids(T);
  for (int t = 0; t < T; ++t) ids[static_cast<size_t>(t)] = (t * 3) % 10;
  std::vector<float> w(T);
  std::uniform_real_distribution<float> wd(0.25f, 1.0f);
  for (float& v : w) v = wd(rng);
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(T) * E);
  for (float& v : x) v = h(rng);
  std::unique_ptr<PromptExperts> pe = PromptExperts::create(0, T, K, E, F, layout.blob_bytes, error);
  ASSERT_NE(pe, nullptr) << error;
  PromptExpertLayer L = q8_expert_layer(layout, T);
  const BlobLocator where = [&](int32_t e) { return BlobPlace{blobs[static_cast<size_t>(e)].data(), false, true}; };
  const BlobReader read = [](int32_t, void*) { return false; };
  const ChunkOnCard chunk(x, w, ids);
  ASSERT_TRUE(chunk.ok);
  float *dx = chunk.x, *dw = chunk.w, *dout = chunk.out;
  int32_t* dids = chunk.ids;
  cudaStream_t st = chunk.stream;
  kernels::cpu::ExpertPool pool(1, 0);
  const std::vector<double> want = reference_sums(blobs, layout, ids, w, x, T, K);
  struct Case {
    const char* what;
    bool peer;
    int32_t cut;
    int64_t stream;
    std::vector<int32_t> cpu;
  };
  const std::vector<int32_t> five = {0, 1, 2, 3, 4};
  const Case cases[] = {
      {"no peer share", false, kCpuShareRowCut, kStreamRoutedRows, five},
      {"a peer share, a chunk of the row cut", true, T, kStreamRoutedRows, {}},
      {"a peer share, a chunk a row below the cut", true, T + 1, kStreamRoutedRows, five},
      {"a chunk of the stream bound", false, kCpuShareRowCut, T * K, {}},
  };
  std::vector<float> got(x.size());
  for (const Case& c : cases) {
    CpuShareSpec cpu;
    cpu.pool = &pool;
    cpu.layout = &format;
    cpu.peer_share = c.peer;
    cpu.row_cut = c.cut;
    cpu.stream_rows = c.stream;
    ASSERT_EQ(cudaMemset(dout, 0, x.size() * 4), cudaSuccess);
    ASSERT_TRUE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, &cpu)) << c.what << ": " << error;
    ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(pe->last_cpu_experts(), c.cpu) << c.what;
    EXPECT_EQ(pe->last_launches(), 1) << c.what;
    // The card's sums as in the launch test; the CPU's Q8_0 activations carry f16 block scales
    // where q8_1 keeps floats, which moves a code now and then: the same 5e-3.
    expect_sums(want, got, T, 5e-3, c.what);
  }
}

// The peer card's share of a short chunk: 8 tokens of 2 picks over 12 experts, 0..3 on the
// second card (two rows each), 4..7 in RAM, 8..11 in VRAM (one row each). With the CPU pool
// beside it, the CPU takes 4 and 5 first, the split sees the RAM candidates 7 and 6 with the
// rows left on the card and the peer's, and moves the first; without it, the split moves none;
// streamed, the marked experts go to the peer and the rest through the ring. Every token's sum (the card's, the peer's and the CPU's rows) holds to the double reference.
TEST(Ds41PromptExperts, ThePeerShareMatchesTheReference) {
  testing_support::ScopedCards cards{"5090:sm2:8g,5090:sm2:8g"};
  constexpr int E = 5120, F = 64, K = 2, T = 8, X = 12;
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, 8, 8, E, F, 0.5f);
  ASSERT_EQ(layout.up_offset, prefill::mmq::matrix_bytes(8, F, E));
  ASSERT_EQ(layout.blob_bytes % 34, 0);
  kernels::cpu::ActivationFormat format{};
  std::string error;
  ASSERT_TRUE(kernels::cpu::check_native_experts(8, 8, E, F, &format, &error, 0.5f)) << error;
  std::mt19937 rng(84);
  std::vector<std::vector<uint8_t>> blobs(X);
  std::vector<void*> device(X, nullptr);
  for (int e = 0; e < X; ++e) {
    std::vector<uint8_t>& b = blobs[static_cast<size_t>(e)];
    b = q8_expert_blob(layout, E, F, rng);
    if (e < 4 || e >= 8) {
      ASSERT_EQ(cudaSetDevice(e < 4 ? 1 : 0), cudaSuccess);
      ASSERT_EQ(cudaMalloc(&device[static_cast<size_t>(e)], b.size()), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(device[static_cast<size_t>(e)], b.data(), b.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  std::vector<int32_t> ids(T * K);
  for (int r = 0; r < T * K; ++r) ids[static_cast<size_t>(r)] = r % X;
  std::vector<float> w(T * K);
  std::uniform_real_distribution<float> wd(-1.0f, 1.0f);
  for (float& v : w) v = wd(rng);
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(T) * E);
  for (float& v : x) v = h(rng);
  const std::vector<double> want = reference_sums(blobs, layout, ids, w, x, T, K);
  std::unique_ptr<PromptExperts> pe = PromptExperts::create(0, T, K, E, F, layout.blob_bytes, error);
  ASSERT_NE(pe, nullptr) << error;
  PromptExpertLayer L = q8_expert_layer(layout, X);
  const BlobLocator where = [&](int32_t e) {
    if (e >= 8) return BlobPlace{device[static_cast<size_t>(e)], true, false};
    if (e >= 4) return BlobPlace{blobs[static_cast<size_t>(e)].data(), false, true};
    return BlobPlace{};  // the second card's: the pack for the card itself
  };
  const BlobReader read = [](int32_t, void*) { return false; };
  prefill::PeerShare share;
  prefill::PeerShare::Config config;
  config.width = E;
  config.expert_width = F;
  config.staging_bytes = 6 * static_cast<uint64_t>(layout.blob_bytes);
  config.activation_bytes = prefill::mmq::q8_1_bytes(T, E);
  config.tokens = T;
  config.rows = T * K;
  config.experts = X;
  ASSERT_TRUE(prefill::PeerShare::create(share, 0, 1, config, error)) << error;
  const ChunkOnCard chunk(x, w, ids);
  ASSERT_TRUE(chunk.ok);
  float *dx = chunk.x, *dw = chunk.w, *dout = chunk.out;
  int32_t* dids = chunk.ids;
  cudaStream_t st = chunk.stream;
  kernels::cpu::ExpertPool pool(1, 0);
  struct Seen {
    std::vector<int64_t> candidates;
    int64_t local = -1, peer = -1;
    double file = -1;
  } seen;
  struct Case {
    const char* what;
    bool cpu;
    int32_t moved;
    std::vector<int32_t> peer, on_cpu;
    std::vector<int64_t> candidates;
    int64_t local;
  };
  const Case cases[] = {
      {"with the CPU pool", true, 1, {0, 1, 2, 3, 7}, {4, 5}, {1, 1}, 4},
      {"alone", false, 0, {0, 1, 2, 3}, {}, {1, 1, 1, 1}, 4},
  };
  std::vector<float> got(x.size());
  for (const Case& c : cases) {
    PeerSpec peer;
    peer.share = &share;
    peer.second_card = [&](int32_t e) { return e < 4 ? device[static_cast<size_t>(e)] : nullptr; };
    peer.split = [&](const std::vector<int64_t>& rows, int64_t local, double file, int64_t peer_rows) {
      seen = Seen{rows, local, peer_rows, file};
      return c.moved;
    };
    CpuShareSpec cpu;
    cpu.pool = &pool;
    cpu.layout = &format;
    ASSERT_EQ(cudaMemset(dout, 0, x.size() * 4), cudaSuccess);
    ASSERT_TRUE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, c.cpu ? &cpu : nullptr, nullptr, &peer))
        << c.what << ": " << error;
    ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(pe->last_peer_experts(), c.peer) << c.what;
    EXPECT_EQ(pe->last_cpu_experts(), c.on_cpu) << c.what;
    EXPECT_EQ(seen.candidates, c.candidates) << c.what;
    EXPECT_EQ(seen.local, c.local) << c.what;
    EXPECT_EQ(seen.peer, 8) << c.what;
    EXPECT_EQ(seen.file, 0.0) << c.what;
    // The peer card runs the same MMQ products; its SwiGLU is a float kernel before the share
    // quantizes the rows: the launch test's 5e-3.
    expect_sums(want, got, T, 5e-3, c.what);
  }
  {
    // Streamed (the bound lowered to the chunk's 16 routed rows): the plan's marks send the
    // second card's experts and RAM expert 6 to the peer, the rest through the ring.
    CpuShareSpec bound;
    bound.stream_rows = T * K;
    std::vector<uint8_t> marks(X, 0);
    for (int e : {0, 1, 2, 3, 6}) marks[static_cast<size_t>(e)] = 1;
    StreamSpec ring;
    ring.read_slots = 32;
    ring.to_peer = &marks;
    PeerSpec peer;
    peer.share = &share;
    peer.second_card = [&](int32_t e) { return e < 4 ? device[static_cast<size_t>(e)] : nullptr; };
    ASSERT_EQ(cudaMemset(dout, 0, x.size() * 4), cudaSuccess);
    ASSERT_TRUE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, &bound, &ring, &peer)) << error;
    ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(pe->last_streamed());
    EXPECT_EQ(pe->last_peer_experts(), std::vector<int32_t>({0, 1, 2, 3, 6}));
    expect_sums(want, got, T, 5e-3, "streamed");
    // A marked expert the peer cannot reach (a VRAM one of the main card) is refused.
    marks[9] = 1;
    EXPECT_FALSE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, &bound, &ring, &peer));
    EXPECT_EQ(error, "deepseek41: expert 9 of layer 0 was given to the peer card, which cannot reach its blob");
  }
  for (void* p : device) cudaFree(p);
}

// Streamed layers: 70 experts (groups of 32, 32 and 6) whose blobs lie on the card, in host
// memory or only in the pack (34 of them: more than the 32-slot read ring holds, so slots are
// reused), 12 tokens of 3 picks over experts 0..31 and 64..69. Every streamed case holds each
// token's sum to the double reference. A middle group marked for the peer is staged and consumed
// without launches or reads; a 31-slot read ring keeps the chunk on the launch path; a launch
// stops at the row capacity inside a group; a marked expert with rows, and a short read, fail.
TEST(Ds41PromptExperts, StreamedLayersMatchTheReference) {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  constexpr int E = 5120, F = 64, K = 3, T = 12, X = 70;
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, 8, 8, E, F, 0.5f);
  std::mt19937 rng(83);
  std::vector<std::vector<uint8_t>> blobs(X);
  std::vector<void*> device(X, nullptr);
  for (int e = 0; e < X; ++e) {
    std::vector<uint8_t>& b = blobs[static_cast<size_t>(e)];
    b = q8_expert_blob(layout, E, F, rng);
    if (e % 4 == 0) {
      ASSERT_EQ(cudaMalloc(&device[static_cast<size_t>(e)], b.size()), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(device[static_cast<size_t>(e)], b.data(), b.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  std::vector<int32_t> ids(T * K);
  for (int r = 0; r < T * K; ++r) {
    const int v = (r * 5) % 38;
    ids[static_cast<size_t>(r)] = v < 32 ? v : v + 32;
  }
  std::vector<float> w(T * K);
  std::uniform_real_distribution<float> wd(-1.0f, 1.0f);
  for (float& v : w) v = wd(rng);
  std::normal_distribution<float> h(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(T) * E);
  for (float& v : x) v = h(rng);
  const std::vector<double> want = reference_sums(blobs, layout, ids, w, x, T, K);
  std::string error;
  std::unique_ptr<PromptExperts> pe = PromptExperts::create(0, T, K, E, F, layout.blob_bytes, error);
  ASSERT_NE(pe, nullptr) << error;
  std::unique_ptr<PromptExperts> narrow = PromptExperts::create(0, T, K, E, F, layout.blob_bytes, error, T);
  ASSERT_NE(narrow, nullptr) << error;
  PromptExpertLayer L = q8_expert_layer(layout, X);
  const BlobLocator where = [&](int32_t e) {
    if (e % 4 == 0) return BlobPlace{device[static_cast<size_t>(e)], true, false};
    if (e % 4 == 1) return BlobPlace{blobs[static_cast<size_t>(e)].data(), false, true};
    return BlobPlace{};
  };
  std::atomic<int> reads{0};
  std::atomic<bool> fail_reads{false};
  const BlobReader read = [&](int32_t e, void* dst) {
    reads.fetch_add(1);
    if (fail_reads.load()) return false;
    std::memcpy(dst, blobs[static_cast<size_t>(e)].data(), blobs[static_cast<size_t>(e)].size());
    return true;
  };
  const ChunkOnCard chunk(x, w, ids);
  ASSERT_TRUE(chunk.ok);
  float *dx = chunk.x, *dw = chunk.w, *dout = chunk.out;
  int32_t* dids = chunk.ids;
  cudaStream_t st = chunk.stream;
  CpuShareSpec bound;  // no CPU pool; the stream bound lowered to this chunk's 36 routed rows
  bound.stream_rows = T * K;
  std::vector<uint8_t> middle(X, 0);
  for (int e = 32; e < 64; ++e) middle[static_cast<size_t>(e)] = 1;
  // Pack-only experts: e % 4 of 2 or 3; 34 of the 70, 18 outside the middle group, 18 with rows
  // (experts 28 and 65 have none).
  struct Case {
    const char* what;
    PromptExperts* experts;
    int32_t slots;
    const std::vector<uint8_t>* marks;
    bool streamed;
    int32_t groups, launches, reads;
  };
  const Case cases[] = {
      {"every group, slots reused", pe.get(), 32, nullptr, true, 3, 2, 34},
      {"the middle group for the peer", pe.get(), 32, &middle, true, 3, 2, 18},
      {"a 31-slot ring: the launch path", pe.get(), 31, nullptr, false, 0, 2, 18},
      {"a capacity of 12 rows: group 0 in three launches", narrow.get(), 32, &middle, true, 3, 4, 18},
  };
  std::vector<float> got(x.size());
  for (const Case& c : cases) {
    StreamSpec ring;
    ring.read_slots = c.slots;
    ring.to_peer = c.marks;
    reads.store(0);
    ASSERT_EQ(cudaMemset(dout, 0, x.size() * 4), cudaSuccess);
    ASSERT_TRUE(c.experts->run(L, T, dx, dids, dw, dout, where, read, st, error, &bound, &ring)) << c.what << ": " << error;
    ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(c.experts->last_streamed(), c.streamed) << c.what;
    EXPECT_EQ(c.experts->last_groups(), c.groups) << c.what;
    EXPECT_EQ(c.experts->last_launches(), c.launches) << c.what;
    EXPECT_EQ(reads.load(), c.reads) << c.what;
    // As in the launch test: float sums against double ones, a q8_1 code a step away now and then.
    expect_sums(want, got, T, 5e-3, c.what);
  }
  {
    std::vector<uint8_t> marked(X, 0);
    marked[5] = 1;  // expert 5 has rows, and no peer share takes them
    StreamSpec ring;
    ring.read_slots = 32;
    ring.to_peer = &marked;
    EXPECT_FALSE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, &bound, &ring));
    EXPECT_EQ(error, "deepseek41: missing peer share");
    ring.to_peer = nullptr;
    fail_reads.store(true);
    EXPECT_FALSE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, &bound, &ring));
    EXPECT_EQ(error, "deepseek41: short read of an expert blob");
    fail_reads.store(false);
    // The ring goes on after a failed layer.
    ASSERT_TRUE(pe->run(L, T, dx, dids, dw, dout, where, read, st, error, &bound, &ring)) << error;
    ASSERT_EQ(cudaMemcpy(got.data(), dout, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    expect_sums(want, got, T, 5e-3, "after a failed read");
  }
  for (void* p : device) cudaFree(p);
}

}  // namespace
}  // namespace trevik::models::deepseek41
