// The prompt attention layer's block selection: the scoring tile's growth, the two-pass
// scorer's preparation rule, the process-wide tunables, the scorer and top-k order over a small
// indexer whose scores every scorer computes exactly (so each selection must equal a CPU
// selection of the exact scores), the two-pass tiles with their check and statistics, the
// statistics lines, and the selection dump.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/qsa/qsa_records.h"
#include "kernels/qsa/qsa_scores.h"
#include "kernels/qsa/qsa_two_pass.h"
#include "models/qwen4exp/prefill/chunk_attention.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/dense_index.h"
#include "platform/trace_settings.h"
#include "prefill/kernels/prefill_kernels.h"
#include "tests/models_qwen4exp/prompt_attention_model.h"

namespace qwen4exp_prompt_attention_select_test {

namespace q = trevik::models::qwen4exp;
namespace k = trevik::kernels;
using SK = q::PromptSelectKernel;
template <class T>
using DevV = trevik::testing_support::DeviceVector<T>;

TEST(PromptSelectTiles, FewBlocksAQueryGrowTheTileWithinTheScoreBuffer) {
  struct Case {
    int64_t last, attn_blocks, q_chunk;
    bool bf16;
    int64_t tile, blocks;
  };
  const Case cases[] = {
      // last 100: rows of 128 blocks; a = min(49152, 2 x attn_blocks) in steps of 256.
      {100, 1000, 256, true, 1792, 128},
      {100, 100000, 256, true, 4096, 128},  // 49152 queries fit the 24 MiB: the 4096 cap
      {100, 200, 256, true, 256, 200},      // a = 256 is no growth
      {100, 1000, 256, false, 256, 1000},   // the other scorers keep the tile
      {100, 120, 256, true, 256, 120},      // the rows are cut to attn_blocks, no room to grow
      {63, 1000, 256, true, 1792, 128},     // 63 + 65 = 128 exactly
      {62, 1000, 256, true, 3840, 64},      // 127 rounds down to 64: a = min(98304, 4000)
      {5000, 40000, 256, true, 1024, 5056},  // a = 25165824 / 20224 = 1244
      {20000, 20002, 256, true, 256, 20002},
      {10, 1000, 8, true, 8, 1000},  // a short chunk: 1000 x 8 / 64 = 125 rounds to 0
  };
  for (const Case& c : cases) {
    const q::SelectTiles t = q::select_tiles(c.last, c.attn_blocks, c.q_chunk, c.bf16);
    EXPECT_EQ(c.tile, t.tile) << c.last << " " << c.attn_blocks << " " << c.q_chunk << " " << c.bf16;
    EXPECT_EQ(c.blocks, t.blocks) << c.last << " " << c.attn_blocks << " " << c.q_chunk << " " << c.bf16;
  }
}

TEST(PromptSelectTwoPass, PreparedFrom16383BlocksAndUsedByTilesThatReachThem) {
  EXPECT_FALSE(q::two_pass_prepared(false, 128, 16382));
  EXPECT_TRUE(q::two_pass_prepared(false, 128, 16383));
  EXPECT_FALSE(q::two_pass_prepared(true, 128, 40000)) << "the 3xTF32 scorer rules it out";
  EXPECT_FALSE(q::two_pass_prepared(false, 256, 40000)) << "indexer keys of 128 only";
  EXPECT_FALSE(q::two_pass_tile(16382));
  EXPECT_TRUE(q::two_pass_tile(16383));
}

TEST(PromptSelectSettings, TheThreeXScorerRulesOutTheCheckAndNanCountsAsSet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double select_3x, check;
    bool want_3x, want_check;
  };
  const Case cases[] = {{0, 0, false, false}, {0, 1, false, true}, {1, 1, true, false}, {1, 0, true, false},
                        {nan, 1, true, false}, {0, nan, false, true}, {0, -2, false, true}};
  for (const Case& c : cases) {
    const q::PromptSelectSettings s = q::prompt_select_settings_from(c.select_3x, c.check);
    EXPECT_EQ(c.want_3x, s.select_3x) << c.select_3x << " " << c.check;
    EXPECT_EQ(c.want_check, s.two_pass_check) << c.select_3x << " " << c.check;
  }
}

// ---------------------------------------------------------------- the scorers

// 128 values of a Hadamard row: u_e = (-1)^popcount(e & mask).
std::vector<float> hadamard(unsigned mask) {
  std::vector<float> v(128);
  for (unsigned e = 0; e < 128; ++e) v[e] = __builtin_popcount(e & mask) % 2 ? -1.0f : 1.0f;
  return v;
}

// Block keys along two orthogonal ±1 rows u and v, each with its own size: the numbers
// 2^(r / 128) (1 + (r % 128) / 128), exact in bf16, odd ranks along u and even ones along v.
// A row's queries are a u + b v (a, b powers of two) in each of the 4 heads, so a block scores
// 512 a s along u or 512 b s along v: exact in every scorer, and never two alike (a power of two
// moves a size by a multiple of 128 ranks, keeping its parity).
struct IndexerData {
  static constexpr int64_t kBlocks = 900, kSpan = 2051, kChunk = 2;
  std::vector<int32_t> positions{2999, 3001, 3100, 3202, 3303};
  std::vector<float> size, keys, queries;
  std::vector<bool> along_u;
  std::vector<std::pair<float, float>> ab{{1, 1}, {2, 1}, {1, 4}, {4, 1}, {1, 2}};
  std::vector<k::QsaStep> steps;
  k::QsaShapes shape;

  IndexerData() {
    shape.n_head = 8;
    shape.n_head_kv = 2;
    shape.head_dim = 256;
    shape.n_rot = 64;
    shape.idx_n_head = 4;
    shape.idx_dim = 128;
    shape.cells_per_block = 4;
    shape.top_k_cells = 2048;
    shape.kv_block = 4;
    const std::vector<float> u = hadamard(5), v = hadamard(6);
    keys.assign(kBlocks * 128, 0.0f);
    for (int64_t j = 0; j < kBlocks; ++j) {
      const int64_t r = j * 37 % kBlocks;  // 37 and 900 share no factor
      const float s = std::ldexp(1.0f + static_cast<float>(r % 128) / 128.0f, static_cast<int>(r / 128));
      size.push_back(s);
      along_u.push_back(r % 2 == 1);
      for (int e = 0; e < 128; ++e) keys[j * 128 + e] = s * (r % 2 ? u[e] : v[e]);
    }
    for (size_t i = 0; i < positions.size(); ++i) {
      k::QsaStep st;
      k::qsa_step_fill(&st, positions[i], shape);
      steps.push_back(st);
      for (int h = 0; h < 4; ++h)
        for (int e = 0; e < 128; ++e) queries.push_back(ab[i].first * u[e] + ab[i].second * v[e]);
    }
  }
};

struct Indexer : IndexerData {
  DevV<float> d_keys{keys}, d_open{128, 0.0f}, d_queries{queries}, d_scores{kBlocks * kChunk};
  DevV<k::QsaStep> d_steps{steps};
  DevV<int32_t> d_sel{5 * kSpan, -7};
  DevV<uint8_t> scratch{k::qsa_two_pass_scratch_bytes(kChunk, kBlocks) + 4096};

  void clear_selection() {
    const std::vector<int32_t> fill(d_sel.n, -7);
    cudaMemcpy(d_sel.p, fill.data(), fill.size() * 4, cudaMemcpyHostToDevice);
  }
  q::PromptSelect args(int64_t two_pass_from = q::kTwoPassBlocks) {
    q::PromptSelect a;
    a.keys = d_keys.p;
    a.key_stride = 128;
    a.open_key = d_open.p;
    a.queries = d_queries.p;
    a.query_stride = 4 * 128;
    a.steps = d_steps.p;
    a.host_steps = steps.data();
    a.rows = static_cast<int64_t>(steps.size());
    a.shape = shape;
    a.q_chunk = kChunk;
    a.blocks = kBlocks;
    a.span = kSpan;
    a.scores = d_scores.p;
    a.selection = d_sel.p;
    a.scratch = scratch.p;
    a.scratch_bytes = scratch.n;
    a.two_pass_from = two_pass_from;
    return a;
  }
  // Row i's cells by the top-k rule over the exact scores: the open block first (when it holds
  // cells), then whole blocks from the highest score, the last one cut to the budget.
  std::vector<int32_t> want(size_t i) const {
    const k::QsaStep& st = steps[i];
    std::vector<int64_t> order(static_cast<size_t>(st.whole_blocks));
    for (int64_t j = 0; j < st.whole_blocks; ++j) order[static_cast<size_t>(j)] = j;
    auto score = [&](int64_t j) { return 512.0 * size[j] * (along_u[j] ? ab[i].first : ab[i].second); };
    std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) { return score(x) > score(y); });
    std::vector<int32_t> cells;
    for (int32_t c = st.whole_blocks * 4; c < st.cells; ++c) cells.push_back(c);
    for (int64_t j : order)
      for (int c = 0; c < 4 && static_cast<int32_t>(cells.size()) < st.budget; ++c)
        cells.push_back(static_cast<int32_t>(j * 4 + c));
    std::sort(cells.begin(), cells.end());
    return cells;
  }
  void expect_selection(const std::string& what) const {
    const std::vector<int32_t> got = d_sel.get();
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::vector<int32_t> row(got.begin() + static_cast<int64_t>(i) * kSpan,
                                     got.begin() + static_cast<int64_t>(i) * kSpan + steps[i].budget);
      EXPECT_EQ(want(i), row) << what << ": row " << i;
    }
  }
};

struct SelectDeclines {
  explicit SelectDeclines(uint32_t mask) { q::set_prompt_select_declines(mask); }
  ~SelectDeclines() { q::set_prompt_select_declines(0); }
};

uint32_t bit(SK kernel) { return 1u << static_cast<int>(kernel); }

TEST(PromptSelectOrder, EachTileTakesTheFastestScorerThatRunsAndSelectsTheExactBlocks) {
  struct Case {
    uint32_t declines;
    std::vector<SK> tile;  // the kernels of each of the three tiles
  };
  const Case cases[] = {
      {0, {SK::kBf16, SK::kTopkPart}},
      {bit(SK::kTopkPart), {SK::kBf16, SK::kTopk}},
      {bit(SK::kBf16), {SK::kTensorCore, SK::kTopk}},
      {bit(SK::kBf16) | bit(SK::kTensorCore), {SK::kPlain, SK::kTopk}},
  };
  Indexer x;
  ASSERT_TRUE(k::qsa_block_scores_bf16_ok(x.shape));
  for (const Case& c : cases) {
    SelectDeclines declines(c.declines);
    x.clear_selection();
    const q::PromptSelect a = x.args();
    q::TwoPassCheckBuffers check;
    std::vector<void*> owner;
    std::vector<SK> trace;
    std::string error;
    ASSERT_TRUE(q::select_prompt_blocks(a, q::PromptSelectSettings{}, check, owner, error, &trace)) << error;
    std::vector<SK> want;
    for (int t = 0; t < 3; ++t) want.insert(want.end(), c.tile.begin(), c.tile.end());
    EXPECT_EQ(want, trace) << "declines " << c.declines;
    x.expect_selection("declines " + std::to_string(c.declines));
    EXPECT_TRUE(owner.empty()) << "no check, no buffers";
  }
}

// The two-pass tiles at a lowered threshold (a real one needs a context of 16383 blocks): only
// tiles whose last query reaches it take the scorer, each is checked against the 3xTF32 scorer,
// and the statistics record counts them; the report prints its lines once and clears it.
TEST(PromptSelectOrder, TwoPassTilesAreCheckedAndCountedWhereTheyRan) {
  Indexer x;
  ASSERT_TRUE(k::qsa_two_pass_ok());
  SelectDeclines declines(bit(SK::kBf16));
  uint64_t record[18];
  ASSERT_TRUE(k::qsa_two_pass_stats_read(record, true, nullptr));
  q::TwoPassCheckBuffers check;
  std::vector<void*> owner;
  std::vector<SK> trace;
  std::string error;
  const q::PromptSelectSettings checked = q::prompt_select_settings_from(0, 1);
  // Tiles end at 750, 800 and 825 whole blocks.
  ASSERT_TRUE(q::select_prompt_blocks(x.args(790), checked, check, owner, error, &trace)) << error;
  const std::vector<SK> want{SK::kTensorCore, SK::kTopk, SK::kTwoPass, SK::kTopk, SK::kTwoPass, SK::kTopk};
  EXPECT_EQ(want, trace);
  x.expect_selection("two-pass");
  ASSERT_NE(nullptr, check.scores);
  ASSERT_NE(nullptr, check.selection);
  EXPECT_EQ((std::vector<void*>{check.scores, check.selection}), owner) << "made once, in the reader's allocations";
  ASSERT_TRUE(k::qsa_two_pass_stats_read(record, false, nullptr));
  EXPECT_EQ(2u, record[0]) << "two-pass tiles";
  EXPECT_EQ(3u, record[1]) << "their queries";
  EXPECT_EQ(3u, record[10]) << "queries checked";
  EXPECT_EQ(0u, record[11]) << "queries whose ids differ";
  const std::vector<std::string> lines = q::two_pass_stats_lines(record);
  ASSERT_EQ(2u, lines.size());
  ::testing::internal::CaptureStderr();
  q::report_two_pass_stats(nullptr);
  q::report_two_pass_stats(nullptr);  // cleared by the first
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, printed.find(lines[0])) << printed;
  EXPECT_NE(std::string::npos, printed.find(lines[1])) << printed;
  EXPECT_EQ(printed.find(lines[0]), printed.rfind(lines[0])) << "printed twice:\n" << printed;
  EXPECT_NE(std::string::npos, printed.find("trevik prefill")) << printed;

  // Without the check no statistics of it; the 3xTF32 setting keeps the tiles off the scorer.
  trace.clear();
  ASSERT_TRUE(q::select_prompt_blocks(x.args(790), q::prompt_select_settings_from(0, 0), check, owner, error, &trace));
  EXPECT_EQ(want, trace);
  ASSERT_TRUE(k::qsa_two_pass_stats_read(record, true, nullptr));
  EXPECT_EQ(2u, record[0]);
  EXPECT_EQ(0u, record[10]);
  trace.clear();
  ASSERT_TRUE(q::select_prompt_blocks(x.args(790), q::prompt_select_settings_from(1, 1), check, owner, error, &trace));
  EXPECT_EQ(std::vector<SK>(3, SK::kTensorCore), std::vector<SK>({trace[0], trace[2], trace[4]}));
  x.expect_selection("3xTF32");
  ASSERT_TRUE(k::qsa_two_pass_stats_read(record, true, nullptr));
  EXPECT_EQ(0u, record[0]);

  // The check needs the tensor-core scorer.
  SelectDeclines no_tc(bit(SK::kBf16) | bit(SK::kTensorCore));
  EXPECT_FALSE(q::select_prompt_blocks(x.args(790), checked, check, owner, error, &trace));
  EXPECT_EQ("qsa_two_pass_check: the tensor-core scorer did not run", error);
  ASSERT_TRUE(k::qsa_two_pass_stats_read(record, true, nullptr));
  for (void* p : owner) cudaFree(p);
}

// ---------------------------------------------------------------- the statistics lines

TEST(PromptSelectStats, TheLinesOfAFilledRecord) {
  const float ratio = 0.8125f;
  uint32_t ratio_bits;
  std::memcpy(&ratio_bits, &ratio, 4);
  // selections, queries, every cell, flagged, tiles in full, again in 3xTF32, most again,
  // candidates, most candidates, single-pass blocks, check queries, differing queries, differing
  // ids, scored again, not bit for bit, outside the bound, kept of these, the ratio.
  uint64_t r[18] = {3, 40, 5, 8, 2, 121, 17, 9000, 400, 123456, 30, 2, 7, 1500, 4, 98765, 6, ratio_bits};
  std::vector<std::string> lines = q::two_pass_stats_lines(r);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(
      "two-pass QSA select: 3 calls, 40 queries (123456 blocks) in single-pass TF32, 121 blocks again in 3xTF32 "
      "(3.8 a query, max 17), 8 queries flagged (2 16-query tiles in full), 5 selecting every cell; candidates "
      "281 a query (max 400)",
      lines[0]);
  EXPECT_EQ(
      "two-pass check: 30 queries, 2 with ids not the 3xTF32 scorer's (7 ids); scored again: 4 of 1500 blocks not "
      "the 3xTF32 score bit for bit; kept: 6 of 98765 single-pass scores outside the bound, the largest "
      "|S1 - S3| / bound 0.8125",
      lines[1]);
  // Every query flagged: the averages are 0; no check queries: no check line.
  r[3] = r[1];
  r[10] = 0;
  lines = q::two_pass_stats_lines(r);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("(0.0 a query, max 17)")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("candidates 0 a query (max 400)")) << lines[0];
  r[0] = 0;
  EXPECT_TRUE(q::two_pass_stats_lines(r).empty());
}

// ---------------------------------------------------------------- the dump

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> b;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return b;
}

TEST(PromptSelectDump, EachLayerAndChunkAppendsItsHeaderAndSelection) {
  const std::string path = ::testing::TempDir() + "qsa_dump_" + std::to_string(::getpid()) + ".bin";
  std::remove(path.c_str());
  const int64_t span = 5;
  std::vector<int32_t> first(3 * span), second(2 * span);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<int32_t>(100 + i);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int32_t>(-50 - static_cast<int>(i));
  DevV<int32_t> a(first), b(second);
  q::dump_prompt_selection(path.c_str(), 1, 0, 3, span, a.p, nullptr);
  q::dump_prompt_selection(path.c_str(), 4, 3, 2, span, b.p, nullptr);
  q::dump_prompt_selection(nullptr, 4, 3, 2, span, b.p, nullptr);
  q::dump_prompt_selection("", 4, 3, 2, span, b.p, nullptr);
  std::vector<uint8_t> want;
  auto put = [&](const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    want.insert(want.end(), c, c + n);
  };
  const int64_t h1[4] = {1, 0, 3, span}, h2[4] = {4, 3, 2, span};
  put(h1, 32);
  put(first.data(), first.size() * 4);
  put(h2, 32);
  put(second.data(), second.size() * 4);
  EXPECT_EQ(want, file_bytes(path));
  std::remove(path.c_str());
  // A file that cannot be opened skips the dump.
  const std::string nowhere = ::testing::TempDir() + "no_such_folder_of_qsa_dumps/dump.bin";
  q::dump_prompt_selection(nowhere.c_str(), 1, 0, 3, span, a.p, nullptr);
  EXPECT_TRUE(file_bytes(nowhere).empty());
}

// ---------------------------------------------------------------- the layer's own calls

// The layer (prompt_attention_model.h) at a hyper-connection norm spread of 0.3.
struct Model : trevik::test::prompt_attention_model::Model {
  Model() : trevik::test::prompt_attention_model::Model(false, 23, 0.3f) {}
};
using trevik::test::prompt_attention_model::kCells;
using trevik::test::prompt_attention_model::kRows;
q::ModelGeometry geometry() { return trevik::test::prompt_attention_model::geometry_of(2048); }

struct GeometryScope {
  GeometryScope() { k::set_native_geometry(1); }
  ~GeometryScope() { k::set_native_geometry(0); }
};

struct EnvScope {
  explicit EnvScope(const std::string& path) { ::setenv("TREVIK_QSA_DUMP", path.c_str(), 1); }
  ~EnvScope() { ::unsetenv("TREVIK_QSA_DUMP"); }
};

// A session of 64 cells over the model, read by a fresh reader for each range.
struct LayerSession {
  GeometryScope geometry_scope;
  const Model m;
  const q::ModelGeometry g = geometry();
  const q::StateGeometry rows_geometry = q::state_geometry_from(g, kRows);
  q::NativeState session;
  DevV<uint8_t> block{static_cast<size_t>(q::native_session_bytes(rows_geometry, kCells, 4, 0, 1))};
  cudaStream_t stream = nullptr;
  std::vector<int64_t> ids;

  LayerSession() {
    EXPECT_GT(q::NativeState::carve(rows_geometry, kCells, 4, block.p, session, 0, 1), 0u);
    EXPECT_EQ(1u, session.qsa_layers.size());
    session.qsa_layers.front().reset_ring(rows_geometry, nullptr);
    EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
    for (int i = 0; i < 12; ++i) ids.push_back((3 * i + 1) % kRows);
  }
  ~LayerSession() { cudaStreamDestroy(stream); }
  // Reads [first, first + count); `selection` (when given) gets the last chunk's selection.
  bool read(int64_t first, int64_t count, std::string& error, std::vector<int32_t>* selection = nullptr,
            int64_t* span = nullptr) {
    q::Prefill p;
    // The selection as the layer leaves it (the next phase reuses its bytes); the last chunk's stays.
    bool copied = true;
    if (selection)
      p.attention_hook = [&](const q::AttnRegions& A, int64_t n) {
        copied = cudaDeviceSynchronize() == cudaSuccess;
        *span = A.span;
        selection->resize(static_cast<size_t>(n * A.span));
        copied = copied && cudaMemcpy(selection->data(), A.selection, selection->size() * 4,
                                      cudaMemcpyDeviceToHost) == cudaSuccess;
      };
    bool ok = p.setup(&m.w.dense, &g, &session, nullptr, nullptr, 8, stream, error) &&
              p.run(ids.data() + first, count, first, error);
    ok = cudaDeviceSynchronize() == cudaSuccess && ok && copied;
    p.stop();
    return ok;
  }
};

// 12 tokens read as a chunk of 8 and one of 4 (two readers, as two requests read them): each
// chunk of the layer appends its header and the selection the attention read; a session record
// whose indexer the kernel refuses fails the chunk with the session's own numbers.
TEST(PromptSelectLayer, TheLayerDumpsEachChunksSelectionAndNamesTheSessionOnAnIndexerFailure) {
  LayerSession x;
  const std::string path = ::testing::TempDir() + "qsa_layer_dump_" + std::to_string(::getpid()) + ".bin";
  std::remove(path.c_str());
  std::vector<int32_t> last_selection;
  int64_t span = 0;
  {
    EnvScope env(path);
    std::string error;
    ASSERT_TRUE(x.read(0, 8, error)) << error;
    ASSERT_TRUE(x.read(8, 4, error, &last_selection, &span)) << error;
  }
  const std::vector<uint8_t> bytes = file_bytes(path);
  std::remove(path.c_str());
  ASSERT_EQ(static_cast<size_t>(32 + 4 * 8 * span + 32 + 4 * 4 * span), bytes.size());
  auto i64 = [&](size_t at) {
    int64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  EXPECT_EQ((std::vector<int64_t>{0, 0, 8, span}), (std::vector<int64_t>{i64(0), i64(8), i64(16), i64(24)}));
  // Rows that see fewer cells than their budget read every cell.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c <= r; ++c) ASSERT_EQ(c, i32(32 + 4 * static_cast<size_t>(r * span + c))) << r << " " << c;
  const size_t second = static_cast<size_t>(32 + 4 * 8 * span);
  EXPECT_EQ((std::vector<int64_t>{0, 8, 4, span}),
            (std::vector<int64_t>{i64(second), i64(second + 8), i64(second + 16), i64(second + 24)}));
  std::vector<int32_t> dumped(static_cast<size_t>(4 * span));
  std::memcpy(dumped.data(), bytes.data() + second + 32, dumped.size() * 4);
  EXPECT_EQ(last_selection, dumped);

  // The indexer refuses a pooled row stride below its key width.
  q::QsaLayerState& layer = x.session.qsa_layers.front();
  const int64_t stride = layer.pooled_stride;
  layer.pooled_stride = 1;
  std::string error;
  EXPECT_FALSE(x.read(0, 4, error));
  EXPECT_EQ(
      "prefill indexer: layer 0 (state 0 of session [0, 1) cells 64, states 1 +0, state cells 64): native QSA "
      "indexer (batch): pooled row stride outside [key width, int32] (1, limit 256)",
      error);
  layer.pooled_stride = stride;
}

// With the check's tunable set, a read's end prints the two-pass statistics gathered since the
// last report (here a selection of its own, as the layer's 256-wide indexer never takes the
// two-pass scorer). In a process of its own: the tunables are read once a process.
TEST(PromptSelectLayerDeathTest, AReadEndsWithTheTwoPassLinesWhenTheCheckIsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        trevik::platform::trace_settings().exp["qsa_two_pass_check"] = 1;
        bool ok = q::prompt_select_settings().two_pass_check;
        {
          Indexer idx;
          SelectDeclines declines(bit(SK::kBf16));
          q::TwoPassCheckBuffers check;
          std::vector<void*> owner;
          std::string error;
          uint64_t record[18];
          ok = ok && k::qsa_two_pass_stats_read(record, true, nullptr) &&
               q::select_prompt_blocks(idx.args(790), q::prompt_select_settings(), check, owner, error);
          for (void* p : owner) cudaFree(p);
        }
        LayerSession x;
        std::string error;
        ok = ok && x.read(0, 4, error);
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "trevik prefill.*two-pass QSA select: 2 calls, 3 queries .*two-pass check: 3 queries");
}

}  // namespace qwen4exp_prompt_attention_select_test
