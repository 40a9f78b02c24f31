// The prompt reader's draft layer over a chunk's rows, on a reader bound to a small model and an
// MTP drafter whose layer pass records what each pass is handed: which rows go to the drafter,
// at which positions and with which tokens, the rows before the drafter's window left out, the
// cases the reader declines without a text, and the drafter's own pass taking those.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/prefill/draft_layer.h"

namespace trevik::test {
namespace draft_layer_cases {
namespace {

namespace q = models::qwen4exp;

constexpr int64_t kWidth = 8, kStreams = 4, kRow = kWidth * kStreams, kRows = 24;

// One pass the drafter ran: its rows, the row of the chunk its first row is, its first
// position and its tokens.
struct Pass {
  int64_t n = 0, first_row = -1, first_position = -1;
  std::vector<int32_t> ids;
};

struct Rig {
  q::ModelGeometry geometry;
  q::Prefill reader;
  q::MtpDrafter mtp;
  float* rows = nullptr;   // kRows rows, every value of row r equal to r
  void* staging = nullptr; // the drafter's staged inputs
  std::vector<Pass> passes;
  std::vector<int64_t> next;  // next[p] = 100 + p, the token after position p

  Rig() {
    geometry.hidden = kWidth;
    geometry.hc_count = kStreams;
    std::vector<float> host(static_cast<size_t>(kRows * kRow));
    for (int64_t r = 0; r < kRows; ++r)
      for (int64_t j = 0; j < kRow; ++j) host[static_cast<size_t>(r * kRow + j)] = static_cast<float>(r);
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&rows), host.size() * 4), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(rows, host.data(), host.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    reader.bind_model(&geometry, nullptr, nullptr);
    reader.state().device = 0;
    reader.state().residual = rows;
    mtp.device = 0;
    mtp.T = 8;
    mtp.g.hidden = kWidth;
    mtp.g.hc_count = kStreams;
    mtp.g.heads = 2;
    mtp.kv_state.cells = 128;  // a store that holds every position the cases hand over
    // ids 8, quads 32, rotary rows 16, then 8 rows.
    EXPECT_EQ(cudaMalloc(&staging, (8 + 32 + 16) * 4 + 8 * kRow * 4), cudaSuccess);
    mtp.ids_d = static_cast<int32_t*>(staging);
    mtp.quads_d = mtp.ids_d + 8;
    mtp.rope_d = mtp.quads_d + 32;
    mtp.rows_d = reinterpret_cast<float*>(mtp.rope_d + 16);
    mtp.layer_pass = [this](int64_t n, std::string&) {
      Pass p;
      p.n = n;
      p.ids.resize(static_cast<size_t>(n));
      int32_t quad = -1;
      float row = -1;
      EXPECT_EQ(cudaMemcpy(p.ids.data(), mtp.ids_d, static_cast<size_t>(n) * 4, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(cudaMemcpy(&quad, mtp.quads_d, 4, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(cudaMemcpy(&row, mtp.rows_d, 4, cudaMemcpyDeviceToHost), cudaSuccess);
      p.first_position = quad;
      p.first_row = static_cast<int64_t>(row);
      passes.push_back(p);
      return true;
    };
    for (int64_t p = 0; p < 64; ++p) next.push_back(100 + p);
  }
  ~Rig() {
    mtp.release();
    reader.state().residual = nullptr;
    cudaFree(rows);
    cudaFree(staging);
  }
  // The rows of a chunk of n tokens at `pos`, its rows from the start of `rows`.
  bool draft(int64_t n, int64_t pos, std::string& error) {
    return reader.draft_layer(mtp, rows, next.data() + pos, n, pos, error);
  }
};

// What the drafter was handed: every pass's rows of the chunk, positions and tokens in order.
void expect_fed(const std::vector<Pass>& passes, int64_t first_row, int64_t pos, int64_t n) {
  int64_t row = first_row, at = pos;
  for (const Pass& p : passes) {
    EXPECT_EQ(p.first_row, row);
    EXPECT_EQ(p.first_position, at);
    for (int64_t i = 0; i < p.n; ++i) EXPECT_EQ(p.ids[static_cast<size_t>(i)], 100 + at + i) << at + i;
    row += p.n;
    at += p.n;
  }
  EXPECT_EQ(row - first_row, n) << "rows fed";
}

// A chunk inside the drafter's window is fed whole in passes of min(T, 8) rows; with a ring of 8
// positions and the prompt ending at 100, the rows before position 100 - 8 - 64 = 28 are left
// out: a chunk wholly before it is done without a pass, one that reaches past it is fed from
// that position on.
TEST(DraftLayer, FeedsTheChunksRowsFromTheDraftersWindowOn) {
  struct Case {
    int64_t ring, n, pos;
    int64_t first_row, fed;  // the first row fed and how many
  };
  const Case cases[] = {
      {0, 10, 5, 0, 10},   // two passes, 8 and 2
      {8, 20, 0, 0, 0},    // positions 0..19: all before 28
      {8, 16, 20, 8, 8},   // positions 20..35: from 28 on
      {8, 1, 28, 0, 1},    // the window's first position
      {8, 1, 27, 0, 0},    // the one before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ring) + " " + std::to_string(c.n) + "@" + std::to_string(c.pos));
    Rig rig;
    rig.mtp.ctx_limit = c.ring;
    rig.mtp.prompt_end = 100;
    std::string error;
    ASSERT_TRUE(rig.draft(c.n, c.pos, error)) << error;
    EXPECT_EQ(error, "");
    expect_fed(rig.passes, c.first_row, c.pos + c.first_row, c.fed);
  }
}

// The reader declines without a text (and without a pass) where it cannot take the rows: no
// rows, a drafter on another card, a hybrid K/V, rows of another width, a reader without its
// model; the feed then hands the chunk to the drafter's own pass, whole.
TEST(DraftLayer, DeclinesWhatItCannotTakeAndTheDraftersOwnPassTakesIt) {
  const struct {
    const char* name;
    void (*spoil)(Rig&);
    bool own_pass;  // the drafter's own pass is run here (not on another card or width)
  } cases[] = {
      {"another card", [](Rig& r) { r.mtp.device = 1; }, false},
      {"hybrid K/V", [](Rig& r) { r.mtp.kv_state.is_k8v4 = 1; }, true},
      {"another width", [](Rig& r) { r.mtp.g.hidden = kWidth * 2; }, false},
      {"no model", [](Rig& r) { r.reader.bind_model(nullptr, nullptr, nullptr); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.spoil(rig);
    std::string error;
    EXPECT_FALSE(rig.draft(6, 3, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(rig.passes.empty());
    if (!c.own_pass) continue;
    ASSERT_TRUE(q::feed_draft_rows(rig.reader, rig.mtp, rig.rows, rig.next.data() + 3, 6, 3, error)) << error;
    expect_fed(rig.passes, 0, 3, 6);
  }
  Rig rig;
  std::string error;
  EXPECT_FALSE(rig.draft(0, 3, error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(rig.passes.empty());
}

}  // namespace
}  // namespace draft_layer_cases
}  // namespace trevik::test
