// The gemma4 session on the small packgen packs against the plain CPU forward pass of
// tests/support: prompts read through the prompt path, one-row decode windows whose cache rows,
// logits and greedy ids are the reference's (fp16 and fp8 caches, sliding and global layers,
// experts on, partly and all off the card, conversations on the four-layer pack whose ids the
// engine's programs print too), the assistant's drafted steps against the reference's drafter,
// a 20-row window with every row's pick, graphs captured on a shape's second run and replayed
// after, the window refusals, prompt piece sizes and the scratch the sessions share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "pack/weight_loader.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/sampler_params.h"
#include "model/beside_credit.h"
#include "model/session_args.h"
#include "models/gemma4/draft_capture.h"
#include "models/gemma4/picture.h"
#include "models/gemma4/prompt_path.h"
#include "models/gemma4/session.h"
#include "tests/models_gemma4/gemma4_fixture.h"
#include "tests/support/bmp_picture.h"
#include "tests/support/engine_run.h"
#include "tests/support/gemma4/oracle.h"
#include "tests/support/packgen_floats.h"
#include "tests/support/pipe_client.h"
#include "tests/support/served_logprobs.h"
#include "tests/vision/encoder_fixture.h"

namespace trevik::test {
namespace {

using models::gemma4::Gemma4Model;
using models::gemma4::OffCardExperts;
using models::gemma4::Session;

struct Loaded {
  Gemma4Model model;
  model::SessionList sessions;
  Session& session(size_t i = 0) { return static_cast<Session&>(*sessions.at(i)); }
};

class Gemma4Session : public Gemma4Test {
 protected:
  // Two multiprocessors: the persistent grids of the window products stay small on the stand-in.
  const char* cards() const override { return "sm120:sm2:8g"; }
  static void SetUpTestSuite() { OffCardExperts::spin_ns = 2'000'000; }  // CI has two cores
  static void TearDownTestSuite() { OffCardExperts::spin_ns = 20'000'000; }

  // Loads the pack of `shape`; with `vram_experts` at 0 or more that many experts a layer stay on the card.
  // `edit` (when given) changes the pack's description before the pack is written.
  void load(Loaded& l, const Gemma4Shape& shape, const std::string& kv, int32_t vram_experts = -1, int32_t slots = 1,
            int64_t context = 2048, int32_t drafts = 0, bool serve = false,
            const std::function<void(pg::PackSpec&)>& edit = {}) {
    spec_ = gemma4_pack_spec(shape);
    if (edit) edit(spec_);
    const std::string path = write(spec_, "s.trevik");
    model::LoadRequest r = gemma4_request(path, context, slots);
    r.kv = kv;
    r.diag_tier_vram = vram_experts;
    r.spec = drafts;
    r.serve = serve;
    r.diag_tier_frozen = frozen_;
    core::LoadPlan plan;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const model::Result planned = l.model.plan(r, plan, l.sessions);
    std::string error;
    auto loader = pack::WeightLoader::create(2);
    const bool loaded =
        planned.code == 0 && loader->make_copy_streams({-1}, error) && pack::load_weights(*loader, plan, error);
    const model::Result finished = loaded ? l.model.finish_load(r, l.sessions) : model::Result{};
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(planned.code, 0) << planned.message;
    ASSERT_TRUE(loaded) << error;
    ASSERT_EQ(finished.code, 0) << finished.message;
    ASSERT_EQ(l.sessions.size(), static_cast<size_t>(slots));
  }

  pg::PackSpec spec_;
  bool frozen_ = false;  // the expert tier keeps its experts where the load put them
};

std::vector<int32_t> prompt_of(int32_t n, int32_t vocab) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = (i * 37 + 11) % vocab;
  return ids;
}

int32_t argmax(const std::vector<double>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The lead of the largest value over the second.
double top_gap(const std::vector<double>& v) {
  std::vector<double> s(v);
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<>());
  return s[0] - s[1];
}

// One greedy one-row window: its pick, and its logits in `logits`.
int32_t greedy_step(Session& s, int32_t token, int64_t position, std::vector<float>& logits) {
  int32_t pick = -1;
  model::DecodeRequest d;
  d.tokens = &token;
  d.count = 1;
  d.position = position;
  d.last_pick = &pick;
  d.logits = logits.data();
  const model::Result r = s.decode_window(d);
  EXPECT_EQ(r.code, 0) << r.message;
  return pick;
}

// The engine's cache rows of position q in every layer, as `Gemma4Oracle::stored_row` gives
// them: a sliding layer's from its ring (slot q mod W + 2048, found from the checkpoint span of
// the window before the session's position), a global layer's from its cells.
std::vector<std::vector<double>> engine_rows(Session& s, const Gemma4Shape& shape, bool fp8, int64_t q) {
  const int64_t p = s.position(), capacity = shape.window + models::gemma4::ring_slack;
  core::RunningStateRegions spans;
  std::vector<model::KvCells> cells;
  EXPECT_EQ(s.checkpoint(p, true, spans).code, 0);
  EXPECT_EQ(s.read_cells(cells, p).code, 0);
  const size_t element = fp8 ? 1 : 2;
  const auto value = [&](const uint8_t* b) {
    if (fp8) return static_cast<double>(kernels::cpu::e4m3_to_float(*b));
    uint16_t h = 0;
    std::memcpy(&h, b, 2);
    return static_cast<double>(kernels::cpu::half_to_float(h));
  };
  std::vector<std::vector<double>> rows;
  size_t span = 0, global = 0;
  for (size_t l = 0; l < shape.sliding.size(); ++l) {
    std::vector<double> row;
    if (shape.sliding[l]) {
      // K's two spans, then V's; the first starts at slot (p - W) mod capacity.
      const size_t width = static_cast<size_t>(shape.kv_heads * shape.head_dim);
      const int64_t first_slot = ((p - shape.window) % capacity + capacity) % capacity;
      for (int part = 0; part < 2; ++part, span += 2) {
        const auto* base = static_cast<const uint8_t*>(spans.main.at(span).device) -
                           static_cast<size_t>(first_slot) * width * element;
        const std::vector<uint8_t> stored = device_bytes(base + static_cast<size_t>(q % capacity) * width * element,
                                                         width * element);
        for (size_t e = 0; e < width; ++e) row.push_back(value(stored.data() + e * element));
      }
    } else {
      const size_t width = static_cast<size_t>(shape.kv_heads_full * shape.head_dim_full);
      std::vector<uint8_t> stored(width * element);
      EXPECT_TRUE(cells.at(global++).parts[0].read(stored.data(), static_cast<uint64_t>(q) * width * element,
                                                  stored.size()));
      for (size_t e = 0; e < width; ++e) row.push_back(value(stored.data() + e * element));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A conversation on session s followed by the reference: `prompt` but its last token read first
// (through the prompt path above 16 rows), then `steps` greedy one-row windows, each fed the
// engine's pick. At every position the engine's cache rows of every layer are the reference's
// (`step_as` takes the engine's side of roundings within float error of a midpoint), at every
// window its logits lie within `tolerance` of the reference's, the reference's top two more than
// ten times that apart, and its pick is the reference's largest logit. The engine's picks;
// `windows` gets the reference's logits of each window; `after` (when given) runs after each
// window with its step, its pick and the next position.
std::vector<int32_t> follow_conversation(
    Session& s, const Gemma4Shape& shape, Gemma4Oracle& ref, bool fp8, const std::vector<int32_t>& prompt,
    int32_t steps, double tolerance, std::vector<std::vector<double>>* windows = nullptr,
    const std::function<void(int32_t step, int32_t pick, int64_t next)>& after = {}) {
  std::vector<int32_t> ids;
  const int64_t read = static_cast<int64_t>(prompt.size()) - 1;
  model::PrefillRequest pr;
  pr.ids = prompt.data();
  pr.count = static_cast<int32_t>(read);
  const model::Result r = s.prefill_chunk(pr);
  EXPECT_EQ(r.code, 0) << r.message;
  if (r.code != 0) return ids;
  size_t turned = 0;
  const auto follow = [&](int32_t token, bool path, int64_t q, const std::vector<float>* logits, const char* what) {
    const std::vector<std::vector<double>> rows = engine_rows(s, shape, fp8, q);
    StepAs as;
    std::vector<double> out = step_as(ref, token, path, &rows, logits, tolerance, 8, &as);
    turned += as.turned.size();
    EXPECT_EQ(as.left, 0) << what << " position " << q << ": cache values unlike the reference's after "
                          << as.turned.size() << " turns" << as.what;
    return out;
  };
  for (int64_t i = 0; i < read; ++i) follow(prompt[static_cast<size_t>(i)], read > 16, i, nullptr, "prompt");
  std::vector<float> logits(static_cast<size_t>(shape.vocab));
  int32_t token = prompt.back();
  double worst = 0;
  for (int32_t step = 0; step < steps; ++step) {
    const int32_t pick = greedy_step(s, token, read + step, logits);
    const std::vector<double> want = follow(token, false, read + step, &logits, "window");
    double d = 0;
    // A logit that is not a number counts as infinitely far.
    for (size_t v = 0; v < want.size(); ++v)
      d = std::max(d, std::isfinite(logits[v]) ? std::fabs(want[v] - logits[v]) : HUGE_VAL);
    worst = std::max(worst, d);
    EXPECT_LE(d, tolerance) << "step " << step << "; " << ref.closest_tie();
    EXPECT_GT(top_gap(want), 10 * tolerance) << "step " << step << ": the largest logits lie too near to compare; "
                                             << ref.closest_tie();
    EXPECT_EQ(pick, argmax(want)) << "step " << step;
    if (windows != nullptr) windows->push_back(want);
    ids.push_back(token = pick);
    if (after) after(step, pick, read + step + 1);
  }
  std::printf("gemma4 conversation: %lld positions followed, windows within %.2g of the reference (worst %.2g), "
              "%zu near decisions taken the engine's way\n",
              static_cast<long long>(read + steps), tolerance, worst, turned);
  return ids;
}

struct Case {
  const char* name;
  const char* layers;    // one letter a layer: s sliding, g global
  int32_t experts;       // 0: a dense pack
  int32_t vram_experts;  // -1: all on the card
  const char* kv;
  std::vector<int32_t> expert_types;  // empty: the shape's (the third layer MXFP8)
  bool nvfp4_mlp;        // the dense feed-forward block in NVFP4 (else F8)
  // The largest difference of a logit (after the soft cap of 30) from the reference's. The
  // reference rounds where the engine does (the prompt path's FP8 rows into every attention and
  // dense product, NVFP4 rows into an NVFP4 dense block, MXFP8 rows in and out of MXFP8 experts,
  // two-term NVFP4 rows in and out of NVFP4 experts, fp16 queries and attention weights; bf16
  // window rows, fp16 or E4M3 cache rows, q8_1 rows into a window's experts) and follows the engine through roundings within float error of a midpoint
  // (`step_as`, see the four-layer conversations below). What is left is float sums in another
  // order than the reference's double ones: 1e-5 over the measured 2.3e-6 to 5.0e-6 (each case
  // prints its worst and the near decisions it took the engine's way, 0 to 5). Packs of two layers
  // with experts: the first layer's experts of the prompt rows feed the second layer's caches.
  // With 30 of 32 experts a layer off the card the prompt path stages them and the windows hand
  // them to the CPU pool.
  // x1.01 in the reference on every layer's first pick's output: logits 0.21 to 0.24 off at the
  // worst window of the packs with experts; on one head's attention output of every layer 8.2e-2
  // to 0.63; every window of every case fails.
  double tolerance;
};

class Gemma4Greedy : public Gemma4Session, public ::testing::WithParamInterface<Case> {};

TEST_P(Gemma4Greedy, PromptAndDecodeGiveTheReferencesLogitsAndIds) {
  const Case& c = GetParam();
  Gemma4Shape shape;
  shape.experts = c.experts;
  if (!c.expert_types.empty()) shape.expert_types = c.expert_types;
  shape.mlp_nvfp4 = c.nvfp4_mlp;
  shape.a_layers = 0;
  shape.sliding.clear();
  for (const char* k = c.layers; *k != 0; ++k) shape.sliding.push_back(*k == 's');
  shape.window = 8;  // a short prompt runs past it
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, c.kv, c.vram_experts));
  if (c.vram_experts >= 0) {
    ASSERT_TRUE(l.model.offcard_active());
  }
  Session& s = l.session();
  Gemma4Oracle ref(shape, spec_, std::string(c.kv) == "fp8");
  // A prompt of 20 tokens, past the sliding window, its first 19 read as one piece of the
  // prompt path; then six one-row windows, each fed the engine's pick.
  const std::vector<int32_t> prompt = prompt_of(20, shape.vocab);
  model::PrefillRequest pr;
  pr.ids = prompt.data();
  pr.count = 19;
  const model::Result read = s.prefill_chunk(pr);
  ASSERT_EQ(read.code, 0) << read.message;
  EXPECT_EQ(s.position(), 19);
  // 19 rows: one piece of the prompt path, each position's cache rows the engine's.
  const bool fp8 = std::string(c.kv) == "fp8";
  size_t turned = 0;
  double farthest = 0;
  const auto follow = [&](int32_t token, bool path, int64_t q, const std::vector<float>* logits) {
    const std::vector<std::vector<double>> rows = engine_rows(s, shape, fp8, q);
    StepAs as;
    std::vector<double> out = step_as(ref, token, path, &rows, logits, c.tolerance, 6, &as);
    turned += as.turned.size();
    EXPECT_EQ(as.left, 0) << "position " << q << ": cache values unlike the reference's" << as.what;
    return out;
  };
  for (int32_t i = 0; i < 19; ++i) follow(prompt[static_cast<size_t>(i)], true, i, nullptr);
  int32_t token = prompt.back();
  std::vector<float> logits(static_cast<size_t>(shape.vocab));
  for (int32_t step = 0; step < 6; ++step) {
    int32_t pick = -1;
    model::DecodeRequest d;
    d.tokens = &token;
    d.count = 1;
    d.position = 19 + step;
    d.last_pick = &pick;
    d.logits = logits.data();
    const model::Result r = s.decode_window(d);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<double> want = follow(token, false, 19 + step, &logits);
    double worst = 0;
    // A logit that is not a number counts as infinitely far.
    for (size_t v = 0; v < want.size(); ++v)
      worst = std::max(worst, std::isfinite(logits[v]) ? std::fabs(want[v] - logits[v]) : HUGE_VAL);
    EXPECT_LE(worst, c.tolerance) << "step " << step << "; " << ref.closest_tie();
    farthest = std::max(farthest, worst);
    // Within the tolerance of each other, both passes have the same largest logit where the
    // reference's lead over the second is more than ten times it (every step here); and the
    // engine's greedy pick is its own largest logit.
    ASSERT_GE(pick, 0);
    EXPECT_EQ(logits[static_cast<size_t>(pick)], *std::max_element(logits.begin(), logits.end()));
    EXPECT_GT(top_gap(want), 10 * c.tolerance) << "step " << step << ": the largest logits lie too near to compare; "
                                               << ref.closest_tie();
    EXPECT_EQ(pick, argmax(want)) << "step " << step;
    token = pick;
  }
  std::printf("gemma4 greedy pack: windows within %.2g of the reference (worst %.2g), %zu near decisions taken the "
              "engine's way\n",
              c.tolerance, farthest, turned);
  // The one-row windows at one bucket ran plain once, then were captured and replayed (with the
  // hand-off of the experts off the card inside); the prompt ran as no window.
  EXPECT_EQ(s.graphs_kept(), 1);
  EXPECT_EQ(s.shapes_seen(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Packs, Gemma4Greedy,
    ::testing::Values(Case{"sliding_fp16", "s", 0, -1, "fp16", {}, false, 1e-5},
                      Case{"sliding_fp8", "s", 0, -1, "fp8", {}, false, 1e-5},
                      Case{"sliding_nvfp4_mlp", "s", 0, -1, "fp8", {}, true, 1e-5},
                      Case{"global_fp8", "g", 0, -1, "fp8", {}, false, 1e-5},
                      Case{"nvfp4_experts_partly_off_fp16", "ss", 32, 2, "fp16", {40, 40}, false, 1e-5},
                      Case{"mxfp8_experts_fp8", "ss", 32, -1, "fp8", {46, 40}, false, 1e-5}),
    [](const auto& info) { return std::string(info.param.name); });

// The pack of four layers (three sliding, one global; 32 experts a layer, NVFP4 but for the
// third layer's MXFP8; the assistant of one layer), written once.
const pg::PackSpec& four_layer_spec() {
  static const pg::PackSpec spec = gemma4_pack_spec(Gemma4Shape{});
  return spec;
}

struct Talk {
  const char* name;
  const char* kv;
  int32_t vram;    // experts a layer on the card; -1: all
  int32_t prompt;  // tokens; all but the last read first (through the prompt path above 16)
  // The engine's program run on the same pack, options and prompt: "generate" (with `drafts`
  // tokens a window from the assistant) or "serve" (a GEN request).
  const char* program;
  const char* drafts;
};

class Gemma4FourLayers : public Gemma4Session, public ::testing::WithParamInterface<Talk> {};

// Conversations on the four-layer pack (fp16 and fp8 caches; experts all on the card, 30 of 32
// a layer off it, and all off it; a prompt of 20 tokens whose first 19 are one piece of the
// prompt path, and one of 12 whose first 11 are one window), then six greedy windows, each
// fed the engine's pick: at every position the engine's cache rows of every layer are the
// reference's value for value, and at every window its logits are within the tolerance of the
// reference's, its pick the reference's largest logit (every step's top-2 gap is above ten
// times the tolerance). Then `trevik generate` (with the assistant drafting) or `trevik --serve`
// on the same pack, options and prompt prints the same ids (the served draws with the reference
// windows' log-probabilities).
//
// The reference rounds where the engine does (see tests/support/gemma4/oracle.h). Its sums are
// double and the engine's float, which part a value from the engine's by a few units in the 7th
// digit (after a few layers by up to 8e-6 of a row's magnitude, measured on a bf16 row of the
// fourth layer with the CPU pool's experts before it), so a value that near the midpoint between
// two codes may round the other way there and move every later logit. No prompt meets none: a
// step rounds some 10^4 values, a few hundred of them within 1e-6 of a midpoint, and on the
// conditioned pack the engine turns some 16 of them in a conversation (cache values, prompt-path
// queries and attention weights, bf16 rows), with fp16 caches and fp8 ones alike (each
// conversation prints its count; one prompt position of the fp8 window takes more than 6, so
// a step may turn up to 8). So the reference follows the engine through such decisions and no
// others (`step_as`): where a position's rows or a window's logits differ, the
// step runs again with a decision nearer than `Gemma4Oracle::kNoise` (1e-5) to a midpoint turned, or with the
// engine's rounding of a cache value that lies that near one, and keeps what the engine's rows
// and logits bear out. What is left is float sums in another order: 2.4e-6 measured, within
// the tolerance of 1e-5. Scaled by 1.01 in the reference, every layer's first routed pick's
// output moves the logits at the worst window by 0.53 (fp8) to 6.7 (fp16), one head's attention
// output of every layer by 6.3 to 7.3: every conversation fails.
TEST_P(Gemma4FourLayers, ConversationsFollowTheReferenceAndTheProgramsPrintTheirIds) {
  const Talk& c = GetParam();
  const bool fp8 = std::string(c.kv) == "fp8";
  const Gemma4Shape shape;
  spec_ = four_layer_spec();
  const std::string pack = write(spec_, "four.trevik");
  Loaded l;
  {
    model::LoadRequest r = gemma4_request(pack);
    r.kv = c.kv;
    r.diag_tier_vram = c.vram;
    core::LoadPlan plan;
    testing::internal::CaptureStderr();
    const model::Result planned = l.model.plan(r, plan, l.sessions);
    std::string error;
    auto loader = pack::WeightLoader::create(2);
    const bool loaded =
        planned.code == 0 && loader->make_copy_streams({-1}, error) && pack::load_weights(*loader, plan, error);
    const model::Result finished = loaded ? l.model.finish_load(r, l.sessions) : model::Result{};
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(planned.code, 0) << planned.message;
    ASSERT_TRUE(loaded) << error;
    ASSERT_EQ(finished.code, 0) << finished.message;
  }
  ASSERT_EQ(l.model.offcard_active(), c.vram >= 0);
  Session& s = l.session();
  Gemma4Oracle ref(shape, spec_, fp8);
  const std::vector<int32_t> prompt = prompt_of(c.prompt, shape.vocab);
  std::vector<std::vector<double>> windows;
  const std::vector<int32_t> ids = follow_conversation(s, shape, ref, fp8, prompt, 6, 1e-5, &windows);
  ASSERT_EQ(ids.size(), 6u);
  ASSERT_EQ(windows.size(), 6u);
  // The program prints the same ids.
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  const auto t_lines = [](const std::string& out) {
    std::vector<int32_t> printed;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("T ", 0) == 0) printed.push_back(std::stoi(line.substr(2)));
    return printed;
  };
  const std::string vram = std::to_string(c.vram);
  if (std::string(c.program) == "generate") {
    std::vector<std::string> args = {TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new",
                                     "6", "--kv", c.kv, "--spec", c.drafts, "--ram-reserve-mib", "0"};
    if (c.vram >= 0) args.insert(args.end(), {"--diag-tier-vram", vram});
    const RunResult run = run_program(args, tree_.path(""));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(t_lines(run.out), ids) << run.out << run.err;
    // With the assistant, three of each window's four rows were drafts to verify.
    if (std::string(c.drafts) != "1") {
      EXPECT_NE(run.err.find(" drafts accepted; draft "), std::string::npos) << run.err;
    }
  } else {
    std::vector<std::string> args = {TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--kv", c.kv, "--ram-reserve-mib",
                                     "0", "--eos-ids", "0"};
    if (c.vram >= 0) args.insert(args.end(), {"--diag-tier-vram", vram});
    PipeClient engine;
    ASSERT_TRUE(engine.start(args, tree_.path("serve.err")));
    const std::vector<std::string> head = engine.read_through("READY", 120000);
    ASSERT_FALSE(head.empty()) << engine.err();
    ASSERT_EQ(head.back().rfind("READY ", 0), 0u) << engine.err();
    engine.send("GEN 6 logprobs=2 " + tokens + "\n");
    std::string line, transcript;
    std::vector<std::string> printed;
    while (engine.read_line(line, 120000)) {
      transcript += line + "\n";
      if (line.rfind("P ", 0) == 0) printed.push_back(line.substr(2));
      if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) break;
    }
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(60000), 0) << engine.err();
    EXPECT_EQ(t_lines(transcript), ids) << transcript << engine.err();
    // Each draw's log-probabilities (logprobs=2: the pick's and the next likeliest id's) are the
    // reference's log-softmax of the same ids of its window: the windows' logits lie within 1e-5
    // of the reference's, which moves a logit less the log of the sum of exponentials by at most
    // twice that, and the line prints six decimals (1e-6 for the lead of the pick over the next);
    // the reference's top two at least ten times that apart at every draw (draws closer counted,
    // none met). Measured: 1.9e-6; with the first routed pick's output of every layer scaled by
    // 1.01 in the reference, up to 0.41 (some 20,000 bounds); with one head's attention output of
    // every layer, 0.93.
    ASSERT_EQ(printed.size(), windows.size()) << transcript;
    constexpr double kLogprobBound = 2e-5 + 1e-6;
    double worst = 0, narrowest = HUGE_VAL;
    int close = 0;
    for (size_t k = 0; k < printed.size(); ++k) {
      SCOPED_TRACE("draw " + std::to_string(k));
      const double gap = top_two_gap(windows[k]) / kLogprobBound;
      narrowest = std::min(narrowest, gap);
      if (gap < 10) ++close;
      worst = std::max(worst, expect_served_logprobs(printed[k], windows[k], ids[k], kLogprobBound,
                                                     10 * kLogprobBound));
    }
    std::printf("gemma4 served log-probabilities: %zu draws within %.2g of the reference's (worst %.2g), the top two "
                "at least %.3g bounds apart, %d close draws\n",
                printed.size(), kLogprobBound, worst, narrowest, close);
    EXPECT_EQ(close, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Talks, Gemma4FourLayers,
                         ::testing::Values(Talk{"fp16_partly_off_prompt_path", "fp16", 2, 20, "generate", "1"},
                                           Talk{"fp16_on_the_card_prompt_path_drafts", "fp16", -1, 20, "generate", "4"},
                                           Talk{"fp8_all_off_windows", "fp8", 0, 12, "serve", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dense pack of one sliding layer: the cheapest the reference matches to float rounding.
Gemma4Shape one_layer() {
  Gemma4Shape shape;
  shape.experts = 0;
  shape.a_layers = 0;
  shape.sliding = {true};
  return shape;
}

TEST_F(Gemma4Session, AWindowOfTwentyRowsPicksEveryRowAsTheReference) {
  const Gemma4Shape shape = one_layer();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16"));
  Session& s = l.session();
  Gemma4Oracle ref(shape, spec_, false);
  const std::vector<int32_t> ids = prompt_of(20, shape.vocab);
  std::vector<int32_t> picks(20, -1);
  int32_t last = -1;
  model::DecodeRequest d;
  d.tokens = ids.data();
  d.count = 20;
  d.position = 0;
  d.picks = picks.data();
  d.last_pick = &last;
  ASSERT_EQ(s.decode_window(d).code, 0);
  // The reference follows every row (a window's rows round as one-row windows do; `step_as`):
  // each row's cache rows the engine's, the last sub-window's four rows of logits within 1e-5 of
  // the reference's (float sums in another order, as the one-row windows above), and each row's
  // pick the reference's largest logit, its top two more than ten times that apart.
  constexpr double kTolerance = 1e-5;
  size_t turned = 0;
  for (int32_t r = 0; r < 20; ++r) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    const std::vector<std::vector<double>> rows = engine_rows(s, shape, false, r);
    std::vector<float> logits;
    if (r >= 16) {
      logits.resize(static_cast<size_t>(shape.vocab));
      ASSERT_EQ(s.copy_logits(r - 16, logits.data()).code, 0);
    }
    StepAs as;
    const std::vector<double> want =
        step_as(ref, ids[static_cast<size_t>(r)], false, &rows, logits.empty() ? nullptr : &logits, kTolerance, 6, &as);
    EXPECT_EQ(as.left, 0) << "cache values unlike the reference's" << as.what;
    double worst = 0;
    for (size_t v = 0; v < logits.size(); ++v)
      worst = std::max(worst, std::isfinite(logits[v]) ? std::fabs(want[v] - logits[v]) : HUGE_VAL);
    EXPECT_LE(worst, kTolerance) << ref.closest_tie();
    EXPECT_GT(top_gap(want), 10 * kTolerance) << "the largest logits lie too near to compare; " << ref.closest_tie();
    EXPECT_EQ(picks[static_cast<size_t>(r)], argmax(want));
    turned += as.turned.size();
  }
  std::printf("gemma4 20-row window: every row followed, %zu near decisions taken the engine's way\n", turned);
  EXPECT_EQ(last, picks[19]);
  // Its last sub-window of 4 rows holds 4 rows of logits; a fifth is refused.
  std::vector<float> row(static_cast<size_t>(shape.vocab));
  EXPECT_EQ(s.copy_logits(3, row.data()).code, 0);
  const model::Result far = s.copy_logits(4, row.data());
  EXPECT_EQ(far.code, 2);
  EXPECT_EQ(far.message, "gemma4: no logits for that row");
  // Reading the same rows again from position 8 cuts the conversation there first.
  d.position = 8;
  d.count = 12;
  d.tokens = ids.data() + 8;
  d.picks = nullptr;
  ASSERT_EQ(s.decode_window(d).code, 0);
  EXPECT_EQ(s.position(), 20);
  EXPECT_EQ(last, picks[19]);
}

TEST_F(Gemma4Session, WindowRefusalsAndPieces) {
  const Gemma4Shape shape = one_layer();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16"));
  Session& s = l.session();
  const int32_t token = 5;
  struct Refusal {
    int32_t count;
    int64_t position;
    int32_t code;
    const char* text;
  };
  for (const Refusal& c : {Refusal{0, 0, 2, "gemma4: an empty window"},
                           Refusal{1, 2048, 3, "gemma4: the window runs past the context"},
                           Refusal{2, 2047, 3, "gemma4: the window runs past the context"}}) {
    model::DecodeRequest d;
    d.tokens = &token;
    d.count = c.count;
    d.position = c.position;
    const model::Result r = s.decode_window(d);
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.message, c.text);
  }
  model::PrefillRequest pr;
  pr.ids = &token;
  pr.count = 1;
  pr.start = 2048;
  const model::Result past = s.prefill_chunk(pr);
  EXPECT_EQ(past.code, 3);
  EXPECT_EQ(past.message, "gemma4: the prompt runs past the context");
  // A stop before the first piece reads nothing and ends well.
  pr.start = 0;
  pr.stop_now = [] { return true; };
  EXPECT_EQ(s.prefill_chunk(pr).code, 0);
  EXPECT_EQ(s.position(), 0);
  // Pieces never cross a 2048-position boundary.
  struct Piece {
    int64_t at, left, rows;
  };
  for (const Piece& p : {Piece{100, 5000, 1948}, Piece{2048, 2952, 2048}, Piece{4096, 1004, 1004},
                         Piece{2040, 10, 8}, Piece{2048, 2, 2}})
    EXPECT_EQ(models::gemma4::piece_rows(p.at, p.left), p.rows) << p.at << " " << p.left;
  // Span buckets and the graph keys they give.
  EXPECT_EQ(models::gemma4::span_bucket(1023), 1024);
  EXPECT_EQ(models::gemma4::span_bucket(1024), 2048);
  EXPECT_NE(models::gemma4::window_key(1, 1, 1024), models::gemma4::window_key(1, 1, 2048));
}

TEST_F(Gemma4Session, SessionsShareOneScratchAndALaterOneBuildsItAgain) {
  const Gemma4Shape shape = one_layer();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 2));
  EXPECT_EQ(l.session(0).shared_scratch(), l.session(1).shared_scratch());
  EXPECT_EQ(l.session(0).batch_rows(), 64);  // a dense pack
  EXPECT_EQ(l.session(0).settings_line(), "kv=fp16 spill_experts=0 spill_total=0 spill_bytes=0");
  l.sessions.clear();
  EXPECT_TRUE(l.model.shared_scratch.expired());
  std::string error;
  std::unique_ptr<Session> again = Session::create(l.model, error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_FALSE(l.model.shared_scratch.expired());
}

// A conversation parked (its cells and the rings' checkpoint) and taken up again gives the ids and
// logits of one never parked: with caches of their own, and with caches backed from the KV pool
// whose positions all go back to the pool while it is parked.
class Gemma4Parked : public Gemma4Session, public ::testing::WithParamInterface<bool> {};

TEST_P(Gemma4Parked, AParkedConversationResumesAsAnUninterruptedOne) {
  const bool pooled = GetParam();
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  shape.window = 8;  // a short prompt runs past it
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 2, 2048, 0, pooled));
  Session& a = l.session(0);
  Session& b = l.session(1);
  const std::vector<int32_t> prompt = prompt_of(12, shape.vocab);
  model::PrefillRequest pr;
  pr.ids = prompt.data();
  pr.count = 11;
  ASSERT_EQ(a.prefill_chunk(pr).code, 0);
  ASSERT_EQ(b.prefill_chunk(pr).code, 0);
  // Uninterrupted: six picks.
  std::vector<float> logits(static_cast<size_t>(shape.vocab));
  std::vector<int32_t> want;
  std::vector<std::vector<float>> want_logits;
  int32_t token = prompt.back();
  for (int32_t i = 0; i < 6; ++i) {
    token = greedy_step(a, token, 11 + i, logits);
    want.push_back(token);
    want_logits.push_back(logits);
  }
  // Three picks, then parked at position 14 (cells and the rings' checkpoint).
  token = prompt.back();
  for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(token = greedy_step(b, token, 11 + i, logits), want[static_cast<size_t>(i)]);
  const int64_t n = 14;
  ASSERT_EQ(b.position(), n);
  std::vector<model::KvCells> cells;
  ASSERT_EQ(b.read_cells(cells, n).code, 0);
  ASSERT_EQ(cells.size(), 1u);  // the one global layer
  EXPECT_EQ(static_cast<int64_t>(cells[0].parts[0].size()), b.cells_bytes(n));  // keys are values
  core::RunningStateRegions regions;
  ASSERT_EQ(b.checkpoint(n, true, regions).code, 0);
  ASSERT_EQ(static_cast<int64_t>(regions.device_bytes()), b.state_bytes());
  std::vector<uint8_t> image(regions.device_bytes());
  std::string error;
  ASSERT_TRUE(regions.copy_out(image.data(), error)) << error;
  if (pooled) {
    // Parked: every position goes back to the pool, and with them the window graphs.
    EXPECT_GT(b.graphs_kept(), 0);
    b.release_positions(0);
    EXPECT_EQ(b.graphs_kept(), 0);
    EXPECT_EQ(b.shapes_seen(), 0);
    EXPECT_EQ(b.kv_backed_bytes(), 0);
    const std::string line = b.pool_line();
    EXPECT_EQ(line.rfind("KV pool ", 0), 0u) << line;
    EXPECT_NE(line.find(" MiB free, this slot backs 0 positions (0 MiB)"), std::string::npos) << line;
  }
  // Another conversation overwrites the caches.
  const std::vector<int32_t> other = prompt_of(20, 101);
  pr.ids = other.data();
  pr.count = 20;
  ASSERT_EQ(b.prefill_chunk(pr).code, 0);
  // Back: the cells, the rings, the history; then the last three picks as the uninterrupted run's.
  ASSERT_EQ(b.write_cells(cells, n).code, 0);
  core::RunningStateRegions back;
  ASSERT_EQ(b.checkpoint(n, false, back).code, 0);
  ASSERT_TRUE(back.copy_in(image.data(), error)) << error;
  ASSERT_EQ(b.restore(n, core::StateBytes{}).code, 0);
  std::vector<int32_t> history(prompt.begin(), prompt.end());
  history.insert(history.end(), want.begin(), want.begin() + 2);
  ASSERT_EQ(b.set_history(history.data(), n).code, 0);
  token = want[2];
  for (int32_t i = 3; i < 6; ++i) {
    token = greedy_step(b, token, 11 + i, logits);
    EXPECT_EQ(token, want[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(logits, want_logits[static_cast<size_t>(i)]) << i;  // the same kernels over the same caches
  }
}

INSTANTIATE_TEST_SUITE_P(Caches, Gemma4Parked, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "pooled" : "own"); });

TEST_F(Gemma4Session, LogProbabilitiesRedrawsAndTheLogitBias) {
  const Gemma4Shape shape = one_layer();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16"));
  Session& s = l.session();
  const std::vector<int32_t> ids = prompt_of(3, shape.vocab);
  std::vector<int32_t> picks(3, -1);
  model::DecodeRequest d;
  d.tokens = ids.data();
  d.count = 3;
  d.picks = picks.data();
  ASSERT_EQ(s.decode_window(d).code, 0);
  // The log-probabilities of the picks against the logits' own log-softmax.
  std::vector<model::TokenLogprob> lp(3 * model::kLogprobPairs);
  ASSERT_EQ(s.row_logprobs(0, 3, picks.data(), 2, lp.data()).code, 0);
  for (int32_t r = 0; r < 3; ++r) {
    std::vector<float> row(static_cast<size_t>(shape.vocab));
    ASSERT_EQ(s.copy_logits(r, row.data()).code, 0);
    const float top = *std::max_element(row.begin(), row.end());
    double sum = 0;
    for (float v : row) sum += std::exp(static_cast<double>(v) - top);
    const double want = row[static_cast<size_t>(picks[static_cast<size_t>(r)])] - top - std::log(sum);
    const model::TokenLogprob* got = lp.data() + r * model::kLogprobPairs;
    EXPECT_EQ(got[0].id, picks[static_cast<size_t>(r)]);
    EXPECT_NEAR(got[0].logprob, want, 1e-5);  // float sums over 512 entries
    EXPECT_EQ(got[1].id, picks[static_cast<size_t>(r)]);  // greedy: the likeliest is the pick
    EXPECT_NE(got[2].id, got[1].id);
    EXPECT_LE(got[2].logprob, got[1].logprob);
    EXPECT_EQ(got[3].id, -1);  // two alternatives asked
  }
  struct Refused {
    int32_t first, rows;
  };
  for (const Refused& c : {Refused{0, 4}, Refused{-1, 1}, Refused{1, 0}, Refused{3, 1}})
    EXPECT_EQ(s.row_logprobs(c.first, c.rows, picks.data(), 0, lp.data()).message,
              "gemma4: the session keeps the last window's logits only");
  // A redraw with nothing added draws the window's pick; with the pick masked out, the next best.
  std::vector<float> mask(static_cast<size_t>(shape.vocab), 0.0f);
  int32_t again = -1;
  ASSERT_EQ(s.resample_row(1, mask.data(), &again).code, 0);
  EXPECT_EQ(again, picks[1]);
  mask[static_cast<size_t>(picks[1])] = -INFINITY;
  ASSERT_EQ(s.resample_row(1, mask.data(), &again).code, 0);
  EXPECT_EQ(again, lp[model::kLogprobPairs + 2].id);
  EXPECT_EQ(s.resample_row(3, mask.data(), &again).message, "gemma4: the row is not in the last window");
  // A logit bias moves the greedy pick until it is cleared.
  const int32_t favoured = (picks[2] + 7) % shape.vocab;
  std::vector<float> bias(static_cast<size_t>(shape.vocab), 0.0f);
  bias[static_cast<size_t>(favoured)] = 1000.0f;
  ASSERT_EQ(s.set_logit_bias(bias.data()).code, 0);
  int32_t pick = -1;
  model::DecodeRequest one;
  one.tokens = &picks[2];
  one.count = 1;
  one.position = 3;
  one.last_pick = &pick;
  ASSERT_EQ(s.decode_window(one).code, 0);
  EXPECT_EQ(pick, favoured);
  ASSERT_EQ(s.set_logit_bias(nullptr).code, 0);
  ASSERT_EQ(s.decode_window(one).code, 0);
  EXPECT_NE(pick, favoured);
}

// A window's draws: with a request's settings, each sub-window advances the counter base of the
// random draws by its first row, so the last four rows of a 20-row window draw as a window of
// those four rows whose base is 16 further on; a penalty history of each row reaches the draw.
TEST_F(Gemma4Session, PicksAdvanceTheCounterBaseAndReadTheHistory) {
  const Gemma4Shape shape = one_layer();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16"));
  Session& s = l.session();
  const std::vector<int32_t> ids = prompt_of(20, shape.vocab);
  kernels::SamplerParams hot;  // the whole vocabulary at a high temperature: draws far from greedy
  hot.top_k = 0;
  hot.top_p = 1.0f;
  hot.temperature = 2.0f;
  hot.seed = 7;
  hot.counter = 1000;
  std::vector<int32_t> all(20, -1);
  model::DecodeRequest d;
  d.tokens = ids.data();
  d.count = 20;
  d.picks = all.data();
  d.sampler = &hot;
  ASSERT_EQ(s.decode_window(d).code, 0);
  const std::vector<int32_t> tail(all.begin() + 16, all.end());
  const auto last_four = [&](uint64_t counter) {
    kernels::SamplerParams p = hot;
    p.counter = counter;
    std::vector<int32_t> out(4, -1);
    model::DecodeRequest w;
    w.tokens = ids.data() + 16;
    w.count = 4;
    w.position = 16;
    w.picks = out.data();
    w.sampler = &p;
    EXPECT_EQ(s.decode_window(w).code, 0);
    return out;
  };
  EXPECT_EQ(last_four(1016), tail);
  EXPECT_NE(last_four(1000), tail);  // the base not advanced draws other tokens
  // The last row picked alone draws as it did among every row's picks: its place in the random
  // stream is its request row, not the sub-window's first row.
  const auto last_of_four = [&](const kernels::SamplerParams& p, const int32_t* history) {
    int32_t only = -1;
    model::DecodeRequest w;
    w.tokens = ids.data() + 16;
    w.count = 4;
    w.position = 16;
    w.last_pick = &only;
    w.sampler = &p;
    w.history = history;
    w.history_count = history != nullptr ? 1 : 0;
    EXPECT_EQ(s.decode_window(w).code, 0);
    return only;
  };
  for (uint64_t c = 1016; c < 1020; ++c) {
    kernels::SamplerParams p = hot;
    p.counter = c;
    EXPECT_EQ(last_of_four(p, nullptr), last_four(c)[3]) << c;
  }
  // A greedy draw after the window, then with a repetition penalty whose one-token history holds
  // that pick: another token; with a history of some other token, the same pick.
  std::vector<float> logits(static_cast<size_t>(shape.vocab));
  const int32_t plain = greedy_step(s, ids[19], 20, logits);
  kernels::SamplerParams penal;
  penal.greedy = true;
  penal.temperature = 0.0f;
  penal.penalty_last_n = 1;
  penal.penalty_repeat = 1000.0f;
  for (const int32_t held : {plain, (plain + 1) % shape.vocab}) {
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = &ids[19];
    w.count = 1;
    w.position = 20;
    w.last_pick = &pick;
    w.sampler = &penal;
    w.history = &held;
    w.history_count = 1;
    ASSERT_EQ(s.decode_window(w).code, 0);
    if (held == plain) {
      EXPECT_NE(pick, plain);
    } else {
      EXPECT_EQ(pick, plain);
    }
  }
  // The last row picked alone reads its own row's history run, not the first row's.
  kernels::SamplerParams unpenalised = penal;
  unpenalised.penalty_last_n = 0;
  unpenalised.penalty_repeat = 1.0f;
  const int32_t last = last_of_four(unpenalised, nullptr);
  const int32_t other = (last + 1) % shape.vocab;
  const std::vector<int32_t> in_last = {other, other, other, last}, in_first = {last, last, last, other};
  EXPECT_NE(last_of_four(penal, in_last.data()), last);
  EXPECT_EQ(last_of_four(penal, in_first.data()), last);
}

TEST_F(Gemma4Session, AFailedReadLeavesTheStateUnknownUntilARestore) {
  Gemma4Shape shape = one_layer();
  shape.experts = 32;
  shape.expert_types = {40};
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", 2));
  Session& s = l.session();
  const std::vector<int32_t> ids = prompt_of(8, shape.vocab);
  model::PrefillRequest pr;
  pr.ids = ids.data();
  pr.count = 8;
  ASSERT_EQ(s.prefill_chunk(pr).code, 0);
  // The tier's figures once a step has learnt the prompt's picks: lookups, and its card.
  int32_t pick = -1;
  model::DecodeRequest step;
  step.tokens = &ids[7];
  step.count = 1;
  step.position = 7;
  step.last_pick = &pick;
  ASSERT_EQ(s.decode_window(step).code, 0);
  EXPECT_GT(s.tier_stats()[1], 0u);
  ASSERT_EQ(s.tier_lists().size(), 1u);
  EXPECT_GT(s.tier_lists()[0].expert_slots, 0);
  // The hand-off of the experts off the card fails: so does the next read.
  testing::internal::CaptureStderr();
  l.model.offcard->record_error("a test's fault");
  testing::internal::GetCapturedStderr();
  pr.start = 8;
  const model::Result failed = s.prefill_chunk(pr);
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.message, "gemma4: experts off the card: a test's fault");
  const int32_t token = 3;
  model::DecodeRequest d;
  d.tokens = &token;
  d.count = 1;
  d.position = 9;
  EXPECT_EQ(s.decode_window(d).message, models::gemma4::kStateUnknown);
  pr.start = 4;
  EXPECT_EQ(s.prefill_chunk(pr).message, models::gemma4::kStateUnknown);
  std::vector<model::KvCells> cells;
  EXPECT_EQ(s.read_cells(cells, 4).message, models::gemma4::kStateUnknown);
  core::RunningStateRegions regions;
  EXPECT_EQ(s.checkpoint(4, true, regions).message, models::gemma4::kStateUnknown);
  // A read from position 0 starts the conversation over: it is not refused for the state, and
  // runs into the hand-off's error (which stays: the pool has stopped).
  pr.start = 0;
  EXPECT_EQ(s.prefill_chunk(pr).message, "gemma4: experts off the card: a test's fault");
  // A restore takes the state back: the window runs into the hand-off's error instead.
  ASSERT_EQ(s.restore(8, core::StateBytes{}).code, 0);
  ASSERT_EQ(s.set_history(ids.data(), 8).code, 0);
  EXPECT_EQ(s.position(), 8);
  EXPECT_EQ(s.decode_window(d).message, "gemma4: experts off the card: a test's fault");
}

TEST_F(Gemma4Session, PromptProgressAndStops) {
  const Gemma4Shape shape = one_layer();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 1, 4096));
  Session& s = l.session();
  // Ten rows from position 2040 read 8 and then 2 rows (a 2048-position boundary between):
  // without the beside flag the progress comes once, with 10, after the second piece.
  const std::vector<int32_t> ids = prompt_of(10, shape.vocab);
  const std::vector<int32_t> before(2040, 1);
  s.set_history(before.data(), 2040);
  std::vector<int64_t> seen;
  model::PrefillRequest pr;
  pr.ids = ids.data();
  pr.count = 10;
  pr.start = 2040;
  pr.on_rows = [&](int64_t rows) { seen.push_back(rows); };
  ASSERT_EQ(s.prefill_chunk(pr).code, 0);
  EXPECT_EQ(seen, std::vector<int64_t>{10});
  EXPECT_EQ(s.shapes_seen(), 2);  // windows of 8 and 2 rows
  EXPECT_EQ(s.position(), 2050);
  // A stop asked after the first piece ends the read there, and well.
  int32_t asked = 0;
  pr.stop_now = [&] { return asked++ == 1; };
  pr.on_rows = nullptr;
  ASSERT_EQ(s.prefill_chunk(pr).code, 0);
  EXPECT_EQ(s.position(), 2048);
}

// With the ring slack lowered to 32 a prompt of 100 tokens reads as pieces of 32, 32, 32 and 3
// rows (the first three through the prompt path), and the sliding rings of 8 + 32 slots wrap
// twice: the windows after it give, bit for bit, the logits of a model with the slack of 2048
// that reads the same pieces one call each (its rings never wrap), and the reference's ids. A
// checkpoint may lie 32 positions behind the session, not 33.
TEST_F(Gemma4Session, ALoweredRingSlackCutsPiecesAndWrapsTheRings) {
  struct Slack {
    explicit Slack(int64_t v) { models::gemma4::ring_slack = v; }
    ~Slack() { models::gemma4::ring_slack = 2048; }
  };
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  shape.window = 8;
  const std::vector<int32_t> prompt = prompt_of(100, shape.vocab);
  std::vector<std::vector<float>> wrapped, straight;
  std::vector<int32_t> wrapped_ids, straight_ids;
  // Six greedy windows after the prompt: their logits and picks.
  const auto decode = [&](Session& s, std::vector<std::vector<float>>& rows, std::vector<int32_t>& ids) {
    std::vector<float> logits(static_cast<size_t>(shape.vocab));
    int32_t token = prompt.back();
    for (int32_t step = 0; step < 6; ++step) {
      ids.push_back(token = greedy_step(s, token, 99 + step, logits));
      rows.push_back(logits);
    }
  };
  {
    Slack lowered(32);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16"));
    Session& s = l.session();
    std::vector<int64_t> seen;
    model::PrefillRequest pr;
    pr.ids = prompt.data();
    pr.count = 99;
    pr.beside = true;  // progress after every piece
    pr.on_rows = [&](int64_t rows) { seen.push_back(rows); };
    model::prompt_read_credit().store(1 << 20);
    ASSERT_EQ(s.prefill_chunk(pr).code, 0);
    model::prompt_read_credit().store(0);
    EXPECT_EQ(seen, (std::vector<int64_t>{32, 64, 96, 99}));
    decode(s, wrapped, wrapped_ids);
    core::RunningStateRegions r;
    EXPECT_EQ(s.checkpoint(105 - 32, true, r).code, 0);
    EXPECT_EQ(s.checkpoint(105 - 33, true, r).message,
              "gemma4: the rings have moved on more than 32 positions past the checkpoint");
    EXPECT_EQ(models::gemma4::piece_rows(40, 100), 24);
  }
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16"));
  Session& s = l.session();
  for (int32_t first : {0, 32, 64, 96}) {
    model::PrefillRequest pr;
    pr.ids = prompt.data() + first;
    pr.start = first;
    pr.count = first == 96 ? 3 : 32;
    ASSERT_EQ(s.prefill_chunk(pr).code, 0);
  }
  decode(s, straight, straight_ids);
  EXPECT_EQ(wrapped_ids, straight_ids);
  for (size_t i = 0; i < wrapped.size(); ++i) EXPECT_EQ(wrapped[i], straight[i]) << "step " << i;
  // The reference, following the engine through roundings within float error of a midpoint (the
  // cache rows of every position read back from the model of the straight rings): every
  // position's rows the engine's, every window's logits within 1e-5 (float sums in another
  // order), its pick the reference's largest logit.
  Gemma4Oracle ref(shape, spec_, false);
  const auto follow = [&](int32_t t, bool path, int64_t q, const std::vector<float>* logits) {
    const std::vector<std::vector<double>> rows = engine_rows(s, shape, false, q);
    StepAs as;
    std::vector<double> out = step_as(ref, t, path, &rows, logits, 1e-5, 6, &as);
    EXPECT_EQ(as.left, 0) << "position " << q << ": cache values unlike the reference's" << as.what;
    return out;
  };
  for (int32_t i = 0; i < 99; ++i) {
    if (i % 32 == 0) ref.set_piece(i);
    follow(prompt[static_cast<size_t>(i)], i < 96, i, nullptr);
  }
  int32_t token = prompt.back();
  for (size_t step = 0; step < wrapped.size(); ++step) {
    const std::vector<double> want = follow(token, false, 99 + static_cast<int64_t>(step), &straight[step]);
    double worst = 0;
    for (size_t v = 0; v < want.size(); ++v)
      worst = std::max(worst, std::isfinite(wrapped[step][v]) ? std::fabs(want[v] - wrapped[step][v]) : HUGE_VAL);
    EXPECT_LE(worst, 1e-5) << "step " << step << "; " << ref.closest_tie();
    EXPECT_GT(top_gap(want), 1e-4) << "step " << step << ": the largest logits lie too near to compare; "
                                   << ref.closest_tie();
    EXPECT_EQ(wrapped_ids[step], argmax(want)) << "step " << step;
    token = wrapped_ids[step];
  }
}

TEST_F(Gemma4Session, CellsAndCheckpointLimits) {
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  Loaded l16, l8;
  ASSERT_NO_FATAL_FAILURE(load(l16, shape, "fp16"));
  ASSERT_NO_FATAL_FAILURE(load(l8, shape, "fp8"));
  Session& s16 = l16.session();
  Session& s8 = l8.session();
  // No positions: one record per global layer with empty stores.
  std::vector<model::KvCells> cells;
  ASSERT_EQ(s16.read_cells(cells, 0).code, 0);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].parts[0].size(), 0u);
  EXPECT_EQ(cells[0].layer, 3);
  // fp16 cells into fp8 caches, and positions past the context.
  const model::Result other = s8.write_cells(cells, 0);
  EXPECT_EQ(other.code, 2);
  EXPECT_EQ(other.message, "gemma4: a parked conversation has other caches");
  EXPECT_EQ(s16.read_cells(cells, 2049).message, "gemma4: positions past the context");
  EXPECT_EQ(s16.write_cells(cells, -1).message, "gemma4: positions past the context");
  // A checkpoint may lie up to 2048 positions behind the session, never ahead of it.
  std::vector<int32_t> ids(2100, 1);
  s16.set_history(ids.data(), 2100);
  core::RunningStateRegions r;
  EXPECT_EQ(s16.checkpoint(2100 - 2048, true, r).code, 0);
  const model::Result far = s16.checkpoint(2100 - 2049, true, r);
  EXPECT_EQ(far.code, 2);
  EXPECT_EQ(far.message, "gemma4: the rings have moved on more than 2048 positions past the checkpoint");
  EXPECT_EQ(s16.checkpoint(2101, true, r).message, "gemma4: a checkpoint past the session's position");
  EXPECT_EQ(s16.checkpoint(2101, false, r).code, 0);  // a restore's regions are not checked
  // Ring spans: the window before p, wrapped.
  struct Spans {
    int64_t p, window, capacity, first_slot, first, second;
  };
  for (const Spans& c : {Spans{4000, 1024, 3072, 2976, 96, 928}, Spans{10, 32, 2080, 2058, 22, 10},
                         Spans{2112, 32, 2080, 0, 32, 0}, Spans{100, 32, 2080, 68, 32, 0}}) {
    const models::gemma4::RingSpans got = models::gemma4::ring_spans(c.p, c.window, c.capacity);
    EXPECT_EQ(got.first_slot, c.first_slot) << c.p;
    EXPECT_EQ(got.first, c.first) << c.p;
    EXPECT_EQ(got.second, c.second) << c.p;
  }
}

// `trevik generate`, and `trevik --serve` for a GEN request (its one slot backed from the KV
// pool), print the reference's greedy ids for a prompt read through the prompt path: the ids of
// the same conversation on a session of the same pack that the reference follows at every
// position, each window within 1e-5 of its logits and its pick the reference's
// (`follow_conversation`). The served draws' log-probabilities (logprobs=2: the pick's and the
// next likeliest id's) are the reference's log-softmax of the same ids within 2e-5 + 1e-6: the
// windows' logits lie within 1e-5 of the reference's, which moves a logit less the log of the
// sum of exponentials by at most twice that, and the line prints six decimals.
TEST_F(Gemma4Session, GenerateAndServePrintTheReferencesIds) {
  Gemma4Shape shape = one_layer();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16"));
  const std::string pack = write(spec_, "g.trevik");
  const std::vector<int32_t> prompt = prompt_of(20, shape.vocab);
  Gemma4Oracle ref(shape, spec_, false);
  std::vector<std::vector<double>> windows;
  const std::vector<int32_t> want = follow_conversation(l.session(), shape, ref, false, prompt, 6, 1e-5, &windows);
  ASSERT_EQ(want.size(), 6u);
  ASSERT_EQ(windows.size(), 6u);
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  const auto check = [&](const std::vector<int32_t>& ids, const std::string& what) { EXPECT_EQ(ids, want) << what; };
  const RunResult run = run_program({TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new", "6",
                                     "--ram-reserve-mib", "0"},
                                    tree_.path(""));
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<int32_t> ids;
  std::istringstream out(run.out);
  std::string line;
  while (std::getline(out, line))
    if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
  check(ids, "generate: " + run.out + run.err);

  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--ram-reserve-mib", "0", "--eos-ids", "0"},
                           tree_.path("serve.err")));
  const std::vector<std::string> head = engine.read_through("READY", 120000);
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY ", 0), 0u) << engine.err();
  engine.send("GEN 6 logprobs=2 " + tokens + "\n");
  std::vector<int32_t> served;
  std::vector<std::string> printed;
  std::string transcript;
  while (engine.read_line(line, 120000)) {
    transcript += line + "\n";
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("P ", 0) == 0) printed.push_back(line.substr(2));
    if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) break;
  }
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0) << engine.err();
  check(served, "serve: " + transcript + engine.err());
  EXPECT_EQ(served, ids);
  ASSERT_EQ(printed.size(), windows.size()) << transcript;
  constexpr double kLogprobBound = 2e-5 + 1e-6;
  double worst = 0;
  for (size_t k = 0; k < printed.size(); ++k) {
    SCOPED_TRACE("draw " + std::to_string(k));
    worst = std::max(worst, expect_served_logprobs(printed[k], windows[k], want[k], kLogprobBound));
  }
  std::printf("gemma4 served log-probabilities: %zu draws within %.2g of the reference's (worst %.2g)\n",
              printed.size(), kLogprobBound, worst);
}

// With the assistant drafting four tokens a window, `trevik generate` prints the ids of a run
// without drafts.
TEST_F(Gemma4Session, DraftsOfTheAssistantKeepTheIds) {
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  shape.window = 8;
  shape.a_layers = 1;
  spec_ = gemma4_pack_spec(shape);
  const std::string pack = write(spec_, "d.trevik");
  const std::string tokens = "5,17,99,3,250,8,61,400,12,7,33";
  const auto run = [&](const char* drafts) {
    const RunResult r = run_program({TREVIK_ENGINE_BIN, "generate", "--model", pack, "--tokens", tokens, "--max-new",
                                     "8", "--spec", drafts, "--ram-reserve-mib", "0"},
                                    tree_.path(""));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<int32_t> ids;
    std::istringstream out(r.out);
    std::string line;
    while (std::getline(out, line))
      if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
    return std::make_pair(ids, r.err);
  };
  const auto plain = run("1");
  const auto drafted = run("4");
  ASSERT_EQ(plain.first.size(), 8u) << plain.second;
  EXPECT_EQ(drafted.first, plain.first) << drafted.second;
}

struct DraftCase {
  const char* name;
  const char* drafter;  // one letter a drafter layer: s reads the sliding layer's cache, g the global one's
  const char* kv;
  int32_t close;  // drafted steps whose reference top two lie less than ten bounds apart
};

class Gemma4Drafts : public Gemma4Session, public ::testing::WithParamInterface<DraftCase> {};

// The assistant's drafts held to the reference's drafter: on a pack of two sliding layers and a
// global one, with a drafter of one or two layers (reading the last sliding layer's fp16 cache,
// the global layer's fp8 cache, or both on fp16), a prompt of 20 tokens and six greedy windows
// followed as the conversations above are, and after each window the engine drafts from its pick
// twice: 3 to 8 drafts, a length new at every window, so that the draft runs plainly, then 2,
// which runs plainly after the first window, is captured into a graph after the second and
// replayed from it after the other four (the graph copies its steps aside for the test). At
// every drafted step the engine's logits lie within the bound of the reference
// drafter's (fed the engine's previous draft, from the reference's own hidden row of the
// window), the row it hands on to the next step within the same part of that row's largest
// value, and its draft is the reference's largest logit where the reference's top two lie at
// least ten times the bound apart (a step nearer is counted as close, and its draft need only be
// within twice the bound of the largest; none is: every step's top two lie at least 461 bounds
// apart).
//
// The drafter rounds as a window does (bf16 rows into every product, fp16 attention weights,
// fp16 keys derived from a global layer's cached values), so the reference follows the engine
// through roundings that lie within `Gemma4Oracle::kNoise` (1e-5) of a midpoint (`draft_as`;
// each case prints how many it took the engine's way, 2 to 8 in 45 steps). What is left is float
// sums in another order than the reference's double ones, through the main model's hidden row
// and the drafter: 1.0e-7 of the largest logit measured (1.1e-7 of the handed-on row's largest
// value), the graph's steps as the plain ones. The bound of 1e-5 is a hundred times that; a
// rounding turned the other way moves the logits by 1e-6 to 1e-4 of the largest, which the
// search follows from a tenth of the bound on.
// Scaled by 1.01 in the reference, one head's attention output of the drafter moves the logits
// at the worst step of a case by 9.8e-3 to 1.4e-2 of the largest (a thousand bounds), the row
// handed on by 9.3e-3 to 1.4e-2, the main model's hidden row the drafter starts from by 7.7e-3
// to 1.1e-2, one head's attention output of every main layer by 0.11 to 0.15; each fails at
// every drafted step, the graph's too, as does a drafter reading the first sliding layer's
// cache. Scaled by 1.01 in the engine's graphs only (one head's attention output of the drafter,
// its value rows as the drafter reads them), the graph's ten steps lie 7.3e-3 to 8.6e-3 of the
// largest logit apart (rows 7.8e-3 to 1.2e-2) and each fails; the plain steps pass. (The down
// product's output so scaled moves nothing: the norm after it takes the scale out.)
TEST_P(Gemma4Drafts, DraftedStepsGiveTheReferenceDraftersLogits) {
  const DraftCase& c = GetParam();
  const bool fp8 = std::string(c.kv) == "fp8";
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, true, false};  // the drafter reads the last sliding layer, not the first
  shape.window = 8;
  shape.a_sliding.clear();
  for (const char* k = c.drafter; *k != 0; ++k) shape.a_sliding.push_back(*k == 's');
  shape.a_layers = static_cast<int32_t>(shape.a_sliding.size());
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, c.kv, -1, 1, 2048, 4));
  Session& s = l.session();
  ASSERT_TRUE(s.drafting());
  Gemma4Oracle ref(shape, spec_, fp8);
  std::vector<models::gemma4::DraftCapture> store;
  models::gemma4::draft_capture(&store);
  struct Off {
    ~Off() { models::gemma4::draft_capture(nullptr); }
  } off;
  constexpr double kBound = 1e-5;  // of the largest logit (of the row's largest value for the row)
  double worst = 0, worst_row = 0, narrowest = HUGE_VAL;
  int32_t steps = 0, close = 0, graph_steps = 0;
  size_t turned = 0;
  const auto draft_of = [&](int32_t window, int32_t pick, int64_t next, int32_t n) {
    store.clear();
    model::DraftRequest q;
    q.last_token = pick;
    q.position = next;
    q.most = n;
    ASSERT_EQ(s.draft(q).code, 0);
    std::vector<int32_t> ids(16, -1);
    std::vector<float> probs(16);
    int32_t count = 0;
    ASSERT_EQ(s.draft_end(ids.data(), probs.data(), 16, &count).code, 0);
    ASSERT_EQ(count, n);
    ASSERT_EQ(store.size(), static_cast<size_t>(n));
    ref.draft_begin();
    int32_t token = pick;
    for (int32_t k = 0; k < n; ++k) {
      SCOPED_TRACE("window " + std::to_string(window) + " draft " + std::to_string(k));
      const models::gemma4::DraftCapture& got = store[static_cast<size_t>(k)];
      ASSERT_EQ(got.step, k);
      double top = 0, row_top = 0;
      for (float v : got.logits) top = std::max(top, std::fabs(static_cast<double>(v)));
      for (float v : got.hidden) row_top = std::max(row_top, std::fabs(static_cast<double>(v)));
      const double bound = kBound * top, row_bound = kBound * row_top;
      DraftAs as;
      const std::vector<double> want = draft_as(ref, token, got.logits, got.hidden, bound, row_bound, 3, &as);
      turned += as.turned.size();
      worst = std::max(worst, as.logits / top);
      worst_row = std::max(worst_row, as.row / row_top);
      EXPECT_LE(as.logits, bound) << ref.closest_tie();
      EXPECT_LE(as.row, row_bound) << ref.closest_tie();
      const double gap = top_gap(want) / bound;
      narrowest = std::min(narrowest, gap);
      if (gap < 10) {
        ++close;
        // Both within the bound of each other: the engine's draft is one of the reference's
        // largest logits.
        EXPECT_GE(want[static_cast<size_t>(ids[static_cast<size_t>(k)])], want[static_cast<size_t>(argmax(want))] - 2 * bound);
      } else {
        EXPECT_EQ(ids[static_cast<size_t>(k)], argmax(want));
      }
      ++steps;
      token = ids[static_cast<size_t>(k)];
    }
  };
  // A length new at every window runs plainly; a draft of 2 after it runs plainly at the first
  // window, is captured into a graph at the second and replayed from it at the others (at other
  // positions, reading other caches), its steps copied aside by the graph.
  constexpr int32_t kGraphed = 2;
  const auto drafts = [&](int32_t window, int32_t pick, int64_t next) {
    draft_of(window, pick, next, 3 + window);
    {
      SCOPED_TRACE("the draft of 2");
      draft_of(window, pick, next, kGraphed);
    }
    EXPECT_EQ(s.draft_graphs_kept(), window == 0 ? 0 : 1);
    if (window > 0) graph_steps += kGraphed;
  };
  const std::vector<int32_t> prompt = prompt_of(20, shape.vocab);
  const std::vector<int32_t> ids = follow_conversation(s, shape, ref, fp8, prompt, 6, 1e-5, nullptr, drafts);
  ASSERT_EQ(ids.size(), 6u);
  ASSERT_EQ(steps, 3 + 4 + 5 + 6 + 7 + 8 + 6 * kGraphed);
  ASSERT_EQ(graph_steps, 5 * kGraphed);
  std::printf("gemma4 drafts: %d drafted steps (%d of them run from a graph, at its capture and its replays) within "
              "%.2g of the largest logit of the reference's (worst %.2g; rows %.2g), the top two at least %.3g bounds "
              "apart, %d close steps, %zu near decisions taken the engine's way\n",
              steps, graph_steps, kBound, worst, worst_row, narrowest, close, turned);
  EXPECT_EQ(close, c.close);
}

INSTANTIATE_TEST_SUITE_P(Drafters, Gemma4Drafts,
                         ::testing::Values(DraftCase{"sliding_fp16", "s", "fp16", 0},
                                           DraftCase{"global_fp8", "g", "fp8", 0},
                                           DraftCase{"both_fp16", "sg", "fp16", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gemma4Session, DraftLimitsAndTheDraftersGraphs) {
  Gemma4Shape shape = one_layer();
  shape.a_layers = 1;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 1, 2048, 40));
  Session& s = l.session();
  EXPECT_EQ(s.window_rows(), 16);  // a draft length of 40, clamped
  EXPECT_TRUE(s.drafting());
  const std::vector<int32_t> ids = prompt_of(6, shape.vocab);
  int32_t pick = -1;
  model::DecodeRequest d;
  d.tokens = ids.data();
  d.count = 6;
  d.last_pick = &pick;
  ASSERT_EQ(s.decode_window(d).code, 0);
  // The same draft three times: plain, captured, replayed; the same drafts each time.
  std::vector<int32_t> first;
  for (int32_t round = 0; round < 3; ++round) {
    model::DraftRequest q;
    q.last_token = pick;
    q.position = 6;
    q.most = 40;
    ASSERT_EQ(s.draft(q).code, 0);
    std::vector<int32_t> out(16, -1);
    std::vector<float> probs(16, -1.0f);
    int32_t count = 0;
    ASSERT_EQ(s.draft_end(out.data(), probs.data(), round == 2 ? 3 : 16, &count).code, 0);
    ASSERT_EQ(count, round == 2 ? 3 : 15);  // at most 15 a window; then room for 3
    out.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_GT(probs[static_cast<size_t>(i)], 0.0f);
      EXPECT_LE(probs[static_cast<size_t>(i)], 1.0f);
    }
    if (round == 0) first = out;
    EXPECT_EQ(out, std::vector<int32_t>(first.begin(), first.begin() + count)) << round;
    EXPECT_EQ(s.draft_graphs_kept(), round == 0 ? 0 : 1);
  }
  // Nothing left after the collection; no hidden row for a position outside the last window.
  int32_t count = -1;
  std::vector<int32_t> out(16);
  std::vector<float> probs(16);
  ASSERT_EQ(s.draft_end(out.data(), probs.data(), 16, &count).code, 0);
  EXPECT_EQ(count, 0);
  model::DraftRequest outside;
  outside.last_token = pick;
  outside.position = 9;
  outside.most = 4;
  ASSERT_EQ(s.draft(outside).code, 0);
  ASSERT_EQ(s.draft_end(out.data(), probs.data(), 16, &count).code, 0);
  EXPECT_EQ(count, 0);
  // A pack without the assistant drafts nothing.
  Loaded plain;
  ASSERT_NO_FATAL_FAILURE(load(plain, one_layer(), "fp16", -1, 1, 2048, 40));
  EXPECT_EQ(plain.session().window_rows(), 1);
  EXPECT_FALSE(plain.session().drafting());
  const model::Result none = plain.session().draft(outside);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.message, "gemma4: the pack has no drafter");
  EXPECT_EQ(plain.session().draft_end(out.data(), probs.data(), 16, &count).code, 1);
}

// A drafter capture that throws (its first launch refused) ends the capture: the session's next
// window and its next capture run as those of a session that never failed, bit for bit.
TEST_F(Gemma4Session, ACaptureThatThrowsInTheDrafterLeavesTheStreamUsable) {
  Gemma4Shape shape = one_layer();
  shape.a_layers = 1;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 2, 2048, 4));
  const std::vector<int32_t> ids = prompt_of(6, shape.vocab);
  const auto draft = [](Session& s, int32_t token, int64_t position) {
    model::DraftRequest q;
    q.last_token = token;
    q.position = position;
    q.most = 2;
    const model::Result r = s.draft(q);
    std::vector<int32_t> out(16, -1);
    std::vector<float> probs(16);
    int32_t count = 0;
    EXPECT_EQ(s.draft_end(out.data(), probs.data(), 16, &count).code, 0);
    out.resize(static_cast<size_t>(count));
    return std::make_pair(r, out);
  };
  int32_t picks[2] = {-1, -1};
  for (size_t i = 0; i < 2; ++i) {
    model::DecodeRequest d;
    d.tokens = ids.data();
    d.count = 6;
    d.last_pick = &picks[i];
    ASSERT_EQ(l.session(i).decode_window(d).code, 0);
    ASSERT_EQ(draft(l.session(i), picks[i], 6).first.code, 0);  // the length's plain run
  }
  ASSERT_EQ(picks[0], picks[1]);
  hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
  const auto failed = draft(l.session(0), picks[0], 6);  // the capture, its first launch refused
  hostcuda::clear_faults();
  EXPECT_EQ(failed.first.code, 2);
  EXPECT_EQ(failed.first.message.rfind("gemma4: the drafter: gemma4 embed_rows: ", 0), 0u) << failed.first.message;
  EXPECT_TRUE(failed.second.empty());
  EXPECT_EQ(l.session(0).draft_graphs_kept(), 0);
  std::vector<float> logits[2];
  int32_t next[2];
  std::pair<model::Result, std::vector<int32_t>> drafts[2];
  for (size_t i = 0; i < 2; ++i) {
    logits[i].assign(static_cast<size_t>(shape.vocab), 0.0f);
    next[i] = greedy_step(l.session(i), picks[i], 6, logits[i]);
    drafts[i] = draft(l.session(i), next[i], 7);  // captured now
    EXPECT_EQ(drafts[i].first.code, 0) << drafts[i].first.message;
    EXPECT_EQ(l.session(i).draft_graphs_kept(), 1);
  }
  EXPECT_EQ(next[0], next[1]);
  EXPECT_EQ(logits[0], logits[1]);
  EXPECT_EQ(drafts[0].second.size(), 2u);
  EXPECT_EQ(drafts[0].second, drafts[1].second);
}

// A batch window of two sessions (10 and 9 rows: the first 16-row attention chunk spans both,
// the second holds the last three rows) gives each session the picks and logits of the same
// window run solo, bit for bit, whether it runs plain, is captured or is replayed; and each
// session's conversation goes on from it as from a solo window. The sessions of a server, which
// are the ones that batch, with their caches from the KV pool. With experts off the card (30 of
// 32 a layer on the CPU pool) the batch holds 8 rows (5 and 3), whose picks of experts off the
// card go to the pool in one hand-off a layer; the expert tier is frozen there, so that a window
// and its solo twin find every expert where the other found it (an expert promoted to the card
// between the two would run on the card's products for one and the CPU pool's for the other,
// whose sums round apart in the last digit). Four sessions of 3, 6, 5 and 4 rows: the first
// chunk spans all four.
struct BatchCase {
  const char* name;
  int32_t experts, vram_experts;
  std::vector<int32_t> rows;  // a window's rows per member
};

class Gemma4Batch : public Gemma4Session, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Gemma4Batch, BatchWindowsEqualSoloWindows) {
  const BatchCase& c = GetParam();
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  shape.window = 8;
  shape.experts = c.experts;
  const int32_t n = static_cast<int32_t>(c.rows.size());
  const auto at_ = [](auto& v, int32_t i) -> auto& { return v[static_cast<size_t>(i)]; };
  Loaded l;
  // Members 0 .. n-1 run batched, n .. 2n-1 the same windows solo, on a tier that promotes none.
  frozen_ = true;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", c.vram_experts, 2 * n, 2048, 0, true));
  ASSERT_EQ(l.model.offcard_active(), c.vram_experts >= 0);
  OffCardExperts::spin_ns = 200'000;  // the watcher sleeps soon between the windows' hand-offs
  std::vector<std::vector<int32_t>> prompts;
  for (int32_t k = 0; k < n; ++k) {
    prompts.push_back(prompt_of(6 + k, 97 + 50 * k));
    model::PrefillRequest pr;
    pr.ids = prompts.back().data();
    pr.count = static_cast<int32_t>(prompts.back().size());
    for (int32_t twin : {k, k + n}) ASSERT_EQ(l.session(static_cast<size_t>(twin)).prefill_chunk(pr).code, 0);
  }
  const int32_t V = shape.vocab;
  std::vector<int64_t> at;
  for (int32_t k = 0; k < n; ++k) at.push_back(6 + k);
  std::vector<model::ModelSession*> members;
  for (int32_t k = 0; k < n; ++k) members.push_back(&l.session(static_cast<size_t>(k)));
  for (int32_t round = 0; round < 3; ++round) {
    std::vector<std::vector<int32_t>> ids(n), picks(n, std::vector<int32_t>(16, -1)),
        solo_picks(n, std::vector<int32_t>(16, -1));
    std::vector<std::vector<float>> logits(n, std::vector<float>(static_cast<size_t>(V))), solo_logits = logits;
    std::vector<int32_t> last(n, -1), solo_last(n, -1);
    std::vector<model::DecodeRequest> batch(n), solo(n);
    for (int32_t k = 0; k < n; ++k) {
      at_(ids, k) = prompt_of(at_(c.rows, k), 53 + 7 * k + round);
      for (int32_t twin = 0; twin < 2; ++twin) {
        model::DecodeRequest& d = twin == 0 ? at_(batch, k) : at_(solo, k);
        d.tokens = at_(ids, k).data();
        d.count = at_(c.rows, k);
        d.position = at_(at, k);
        // Every row's picks of the first member; the last pick of each, and the logits of the
        // others' last rows.
        if (k == 0) d.picks = (twin == 0 ? picks : solo_picks)[0].data();
        d.last_pick = &at_(twin == 0 ? last : solo_last, k);
        if (k > 0) d.logits = at_(twin == 0 ? logits : solo_logits, k).data();
      }
    }
    const model::Result r = l.session(0).decode_batch(members.data(), batch.data(), n);
    ASSERT_EQ(r.code, 0) << r.message;
    for (int32_t k = 0; k < n; ++k)
      ASSERT_EQ(l.session(static_cast<size_t>(k + n)).decode_window(at_(solo, k)).code, 0);
    EXPECT_EQ(picks[0], solo_picks[0]) << round;
    EXPECT_EQ(last, solo_last) << round;
    for (int32_t k = 1; k < n; ++k) EXPECT_EQ(at_(logits, k), at_(solo_logits, k)) << round << " member " << k;
    EXPECT_EQ(l.session(0).batch_state()->graphs.size(), round == 0 ? 0u : 1u);
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_EQ(l.session(static_cast<size_t>(k)).position(), at_(at, k) + at_(c.rows, k));
      // The batch's logits of the last row are the session's own now.
      std::vector<float> row(static_cast<size_t>(V));
      if (k > 0) {
        ASSERT_EQ(l.session(static_cast<size_t>(k)).copy_logits(0, row.data()).code, 0);
        EXPECT_EQ(row, at_(solo_logits, k));
      }
      at_(at, k) += at_(c.rows, k);
    }
  }
  // A member window of more than one sub-window is refused before anything runs.
  const int32_t token = 3;
  std::vector<model::DecodeRequest> two(n);
  for (int32_t k = 0; k < n; ++k) {
    at_(two, k).tokens = &token;
    at_(two, k).count = k == 1 ? 17 : 1;
    at_(two, k).position = at_(at, k);
  }
  // (With experts off the card the whole batch is held to 16 rows first.)
  const model::Result big = l.session(0).decode_batch(members.data(), two.data(), n);
  EXPECT_EQ(big.code, c.experts == 0 ? 3 : 2);
  EXPECT_EQ(big.message, c.experts == 0 ? "gemma4: a session's window in a batch of more than 16 rows"
                                        : "gemma4: a batch of " + std::to_string(16 + n) + " rows (at most 16)");
  OffCardExperts::spin_ns = 2'000'000;
}

INSTANTIATE_TEST_SUITE_P(Sessions, Gemma4Batch,
                         ::testing::Values(BatchCase{"dense", 0, -1, {10, 9}}, BatchCase{"experts_off", 32, 2, {5, 3}},
                                           BatchCase{"four_dense", 0, -1, {3, 6, 5, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A prompt read beside decoding (on a worker thread, while the main thread runs another
// session's windows) runs its long piece through the prompt path on the path's own stream and
// its short piece on the nested scratch: the conversation it leaves gives the logits of one
// read plainly, bit for bit, and the other session's windows those of a run without the read.
TEST_F(Gemma4Session, AReadBesideDecodingEqualsAPlainRead) {
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  shape.window = 8;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 3, 2048, 0, true));
  Session& beside = l.session(0);
  Session& busy = l.session(1);
  Session& plain = l.session(2);
  const std::vector<int32_t> prompt = prompt_of(50, shape.vocab);
  // 40 rows (one prompt-path piece), then 10 (a window).
  model::PrefillRequest pr;
  pr.ids = prompt.data();
  pr.count = 40;
  model::PrefillRequest pr2 = pr;
  pr2.ids = prompt.data() + 40;
  pr2.start = 40;
  pr2.count = 10;
  ASSERT_EQ(plain.prefill_chunk(pr).code, 0);
  ASSERT_EQ(plain.prefill_chunk(pr2).code, 0);
  const std::vector<int32_t> other = prompt_of(6, 211);
  model::PrefillRequest po;
  po.ids = other.data();
  po.count = 6;
  ASSERT_EQ(busy.prefill_chunk(po).code, 0);
  std::vector<float> logits(static_cast<size_t>(shape.vocab));
  // The busy session's picks without a read beside it.
  std::vector<int32_t> alone;
  int32_t token = other.back();
  for (int32_t i = 0; i < 4; ++i) alone.push_back(token = greedy_step(busy, token, 6 + i, logits));
  ASSERT_EQ(busy.prefill_chunk(po).code, 0);
  std::vector<int64_t> seen;
  model::Result read, read2;
  model::prompt_read_credit().store(1 << 20);  // what the serve loop grants between its windows
  std::thread worker([&] {
    for (model::PrefillRequest* r : {&pr, &pr2}) {
      model::PrefillRequest pb = *r;
      pb.beside = true;
      pb.on_rows = [&](int64_t rows) { seen.push_back(rows); };
      (r == &pr ? read : read2) = beside.prefill_chunk(pb);
    }
  });
  std::vector<int32_t> along;
  token = other.back();
  for (int32_t i = 0; i < 4; ++i) along.push_back(token = greedy_step(busy, token, 6 + i, logits));
  worker.join();
  // The prompt path takes the rows of each group of four layers before it, a window its rows.
  EXPECT_EQ(model::prompt_read_credit().exchange(0), (1 << 20) - 50);
  ASSERT_EQ(read.code, 0) << read.message;
  ASSERT_EQ(read2.code, 0) << read2.message;
  EXPECT_EQ(along, alone);
  EXPECT_EQ(seen, (std::vector<int64_t>{40, 10}));  // after every piece read beside
  EXPECT_EQ(beside.graphs_kept() + beside.shapes_seen(), 0);  // beside pieces run plainly
  std::vector<float> want(static_cast<size_t>(shape.vocab));
  EXPECT_EQ(greedy_step(beside, prompt.back(), 50, logits), greedy_step(plain, prompt.back(), 50, want));
  EXPECT_EQ(logits, want);
}

// Picture sizes on the soft-token grid (patch 16, merge 3: blocks of 48 pixels, a budget of
// 256 blocks), the alpha over white, and a model without an image encoder.
TEST(Gemma4Pictures, SizesAlphaAndTheRefusals) {
  struct Size {
    int64_t w, h;
    int32_t width, height, columns, rows;
    bool resize;
    const char* error;
  };
  for (const Size& c : {Size{1024, 768, 864, 624, 18, 13, true, ""}, Size{864, 624, 864, 624, 18, 13, false, ""},
                        Size{4000, 10, 12288, 48, 256, 1, true, ""}, Size{10, 4000, 48, 12288, 1, 256, true, ""},
                        Size{1, 1, 768, 768, 16, 16, true, ""}, Size{48, 48, 768, 768, 16, 16, true, ""},
                        Size{768, 768, 768, 768, 16, 16, false, ""}, Size{0, 5, 0, 0, 0, 0, false, "an empty image"},
                        Size{5, -1, 0, 0, 0, 0, false, "an empty image"}}) {
    models::gemma4::PictureGeometry g;
    std::string error;
    const bool ok = models::gemma4::picture_size(c.w, c.h, 16, 3, 256, g, error);
    EXPECT_EQ(ok, *c.error == 0) << c.w << "x" << c.h << " " << error;
    EXPECT_EQ(error, c.error) << c.w << "x" << c.h;
    if (!ok) continue;
    EXPECT_EQ(g.width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(g.height, c.height) << c.w << "x" << c.h;
    EXPECT_EQ(g.columns, c.columns) << c.w << "x" << c.h;
    EXPECT_EQ(g.rows, c.rows) << c.w << "x" << c.h;
    EXPECT_EQ(g.resize, c.resize) << c.w << "x" << c.h;
  }
  // Without a budget nothing is left of a picture.
  models::gemma4::PictureGeometry g;
  std::string error;
  EXPECT_FALSE(models::gemma4::picture_size(100, 100, 16, 3, 0, g, error));
  EXPECT_EQ(error, "an image too small to resize");
  // Transparent pixels become white, opaque ones keep their value, half-transparent ones round.
  vision::RgbImage picture;
  picture.width = 3;
  picture.height = 1;
  picture.rgb = {0, 10, 200, 0, 10, 200, 0, 10, 200};
  models::gemma4::PictureGeometry same;
  same.width = 3;
  same.height = 1;
  const vision::RgbImage flat = models::gemma4::prepare_picture(picture, {0, 255, 128}, same);
  EXPECT_EQ(flat.rgb, (std::vector<uint8_t>{255, 255, 255, 0, 10, 200, 127, 132, 227}));
  EXPECT_EQ(models::gemma4::prepare_picture(picture, {}, same).rgb, picture.rgb);
  same.width = 6;
  same.height = 2;
  same.resize = true;
  const vision::RgbImage wide = models::gemma4::prepare_picture(picture, {}, same);
  EXPECT_EQ(wide.width, 6);
  EXPECT_EQ(wide.height, 2);
  EXPECT_EQ(wide.rgb.size(), 36u);
}

TEST_F(Gemma4Session, PicturesWithoutAnEncoderAreRefused) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, one_layer(), "fp16"));
  Session& s = l.session();
  const model::Result none = s.encode_images(model::ImageBatch{});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.message, "gemma4: started without --vision");
  std::vector<float> rows(static_cast<size_t>(2049) * 256);
  struct Rows {
    int32_t count;
    int64_t position;
    int32_t code;
    const char* text;
  };
  for (const Rows& c : {Rows{2049, 0, 1, "gemma4: a picture of more rows than a prompt chunk"},
                        Rows{0, 0, 1, "gemma4: a picture of more rows than a prompt chunk"},
                        Rows{16, 2040, 3, "gemma4: the prompt runs past the context"}}) {
    const model::Result r = s.prefill_embeddings(rows.data(), c.count, c.position, model::ImageGrid{});
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.message, c.text);
  }
  EXPECT_EQ(s.position(), 0);
}

// Before a prompt piece the prompt path writes the card address of every expert: its slot when
// the card holds it, else a place in the staging, one per expert off the card (none when all
// are on it). A layer with more experts off the card than the model planned refuses the piece
// in the family's words, with nothing staged after it.
TEST_F(Gemma4Session, ThePromptPathStagesTheExpertsOffTheCard) {
  Gemma4Shape shape = one_layer();
  shape.experts = 32;
  for (const int32_t vram : {-1, 2}) {
    SCOPED_TRACE(vram);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", vram));
    ASSERT_NE(l.model.prompt_path, nullptr);
    models::gemma4::PromptPath& path = *l.model.prompt_path;
    std::string error;
    ASSERT_TRUE(path.stage_off_card(l.session().stream(), error)) << error;
    std::vector<uint64_t> table(32);
    cudaMemcpy(table.data(), path.buffers().expert_table, 32 * 8, cudaMemcpyDeviceToHost);
    std::set<uint64_t> places;
    int32_t staged = 0;
    for (int32_t j = 0; j < 32; ++j) {
      const core::ExpertPlaces at = l.model.tier->locate(0, j);
      if (at.vram != nullptr)
        EXPECT_EQ(table[static_cast<size_t>(j)], reinterpret_cast<uint64_t>(at.vram)) << j;
      else
        ++staged;
      EXPECT_NE(table[static_cast<size_t>(j)], 0u) << j;
      places.insert(table[static_cast<size_t>(j)]);
    }
    EXPECT_EQ(places.size(), 32u);
    EXPECT_EQ(staged, vram < 0 ? 0 : 30);
    EXPECT_EQ(path.staged_per_half(), staged);
    path.release_staging();
    EXPECT_EQ(path.staged_per_half(), -1);
    if (vram < 0) continue;
    const std::vector<int32_t> ids = prompt_of(20, shape.vocab);
    model::PrefillRequest pr;
    pr.ids = ids.data();
    pr.count = 20;
    l.model.offcard_per_layer = 29;
    const model::Result refused = l.session().prefill_chunk(pr);
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.message, "gemma4: the prompt's staging holds 29 experts a layer, a layer has 30 off the card");
    EXPECT_EQ(path.staged_per_half(), -1);
    l.model.offcard_per_layer = 30;
    const model::Result read = l.session().prefill_chunk(pr);
    EXPECT_EQ(read.code, 0) << read.message;
  }
}

// The routed experts of a prompt piece (30 of 32 experts staged, 2 on the card), NVFP4 and
// MXFP8: every pick's output row against the reference's expert on the engine's own expert
// input row, its rows rounded as the prompt products round them (two-term NVFP4 token and hidden
// rows; MXFP8 token rows, fp16 hidden rows in MXFP8). The sums are float there and double here:
// 1e-5 of a row's root mean square over the measured 6e-7 (NVFP4; 3.5e-7 MXFP8, whose blobs'
// tensor scales the reference reads too) (a planted fault, SiLU for the GELU
// gate or the token rows' offsets for the padded ones, parts by 1e3 and more). A hidden value
// within float error of a midpoint could round the other way there: none in these rows.
TEST_F(Gemma4Session, ThePromptPathsExpertsGiveTheReferencesRows) {
  for (const int32_t type : {40, 46}) {
    SCOPED_TRACE(type);
    Gemma4Shape shape = one_layer();
    shape.experts = 32;
    shape.expert_types = {type};
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", 2));
    const int32_t rows = 40, E = shape.embd, k = shape.experts_used;
    const std::vector<int32_t> ids = prompt_of(rows, shape.vocab);
    model::PrefillRequest pr;
    pr.ids = ids.data();
    pr.count = rows;
    const model::Result read = l.session().prefill_chunk(pr);
    ASSERT_EQ(read.code, 0) << read.message;
    const models::gemma4::PromptBuffers& b = l.model.prompt_path->buffers();
    std::vector<float> in(static_cast<size_t>(rows) * E), out(static_cast<size_t>(rows) * k * E);
    std::vector<int32_t> picks(static_cast<size_t>(rows) * k);
    cudaMemcpy(in.data(), b.moe_in, in.size() * 4, cudaMemcpyDeviceToHost);
    cudaMemcpy(out.data(), b.pick_rows, out.size() * 4, cudaMemcpyDeviceToHost);
    cudaMemcpy(picks.data(), b.pick_ids, picks.size() * 4, cudaMemcpyDeviceToHost);
    Gemma4Oracle ref(shape, spec_, false);
    int32_t staged = 0;
    double farthest = 0;
    for (int32_t r = 0; r < rows; ++r) {
      const std::vector<double> x(in.begin() + r * E, in.begin() + (r + 1) * E);
      for (int32_t j = 0; j < k; ++j) {
        const int32_t e = picks[static_cast<size_t>(r * k + j)];
        ASSERT_TRUE(e >= 0 && e < shape.experts) << e;
        staged += l.model.tier->locate(0, e).vram == nullptr ? 1 : 0;
        const std::vector<double> want = ref.expert_row(0, e, x, true);
        const float* got = out.data() + static_cast<size_t>(r * k + j) * E;
        double ss = 0, d = 0;
        for (int32_t i = 0; i < E; ++i) {
          ss += want[static_cast<size_t>(i)] * want[static_cast<size_t>(i)];
          d = std::max(d, std::fabs(want[static_cast<size_t>(i)] - got[i]));
        }
        const double rms = std::sqrt(ss / E);
        ASSERT_GT(rms, 0.0);
        ASSERT_LE(d, 1e-5 * rms) << "row " << r << " pick " << j << " (expert " << e << ")";
        farthest = std::max(farthest, d / rms);
      }
    }
    std::printf("gemma4 prompt experts (type %d): every pick's row within 1e-5 of its root mean square (worst %.2g)\n",
                type, farthest);
    EXPECT_GT(staged, 0);  // some picks read staged experts
  }
}

// Rows of the model's width read as a picture's attend to each other both ways in a sliding
// layer: rows equal to the scaled embeddings of some ids leave other caches of the next layer
// than a read of those ids (in a global layer, or with one layer, they leave the same: the
// picture test below holds the rows of a one-layer pack to the reference). The conversation
// holds the image token for every row.
TEST_F(Gemma4Session, PictureRowsAttendBothWaysInSlidingLayers) {
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  shape.window = 8;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 2));
  const int32_t n = 20, E = shape.embd;
  const std::vector<int32_t> ids = prompt_of(n, shape.vocab);
  const std::vector<float> table = packgen_floats(spec_, "token_embd.weight", "test");
  const float scale = l.model.pack.params.embed_scale;
  std::vector<float> rows(static_cast<size_t>(n * E));
  for (int32_t r = 0; r < n; ++r)
    for (int32_t e = 0; e < E; ++e)
      rows[static_cast<size_t>(r * E + e)] = scale * table[static_cast<size_t>(ids[static_cast<size_t>(r)] * E + e)];
  Session& by_ids = l.session(0);
  Session& by_rows = l.session(1);
  model::PrefillRequest pr;
  pr.ids = ids.data();
  pr.count = n;
  ASSERT_EQ(by_ids.prefill_chunk(pr).code, 0);
  const model::Result read = by_rows.prefill_embeddings(rows.data(), n, 0, model::ImageGrid{});
  ASSERT_EQ(read.code, 0) << read.message;
  EXPECT_EQ(by_rows.position(), n);
  std::vector<float> want(static_cast<size_t>(shape.vocab)), got(want.size());
  greedy_step(by_ids, 7, n, want);
  greedy_step(by_rows, 7, n, got);
  double apart = 0;
  for (size_t v = 0; v < want.size(); ++v) apart = std::max(apart, std::fabs(static_cast<double>(got[v] - want[v])));
  EXPECT_GT(apart, 1e-3);
}

// A one-block "gemma4v" projector: the pooling tower of the image encoder at its width of 1152,
// patches of 16 pixels merged three by three, rows of the model's width.
std::vector<uint8_t> gemma4v_projector(int32_t width) {
  namespace vt = vision::testing;
  pg::GgufSpec s = vt::small_projector_spec();
  s.tensors.clear();
  vt::set_kv(s, "clip.projector_type", pg::kv_string("gemma4v"));
  vt::set_kv(s, "clip.vision.block_count", pg::kv_u32(1));
  vt::set_kv(s, "clip.vision.spatial_merge_size", pg::kv_u32(3));
  vt::set_kv(s, "clip.vision.rope.freq_base", pg::kv_f32(100.0f));
  vt::set_kv(s, "clip.vision.projection_dim", pg::kv_u32(static_cast<uint32_t>(width)));
  const uint64_t H = 1152, F = 4304, D = static_cast<uint64_t>(width);
  uint64_t seed = 1;
  const auto add = [&](const std::string& name, uint32_t type, std::vector<uint64_t> shape, float scale,
                       float offset = 0.0f) {
    s.tensors.push_back(vt::fixture_tensor(name, type, std::move(shape), false, ++seed, scale, offset));
  };
  add("v.patch_embd.weight", 0, {768, H}, 1.0f / std::sqrt(768.0f));
  add("v.position_embd.weight", 0, {H, 16, 2}, 0.5f);
  add("v.std_bias", 0, {H}, 0.1f);
  add("v.std_scale", 0, {H}, 0.2f, 1.0f);
  add("mm.input_projection.weight", 30, {H, D}, 1.7f / std::sqrt(1152.0f));
  const std::string p = "v.blk.0.";
  for (const char* n : {"ln1.weight", "attn_post_norm.weight", "ln2.weight", "ffn_post_norm.weight"})
    add(p + n, 0, {H}, 0.2f, 1.0f);
  for (const char* n : {"attn_q_norm.weight", "attn_k_norm.weight"}) add(p + n, 0, {72}, 0.2f, 1.0f);
  for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_out"})
    add(p + n + ".weight", 30, {H, H}, 1.7f / std::sqrt(1152.0f));
  add(p + "ffn_gate.weight", 30, {H, F}, 1.7f / std::sqrt(1152.0f));
  add(p + "ffn_up.weight", 30, {H, F}, 1.7f / std::sqrt(1152.0f));
  add(p + "ffn_down.weight", 30, {F, H}, 1.7f / std::sqrt(4304.0f));
  return pg::gguf_bytes(s);
}

// With --vision a picture becomes rows of the model's width (one a soft token of its grid) while
// the prompt path's buffers are lent to the encoder, which gives them back once the request's
// pictures are done; a lend the card has no room for even so gives them back before it refuses;
// the rows are read as embeddings and the conversation goes on from them.
TEST_F(Gemma4Session, PicturesAreEncodedWhileThePromptPathLendsItsBuffers) {
  Gemma4Shape shape = one_layer();
  shape.image_tokens = 4;
  spec_ = gemma4_pack_spec(shape);
  spec_.sections.emplace_back("vision/mmproj", gemma4v_projector(shape.embd));
  const std::string path = write(spec_, "v.trevik");
  model::LoadRequest r = gemma4_request(path);
  r.vision = true;
  Loaded l;
  core::LoadPlan plan;
  testing::internal::CaptureStderr();
  const model::Result planned = l.model.plan(r, plan, l.sessions);
  std::string error;
  auto loader = pack::WeightLoader::create(2);
  const bool loaded = planned.code == 0 && loader->make_copy_streams({-1}, error) && pack::load_weights(*loader, plan, error);
  const model::Result finished = loaded ? l.model.finish_load(r, l.sessions) : model::Result{};
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(planned.code, 0) << planned.message;
  ASSERT_TRUE(loaded) << error;
  ASSERT_EQ(finished.code, 0) << finished.message;
  EXPECT_NE(log.find("image encoder: "), std::string::npos) << log;
  Session& s = l.session();
  models::gemma4::PromptPath& prompt = *l.model.prompt_path;
  // A 200 x 100 picture: 1.97 x 0.98 blocks of 48 pixels within a budget of 4, so 2 x 1.
  const std::vector<uint8_t> file = bmp_picture(200, 100);
  std::vector<float> rows;
  int32_t count = 0;
  model::ImageGrid grid;
  model::ImageBatch batch{file.data(), file.size(), &rows, &count, &grid};
  const model::Result encoded = s.encode_images(batch);
  ASSERT_EQ(encoded.code, 0) << encoded.message;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(grid.cols, 2);
  EXPECT_EQ(grid.rows, 1);
  ASSERT_EQ(rows.size(), 2u * 256);
  double top = 0;
  for (float v : rows) top = std::max(top, std::isfinite(v) ? std::fabs(static_cast<double>(v)) : HUGE_VAL);
  EXPECT_GT(top, 0.0);
  EXPECT_LT(top, HUGE_VAL);
  EXPECT_TRUE(prompt.lent());
  EXPECT_TRUE(l.model.buffers_lent);
  s.refill_tier();
  EXPECT_FALSE(prompt.lent());
  EXPECT_FALSE(l.model.buffers_lent);
  // The rows of two pictures side by side, read as one picture's, then a window after them.
  std::vector<float> both(rows);
  both.insert(both.end(), rows.begin(), rows.end());
  // (17 rows: the prompt path reads them.)
  both.resize(17u * 256, 0.25f);
  ASSERT_EQ(s.prefill_embeddings(both.data(), 17, 0, grid).code, 0);
  std::vector<float> logits(static_cast<size_t>(shape.vocab));
  greedy_step(s, 5, 17, logits);
  for (float v : logits) ASSERT_TRUE(std::isfinite(v));
  // No room for the encoder's region even with the buffers lent: refused, the buffers back.
  const uint64_t spare = l.model.vram_reserve;
  l.model.vram_reserve = uint64_t{1} << 50;
  const model::Result refused = s.encode_images(batch);
  l.model.vram_reserve = spare;
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.message.rfind("gemma4: no device memory for the image encoder (", 0), 0u) << refused.message;
  EXPECT_NE(refused.message.find("MiB free with the prompt path's buffers lent)"), std::string::npos);
  EXPECT_FALSE(prompt.lent());
  EXPECT_FALSE(l.model.buffers_lent);
  s.refill_tier();
  EXPECT_FALSE(prompt.lent());

  // The picture after the third of six prompt tokens: the tokens around it read as windows, its
  // two rows by the prompt path. The next window's logits are the reference's (which takes the
  // rows the encoder gave) within the tight bound of the one-layer packs above (float sums in
  // another order than the reference's double ones), and far from those of the prompt without
  // the picture; `trevik generate` with the picture prints the ids this
  // session picks.
  const std::vector<int32_t> ids = prompt_of(6, shape.vocab);
  model::PrefillRequest before;
  before.ids = ids.data();
  before.count = 3;
  ASSERT_EQ(s.prefill_chunk(before).code, 0);
  ASSERT_EQ(s.prefill_embeddings(rows.data(), 2, 3, grid).code, 0);
  model::PrefillRequest after = before;
  after.ids = ids.data() + 3;
  after.count = 2;
  after.start = 5;
  ASSERT_EQ(s.prefill_chunk(after).code, 0);
  std::vector<int32_t> picked = {greedy_step(s, ids[5], 7, logits)};
  Gemma4Oracle ref(shape, spec_, false), blind(shape, spec_, false);
  std::vector<double> want, without;
  // The reference follows the engine's cache rows through roundings within float error of a
  // midpoint (`step_as`), as the conversations above do (2 of them here); it counts them.
  size_t turned = 0;
  const auto follow = [&](int32_t token, int64_t q, const std::vector<float>* engine_logits) {
    const std::vector<std::vector<double>> cells = engine_rows(s, shape, false, q);
    StepAs as;
    std::vector<double> out = step_as(ref, token, false, &cells, engine_logits, 1e-5, 8, &as);
    turned += as.turned.size();
    EXPECT_EQ(as.left, 0) << "position " << q << ": cache values unlike the reference's" << as.what;
    return out;
  };
  for (int32_t i = 0; i < 3; ++i) follow(ids[static_cast<size_t>(i)], i, nullptr);
  for (int32_t r = 0; r < 2; ++r)
    ref.step_row(std::vector<float>(rows.begin() + r * 256, rows.begin() + (r + 1) * 256), true);
  for (int32_t i = 3; i < 6; ++i) want = follow(ids[static_cast<size_t>(i)], i + 2, i == 5 ? &logits : nullptr);
  for (int32_t i = 0; i < 6; ++i) without = blind.step(ids[static_cast<size_t>(i)]);
  double worst = 0, apart = 0;
  for (size_t v = 0; v < want.size(); ++v) {
    worst = std::max(worst, std::isfinite(logits[v]) ? std::fabs(want[v] - logits[v]) : HUGE_VAL);
    apart = std::max(apart, std::fabs(without[v] - logits[v]));
  }
  std::printf("gemma4 picture conversation: logits within 1e-05 of the reference (worst %.2g), %.2g from those "
              "without the picture, %zu near decisions taken the engine's way\n",
              worst, apart, turned);
  // 1.8e-6 measured (one head's attention output x1.01 in the reference: 0.11), 6.4 apart.
  EXPECT_LE(worst, 1e-5);
  EXPECT_GT(apart, 0.1);
  for (int32_t i = 0; i < 3; ++i) picked.push_back(greedy_step(s, picked.back(), 8 + i, logits));
  const std::string picture = tree_.path("p.bmp");
  {
    std::ofstream out(picture, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  std::string tokens;
  for (int32_t t : ids) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  const RunResult run = run_program({TREVIK_ENGINE_BIN, "generate", "--model", path, "--tokens", tokens, "--max-new",
                                     "4", "--vision", "--image", picture, "--image-at", "3", "--ram-reserve-mib", "0"},
                                    tree_.path(""));
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<int32_t> got;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("T ", 0) == 0) got.push_back(std::stoi(line.substr(2)));
  EXPECT_EQ(got, picked) << run.out << run.err;
  // A server encodes the picture (ENC) and reads its record in the place of the prompt's two
  // placeholders (GENI): the same ids.
  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path, "--vision", "--image-pad-id", "500",
                            "--ram-reserve-mib", "0", "--eos-ids", "0"},
                           tree_.path("serve.err")));
  const std::vector<std::string> head = engine.read_through("READY", 120000);
  ASSERT_FALSE(head.empty()) << engine.err();
  const std::string record = tree_.path("p.sve");
  engine.send("ENC " + picture + " " + record + "\n");
  ASSERT_TRUE(engine.read_line(line, 120000)) << engine.err();
  EXPECT_EQ(line.rfind("ENC OK 2 2 1 ", 0), 0u) << line;
  std::string placed;
  for (int32_t i = 0; i < 6; ++i)
    placed += (placed.empty() ? "" : ",") + std::to_string(ids[static_cast<size_t>(i)]) + (i == 2 ? ",500,500" : "");
  engine.send("GENI 4 temperature=0 " + record + " " + placed + "\n");
  std::vector<int32_t> served;
  std::string transcript;
  while (engine.read_line(line, 120000)) {
    transcript += line + "\n";
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) break;
  }
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0) << engine.err();
  EXPECT_EQ(served, picked) << transcript << engine.err();
}

// The sessions of a server back their caches from the KV pool: nothing before a window, what
// the window needs after it, a refusal in the pool's words when the pool has no room, and a
// checkpoint of one or two spans of the sliding group; trims that keep the window graphs until
// every position goes back; no pool line for a session with caches of its own.
TEST_F(Gemma4Session, SessionsOfAServerBackTheirCachesFromThePool) {
  Gemma4Shape shape = one_layer();
  shape.sliding = {true, false};
  shape.window = 8;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(load(l, shape, "fp16", -1, 2, 2048, 0, true));
  Session& a = l.session(0);
  Session& b = l.session(1);
  EXPECT_EQ(a.chunk_align(), 2048);
  EXPECT_EQ(a.kv_backed_bytes(), 0);
  EXPECT_EQ(a.pool_line().find("this slot backs 0 positions (0 MiB)") != std::string::npos, true) << a.pool_line();
  // The sliding group: K and V rows of 1 x 256 fp16 of the one sliding layer a position.
  EXPECT_EQ(a.state_bytes(), 8 * 2 * 512);
  const std::vector<int32_t> prompt = prompt_of(5, shape.vocab);
  model::PrefillRequest pr;
  pr.ids = prompt.data();
  pr.count = 5;
  ASSERT_EQ(a.prefill_chunk(pr).code, 0);
  EXPECT_GT(a.kv_backed_bytes(), 0);
  EXPECT_EQ(b.kv_backed_bytes(), 0);
  EXPECT_NE(a.pool_line().find("this slot backs 5 positions ("), std::string::npos) << a.pool_line();
  // Before the window has passed: one span of the positions so far; after it, two ring spans.
  core::RunningStateRegions early;
  ASSERT_EQ(a.checkpoint(5, true, early).code, 0);
  ASSERT_EQ(early.main.size(), 1u);
  EXPECT_EQ(early.device_bytes(), 5u * 2 * 512);
  const std::vector<int32_t> more = prompt_of(20, 101);
  pr.ids = more.data();
  pr.count = 20;
  pr.start = 5;
  ASSERT_EQ(a.prefill_chunk(pr).code, 0);
  core::RunningStateRegions late;
  ASSERT_EQ(a.checkpoint(25, true, late).code, 0);
  EXPECT_EQ(late.main.size(), 2u);
  EXPECT_EQ(static_cast<int64_t>(late.device_bytes()), a.state_bytes());
  // A pool without room: the window is refused with code 3 and nothing is cut.
  const uint64_t limit = l.model.kv_pool.limit.load();
  l.model.kv_pool.limit.store(0);
  const int32_t token = 7;
  model::DecodeRequest d;
  d.tokens = &token;
  d.count = 1;
  const model::Result refused = b.decode_window(d);
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.message.rfind("gemma4: the KV pool has no room for 1 positions", 0), 0u) << refused.message;
  EXPECT_EQ(b.back_positions(1).code, 3);
  l.model.kv_pool.limit.store(limit);
  EXPECT_EQ(b.decode_window(d).code, 0);
  EXPECT_EQ(b.position(), 1);
  EXPECT_EQ(a.position(), 25);
  // Trimmed to 10 positions: the rest back to the pool, the window graphs kept; to none: the
  // graphs dropped too.
  const uint64_t used = l.model.kv_pool.used;
  const int64_t backed = a.kv_backed_bytes();
  std::vector<float> logits(static_cast<size_t>(shape.vocab));
  for (int32_t i = 0; i < 2; ++i) greedy_step(a, token, 25 + i, logits);
  const int32_t kept = a.graphs_kept();
  ASSERT_GT(kept, 0);
  // (The arrays are backed in whole chunks, which 10 positions still reach: the same bytes.)
  a.release_positions(10);
  EXPECT_EQ(a.kv_backed_bytes(), backed);
  EXPECT_EQ(l.model.kv_pool.used, used);
  EXPECT_NE(a.pool_line().find("this slot backs 10 positions ("), std::string::npos) << a.pool_line();
  EXPECT_EQ(a.graphs_kept(), kept);
  a.release_positions(0);
  EXPECT_EQ(a.kv_backed_bytes(), 0);
  // The positions' bytes back to the pool, and the arrays' fixed part with them.
  EXPECT_GT(used - l.model.kv_pool.used, static_cast<uint64_t>(backed));
  EXPECT_EQ(a.graphs_kept(), 0);
  // A session with caches of its own has no pool line.
  Loaded own;
  ASSERT_NO_FATAL_FAILURE(load(own, shape, "fp16"));
  EXPECT_EQ(own.session().pool_line(), "");
}

}  // namespace
}  // namespace trevik::test
