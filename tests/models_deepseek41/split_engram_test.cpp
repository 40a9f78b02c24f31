// Engram layers of a prompt chunk on a model cut over two cards: each card stages its own Engram
// layer's rows (gathers, staging stream, dequantization) and the second card's are those of the
// decode windows too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/prefill.h"
#include "models/deepseek41/session.h"
#include "tests/models_deepseek41/loaded_pack.h"

namespace trevik::models::deepseek41 {
namespace {

// The running state and every layer's cache cells of the first `positions` positions.
std::vector<uint8_t> state_image(Session& s, int64_t positions) {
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

// A 3-layer pack of Engram layers 2 and 0 (bigrams and trigrams, two heads) cut in front of
// layer 2 (the second card's Engram layer), the table in RAM: a 4-row prompt read in chunks of 2
// leaves the state that decode windows of 2 rows leave, to the bit, with the rows dequantized on
// the cards and then, read again from 2, on the host. The second card's Engram layer is staged
// while the first card's layers run, from gathers begun before them.
TEST(Ds41PromptSplitEngram, EachCardStagesItsEngramLayerAsTheWindowsRead) {
  test::Ds41LoadedPack m("5090:sm2:8g,5090:sm2:8g");
  m.split = true;
  m.cut = 2;
  m.shape.layers = 3;
  m.shape.compress_ratios = {0, 0, 0};
  m.shape.engram = true;
  m.shape.engram_layers = {2, 0};
  m.shape.ngram_size = 3;
  m.shape.heads_per_ngram = 2;
  m.shape.geometry = {{"swiglu_clamp_exp", "[7, 7, 7]"}, {"swiglu_clamp_shexp", "[9.5, 9.5, 9.5]"}};
  m.ple_io = "ram";
  std::string error;
  ASSERT_TRUE(m.open("fp16", error)) << error;
  ASSERT_EQ(m.model->cut, 2);
  m.model->prompt_chunk_rows = 2;
  Session& s = m.session();
  const std::vector<int32_t> ids = {42, 300, 7, 131};
  const int32_t rows = static_cast<int32_t>(ids.size());
  for (int64_t p = 0; p < rows; p += 2)
    ASSERT_TRUE(s.run_step(ids.data() + p, 2, p, false, nullptr, nullptr, error)) << error;
  const std::vector<uint8_t> windows = state_image(s, rows);
  for (int host = 0; host < 2; ++host) {
    SCOPED_TRACE(host ? "dequantized on the host" : "dequantized on the cards");
    m.model->prompt_engram_host = host != 0;
    const int64_t start = host ? 2 : 0;
    model::PrefillRequest r;
    r.ids = ids.data() + start;
    r.count = rows - static_cast<int32_t>(start);
    r.start = start;
    r.remaining = 13;  // kept for the next read
    const model::Result res = s.prefill_chunk(r);
    ASSERT_EQ(res.code, 0) << res.message;
    ASSERT_NE(s.prefill(), nullptr);
    EXPECT_EQ(s.history(), ids);
    EXPECT_TRUE(state_image(s, rows) == windows);
    // Each card's gathers: the first read's two chunks issue their own and the look-ahead of
    // the second once (2 a card), the read from 2 its own (1 a card). Layer 2's rows are staged
    // on the second card once layer 0's are applied on the first, in every chunk; the host
    // dequantizes one piece a card.
    EXPECT_EQ(s.prefill()->engram_gathers, host ? 6 : 4);
    EXPECT_EQ(s.prefill()->engram_staged_ahead, host ? 3 : 2);
    EXPECT_EQ(s.prefill()->engram_host_pieces, host ? 2 : 0);
  }
}

}  // namespace
}  // namespace trevik::models::deepseek41
