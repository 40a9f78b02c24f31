// A prompt read long enough for the tail cut, on a 3-layer pack whose last layer (a compressor
// of ratio 1) is the tail: read once with the cut and once reading every row (--no-prompt-skip),
// the window after each read against the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/prefill.h"
#include "tests/models_deepseek41/loaded_pack.h"

namespace trevik::models::deepseek41 {
namespace {

// The read's target: 1 row past the 255 the tail keeps (one tail layer: 127 rows of its window
// and the 128 positions decoding attends to), so the cut lies 1 row in. The chunk read stops
// where the rows left short end (the target less the 128 positions decoding attends to) and
// counts the rest as rows still to come: the window after it, the first of those rows, reaches
// back through the tail layer's window to the first row the cut keeps, and no further. The
// shortest target with a cut: the chunk's 128 rows make one MMQ tile of the attention's
// products (132 rows would make two of 80).
constexpr int32_t kSkipPrompt = 256;
constexpr int64_t kSkipCut = kSkipPrompt - 127 - 128;
constexpr int32_t kSkipRead = kSkipPrompt - 128;

struct SkipRead {
  std::string error;
  std::vector<float> logits;
  int32_t pick = -1;
  int64_t left_out = 0;     // rows the prompt path left out of the tail
  int64_t short_below = 0;  // the session's bound of rows left short
  bool batched = false;     // the read went through the batched attention
};

// One read of the prompt's first kSkipRead rows from position 0 as one chunk, the rows up to
// kSkipPrompt counted as still to come after it, then the window of `next` at its end.
SkipRead skip_read(Session& s, const std::vector<int32_t>& prompt, int32_t next) {
  SkipRead out;
  model::PrefillRequest p;
  p.ids = prompt.data();
  p.count = kSkipRead;
  p.start = 0;
  p.remaining = kSkipPrompt;
  p.after = kSkipPrompt - kSkipRead;
  const int64_t before = s.prefill() ? s.prefill()->tail_rows_left_out : 0;
  model::Result r = s.prefill_chunk(p);
  if (r.code != 0) {
    out.error = r.message;
    return out;
  }
  if (s.prefill() == nullptr) {
    out.error = "the read kept no prompt path";
    return out;
  }
  out.left_out = s.prefill()->tail_rows_left_out - before;
  out.batched = s.ops().attn_batch_open();
  out.short_below = s.short_rows_below();
  model::DecodeRequest w;
  w.tokens = &next;
  w.count = 1;
  w.position = p.count;
  w.last_pick = &out.pick;
  out.logits.assign(512, 0.0f);
  w.logits = out.logits.data();
  r = s.decode_window(w);
  if (r.code != 0) out.error = r.message;
  return out;
}

// The cut of a read of 2 rows at 0 through the prompt path itself, by the rows still to follow:
// start + 2 + following - 255 rows are left out (both at most), none when the read asks for
// every row (following < 0); a load with --no-prompt-skip leaves none out either (the read
// below). Each chunk's timing line names the rows it left out and the tail layer.
// Then, on the same load, the cut read leaves the first row out of layer 2's attention and FFN
// (its compressor still takes its rows), and the session records that rows below 256 - 128 are
// short. Reading every row leaves nothing out and nothing short. The window after either read,
// at the short rows' bound, sees the same caches: layer 2's window rows of positions 1 on
// (a cut one row longer would take the first) and compressed rows of every position, and the
// layers before the tail are untouched by the cut. So its logits are the same bit for bit (the
// same kernels on the same rows), and so is the draw.
TEST(Ds41PromptSkip, TheCutFollowsTheRowsStillToComeAndACutReadGivesTheLogitsOfReadingEveryRow) {
  test::Ds41LoadedPack pack;
  pack.shape.compress_ratios = {0, 0, 1};
  std::string error;
  ASSERT_TRUE(pack.open("fp16", error)) << error;
  DsModel& m = *pack.model;
  ASSERT_TRUE(m.request.prompt_skip);
  {
    SCOPED_TRACE("the rows still to come");
    Session& s = pack.session(0);
    // Through the batched attention: the tail layer's compressor alone takes the rows left out.
    const int32_t saved_batch = m.prompt_batch_rows;
    m.prompt_batch_rows = 2;
    std::unique_ptr<Prefill> p = make_prefill(m, &s.ops(), s.stream(), 2, error);
    m.prompt_batch_rows = saved_batch;
    ASSERT_NE(p, nullptr) << error;
    const std::vector<int32_t> ids = {42, 300};
    const struct {
      int64_t following, left_out;
    } cases[] = {{253, 0}, {254, 1}, {400, 2}, {-1, 0}};
    for (const auto& c : cases) {
      std::vector<int32_t> history;
      const int64_t before = p->tail_rows_left_out;
      ::testing::internal::CaptureStderr();
      const bool ok = p->read_tokens(ids.data(), 2, 0, c.following, history, error, nullptr, 0);
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ok) << error;
      const std::string what = "following " + std::to_string(c.following);
      EXPECT_EQ(p->tail_rows_left_out - before, c.left_out) << what;
      EXPECT_EQ(p->rows_left_short(), c.left_out > 0) << what;
      EXPECT_EQ(history, ids) << what;
      const std::string named = "prefill chunk of 2 tokens, " + std::to_string(c.left_out) + " of them to layer 2: ";
      EXPECT_NE(log.find(c.left_out > 0 ? named : std::string("prefill chunk of 2 tokens: ")), std::string::npos)
          << what << "\n" << log;
    }
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // A path sized for the read's target reads its attention through the batched attention, so
  // the cut rows' attention at the tail layer is left out too and only its compressor takes them.
  const int32_t saved_batch = m.prompt_batch_rows;
  m.prompt_batch_rows = 256;

  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < kSkipRead; ++i) prompt.push_back((7 + 37 * i) % 512);
  const int32_t next = 5;

  const SkipRead cut = skip_read(pack.session(0), prompt, next);
  ASSERT_EQ(cut.error, "");
  // A read that starts inside the short rows is refused before anything changes; the window at
  // the bound went on above.
  {
    model::PrefillRequest p;
    p.ids = prompt.data() + 10;
    p.count = 4;
    p.start = 10;
    p.remaining = kSkipPrompt - 10;
    const model::Result r = pack.session(0).prefill_chunk(p);
    EXPECT_EQ(r.code, model::Result::kFailed);
    EXPECT_EQ(r.message,
              "deepseek41: that position's rows were left short by a prompt read: state is saved or resumed only "
              "at a read's stop");
    EXPECT_EQ(pack.session(0).history().size(), static_cast<size_t>(kSkipRead) + 1);
    EXPECT_EQ(pack.session(0).short_rows_below(), kSkipPrompt - 128);
    // So is a decode window there.
    model::DecodeRequest w;
    w.tokens = prompt.data() + 10;
    w.count = 1;
    w.position = 10;
    const model::Result d = pack.session(0).decode_window(w);
    EXPECT_EQ(d.code, model::Result::kFailed);
    EXPECT_EQ(d.message, r.message);
    EXPECT_EQ(pack.session(0).history().size(), static_cast<size_t>(kSkipRead) + 1);
  }
  m.request.prompt_skip = false;  // as --no-prompt-skip loads it
  const SkipRead every = skip_read(pack.session(0), prompt, next);
  m.request.prompt_skip = true;
  m.prompt_batch_rows = saved_batch;
  ASSERT_EQ(every.error, "");

  // Both reads' paths reach the batched attention's bound (256 rows here: the target, and the
  // least chunk a path is made for).
  EXPECT_TRUE(cut.batched);
  EXPECT_TRUE(every.batched);
  EXPECT_EQ(cut.left_out, kSkipCut);
  EXPECT_EQ(cut.short_below, kSkipPrompt - 128);
  EXPECT_EQ(every.left_out, 0);
  EXPECT_EQ(every.short_below, 0);
  EXPECT_EQ(cut.pick, every.pick);
  EXPECT_EQ(std::memcmp(cut.logits.data(), every.logits.data(), cut.logits.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace trevik::models::deepseek41
