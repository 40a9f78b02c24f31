// `trevik generate` on qwen35 packs against the CPU forward pass: the printed ids and every
// step's logits, with the prompt read in chunks and one token at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/engine_run.h"
#include "tests/support/qwen35/oracle.h"

namespace trevik::test {
namespace {

// Every step's logits are held to the forward pass's within a share of the step's largest |logit|,
// set by the pack with its reason below.

// Prompt chunks of F8 and NVFP4-planes packs multiply E4M3 or E2M1 rows: where the engine's rows
// and the forward pass's differ by a bf16 step, a code may round the other way, which moves that
// value by a step of the coarse grid (1/16 of it in E4M3, up to a third in E2M1). The states and
// cells such chunks leave differ by a few percent more than those of 8-bit chunks, on top of the
// GDN prompt pass's (kGdnTolerance): 4.59% the worst seen after E4M3 chunks, 11.8% after E2M1
// chunks (left unmodelled, the E2M1 rounding alone moved the logits by 24%).
constexpr double kF8ChunkTolerance = 6e-2;
constexpr double kFp4ChunkTolerance = 1.3e-1;

// Routing whose last pick leads the first expert left out by less than this share of its
// probability may go the other way in the engine (a flip was seen at 2%, none above). At a step whose logits
// the engine wrote, the forward pass follows the engine's way; elsewhere the two passes part
// there, and nothing after it is compared.
constexpr double kRouteMargin = 3e-2;

// Packs the forward pass models in full (Q8_0 matrices through MMQ on 8-bit input blocks, fp16
// cells, the decode attention's fp16 query, its per-block base-2 softmax with fp16 probabilities
// and its split merge): a row's logits follow within float rounding of the forward pass's double
// sums (1.6e-7 of the scale seen), unless one of the row's 8-bit input codes sits where the
// engine's float value and the forward pass's double value fall on two sides of a rounding step:
// that input then moves by 1/127 of its block's largest value, and the logits by up to 1.4% of
// their scale (two rows in 16 seen). Such rows are held to kCodeFlipTolerance, and at most a
// quarter of a run's rows may be such rows.
constexpr double kModelledRowTolerance = 1e-5;
constexpr double kCodeFlipRowShare = 0.25;
constexpr double kCodeFlipTolerance = 2e-2;

// Packs whose decode windows multiply bf16 rows (F8_E4M3 and NVFP4-planes matrices, and the mixed
// pack): every row follows the forward pass within float rounding (1e-7 of the scale) until an
// input value sits where the engine's float value and the forward pass's double value fall on two
// sides of a rounding step (a bf16 step, or an 8-bit code of the mixed pack's Q8_0 value
// projection). Where that is an input of the attention's projections, the row's K and V differ by
// a rounding step, and most of that cell's fp16 values round the other way; every later row reads
// the cell, and its logits stay off by 0.2% to 0.8% of their scale (0.76% the worst seen: the
// serial packs' position 18 in F8 and 7 and 18 in NVFP4, the mixed pack's position 0). Packs
// without such a cell are held as the fully modelled ones, with their flipped rows within this
// bound (the chunked F8 and NVFP4 packs: one row in 16, 0.29% of the scale at most).
constexpr double kBf16FlipTolerance = 1.5e-2;

// Packs with routed experts (moe, moe_serial). In decode windows the expert tiles sum NVFP4
// products of 2048 fp32 values in float, in an order of their own, and land within about 3e-7 of
// the routed rows' scale of the forward pass's double sums (as RoutedExperts measures them): about
// 1e-3 of a bf16 step of the residual, so in every row a few of the 2048 residual values round to
// the other bf16 neighbour, and the logits follow by 0.7% to 1.4% of their scale (1.04% the worst
// seen read token by token; 1.41% after a prompt read in chunks, whose experts take the prompt
// form's two-term NVFP4 rows).
constexpr double kRoutedFlipTolerance = 2e-2;

// Packs with a GDN layer (hybrid, hybrid_serial, nvfp4_hybrid_serial). Read token by token, rows
// follow within float rounding (2.4e-7 of the scale) but where a residual value after the GDN
// layer sits nearer a bf16 tie than the window's float sums lie from the forward pass's double
// ones, and the engine rounds it the other way: one such value moves the row's logits by 0.7%
// (the GDN layer alone, one row in eight; rounding that one value the engine's way gives the
// engine's row within 1.6e-7). The recurrent state is not affected; the next layer's cells are,
// so later rows of the hybrid pack follow by up to 1% (1.9% the worst row seen). Read in chunks,
// the prompt pass's bf16 and TF32 tensor-core products (not modelled here) leave a state a
// rounding step away, and every later row follows by 1.8% to 2.4% of the scale.
constexpr double kGdnTolerance = 3e-2;

struct GenerateRun {
  RunResult result;
  std::vector<int32_t> ids;
};

GenerateRun run_generate(const std::string& pack, const std::vector<int32_t>& prompt, int new_tokens,
             const std::vector<std::string>& extra, const std::string& dir) {
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  const std::string dump = dir + "/logits.bin";
  std::vector<std::string> args{TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new",
                                std::to_string(new_tokens), "--diag-logits", dump};
  args.insert(args.end(), extra.begin(), extra.end());
  GenerateRun run;
  run.result = run_program(args, dir);
  std::istringstream out(run.result.out);
  std::string line;
  while (std::getline(out, line))
    if (line.rfind("T ", 0) == 0) run.ids.push_back(std::stoi(line.substr(2)));
  return run;
}

std::vector<std::vector<float>> read_rows(const std::string& path, size_t width) {
  const std::string bytes = slurp(path);
  std::vector<std::vector<float>> rows(bytes.size() / (4 * width), std::vector<float>(width));
  for (size_t r = 0; r < rows.size(); ++r) std::memcpy(rows[r].data(), bytes.data() + r * width * 4, width * 4);
  return rows;
}

int32_t argmax(const std::vector<double>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The gap between the best and the second best logit.
double top_gap(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<double>());
  return s[0] - s[1];
}

Qwen35Shape tiny() {
  return Qwen35Shape{};
}

// A GDN layer, then an attention layer, at width 2048.
Qwen35Shape hybrid() {
  Qwen35Shape s;
  s.layers = 2;
  s.interval = 2;
  s.embd = 2048;
  s.heads = 2;
  return s;
}

// The tiny pack (or another shape) with F8_E4M3 or NVFP4-planes matrices.
Qwen35Shape typed_shape(Qwen35Shape s, uint32_t matrix_type, bool head_row_scales = false) {
  s.matrix_type = matrix_type;
  s.head_row_scales = head_row_scales;
  return s;
}

// NVFP4-planes matrices with a Q8_0 value projection (the Q/K/V triple runs as two products and
// re-prepares its input) and an F8_E4M3 gate beside the NVFP4-planes up (no fused SwiGLU pair).
Qwen35Shape mixed() {
  Qwen35Shape s = typed_shape(tiny(), 45);
  s.retyped = {{"blk.0.attn_v.weight", 8}, {"blk.0.ffn_gate.weight", 44}};
  return s;
}

struct GenerateCase {
  const char* name;
  Qwen35Shape shape;
  bool serial;         // the prompt read one token a time through decode windows
  int prompt = 20;     // prompt tokens
  int new_tokens = 16;
  std::vector<std::string> flags = {};
  double tolerance = kCodeFlipTolerance;
  bool modelled = false;  // rows held to kModelledRowTolerance but for code flips
};

void PrintTo(const GenerateCase& c, std::ostream* out) {
  *out << c.name;
}

class Qwen35Generate : public ::testing::TestWithParam<GenerateCase> {};

TEST_P(Qwen35Generate, IdsAndLogitsFollowTheForwardPass) {
  const GenerateCase& c = GetParam();
  PackFolder folder;
  const RandomPack written = random_pack(folder, c.shape, c.prompt);
  const pg::PackSpec& spec = written.spec;
  const std::string& pack = written.path;
  const std::vector<int32_t>& prompt = written.prompt;
  const int kNew = c.new_tokens;
  std::vector<std::string> flags = c.flags;
  if (c.serial) flags.push_back("--diag-serial-prompt");
  GenerateRun run = run_generate(pack, prompt, kNew, flags, folder.path(""));
  ASSERT_EQ(run.result.code, 0) << run.result.err;
  ASSERT_EQ(run.ids.size(), static_cast<size_t>(kNew)) << run.result.out;
  const auto rows = read_rows(folder.path("logits.bin"), static_cast<size_t>(c.shape.vocab));
  // Serial reads dump a row per prompt token; chunked reads one for the last prompt token.
  const size_t prompt_rows = c.serial ? prompt.size() : 1;
  ASSERT_EQ(rows.size(), prompt_rows + kNew - 1);

  Qwen35Oracle oracle(c.shape, spec);
  std::vector<double> logits;
  size_t row = 0;
  int compared = 0, flipped = 0;
  auto compare = [&](const std::vector<double>& want, const std::vector<float>& got, const std::string& where) {
    double scale = 0, worst = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(want[i] - got[i]));
    EXPECT_LE(worst, c.tolerance * scale) << where;
    ++compared;
    if (c.modelled && worst > kModelledRowTolerance * scale) ++flipped;
  };
  bool parted = false;
  for (size_t i = 0; i < prompt.size() && !parted; ++i) {
    // A chunked read takes every prompt token but the last through the prompt products.
    oracle.set_phase(!c.serial && i + 1 < prompt.size() ? Phase::chunk : Phase::window);
    if (c.serial || i + 1 == prompt.size()) {
      logits = step_near(oracle, prompt[i], rows[row], kRouteMargin);
      compare(logits, rows[row++], "prompt token " + std::to_string(i));
    } else {
      logits = oracle.step(prompt[i]);
      parted = oracle.route_margin() < kRouteMargin;
    }
  }
  int decisive = 0;
  for (int k = 0; k < kNew && !parted; ++k) {
    const double scale = std::fabs(*std::max_element(logits.begin(), logits.end(),
                                                     [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
    // Where the forward pass's winner leads by more than twice the logits' bound, the engine must
    // pick it; elsewhere the forward pass follows the engine's pick.
    if (top_gap(logits) > 2 * c.tolerance * scale) {
      EXPECT_EQ(run.ids[static_cast<size_t>(k)], argmax(logits)) << "new token " << k;
      ++decisive;
    }
    if (k + 1 == kNew) break;
    logits = step_near(oracle, run.ids[static_cast<size_t>(k)], rows[row], kRouteMargin);
    compare(logits, rows[row++], "new token " + std::to_string(k + 1));
  }
  EXPECT_GE(decisive, 1) << "the pack gives no clear choice to check";
  if (c.modelled) {
    EXPECT_LE(flipped, kCodeFlipRowShare * compared) << flipped << " of " << compared << " rows past "
                                                     << kModelledRowTolerance << " of their scale";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packs, Qwen35Generate,
    ::testing::Values(
        GenerateCase{"tiny", tiny(), false, 20, 16, {}, kCodeFlipTolerance, true},
        GenerateCase{"tiny_serial", tiny(), true, 20, 16, {}, kCodeFlipTolerance, true},
        GenerateCase{"tiny_own_cells", tiny(), false, 20, 16, {"--kv-pool", "off", "--max-running", "2"},
                     kCodeFlipTolerance, true},
        GenerateCase{"hybrid", hybrid(), false, 12, 6, {}, kGdnTolerance},
        GenerateCase{"hybrid_serial", hybrid(), true, 3, 3, {}, kGdnTolerance},
        GenerateCase{"moe", moe_shape(), false, 10, 4, {}, kRoutedFlipTolerance},
        GenerateCase{"moe_serial", moe_shape(), true, 3, 4, {}, kRoutedFlipTolerance},
        GenerateCase{"f8", typed_shape(tiny(), 44), false, 20, 16, {}, kBf16FlipTolerance, true},
        GenerateCase{"f8_serial", typed_shape(tiny(), 44), true, 20, 16, {}, kBf16FlipTolerance},
        GenerateCase{"f8_row_scaled_head", typed_shape(tiny(), 44, true), false, 12, 8, {}, kBf16FlipTolerance, true},
        GenerateCase{"mixed", mixed(), false, 20, 16, {}, kBf16FlipTolerance},
        GenerateCase{"mixed_serial", mixed(), true, 20, 16, {}, kBf16FlipTolerance},
        GenerateCase{"nvfp4", typed_shape(tiny(), 45), false, 20, 16, {}, kBf16FlipTolerance, true},
        GenerateCase{"nvfp4_serial", typed_shape(tiny(), 45), true, 20, 16, {}, kBf16FlipTolerance},
        GenerateCase{"f8_hybrid", typed_shape(hybrid(), 44), false, 8, 4, {}, kF8ChunkTolerance},
        GenerateCase{"nvfp4_hybrid", typed_shape(hybrid(), 45), false, 8, 4, {}, kFp4ChunkTolerance},
        GenerateCase{"nvfp4_hybrid_serial", typed_shape(hybrid(), 45), true, 3, 3, {}, kGdnTolerance}),
    [](const ::testing::TestParamInfo<GenerateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The check's own loop is the same for every family; the routed-expert pack's batch windows are
// held to its solo windows in DenseWindows.RoutedExpertWindowsFollowTheForwardPassAndBatchBitForBit,
// over the member shapes this check would give it (rows 1 to 3, both orders, repeated shapes).
class Qwen35BatchCheck : public ::testing::TestWithParam<GenerateCase> {};

TEST_P(Qwen35BatchCheck, BatchWindowsOfTwoSessionsGiveTheBitsOfSingleWindows) {
  PackFolder folder;
  const Qwen35Shape shape = GetParam().shape;
  pg::PackSpec spec = qwen35_pack_spec(shape);
  randomize_weights(spec, shape);
  const std::string pack = folder.write(spec);
  std::string tokens;
  for (int i = 0; i < 30; ++i) tokens += (tokens.empty() ? "" : ",") + std::to_string((37 * i + 11) % shape.vocab);
  const RunResult r = run_program({TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new",
                                   "4", "--diag-batch-check", "--max-running", "2"},
                                  folder.path(""));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(": PASSED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DIFFERS"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Packs, Qwen35BatchCheck,
                         ::testing::Values(GenerateCase{"tiny", tiny(), false},
                                           GenerateCase{"f8", typed_shape(tiny(), 44), false},
                                           GenerateCase{"nvfp4", typed_shape(tiny(), 45), false}),
                         [](const ::testing::TestParamInfo<GenerateCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace trevik::test
