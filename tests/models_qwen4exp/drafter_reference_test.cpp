// The drafters of `trevik generate` on the conditioned dense pack held to references of their
// rows: the DFlash 2 drafter's hidden-state taps each window commits to the reference forward
// pass's mixer inputs, and each drafted block's head logits to the drafter's CPU model run over
// the engine's committed rows; the residual rows each window hands the MTP draft layer to the
// reference's streams after the last layer's write, and every draft step of the layer (each
// window's round and the further steps after it) to the reference draft layer. On a prompt long
// enough for the prompt reader, the DFlash 2 commit it makes, the drafter's cells after it and the
// block drafted next are held the same way, the taps to the reference's pass through the reader's
// roundings and then the windows'.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../support/dflash2_model.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "models/qwen4exp/draft/dflash_capture.h"
#include "models/qwen4exp/draft/mtp_capture.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "models/qwen4exp/prefill/prompt_capture.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/dflash_follow.h"
#include "tests/models_qwen4exp/dflash_pack.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/mtp_follow.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/dflash2_oracle.h"
#include "tests/support/follow_engine.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace drafter_reference_cases {
namespace {

namespace q = models::qwen4exp;
using testing_support::Dflash2Model;

constexpr int64_t kWidth = 2048, kVocab = 64;

dflash2_pack::PackShape drafter_shape() { return full_pack_drafts::conditioned_dflash_shape(); }
const tools::packgen::PackSpec& dflash_description() { return full_pack_drafts::conditioned_dflash_description(); }
const tools::packgen::PackSpec& mtp_description() { return full_pack_drafts::conditioned_mtp_description(); }

// The reference's rows at `positions` followed to the engine's: the mixer inputs of layers
// `layers` (one row of kWidth values each, position by position), or with no layers the streams
// after the last layer's write (one row of 4 x kWidth values a position), each over the engine
// row's largest value `scales[r]`. An Oracle of follow_engine: the ties it takes are kept in its
// Ties record.
class FollowedTaps {
 public:
  FollowedTaps(qwen4exp_ref::Forward& f, std::vector<int32_t> ids, std::vector<int64_t> positions,
               std::vector<int32_t> layers, std::vector<double> scales)
      : f_(&f), ids_(std::move(ids)), positions_(std::move(positions)), layers_(std::move(layers)),
        scales_(std::move(scales)) {}
  std::vector<double> run() {
    ties_.met.clear();
    std::vector<std::vector<double>> inputs;
    std::vector<double> streams;
    qwen4exp_ref::Forward::Taps taps;
    if (layers_.empty())
      taps.streams = &streams;
    else
      taps.mixer_inputs = &inputs;
    f_->set_taps(taps);
    f_->follow_ties(&ties_);
    (void)f_->logits(ids_);
    f_->follow_ties(nullptr);
    f_->set_taps({});
    std::vector<double> rows;
    size_t r = 0;
    for (const int64_t p : positions_) {
      if (layers_.empty()) {
        for (int64_t x = 0; x < 4 * kWidth; ++x)
          rows.push_back(streams.at(static_cast<size_t>(p * 4 * kWidth + x)) / scales_.at(r));
        ++r;
      }
      for (const int32_t l : layers_) {
        const std::vector<double>& in = inputs.at(static_cast<size_t>(l));
        for (int64_t x = 0; x < kWidth; ++x) rows.push_back(in[static_cast<size_t>(p * kWidth + x)] / scales_.at(r));
        ++r;
      }
    }
    return rows;
  }
  const std::vector<NearTie>& near_ties() const { return ties_.met; }
  void flip(int64_t index) { add_flip(ties_.flips, ties_.order, index); }
  int64_t flipped() const { return static_cast<int64_t>(ties_.order.size()); }
  int64_t flip_index(int64_t k) const { return ties_.order.at(static_cast<size_t>(k)); }

 private:
  qwen4exp_ref::Forward* f_;
  std::vector<int32_t> ids_;
  std::vector<int64_t> positions_;
  std::vector<int32_t> layers_;
  std::vector<double> scales_;
  qwen4exp_ref::Ties ties_;
};

// The largest magnitude of n values.
double largest(const float* v, int64_t n) {
  double top = 0;
  for (int64_t i = 0; i < n; ++i) top = std::max(top, std::fabs(static_cast<double>(v[i])));
  return top > 0 ? top : 1.0;
}

// The kept rows of a run's DFlash 2 commits (captures[commits[n]], in order; `ids` the positions
// the run read): every window's rows are committed at once, a commit's position and rows are its
// window's, and the rows before the next commit's position are the ones kept. Each kept row's taps
// (two a row, `targets` in order) are laid out over their largest values in `got` with those in
// `scales` and their positions in `positions`; the windows from commit `first_window` on are
// listed in `windows`. Fails the test on a commit whose rows are not two taps wide.
void collect_commit_taps(const std::vector<q::DflashCapture>& captures, const std::vector<size_t>& commits,
                         size_t ids, const std::vector<int32_t>& targets, size_t first_window,
                         std::vector<DraftedWindow>& windows, std::vector<int64_t>& positions,
                         std::vector<double>& scales, std::vector<float>& got) {
  for (size_t n = 0; n < commits.size(); ++n) {
    const q::DflashCapture& c = captures[commits[n]];
    ASSERT_EQ(c.hidden.size(), static_cast<size_t>(c.rows * kWidth * 2));
    const int64_t kept = n + 1 < commits.size() ? captures[commits[n + 1]].position - c.position
                                                : static_cast<int64_t>(ids) - c.position;
    if (n >= first_window) windows.push_back({c.position, c.rows, kept});
    for (int64_t i = 0; i < std::min(kept, c.rows); ++i) {
      positions.push_back(c.position + i);
      for (size_t j = 0; j < targets.size(); ++j) {
        const float* row = c.hidden.data() + (i * 2 + static_cast<int64_t>(j)) * kWidth;
        scales.push_back(largest(row, kWidth));
        for (int64_t x = 0; x < kWidth; ++x) got.push_back(static_cast<float>(row[x] / scales.back()));
      }
    }
  }
}

// generate_captured with, after the run, the fp16 cells of the session's one attention layer at
// every position the run read (keys, then values; position x KV heads x head width each) in
// `keys` and `values`.
GenerateRun generate_with_cells(q::Options o, std::vector<double>& keys, std::vector<double>& values) {
  namespace gen = models::qwen4exp::generate;
  std::vector<int64_t> generated;
  int dispatched = -1;
  std::vector<float> cells;
  const gen::StageList chain = dispatch_then(generated, dispatched, [&](gen::Context& c) {
    const auto* s = static_cast<const q::NativeState*>(c.native_state);
    if (s == nullptr || s->qsa_layers.size() != 1) return 1;
    const auto positions = static_cast<int64_t>(c.options->tokens.size() + generated.size()) - 1;
    cells = session_attention_cells(*s, c.shape.kv_heads, c.shape.head_width, positions);
    return cells.empty() ? 1 : 0;
  });
  GenerateRun r;
  testing::internal::CaptureStdout();
  const StagesRun run = run_stages(o, chain);
  r.out = testing::internal::GetCapturedStdout();
  r.err = run.err;
  r.code = dispatched != 0 ? dispatched : run.code;
  r.ids = qwen4exp_ref::output_ids(r.out);
  const auto half = static_cast<std::ptrdiff_t>(cells.size() / 2);
  keys.assign(cells.begin(), cells.begin() + half);
  values.assign(cells.begin() + half, cells.end());
  return r;
}

// The rows `got` (over their rows' largest values `scales`, `width` values each, row r at
// positions[r / per_position]) held to the reference's (FollowedTaps over `layers`) at `bound`,
// with the engine's side `side` taken and near ties followed; `name(r)` names row r.
void expect_rows_followed(qwen4exp_ref::Forward& f, const qwen4exp_ref::EngineSide& side,
                          const std::vector<int32_t>& ids, const std::vector<int64_t>& positions,
                          const std::vector<int32_t>& layers, const std::vector<double>& scales,
                          const std::vector<float>& got, int64_t width, double bound, const std::string& what,
                          const std::function<std::string(size_t)>& name) {
  f.take_engine_side(&side);
  FollowedTaps taps(f, ids, positions, layers, scales);
  const std::function<std::vector<double>(FollowedTaps&)> run = [](FollowedTaps& t) { return t.run(); };
  int ties = 0;
  const std::vector<double> want = follow_engine(taps, run, got.data(), bound, &ties, true);
  print_side_counts(f.side_counts());
  f.take_engine_side(nullptr);
  ASSERT_EQ(want.size(), got.size());
  double seen = 0;
  for (size_t r = 0; r < scales.size(); ++r) {
    double worst = 0;
    for (int64_t x = 0; x < width; ++x) {
      const size_t i = r * static_cast<size_t>(width) + static_cast<size_t>(x);
      worst = std::max(worst, std::fabs(want[i] - got[i]));
    }
    EXPECT_LE(worst, bound) << what << ", " << name(r);
    seen = std::max(seen, worst);
  }
  std::printf("%s: %zu rows within %.2g of their largest (bound %.2g), %d near ties taken the engine's way\n",
              what.c_str(), scales.size(), seen, bound, ties);
}

// The drafter's tap rows `got` (two a position, of the layers after `targets`, in order) held to
// the reference's at `bound`, as expect_rows_followed holds them.
void expect_taps_followed(qwen4exp_ref::Forward& f, const qwen4exp_ref::EngineSide& side,
                          const std::vector<int32_t>& ids, const std::vector<int64_t>& positions,
                          const std::vector<int32_t>& targets, const std::vector<double>& scales,
                          const std::vector<float>& got, double bound) {
  std::vector<int32_t> tap_layers;
  for (const int32_t t : targets) tap_layers.push_back(t + 1);
  expect_rows_followed(f, side, ids, positions, tap_layers, scales, got, kWidth, bound, "the taps", [&](size_t r) {
    return "the tap of layer " + std::to_string(targets[r % 2]) + " at position " + std::to_string(positions[r / 2]);
  });
}

class DrafterReference : public StageTest {
 protected:
  // `trevik generate` with `drafter` on its copy of the kept pack `suffix` (described by
  // `describe`): the prompt {7, 22, 41, 30}, `ids` ids in windows of up to `spec` rows, every
  // window after the first drafting (a draft-confidence scale of 0: ids - 1 windows of spec - 1
  // drafts, none accepted), the drafter's steps captured through `capture` and the windows' FP8
  // reads into `reads`. `o` is left as the run's options.
  template <typename Capture>
  GenerateRun drafted_run(const std::string& suffix, const tools::packgen::PackSpec& (*describe)(),
                          const std::string& drafter, void (*capture)(std::vector<Capture>*),
                          std::vector<Capture>& captures, std::vector<q::HcFp8Capture>& reads, q::Options& o,
                          int32_t spec, int32_t ids) {
    const std::string pack = tree_.path(drafter + ".trevik");
    std::string error;
    if (!pack_copy(qwen4exp_conditioned_dense_name() + suffix, describe, pack, error)) {
      ADD_FAILURE() << error;
      return {};
    }
    o = full_generate_options(pack);
    o.tokens = {7, 22, 41, 30};
    o.max_new = ids;
    o.spec = spec;
    o.drafter = drafter;
    platform::trace_settings().exp["cum_scale"] = 0.0;
    capture(&captures);
    q::hc_fp8_capture(&reads);
    GenerateRun r = generate_captured(o);
    q::hc_fp8_capture(nullptr);
    capture(nullptr);
    platform::trace_settings().exp.erase("cum_scale");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.ids.size(), static_cast<size_t>(ids)) << r.out;
    EXPECT_NE(r.out.find("drafts accepted 0 of " + std::to_string((ids - 1) * (spec - 1)) + " ("),
              std::string::npos)
        << r.out;
    return r;
  }

  TempTree tree_;
};

// `trevik generate` with the DFlash 2 drafter on the conditioned dense pack (gains near
// 1 / sqrt(fan-in), block scales that vary, norms near 1; the drafter's BF16 matrices at
// 1 / sqrt(fan-in), its norms 0.8 to 1.2), every window after the first drafting (a prompt of
// four tokens, three generated in windows of 2 rows: two blocks drafted, none accepted, so each
// decode window keeps its first row, and the second block reads the rings after the commit over
// the first block's cells), its commits and drafts captured (dflash_capture).
// - The taps: each row a window keeps, both target layers' taps (the mixer inputs of layers 1
//   and 3), held to the reference forward pass at kTapBound of the row's largest value, with
//   the engine's side of the windows' FP8 reads taken (their captures) and the near ties the
//   reads leave followed (follow_engine): 1.1e-7 measured, hence the bound (some nine times
//   that). None is taken here; a run of six ids takes one, at position 7 (the dense pack's row
//   reads hand no q8_1 blocks of their layer inputs), without which the taps of positions 7 and 8
//   lie 1.9e-3 to 3.9e-3 apart.
// - The drafts: the drafter's model (its weights the pack's drafter section, the target's
//   embedding and head the description's Q8_0 rows) commits the engine's captured rows and drafts
//   each block after the engine's anchor; each drafted row's 64 logits are held to the engine's
//   at kLogitBound of the row's largest logit, the drafted ids are the model's, and the
//   candidate selector's best score clears the next by ten times the bound, as the head's eighth
//   logit (the last candidate) clears the ninth (measured: 0.02 and 4.8e-5). The model takes the
//   engine's side of its roundings where its value lies within a window of the engine's code:
//   the commits' BF16 normed rows and FP16 cells, each draft's six BF16 rows a layer, its FP16
//   queries and block cells (Dflash2Model::kSideWindow, 1e-5 of a row's size; 71 taken here,
//   the widest 9.1e-7), the head's q8_1 codes and scales (kHeadSide; none off the model's here),
//   from the engine's final-normed rows; the counts are printed, and no code may lie apart. The
//   attention's FP16 weights, inside the kernel, are near ties the follow search takes (none
//   here). What is left is float against double sums: 1.1e-7 of the largest logit measured,
//   hence the bound (some nine times that). Without the engine's side the rows of a run of six
//   ids lie 2.6e-3 to 3.3e-3 apart: one FP16 cell of the commits' in six lies a place apart, from BF16 codes
//   of their normed rows that the engine's float sums round the other way, and the attention carries each
//   such cell into the drafts' BF16 rows.
// Planted faults (each run, then reverted): layer 0's value rows of the drafter's one KV head
// scaled by 1.01 in the model move every drafted row, by 4.1e-3 to 4.6e-3 (its codes then lie
// apart from the engine's), and in the engine (the block's value rows of the drafter's layer 0,
// the commits' left as they are; a run of six ids) by 3.2e-3 to 4.9e-3; layer 0's GDN value head
// 0's value rows scaled by 1.01 in the reference forward pass move every tap, by 2e-3 to 4.4e-3.
TEST_F(DrafterReference, DflashBlocksFollowTheDraftersModel) {
  constexpr double kTapBound = 1e-6;
  constexpr double kLogitBound = 1e-6;
  // Three ids: the prompt's windows, then two drafted blocks, the second after the commit that
  // overwrote the first block's cells (each further block costs the run some 1 CPU-s).
  constexpr int32_t kIds = 3;
  std::vector<q::DflashCapture> captures;
  std::vector<q::HcFp8Capture> reads;
  q::Options o;
  const GenerateRun r = drafted_run("_dflash2", &dflash_description, "dflash2", &q::dflash_capture, captures,
                                    reads, o, 2, kIds);
  if (HasFailure()) return;
  // The positions the run read: the prompt's and every generated id's but the last.
  std::vector<int32_t> ids(o.tokens.begin(), o.tokens.end());
  ids.insert(ids.end(), r.ids.begin(), r.ids.end() - 1);

  // Every window's rows are committed at once (early commits): a commit's position and rows are
  // its window's, and the rows before the next window's position are the ones kept. The dense
  // pack's windows read row by row, 9 reads a row (each layer's two and the output read).
  std::vector<size_t> commits, drafts;
  for (size_t k = 0; k < captures.size(); ++k) (captures[k].commit ? commits : drafts).push_back(k);
  ASSERT_EQ(commits.size(), 5u);
  ASSERT_EQ(drafts.size(), 2u);
  std::vector<DraftedWindow> windows;
  std::vector<int64_t> positions;
  std::vector<double> scales;
  std::vector<float> got;
  const std::vector<int32_t> targets = drafter_shape().targets;
  collect_commit_taps(captures, commits, ids.size(), targets, 0, windows, positions, scales, got);
  if (HasFatalFailure()) return;
  qwen4exp_ref::EngineSide side;
  ASSERT_TRUE(kept_side(reads, windows, side));
  ASSERT_EQ(side.positions.size(), ids.size());

  // The taps.
  qwen4exp_ref::Forward f(qwen4exp_conditioned_dense_description(), qwen4exp_ref::Shape{});
  expect_taps_followed(f, side, ids, positions, targets, scales, got, kTapBound);

  // The drafts.
  dflash2_pack::Pack drafter(drafter_shape());
  Dflash2Model& m = drafter.m;
  m.embed = f.matrix("token_embd.weight").all();
  m.head = f.matrix("output.weight").all();
  Dflash2Model::Rings rings = m.empty_rings();
  dflash_follow::Followed followed;
  for (const q::DflashCapture& c : captures) {
    if (c.commit) {
      dflash_follow::commit(m, rings, c, kWidth);
      if (::testing::Test::HasFatalFailure()) return;
      continue;
    }
    SCOPED_TRACE("the draft at " + std::to_string(c.position));
    dflash_follow::draft(m, rings, c, kVocab, kLogitBound, followed);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("the drafts: %zu blocks' rows within %.2g of their largest logit (bound %.2g), picks at least %.3g "
              "and the candidates' cut %.3g apart, %d near ties taken the engine's way\n",
              drafts.size(), followed.worst, kLogitBound, followed.narrowest, followed.cut, followed.ties);
  dflash_follow::expect_side_kept(m);
}

// `trevik generate` with the DFlash 2 drafter on the conditioned dense pack as above, its prompt
// of ten tokens long enough for the prompt reader: the nine before the last read in one chunk,
// whose taps go to the drafter in one commit through the same commit as a window's (the reader's
// float mixer inputs of layers 1 and 3), then four ids decoded in windows of up to 2 rows (the
// last prompt token's window, then three drafting after their commits, none accepted). Captured:
// the drafter's commits and drafts (dflash_capture), the reader's layer steps (prompt_capture), the
// windows' FP8 reads and, after the run, the attention layer's cells.
// - The prompt commit's rows are the reader's own mixer inputs, value for value.
// - The taps: the prompt commit's rows and each row a window keeps held to the reference forward
//   pass in its mixed mode (Forward::prompt_rows: the prompt's positions through the reader's
//   roundings, the windows' after them over the cells, GDN states and convolution history the
//   reader left), at kTapBound of the row's largest value, the engine's side of the reader's
//   16-bit codes taken from its captures (1244 taken, the widest 9.8e-5 of its 128 values'
//   largest, within Forward::kReaderWindow) and of its BF16 keys and values from its cells (their
//   fp16 values), of the BF16 rows its chunk writes into each GDN state from its state after the
//   chunk (one taken: layer 0's value head 22, column 31, the chunk's last row, 1.5e-7 of the
//   value from its midpoint), and of the windows' FP8 reads and fp16 cells from theirs, the near
//   ties left followed (none taken here). What is left is float against double
//   sums: 2e-7 of the row's largest measured, hence the bound (some five times that). Without the
//   state's code that column of the state lies a BF16 step off, which no row of the reader shows
//   (the chunk does not read its own writes back); the windows read it, and at position 11 one
//   8-bit code of the GDN output turns on it: that row's taps lie 1.4e-3 and 2.6e-3 apart
//   (three ids decoded). Without the cells' side one value cell of position 2 lies a code off,
//   and the attention outputs of positions 9 and 10 1.9e-4 of their largest apart (after every
//   tap, so the taps pass still; the output read's BF16 codes count them among the FP8 reads'
//   apart, 1489 then, 598 now: those of position 9's, whose last FFN output lies 3.8e-3 off
//   still, from an 8-bit code of its input 2.9e-8 from its midpoint, a near tie the follow search
//   has no cause to take where no tap reads it).
// - The cells: after the prompt commit the drafter's model (committing the engine's rows, taking
//   the engine's side of its BF16 normed rows and FP16 cells where near, as the windows' commits
//   above) holds each of the commit's 4608 FP16 key and value cells as the engine's, code for
//   code, and no code of the drafter's lies apart.
// - The drafts after the prompt commit and the windows' commits: held to the model as the
//   windows' above, their rows at kLogitBound of their largest logit (1.2e-7 measured), the
//   drafted ids the model's, the picks 0.28 and the head's cut 3.6e-3 apart (at least ten times
//   the bound).
// Planted faults (each run, then reverted): the value rows of the drafter's layer 0 KV head 0
// scaled by 1.01 in the engine's prompt-lane commit only lay 1152 of the commit's cells off the
// engine's code (by up to 1e-2 of their head row's largest) and move the three drafted blocks'
// rows by 3.1e-3 to 5.2e-3 (the taps' check passing still); layer 0's GDN value head 0's value
// rows scaled by 1.01 in the reference move every tap, the reader's and the windows', by 1.4e-3
// to 5.3e-3; the reader's GDN state of layer 0's value head 0 scaled by 1.01 after its
// chunk in the engine (its capture taken after the fault) moves every window's taps, by 2.1e-3
// to 3.9e-3 (the state's codes taken then cannot carry it).
TEST_F(DrafterReference, DflashPromptCommitFollowsTheDraftersModel) {
  constexpr double kTapBound = 1e-6;
  constexpr double kLogitBound = 1e-6;
  constexpr int64_t kPrompt = 9;  // the positions the prompt reader reads
  const std::string pack = tree_.path("dflash2.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy(qwen4exp_conditioned_dense_name() + "_dflash2", &dflash_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41, 30, 5, 63, 12, 48, 19, 33};
  o.max_new = 4;
  o.spec = 2;
  o.drafter = "dflash2";
  o.prefill_chunk = 16;
  o.prefill_given = true;
  std::vector<q::DflashCapture> captures;
  std::vector<q::PromptCapture> steps;
  std::vector<q::HcFp8Capture> reads;
  platform::trace_settings().exp["cum_scale"] = 0.0;
  q::dflash_capture(&captures);
  q::prompt_capture(&steps);
  q::hc_fp8_capture(&reads);
  std::vector<double> keys, values;
  const GenerateRun r = generate_with_cells(o, keys, values);
  q::hc_fp8_capture(nullptr);
  q::prompt_capture(nullptr);
  q::dflash_capture(nullptr);
  platform::trace_settings().exp.erase("cum_scale");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.ids.size(), 4u) << r.out;
  EXPECT_NE(r.err.find("trevik generate: prefill 9 tokens in 1 chunk"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("drafts accepted 0 of "), std::string::npos) << r.out;
  std::vector<int32_t> ids(o.tokens.begin(), o.tokens.end());
  ids.insert(ids.end(), r.ids.begin(), r.ids.end() - 1);

  // The reader's steps: two a layer over the prompt's rows.
  ASSERT_EQ(steps.size(), 8u);
  for (const q::PromptCapture& c : steps) ASSERT_EQ(c.tokens, kPrompt);
  std::vector<size_t> commits, drafts;
  for (size_t k = 0; k < captures.size(); ++k) (captures[k].commit ? commits : drafts).push_back(k);
  ASSERT_GE(commits.size(), 2u);
  ASSERT_FALSE(drafts.empty());
  const q::DflashCapture& prompt = captures[commits.front()];
  ASSERT_EQ(prompt.position, 0);
  ASSERT_EQ(prompt.rows, kPrompt);
  ASSERT_EQ(captures[commits[1]].position, kPrompt);
  const std::vector<int32_t> targets = drafter_shape().targets;
  ASSERT_EQ(prompt.hidden.size(), static_cast<size_t>(kPrompt * kWidth * 2));
  int64_t unlike = 0;
  for (int64_t i = 0; i < kPrompt; ++i)
    for (size_t j = 0; j < targets.size(); ++j) {
      const std::vector<float>& input = steps[static_cast<size_t>(2 * (targets[j] + 1))].input;
      for (int64_t x = 0; x < kWidth; ++x)
        unlike += prompt.hidden[static_cast<size_t>((i * 2 + static_cast<int64_t>(j)) * kWidth + x)] !=
                  input[static_cast<size_t>(i * kWidth + x)];
    }
  EXPECT_EQ(unlike, 0) << "values of the prompt commit that are not the reader's mixer inputs";

  // The taps of every position kept: the prompt commit's, then the windows'.
  std::vector<DraftedWindow> windows;
  std::vector<int64_t> positions;
  std::vector<double> scales;
  std::vector<float> got;
  collect_commit_taps(captures, commits, ids.size(), targets, 1, windows, positions, scales, got);
  if (HasFatalFailure()) return;
  // The windows' reads after the prompt's positions, which the reader reads without them.
  qwen4exp_ref::EngineSide side;
  side.positions.resize(static_cast<size_t>(kPrompt));
  ASSERT_TRUE(kept_side(reads, windows, side));
  ASSERT_EQ(side.positions.size(), ids.size());
  // The attention layer's cells: the reader's of the prompt's positions, the windows' after them.
  side.keys.push_back(std::move(keys));
  side.values.push_back(std::move(values));
  qwen4exp_ref::Forward f(qwen4exp_conditioned_dense_description(), qwen4exp_ref::Shape{});
  const qwen4exp_ref::Forward::ReaderSide reader = reader_side_of(steps, {});
  f.prompt_reader(true);
  f.prompt_rows(kPrompt);
  f.take_reader_side(&reader);
  expect_taps_followed(f, side, ids, positions, targets, scales, got, kTapBound);
  f.take_reader_side(nullptr);
  f.prompt_rows(0);
  f.prompt_reader(false);

  // The commits and drafts through the drafter's model.
  dflash2_pack::Pack drafter(drafter_shape());
  Dflash2Model& m = drafter.m;
  m.embed = f.matrix("token_embd.weight").all();
  m.head = f.matrix("output.weight").all();
  Dflash2Model::Rings rings = m.empty_rings();
  dflash_follow::Followed followed;
  for (const q::DflashCapture& c : captures) {
    if (c.commit) {
      dflash_follow::commit(m, rings, c, kWidth);
      if (::testing::Test::HasFatalFailure()) return;
      if (&c != &prompt) continue;
      // The prompt commit's cells in the model's rings against the engine's, code for code.
      const int64_t kvw = m.kvw();
      ASSERT_EQ(c.cells.size(), rings.k.size());
      int64_t off = 0;
      double worst = 0;
      for (size_t l = 0; l < rings.k.size(); ++l) {
        ASSERT_EQ(c.cells[l].size(), static_cast<size_t>(2 * kPrompt * kvw));
        for (int plane = 0; plane < 2; ++plane)
          for (int64_t i = 0; i < kPrompt; ++i) {
            const std::vector<double>& ring = plane == 0 ? rings.k[l] : rings.v[l];
            const uint16_t* engine = c.cells[l].data() + (plane * kPrompt + i) * kvw;
            const double* model = ring.data() + ((c.position + i) % m.ring) * kvw;
            for (int64_t h = 0; h < m.kv_heads; ++h) {
              double top = 0;
              for (int64_t x = 0; x < m.hd; ++x)
                top = std::max(top, std::fabs(qwen4exp_ref::half_value(engine[h * m.hd + x])));
              for (int64_t x = 0; x < m.hd; ++x) {
                const double e = qwen4exp_ref::half_value(engine[h * m.hd + x]), v = model[h * m.hd + x];
                off += e != v;
                worst = std::max(worst, std::fabs(e - v) / std::max(top, 1e-30));
              }
            }
          }
      }
      EXPECT_EQ(off, 0) << "of the prompt commit's cells off the engine's code (the widest " << worst
                        << " of its head row's largest)";
      std::printf("the prompt commit's %lld cells: %lld off the engine's code (widest %.3g of its head row's largest)\n",
                  static_cast<long long>(2 * kPrompt * kvw * static_cast<int64_t>(rings.k.size())),
                  static_cast<long long>(off), worst);
      continue;
    }
    SCOPED_TRACE("the draft at " + std::to_string(c.position));
    dflash_follow::draft(m, rings, c, kVocab, kLogitBound, followed);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("the drafts after the prompt: %zu blocks' rows within %.2g of their largest logit (bound %.2g), picks "
              "at least %.3g and the candidates' cut %.3g apart, %d near ties taken the engine's way\n",
              drafts.size(), followed.worst, kLogitBound, followed.narrowest, followed.cut, followed.ties);
  dflash_follow::expect_side_kept(m);
}

// `trevik generate` with the MTP draft layer on the conditioned dense pack, every window after
// the first drafting (a prompt of four tokens, three generated in windows of up to 4 rows: two
// windows of three drafts, none accepted; the second round reads the draft layer's cells that
// the first round's window left, so a third shows nothing more), the rows each window hands the
// draft layer captured (mtp_capture): each row a window keeps, its residual rows (the four
// streams after the last layer's write) held to the reference's at kRowBound of the row's
// largest value, the engine's side of the windows' FP8 reads taken (the draft layer's own FP8
// reads, of its mixes, left out) and the near ties they leave followed, as the DFlash taps
// above: 2e-7 measured, no tie taken here (one in a run of six ids), hence the bound (some five
// times that). The attention layer's KV head 0 value rows scaled by 1.01 in the reference (run,
// then reverted) move every row, by 8.8e-4 to 1.7e-3.
void mtp_rows_check(const q::Options& o, const GenerateRun& r, const std::vector<q::MtpCapture>& captures,
                    std::vector<q::HcFp8Capture> reads) {
  constexpr double kRowBound = 1e-6;
  std::vector<int32_t> ids(o.tokens.begin(), o.tokens.end());
  ids.insert(ids.end(), r.ids.begin(), r.ids.end() - 1);
  std::vector<DraftedWindow> windows;
  std::vector<int64_t> positions;
  std::vector<double> scales;
  std::vector<float> got;
  for (const q::MtpCapture& c : captures) {
    ASSERT_EQ(c.hidden.size(), static_cast<size_t>(c.rows) * 4 * kWidth);
    windows.push_back({c.position, c.rows, c.kept});
    for (int64_t i = 0; i < c.kept; ++i) {
      positions.push_back(c.position + i);
      const float* row = c.hidden.data() + i * 4 * kWidth;
      scales.push_back(largest(row, 4 * kWidth));
      for (int64_t x = 0; x < 4 * kWidth; ++x) got.push_back(static_cast<float>(row[x] / scales.back()));
    }
  }
  // The draft layer's own FP8 reads (of its mixes, not the target's) are captured among the
  // windows'; the target's are those of the first window's matrices.
  ASSERT_FALSE(windows.empty());
  std::vector<const void*> target_reads;
  for (size_t k = 0; k < static_cast<size_t>(9 * windows.front().rows) && k < reads.size(); ++k)
    target_reads.push_back(reads[k].down);
  const size_t captured = reads.size();
  reads.erase(std::remove_if(reads.begin(), reads.end(),
                             [&](const q::HcFp8Capture& c) {
                               return std::find(target_reads.begin(), target_reads.end(), c.down) ==
                                      target_reads.end();
                             }),
              reads.end());
  std::printf("%zu of the %zu FP8 reads captured are the target's\n", reads.size(), captured);
  // The last window, whose rows no draft follows: the reads left over.
  size_t handed = 0;
  for (const DraftedWindow& w : windows) handed += static_cast<size_t>(9 * w.rows);
  const int64_t end = windows.back().position + windows.back().kept;
  if (end < static_cast<int64_t>(ids.size()) && handed < reads.size())
    windows.push_back({end, static_cast<int64_t>((reads.size() - handed) / 9), static_cast<int64_t>(ids.size()) - end});
  qwen4exp_ref::EngineSide side;
  ASSERT_TRUE(kept_side(reads, windows, side));
  ASSERT_EQ(side.positions.size(), ids.size());
  qwen4exp_ref::Forward f(qwen4exp_conditioned_dense_description(), qwen4exp_ref::Shape{});
  expect_rows_followed(f, side, ids, positions, {}, scales, got, 4 * kWidth, kRowBound,
                       "the draft layer's residual rows",
                       [&](size_t i) { return "position " + std::to_string(positions[i]); });
}

// `trevik generate` with the MTP draft layer as above (three windows of up to 4 rows, each after
// the first drafting three tokens: the round's and two further steps, none accepted), the draft
// layer's final-read rows and head logits of each window it drafts after and of each further
// step captured (mtp_capture) with the FP8 reads of the run (hc_fp8_capture), held to the
// reference draft layer (Forward::mtp_logits) over the engine's captured residual rows and the
// tokens after them:
// - each round's drafted row (the window's last kept row, which the round reads after the
//   layer's keys and values of every position before it);
// - each further step k, a row after the chain of positions that reads the row step k - 1 handed
//   it (the engine's captured row) with the draft before it, one position on, after the keys and
//   values of the rows it follows (Forward::mtp_logits' tree of drafts); and the row it read held
//   to the streams the reference's step k - 1 left (the round's accepted row for step 1, step 1's
//   own for step 2) at kRowBound of its largest value;
// each drafted row's 64 logits at kLogitBound of the row's largest logit, its final-read row at
// kRowBound of its largest value, its first logit clearing the second by ten times the bound
// (0.063 measured) and its drafted id the reference's pick. The engine's side of the draft
// layer's own FP8 reads is taken, the steps' three a step: their E4M3 codes within
// Forward::kSideWindow of a midpoint, n's BF16 codes within it of their stream's largest value
// past the half step (Forward::stream_code; 11424 met, 18 taken the engine's way, the widest
// 1.1e-7, none apart). The near 8-bit codes of the products that end the layer's attention and
// MoE blocks (o_proj's input, each pick's and the shared expert's SwiGLU rows) are the engine's
// where its block outputs, captured with the rounds and steps and handed as the MLP and mixer
// reads' folded-in rows, hold their moves (167 met, 1 taken here; a run of six ids took 3 of
// 417, the widest 1e-6, and without them three steps' rows or the rows they follow lay 1.5e-3 to
// 4e-3 apart); the other near ties (the 8-bit codes of the layer's inputs, its fp16 cells, the
// experts' input rows) are followed row by row, none taken here (one run of the reference).
// What is left is float against double sums: 9.7e-8 of the largest logit for the rounds and
// 7.2e-8 for the steps, 9.6e-8 of the final rows' largest and 1.6e-7 of the handed rows' (a run
// of six ids: 1.1e-7, 1e-7, 1.1e-7 and 2e-7), hence the bounds (some five to ten times that).
// Planted faults (each run, then reverted): the draft layer's routed expert 0's output scaled by
// 1.01 in the reference moves the rounds' logits by 2.8e-3 to 3.9e-3 and final rows by 1.3e-3 to
// 1.4e-3, the steps' by 1.6e-3 to 3.1e-3 and 4.3e-4 to 1.9e-3, and the rows handed to the steps by
// 2.3e-4 to 5.4e-4; the layer's KV head 0 value rows scaled by 1.01 in the reference move the
// rounds' logits by 4.4e-3 to 5.8e-3 and final rows by 2.2e-3 to 2.3e-3, the steps' by 3.3e-3 to
// 4.9e-3 and 1.6e-3 to 2.9e-3, and the rows handed to the steps by 9e-4 to 1.5e-3: every drafted
// row fails. In the engine (a run of six ids), the value rows of KV head 0 scaled after v_proj in
// the further steps only moved every step's logits by 2.7e-3 to 7e-3 and final rows by 1.4e-3 to
// 3.1e-3, and the rows handed to step 2 by 8.1e-4 to 1.6e-3 (the rounds within 1.1e-7 still).
void mtp_drafts_check(const q::Options& o, const GenerateRun& r, const std::vector<q::MtpCapture>& captures,
                      std::vector<q::HcFp8Capture> reads, int32_t steps) {
  std::vector<int32_t> full(o.tokens.begin(), o.tokens.end());
  full.insert(full.end(), r.ids.begin(), r.ids.end());
  mtp_follow::expect_drafts_follow(mtp_description(), full, captures, std::move(reads), steps,
                                   full.size() - o.tokens.size() - 1);
}

// Both MTP checks above over one run: the rows each window hands the draft layer, and the
// layer's drafted rows.
TEST_F(DrafterReference, MtpRowsAndDraftsFollowTheReference) {
  // Three drafts a window: the round's and two further steps, the second reading a step's rows.
  constexpr int32_t kMtpSteps = 3;
  // Three ids: the first window's, then two drafting rounds, the second after the cells the
  // first round's window left (each further round costs the run some 2 CPU-s).
  constexpr int32_t kIds = 3;
  std::vector<q::MtpCapture> captures;
  std::vector<q::HcFp8Capture> reads;
  q::Options o;
  const GenerateRun r =
      drafted_run("_mtp", &mtp_description, "mtp", &q::mtp_capture, captures, reads, o, kMtpSteps + 1, kIds);
  if (HasFailure()) return;
  {
    SCOPED_TRACE("the rows handed to the draft layer");
    mtp_rows_check(o, r, captures, reads);
  }
  SCOPED_TRACE("the drafted rows");
  mtp_drafts_check(o, r, captures, reads, kMtpSteps);
}

}  // namespace
}  // namespace drafter_reference_cases
}  // namespace trevik::test
