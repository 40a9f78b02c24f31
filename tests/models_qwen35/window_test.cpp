// Decode windows, the window commit, prompt reads and the session's small answers, on loaded
// qwen35 packs with random weights (the tiny pack, and the width-2048 hybrid where the GDN
// state matters).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "dense/session.h"
#include "kernels/cpu/scalar_numbers.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "model/beside_credit.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "platform/trace_settings.h"
#include "models/qwen35/adapter.h"
#include "models/qwen35/loaded.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/qwen35/oracle.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace {

// A loaded model with its sessions, from a pack of random weights.
struct StartedModel {
  PackFolder folder;
  pg::PackSpec spec;
  model::LoadedSessions loaded;
  model::Result result;

  StartedModel(const Qwen35Shape& shape, int64_t context = 256, const std::string& kv = "", int64_t resident = 0,
          int32_t slots = 1, bool drafter = false) {
    spec = qwen35_pack_spec(shape);
    randomize_weights(spec, shape);
    model::LoadRequest r;
    r.files = {folder.write(spec)};
    r.max_context = context;
    r.slots = slots;
    r.kv = kv;
    r.kv_resident = resident;
    r.use_drafter = drafter;
    r.spec = drafter ? 16 : 0;
    r.kv_pool = resident > 0 || kv == "nvfp4" || kv == "k8v5" || slots > 1 ? 0 : 1;
    testing::internal::CaptureStderr();
    result = models::qwen35::Adapter(0).start_model(r, loaded);
    testing::internal::GetCapturedStderr();
  }
  dense::Session& session(size_t i = 0) { return static_cast<dense::Session&>(*loaded.sessions.at(i)); }
  dense::Model& model() { return *session().model_; }
};

Qwen35Shape hybrid() {
  Qwen35Shape s;
  s.layers = 2;
  s.interval = 2;
  s.embd = 2048;
  s.heads = 2;
  return s;
}

std::vector<int32_t> tokens(int n, int vocab, int salt = 11) {
  std::vector<int32_t> t;
  for (int i = 0; i < n; ++i) t.push_back((37 * i + salt) % vocab);
  return t;
}

// One window; its picks and the last row's logits.
model::Result window(dense::Session& s, const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>* picks,
                     std::vector<float>* logits) {
  model::DecodeRequest r;
  r.tokens = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.position = position;
  if (picks) {
    picks->assign(ids.size(), -1);
    r.picks = picks->data();
  }
  if (logits) {
    logits->assign(static_cast<size_t>(s.geo_->n_vocab), 0.0f);
    r.logits = logits->data();
  }
  return s.decode_window(r);
}

double max_abs(const std::vector<float>& v) {
  double m = 0;
  for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
  return m;
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
  return m;
}

class DenseWindows : public ::testing::Test {
 protected:
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:8g"};
};

// Greedy one-row windows from `position`: the logits of each step.
std::vector<std::vector<float>> continue_greedy(dense::Session& s, int32_t next, int64_t position, int steps) {
  std::vector<std::vector<float>> rows;
  for (int64_t p = position; p < position + steps; ++p) {
    std::vector<int32_t> picks;
    std::vector<float> logits;
    const model::Result r = window(s, {next}, p, &picks, &logits);
    EXPECT_EQ(r.code, 0) << r.message;
    rows.push_back(logits);
    next = picks[0];
  }
  return rows;
}

// The logits of a 12-token prompt and three one-row windows after it.
std::vector<std::vector<float>> conversation(dense::Session& s, int vocab) {
  const std::vector<int32_t> prompt = tokens(12, vocab);
  EXPECT_EQ(prefill(s, {prompt.begin(), prompt.end() - 1}, 0).code, 0);
  return continue_greedy(s, prompt.back(), 11, 3);
}

TEST_F(DenseWindows, QuantizedCellsStayNearTheFp16Logits) {
  const Qwen35Shape shape;
  StartedModel fp16(shape);
  ASSERT_EQ(fp16.result.code, 0) << fp16.result.message;
  const auto want = conversation(fp16.session(), shape.vocab);
  // Bounds as shares of the step's largest |logit|: 8-bit cells round each value to 1/254 of its
  // group's range and k8v5's 5-bit values to 1/62, on top of the bf16 residual's rounding steps.
  struct Case {
    const char* kv;
    double bound;
  };
  for (const Case& c : {Case{"int8", 0.05}, Case{"k8v5", 0.08}}) {
    StartedModel other(shape, 256, c.kv);
    ASSERT_EQ(other.result.code, 0) << c.kv << ": " << other.result.message;
    const auto got = conversation(other.session(), shape.vocab);
    ASSERT_EQ(got.size(), want.size());
    bool all_same = true;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(max_diff(got[i], want[i]), c.bound * max_abs(want[i])) << c.kv << " step " << i;
      all_same = all_same && max_diff(got[i], want[i]) == 0;
    }
    EXPECT_FALSE(all_same) << c.kv << ": the cells were not quantized";
  }
}

TEST_F(DenseWindows, StreamedCellsGiveTheSameBitsAsResidentOnes) {
  const Qwen35Shape shape;
  StartedModel all(shape, 64);
  StartedModel streamed(shape, 64, "", 16);
  ASSERT_EQ(all.result.code, 0) << all.result.message;
  ASSERT_EQ(streamed.result.code, 0) << streamed.result.message;
  auto run = [&](dense::Session& s) {
    std::vector<std::vector<float>> rows;
    const std::vector<int32_t> prompt = tokens(40, shape.vocab);
    EXPECT_EQ(prefill(s, {prompt.begin(), prompt.begin() + 10}, 0).code, 0);
    EXPECT_EQ(prefill(s, {prompt.begin() + 10, prompt.end() - 1}, 10).code, 0);  // crosses cell 16
    int32_t next = prompt.back();
    for (int64_t p = 39; p < 44; ++p) {
      std::vector<int32_t> picks;
      std::vector<float> logits;
      EXPECT_EQ(window(s, {next}, p, &picks, &logits).code, 0);
      rows.push_back(logits);
      next = picks[0];
    }
    return rows;
  };
  const auto want = run(all.session());
  const auto got = run(streamed.session());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "step " << i;
}

// Every row's logits of the last window, through copy_logits.
std::vector<std::vector<float>> window_rows(dense::Session& s, int rows) {
  std::vector<std::vector<float>> out(static_cast<size_t>(rows), std::vector<float>(static_cast<size_t>(s.geo_->n_vocab)));
  for (int r = 0; r < rows; ++r) EXPECT_EQ(s.copy_logits(r, out[static_cast<size_t>(r)].data()).code, 0);
  return out;
}

// The forward pass from `start` over a window's rows, each held to the engine's row `got` within
// `share` of its largest |logit| where the near ties its step meets can take it there
// (follow_engine): each row's logits, and the forward pass after each row.
struct Followed {
  std::vector<std::vector<double>> logits;
  std::vector<Qwen35Oracle> after;
};
Followed follow_rows(const Qwen35Oracle& start, const std::vector<int32_t>& ids,
                     const std::vector<std::vector<float>>& got, double share) {
  Followed f;
  for (size_t r = 0; r < ids.size(); ++r) {
    Qwen35Oracle o = r == 0 ? start : f.after.back();
    double scale = 0;
    for (float v : got[r]) scale = std::max(scale, std::fabs(static_cast<double>(v)));
    const int32_t id = ids[r];
    const std::function<std::vector<double>(Qwen35Oracle&)> run = [id](Qwen35Oracle& x) { return x.step(id); };
    f.logits.push_back(follow_engine<Qwen35Oracle>(o, run, got[r].data(), share * scale, nullptr, true));
    f.after.push_back(std::move(o));
  }
  return f;
}

// Every row within `share` of its largest |logit|.
void expect_near_forward(const std::vector<std::vector<float>>& got, const std::vector<std::vector<double>>& want,
                         const std::string& where, double share) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t r = 0; r < got.size(); ++r) {
    double scale = 0, worst = 0;
    for (size_t i = 0; i < want[r].size(); ++i) {
      scale = std::max(scale, std::fabs(want[r][i]));
      worst = std::max(worst, std::fabs(want[r][i] - got[r][i]));
    }
    EXPECT_LE(worst, share * scale) << where << " row " << r;
  }
}

// A prompt read as one call through a GDN layer (two 16-row chunks, the second reading the
// first's state): every row the layer hands its output product follows the forward pass's,
// which reads the chunk as the chunk kernels do, within 1e-3 of the row's largest |value|. The
// forward pass's double sums leave a few values a float rounding from a bf16 or TF32 midpoint
// (about 70 such near ties a row); where a row is off by more, the ties its step met are
// searched for the engine's side. Measured: 7.8e-4 the worst row before any tie is taken, all
// but two of 20 rows within 1e-4.
TEST_F(DenseWindows, PromptChunkGdnRowsFollowTheForwardPass) {
  Qwen35Shape shape = hybrid();
  shape.layers = 1;
  StartedModel h(shape);
  ASSERT_EQ(h.result.code, 0) << h.result.message;
  dense::Session& s = h.session();
  const std::vector<int32_t> p = tokens(20, shape.vocab);
  ASSERT_EQ(prefill(s, p, 0).code, 0);
  const int64_t width = static_cast<int64_t>(shape.dt_rank) * shape.d_state;
  std::vector<float> rows(p.size() * static_cast<size_t>(width));
  ASSERT_EQ(cudaMemcpy(rows.data(), h.model().pr.gdn_c, rows.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  Qwen35Oracle oracle(shape, h.spec);
  oracle.set_phase(Phase::chunk);
  int taken = 0;
  double worst_seen = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const float* got = rows.data() + i * static_cast<size_t>(width);
    double scale = 0;
    for (int64_t c = 0; c < width; ++c) scale = std::max(scale, std::fabs(static_cast<double>(got[c])));
    const int32_t t = p[i];
    const std::function<std::vector<double>(Qwen35Oracle&)> run = [t](Qwen35Oracle& o) {
      o.step(t);
      return o.gdn_output();
    };
    const std::vector<double> want = follow_engine<Qwen35Oracle>(oracle, run, got, 1e-3 * scale, &taken, true);
    double worst = 0;
    for (int64_t c = 0; c < width; ++c) worst = std::max(worst, std::fabs(want[static_cast<size_t>(c)] - got[c]));
    EXPECT_LE(worst, 1e-3 * scale) << "row " << i;
    worst_seen = std::max(worst_seen, worst / scale);
  }
  std::printf("%zu GDN rows within 1e-3 of their largest value (worst %.2g), %d near ties taken\n", p.size(),
              worst_seen, taken);
}

// The GDN pack's windows after a prompt read as a chunk, each row's near ties taken to the
// engine's side: within float rounding of the forward pass's double sums (2.3e-7 of the largest
// logit the worst row seen; 8.4e-3 before the prompt was read as a chunk and the ties taken).
// The routed-expert pack's five-row window too (1.6e-7 the worst row; its first three rows 1.6e-3
// to 3e-3 apart while the prompt's near ties were not searched); one GDN head's write strength
// scaled by 1.01 moves its rows by 3.1e-3 to 5.2e-3.
constexpr double kChainBound = 1e-5;

TEST_F(DenseWindows, ChainWindowsKeepTheAcceptedRowsOfTheGdnState) {
  const Qwen35Shape shape = hybrid();
  StartedModel h(shape);
  ASSERT_EQ(h.result.code, 0) << h.result.message;
  dense::Session& s = h.session();
  Qwen35Oracle oracle(shape, h.spec);
  const std::vector<int32_t> p = tokens(4, shape.vocab);
  ASSERT_EQ(prefill(s, {p.begin(), p.end() - 1}, 0).code, 0);
  // The forward pass reads the prompt as the prompt chunk does, the windows as windows do.
  oracle.set_phase(Phase::chunk);
  for (size_t i = 0; i + 1 < p.size(); ++i) oracle.step(p[i]);
  oracle.set_phase(Phase::window);
  // A four-row window; two of its rows are kept.
  const std::vector<int32_t> a = {p.back(), 100, 200, 300};
  ASSERT_EQ(window(s, a, 3, nullptr, nullptr).code, 0);
  const std::vector<std::vector<float>> rows_a = window_rows(s, 4);
  const Followed fa = follow_rows(oracle, a, rows_a, kChainBound);
  expect_near_forward(rows_a, fa.logits, "four rows", kChainBound);
  oracle = fa.after[1];
  // Three rows at position 5, all kept by the next one-row window.
  const std::vector<int32_t> b = {7, 8, 9};
  ASSERT_EQ(window(s, b, 5, nullptr, nullptr).code, 0);
  const std::vector<std::vector<float>> rows_b = window_rows(s, 3);
  const Followed fb = follow_rows(oracle, b, rows_b, kChainBound);
  expect_near_forward(rows_b, fb.logits, "three rows after two kept", kChainBound);
  oracle = fb.after[2];
  // One-row windows: the first is kept (the two state copies swap), the second is not (d = 0).
  float* before = s.card.rec_state;
  ASSERT_EQ(window(s, {10}, 8, nullptr, nullptr).code, 0);
  EXPECT_EQ(s.card.rec_state, before) << "a one-row window writes the other copy";
  ASSERT_EQ(window(s, {11}, 9, nullptr, nullptr).code, 0);
  EXPECT_NE(s.card.rec_state, before) << "keeping a one-row window swaps the copies";
  oracle.step(10);
  ASSERT_EQ(window(s, {12}, 9, nullptr, nullptr).code, 0);
  const std::vector<std::vector<float>> rows_c = window_rows(s, 1);
  expect_near_forward(rows_c, follow_rows(oracle, {12}, rows_c, kChainBound).logits,
                      "a row run again at the same position", kChainBound);
  // Commits record an event each for the next window to wait on; past 256 unjoined ones the
  // commit waits on the host instead.
  dense::Model& m = h.model();
  m.commit_cursor = 255;
  m.gdn_commit(s.card, 1, s.card.aux_stream, false);
  EXPECT_EQ(m.commit_cursor, 256);
  m.gdn_commit(s.card, 1, s.card.aux_stream, false);
  EXPECT_EQ(m.commit_cursor, 256);
  m.wait_commits(s.card.stream);
  EXPECT_EQ(m.commit_cursor, 0);
}


TEST_F(DenseWindows, RefusedWindowsTouchNothing) {
  StartedModel t(Qwen35Shape{}, 64);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  const int64_t backed = s.card.kv.backed_positions;
  struct Case {
    int rows;
    int64_t position;
    const char* message;
  };
  const Case cases[] = {
      {33, 0, "qwen35: a decode window of 33 rows"},
      {0, 0, "qwen35: a decode window of 0 rows"},
      {4, 61, "qwen35: the window passes the context"},
      {1, -1, "qwen35: the window passes the context"},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> ids(static_cast<size_t>(std::max(c.rows, 1)), 5);
    model::DecodeRequest r;
    r.tokens = ids.data();
    r.count = c.rows;
    r.position = c.position;
    const model::Result result = s.decode_window(r);
    EXPECT_EQ(result.code, 2) << c.message;
    EXPECT_EQ(result.message, c.message);
  }
  model::DecodeRequest empty;
  empty.count = 2;
  EXPECT_EQ(s.decode_window(empty).message, "qwen35: a decode window without tokens");
  model::PrefillRequest no_ids;
  no_ids.count = 3;
  EXPECT_EQ(s.prefill_chunk(no_ids).message, "qwen35: a prompt without tokens");
  EXPECT_EQ(s.card.kv.backed_positions, backed);
  // A window that just reaches the end of the context is taken.
  EXPECT_EQ(window(s, {1, 2, 3, 4}, 60, nullptr, nullptr).code, 0);
  // Prompts: the end of the context, one token past it, a negative start.
  const std::vector<int32_t> four = {1, 2, 3, 4};
  EXPECT_EQ(prefill(s, four, 60).code, 0);
  for (int64_t start : {int64_t{61}, int64_t{-1}}) {
    const model::Result r = prefill(s, four, start);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "qwen35: the prompt passes the context");
  }
}

// Window sizes at the row limits, through the single and the batch window alike: a model with
// GDN layers takes at most 16 rows and refuses 17 to 32 with its own reason, counts outside
// 1..32 keep the general text, and an attention-only model runs 32 rows.
TEST_F(DenseWindows, GdnLayersTakeWindowsOfAtMostSixteenRows) {
  StartedModel gdn(hybrid(), 64);
  ASSERT_EQ(gdn.result.code, 0) << gdn.result.message;
  StartedModel attention(Qwen35Shape{}, 64);
  ASSERT_EQ(attention.result.code, 0) << attention.result.message;
  struct Case {
    StartedModel* model;
    int32_t rows;
    const char* message;  // the batch window's error is the same text without the name; "" runs
  };
  const Case cases[] = {
      {&gdn, 16, ""},
      {&gdn, 17, "qwen35: a decode window of 17 rows (gated-delta-net layers take at most 16)"},
      {&gdn, 32, "qwen35: a decode window of 32 rows (gated-delta-net layers take at most 16)"},
      {&gdn, 33, "qwen35: a decode window of 33 rows"},
      {&attention, 32, ""},
      {&attention, 33, "qwen35: a decode window of 33 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.model == &gdn ? " rows over GDN layers" : " rows of attention"));
    dense::Session& s = c.model->session();
    const int64_t backed = s.card.kv.backed_positions;
    const std::vector<int32_t> ids = tokens(c.rows, Qwen35Shape{}.vocab);
    model::DecodeRequest r;
    r.tokens = ids.data();
    r.count = c.rows;
    r.position = 0;
    std::string error = "unset";
    const bool batch = s.batch_window(r, error);
    const model::Result result = s.decode_window(r);
    const std::string message = c.message;
    if (message.empty()) {
      EXPECT_TRUE(batch) << error;
      EXPECT_EQ(result.code, 0) << result.message;
    } else {
      EXPECT_FALSE(batch);
      EXPECT_EQ("qwen35: " + error, message);
      EXPECT_EQ(result.code, 2);
      EXPECT_EQ(result.message, message);
      EXPECT_EQ(s.card.kv.backed_positions, backed) << "refused before any position is backed";
    }
  }
}

TEST_F(DenseWindows, CommitCases) {
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel t(shape, 64);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  ASSERT_EQ(prefill(s, tokens(5, shape.vocab), 0).code, 0);
  ASSERT_EQ(window(s, {7, 8, 9}, 5, nullptr, nullptr).code, 0);
  // Beyond the window's rows.
  model::Result r = s.commit(9, false);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "qwen35: position 9 is not reachable from the last window");
  EXPECT_EQ(s.last_rows, 0);
  ASSERT_EQ(window(s, {7, 8, 9}, 5, nullptr, nullptr).code, 0);
  r = s.commit(4, false);
  EXPECT_EQ(r.code, 2) << "behind the window";
  // Twice at the same position: the second finds nothing pending.
  ASSERT_EQ(window(s, {7, 8, 9}, 5, nullptr, nullptr).code, 0);
  EXPECT_EQ(s.commit(7, false).code, 0);
  EXPECT_EQ(s.last_rows, 0);
  EXPECT_EQ(s.commit(7, false).code, 0);
  // A one-row window whose state was written in place must have its row kept.
  ASSERT_EQ(window(s, {7}, 7, nullptr, nullptr).code, 0);
  s.card.rec_written = true;
  r = s.commit(7, false);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "qwen35: a one-row window's state was written in place and its row is not kept");
  // Position 0 starts a new conversation.
  s.card.pos_shift = 5;
  ASSERT_EQ(window(s, {7}, 7, nullptr, nullptr).code, 0);
  EXPECT_EQ(s.commit(0, false).code, 0);
  EXPECT_EQ(s.last_rows, 0);
  EXPECT_EQ(s.card.pos_shift, 0);
}

TEST_F(DenseWindows, FirstWindowOfAShapeRunsDirectlyThenReplays) {
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel graphs(shape, 64), direct(shape, 64);
  ASSERT_EQ(graphs.result.code, 0) << graphs.result.message;
  ASSERT_EQ(direct.result.code, 0) << direct.result.message;
  dense::Session& a = graphs.session();
  dense::Session& b = direct.session();
  const size_t slot = 2;  // two rows, the first bank
  for (int64_t p = 0; p < 8; p += 2) {
    b.card.drop_graphs();
    EXPECT_EQ(a.card.graphs[slot].recorded(), p > 0);
    std::vector<float> la, lb;
    std::vector<int32_t> ids = {static_cast<int32_t>(p + 3), static_cast<int32_t>(p + 4)};
    ASSERT_EQ(window(a, ids, p, nullptr, &la).code, 0);
    ASSERT_EQ(window(b, ids, p, nullptr, &lb).code, 0);
    EXPECT_TRUE(a.card.graphs[slot].recorded());
    EXPECT_EQ(la, lb) << "position " << p;
  }
}

TEST_F(DenseWindows, SmallAnswers) {
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel t(shape, 64);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  EXPECT_EQ(dense::Model::product_columns(5), 8);
  EXPECT_EQ(dense::Model::product_columns(8), 8);
  EXPECT_EQ(dense::Model::product_columns(9), 128);
  EXPECT_EQ(s.chunk_align(), 4096);
  EXPECT_EQ(s.window_rows(), 1);
  for (auto [n, want] : std::vector<std::pair<int, int>>{{1, 64}, {15, 64}, {16, 16}, {100, 100}})
    EXPECT_EQ(s.batch_rows_for(n), want) << n;
  EXPECT_EQ(s.settings_line(),
            "kv=fp16 gpu_weight_bytes=" + std::to_string(s.model_->settings.device_bytes) +
                " host_weight_bytes=0 host_embedding_bytes=" + std::to_string(s.model_->settings.host_bytes) +
                " host_vision_bytes=0 spill_experts=0 spill_total=0 spill_bytes=0");
  model::ImageBatch images;
  EXPECT_EQ(s.encode_images(images).code, 1);
  EXPECT_EQ(s.encode_images(images).message, "qwen35: started without --vision");
  EXPECT_FALSE(s.has_vision());
}

TEST_F(DenseWindows, SamplerSettingsBiasRedrawAndLogprobs) {
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel t(shape, 64);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  std::vector<int32_t> picks;
  std::vector<float> logits;
  ASSERT_EQ(window(s, {3, 4}, 0, &picks, &logits).code, 0);
  // Without settings the draw is greedy: the last row's pick is its largest logit.
  EXPECT_TRUE(s.sampler_.greedy);
  EXPECT_EQ(picks[1], std::max_element(logits.begin(), logits.end()) - logits.begin());
  // A bias row is allocated once and reused; a bias that makes one token win moves the pick.
  std::vector<float> bias(static_cast<size_t>(shape.vocab), 0.0f);
  bias[77] = 1e4f;
  const size_t blocks = s.owned_blocks.size();
  ASSERT_EQ(s.set_logit_bias(bias.data()).code, 0);
  ASSERT_EQ(s.set_logit_bias(bias.data()).code, 0);
  EXPECT_EQ(s.owned_blocks.size(), blocks + 1);
  ASSERT_EQ(window(s, {3, 4}, 0, &picks, nullptr).code, 0);
  EXPECT_EQ(picks[0], 77);
  EXPECT_EQ(picks[1], 77);
  ASSERT_EQ(s.set_logit_bias(nullptr).code, 0);
  EXPECT_NE(s.bias_dev, nullptr) << "switching the bias off keeps its row";
  ASSERT_EQ(window(s, {3, 4}, 0, &picks, nullptr).code, 0);
  EXPECT_NE(picks[1], 77);
  // The redraw draws one row again under the call's own bias.
  int32_t redrawn = -1;
  bias[77] = 0.0f;
  bias[91] = 1e4f;
  ASSERT_EQ(s.resample_row(1, bias.data(), &redrawn).code, 0);
  EXPECT_EQ(redrawn, 91);
  model::Result r = s.resample_row(32, bias.data(), &redrawn);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "resample_row: row out of range");
  // Log-probabilities: a row's own id first, then the alternatives, likeliest first.
  std::vector<model::TokenLogprob> rows(2 * model::kLogprobPairs);
  const int32_t ids[2] = {5, 6};
  ASSERT_EQ(s.row_logprobs(0, 2, ids, 3, rows.data()).code, 0);
  EXPECT_EQ(rows[0].id, 5);
  EXPECT_EQ(rows[1].id, picks[0]);
  EXPECT_GE(rows[1].logprob, rows[2].logprob);
  EXPECT_EQ(rows[4].id, -1);
  EXPECT_EQ(rows[model::kLogprobPairs].id, 6);
  EXPECT_EQ(s.row_logprobs(30, 2, ids, 1, rows.data()).code, 0);
  r = s.row_logprobs(31, 2, ids, 1, rows.data());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "row_logprobs: rows out of range");
  // Penalty histories: the buffer grows to 5000 ids for each of 32 rows and stays.
  std::vector<int32_t> history(5000, 9);
  kernels::SamplerParams params;
  params.greedy = true;
  model::DecodeRequest d;
  const int32_t one = 3;
  d.tokens = &one;
  d.count = 1;
  d.position = 2;
  d.sampler = &params;
  d.history = history.data();
  d.history_count = 5000;
  ASSERT_EQ(s.decode_window(d).code, 0);
  EXPECT_EQ(s.penalty_cap, 5000 * 32);
  d.history_count = 100;
  d.position = 3;
  ASSERT_EQ(s.decode_window(d).code, 0);
  EXPECT_EQ(s.penalty_cap, 5000 * 32);
  EXPECT_EQ(s.penalty_len, 100);
}

// The draw inside the window's graph gives the tokens of the draw after it: windows of 1 to 3
// rows, each shape run directly once and then replayed, with the draw offset, the seed's stream
// and the penalty history changing from window to window.
TEST_F(DenseWindows, TheDrawInsideTheWindowGivesTheTokensOfTheDrawAfterIt) {
  struct Case {
    const char* name;
    bool greedy;
    int32_t top_k;
    int32_t penalty_last_n;
    bool drawn_inside;  // whether the settings admit the draw into the graph
  };
  const Case cases[] = {
      {"greedy", true, 20, 0, false},
      {"sampled", false, 20, 0, true},
      {"sampled, 64 candidates, penalties", false, 64, 6, true},
      {"sampled, whole vocabulary", false, 0, 0, false},
  };
  const Qwen35Shape shape = Qwen35Shape{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedModel inside(shape, 64), after(shape, 64);
    ASSERT_EQ(inside.result.code, 0) << inside.result.message;
    ASSERT_EQ(after.result.code, 0) << after.result.message;
    dense::Session& a = inside.session();
    dense::Session& b = after.session();
    const std::vector<int32_t> prompt = tokens(6, shape.vocab);
    ASSERT_EQ(prefill(a, prompt, 0).code, 0);
    ASSERT_EQ(prefill(b, prompt, 0).code, 0);
    std::vector<int32_t> history = prompt;
    int64_t position = 6;
    int32_t next = prompt.back();
    bool varied = false;
    for (int32_t rows : {2, 1, 3, 2, 1, 3, 2}) {
      std::vector<int32_t> ids = {next};
      for (int32_t r = 1; r < rows; ++r) ids.push_back((next * 7 + r * 13) % shape.vocab);
      std::vector<int32_t> picks[2];
      dense::Session* sessions[2] = {&a, &b};
      for (int which = 0; which < 2; ++which) {
        kernels::SamplerParams p;
        p.greedy = c.greedy;
        p.top_k = c.top_k;
        p.temperature = 1.3f;
        p.top_p = 0.98f;
        p.seed = 99;
        p.counter = static_cast<uint64_t>(position);
        p.penalty_last_n = c.penalty_last_n;
        p.penalty_repeat = 1.5f;
        p.in_window = which == 0 ? 1 : 0;
        model::DecodeRequest d;
        d.tokens = ids.data();
        d.count = rows;
        d.position = position - 1;
        d.sampler = &p;
        if (c.penalty_last_n > 0) {
          d.history = history.data();
          d.history_count = static_cast<int32_t>(history.size());
        }
        picks[which].assign(static_cast<size_t>(rows), -1);
        d.picks = picks[which].data();
        const model::Result r = sessions[which]->decode_window(d);
        ASSERT_EQ(r.code, 0) << r.message;
      }
      EXPECT_EQ(picks[0], picks[1]) << "window of " << rows << " at " << position;
      // A sampled draw that ignored the offset would repeat itself; the settings do not.
      varied = varied || picks[0] != picks[1] || picks[0].front() != next;
      const size_t bank = static_cast<size_t>(a.card.rec_base == a.card.rec_state ? rows : rows + 33);
      EXPECT_EQ(a.card.graphs[dense::kDrawGraphSlot + (c.penalty_last_n > 0 ? 66 : 0) + bank].recorded() ||
                    a.card.graphs[dense::kDrawGraphSlot + (c.penalty_last_n > 0 ? 66 : 0) + (bank + 33) % 66]
                        .recorded(),
                c.drawn_inside);
      EXPECT_EQ(a.card.plain_draw == 0, c.drawn_inside);
      next = picks[0].front();
      history.push_back(ids.front());
      position += 1;
      // Past 4096 ids the history buffer moves: a graph that still read the old one would draw
      // with stale penalties.
      if (rows == 3 && position > 10) history.insert(history.begin(), 5000, 1);
    }
    EXPECT_TRUE(varied);
    // Nothing draws inside the window of the session without the flag.
    for (size_t i = dense::kDrawGraphSlot; i < dense::kCardGraphs; ++i) EXPECT_FALSE(b.card.graphs[i].recorded());
  }
}

TEST_F(DenseWindows, PromptPiecesEndOnChunkMultiplesAndImageRowsMoveTheRotaryPositions) {
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel t(shape, 256);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  std::string error;
  ASSERT_TRUE(s.model_->prepare_prompt(error)) << error;
  s.model_->prompt_chunk = 16;
  ASSERT_EQ(prefill(s, tokens(10, shape.vocab), 0).code, 0);
  std::vector<int64_t> done;
  const std::vector<int32_t> ids = tokens(40, shape.vocab, 3);
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = 40;
  r.start = 10;
  r.on_rows = [&](int64_t rows) { done.push_back(rows); };
  ASSERT_EQ(s.prefill_chunk(r).code, 0);
  EXPECT_EQ(done, (std::vector<int64_t>{6, 22, 38, 40}));
  // Image rows in a 4 x 3 grid: twelve positions, the rotary positions move on by 4.
  std::vector<float> rows(static_cast<size_t>(12 * shape.embd), 0.01f);
  ASSERT_EQ(s.prefill_embeddings(rows.data(), 12, 50, model::ImageGrid{4, 3}).code, 0);
  EXPECT_EQ(s.card.pos_shift, -8);
  // A grid that does not multiply to the rows reads them as text positions.
  ASSERT_EQ(s.prefill_embeddings(rows.data(), 12, 62, model::ImageGrid{5, 3}).code, 0);
  EXPECT_EQ(s.card.pos_shift, -8);
  const model::Result past = s.prefill_embeddings(rows.data(), 12, 250, model::ImageGrid{4, 3});
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(past.message, "qwen35: the image passes the context");
}


// Rounds of windows: every member alone, then the same windows in one batch at the same
// positions; the batch must give the same picks and logits bit for bit. The next round starts
// one position on, so the batch window's first row is committed.
struct BatchRounds {
  StartedModel& t;
  int vocab;
  std::vector<int64_t> position;

  BatchRounds(StartedModel& started, int v, int sessions) : t(started), vocab(v) {
    for (int i = 0; i < sessions; ++i) {
      const std::vector<int32_t> prompt = tokens(3 + i, vocab, 5 * i + 1);
      EXPECT_EQ(prefill(t.session(static_cast<size_t>(i)), prompt, 0).code, 0);
      position.push_back(3 + i);
    }
  }
  void round(const std::vector<int>& order, const std::vector<int>& rows) {
    const size_t n = order.size();
    std::vector<std::vector<int32_t>> ids(n), solo_picks(n), batch_picks(n);
    std::vector<std::vector<float>> solo_logits(n), batch_logits(n);
    std::vector<model::DecodeRequest> requests;
    std::vector<model::ModelSession*> group;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = static_cast<size_t>(order[k]);
      ids[k] = tokens(rows[k], vocab, 7 * order[k] + static_cast<int>(position[i]));
      ASSERT_EQ(window(t.session(i), ids[k], position[i], &solo_picks[k], &solo_logits[k]).code, 0);
    }
    for (size_t k = 0; k < n; ++k) {
      const size_t i = static_cast<size_t>(order[k]);
      batch_picks[k].assign(ids[k].size(), -1);
      batch_logits[k].assign(static_cast<size_t>(vocab), 0.0f);
      model::DecodeRequest r;
      r.tokens = ids[k].data();
      r.count = static_cast<int32_t>(ids[k].size());
      r.position = position[i];
      r.picks = batch_picks[k].data();
      r.logits = batch_logits[k].data();
      requests.push_back(r);
      group.push_back(&t.session(i));
    }
    const model::Result r = group[0]->decode_batch(group.data(), requests.data(), static_cast<int32_t>(n));
    ASSERT_EQ(r.code, 0) << r.message;
    for (size_t k = 0; k < n; ++k) {
      EXPECT_EQ(batch_picks[k], solo_picks[k]) << "member " << k;
      EXPECT_EQ(batch_logits[k], solo_logits[k]) << "member " << k;
      position[static_cast<size_t>(order[k])] += 1;
    }
  }
};

TEST_F(DenseWindows, BatchWindowsGiveTheBitsOfSingleWindowsAndShareGraphs) {
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel t(shape, 128, "", 0, 3);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  BatchRounds b(t, shape.vocab, 3);
  dense::Model& m = t.model();
  b.round({0, 1, 2}, {1, 3, 2});
  b.round({2, 0, 1}, {3, 1, 2});  // same shape: its second appearance is captured
  b.round({1, 2, 0}, {2, 3, 1});
  EXPECT_EQ(m.graphs.graphs.size(), 1u) << "windows of one shape share a graph";
  b.round({0, 2}, {2, 2});
  b.round({0, 2}, {2, 2});
  EXPECT_EQ(m.graphs.graphs.size(), 2u);
}

TEST_F(DenseWindows, BatchWindowsOverGdnLayersGiveTheBitsOfSingleWindows) {
  const Qwen35Shape shape = hybrid();
  StartedModel t(shape, 64, "", 0, 2);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  BatchRounds b(t, shape.vocab, 2);
  b.round({0, 1}, {1, 3});  // a one-row segment keeps its state in place
  b.round({1, 0}, {1, 1});
  b.round({0, 1}, {1, 1});  // the same shape again: captured, with the GDN gates on their side stream
  EXPECT_EQ(t.model().graphs.graphs.size(), 1u);
  b.round({1, 0}, {1, 1});  // and replayed
}

TEST_F(DenseWindows, RoutedExpertWindowsFollowTheForwardPassAndBatchBitForBit) {
  const Qwen35Shape shape = moe_shape();
  StartedModel t(shape, 64, "", 0, 2);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  Qwen35Oracle oracle(shape, t.spec);
  const std::vector<int32_t> p = tokens(5, shape.vocab);
  ASSERT_EQ(prefill(s, {p.begin(), p.end() - 1}, 0).code, 0);
  // Every row of a five-row window routes its own picks (a last pick too close to call is among
  // the near ties taken to the engine's side).
  const std::vector<int32_t> a = {p.back(), 100, 200, 300, 400};
  ASSERT_EQ(window(s, a, 4, nullptr, nullptr).code, 0);
  const std::vector<std::vector<float>> got = window_rows(s, 5);
  // The forward pass reads the prompt as the prompt chunk does, the window as windows do; the
  // first row's near ties are searched among the prompt's and its own, the other rows' among
  // their own.
  const std::vector<int32_t> head(p.begin(), p.end() - 1);
  const std::function<std::vector<double>(Qwen35Oracle&)> first = [&head, &a](Qwen35Oracle& o) {
    o.set_phase(Phase::chunk);
    for (int32_t t : head) o.step(t);
    o.set_phase(Phase::window);
    return o.step(a[0]);
  };
  double scale = 0;
  for (float v : got[0]) scale = std::max(scale, std::fabs(static_cast<double>(v)));
  int ties = 0;
  std::vector<std::vector<double>> want = {
      follow_engine<Qwen35Oracle>(oracle, first, got[0].data(), kChainBound * scale, &ties, true)};
  const Followed rest = follow_rows(oracle, {a.begin() + 1, a.end()}, {got.begin() + 1, got.end()}, kChainBound);
  want.insert(want.end(), rest.logits.begin(), rest.logits.end());
  std::printf("routed-expert window: %d near ties taken in its first row\n", ties);
  expect_near_forward(got, want, "five rows", kChainBound);
  // Batch windows over both sessions: the solo windows' bits, directly, captured and replayed,
  // with members of one to three rows in both orders.
  BatchRounds b(t, shape.vocab, 2);
  b.round({0, 1}, {2, 3});
  b.round({1, 0}, {1, 1});
  b.round({0, 1}, {1, 1});
  b.round({1, 0}, {1, 1});
  b.round({1, 0}, {3, 1});
  EXPECT_EQ(t.model().graphs.graphs.size(), 1u) << "the repeated shape shares one graph";
}

TEST_F(DenseWindows, BatchKeysAndTheSegmentLimit) {
  const Qwen35Shape shape = hybrid();
  StartedModel h(shape, 64);
  ASSERT_EQ(h.result.code, 0) << h.result.message;
  dense::Model& m = h.model();
  auto key = [&](std::vector<int32_t> rows) {
    std::vector<dense::WindowSegment> segments;
    for (int32_t r : rows) segments.push_back({nullptr, r, 0, nullptr});
    return m.batch_key(segments.data(), static_cast<int32_t>(segments.size()));
  };
  // Segments, GDN row bucket, query tiles (two query heads a KV head: ceil(2 rows / 16)), head rows,
  // total rows.
  EXPECT_EQ(key({1, 2}), (std::vector<uint64_t>{2, 2, 2, 1, 3}));
  EXPECT_EQ(key({1, 3}), (std::vector<uint64_t>{2, 4, 2, 1, 4}));
  EXPECT_EQ(key({5, 2, 1}), (std::vector<uint64_t>{3, 8, 3, 1, 8}));
  EXPECT_EQ(key({9, 16}), (std::vector<uint64_t>{2, 16, 4, 1, 25}));
  // Sixty-five sessions are refused before anything is uploaded.
  model::BatchWindowTable table;
  model::BatchWindowArgs args;
  args.table = &table;
  args.count = 65;
  std::vector<uint64_t> words;
  std::string error;
  EXPECT_FALSE(h.session().batch_inputs(args, words, error));
  EXPECT_EQ(error, "dense batch window of 65 segments exceeds kWindowSegsMax (64)");
  EXPECT_TRUE(words.empty());
}

// Four-bit cells move the logits too far on random weights for a bound against fp16 to mean
// much; instead every window's attention must equal the attention over the cells as stored
// (E2M1 pairs under E4M3 scales, the keys and queries in the Hadamard basis).
TEST_F(DenseWindows, Nvfp4AttentionReadsTheCellsAsStored) {
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel t(shape, 256, "nvfp4");
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  dense::Model& m = t.model();
  const kernels::KvInt8 kv = s.card.kv_planes[0];
  for (int p = 0; p < 11; ++p) {
    ASSERT_EQ(window(s, {static_cast<int32_t>(p * 7 + 3)}, p, nullptr, nullptr).code, 0);
    // The window's prepared query and attention output are still in the decode scratch.
    std::vector<float> q(256), o(256);
    cudaMemcpy(q.data(), m.dec.attn_out, 1024, cudaMemcpyDeviceToHost);
    cudaMemcpy(o.data(), m.dec.attn_tmp, 1024, cudaMemcpyDeviceToHost);
    std::vector<uint8_t> kc(128 * 16), vc(128 * 16), ks(16 * 16), vs(16 * 16);
    cudaMemcpy(kc.data(), kv.k, kc.size(), cudaMemcpyDeviceToHost);
    cudaMemcpy(vc.data(), kv.v, vc.size(), cudaMemcpyDeviceToHost);
    cudaMemcpy(ks.data(), kv.k_scale, ks.size(), cudaMemcpyDeviceToHost);
    cudaMemcpy(vs.data(), kv.v_scale, vs.size(), cudaMemcpyDeviceToHost);
    const float mag[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
    auto dec = [&](const std::vector<uint8_t>& c, const std::vector<uint8_t>& sc, int cell, int i) {
      const uint8_t b = c[static_cast<size_t>(cell * 128 + i / 2)];
      const unsigned nib = i % 2 ? b >> 4 : b & 15;
      const float a = mag[nib & 7] * kernels::cpu::e4m3_to_float(sc[static_cast<size_t>(cell * 16 + i / 16)]);
      return (nib & 8) ? -a : a;
    };
    std::vector<double> w(static_cast<size_t>(p + 1));
    double top = -1e30;
    for (int c = 0; c <= p; ++c) {
      double d = 0;
      for (int i = 0; i < 256; ++i) d += q[i] * dec(kc, ks, c, i);
      w[c] = d / 16;
      top = std::max(top, w[c]);
    }
    double tot = 0;
    for (double& x : w) tot += (x = std::exp(x - top));
    double worst = 0, scale = 1;
    for (int i = 0; i < 256; ++i) {
      double acc = 0;
      for (int c = 0; c <= p; ++c) acc += w[static_cast<size_t>(c)] * dec(vc, vs, c, i);
      worst = std::max(worst, std::fabs(acc / tot - o[static_cast<size_t>(i)]));
      scale = std::max(scale, std::fabs(acc / tot));
    }
    EXPECT_LE(worst, 2e-3 * scale) << "position " << p;  // fp16 tiles inside the kernel
  }
}

TEST_F(DenseWindows, ABesideReadWaitsForCreditAndPaysPerLayerPair) {
  EXPECT_EQ(dense::Model::pair_cost(100, 2, 8), 25);
  EXPECT_EQ(dense::Model::pair_cost(100, 1, 3), 34);
  const Qwen35Shape shape = Qwen35Shape{};
  StartedModel t(shape, 64);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  std::atomic<int64_t>& credit = model::prompt_read_credit();
  credit.store(0);
  const std::vector<int32_t> ids = tokens(10, shape.vocab);
  model::Result result;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    model::PrefillRequest r;
    r.ids = ids.data();
    r.count = 10;
    r.beside = true;
    result = s.prefill_chunk(r);
    done.store(true);
  });
  // The reader raises its waiting byte and stays until credit is granted.
  for (int i = 0; i < 2000 && !model::prompt_read_waits().load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(model::prompt_read_waits().load());
  EXPECT_FALSE(done.load());
  credit.store(25);
  reader.join();
  EXPECT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(credit.load(), 15) << "one pair of the one-layer model: all ten rows";
  credit.store(0);
}


// A session's running state through the conversation store's copies: the head and the device
// ranges into one image.
core::StateBytes capture(dense::Session& s, int64_t position) {
  core::RunningStateRegions regions;
  const model::Result r = s.checkpoint(position, true, regions);
  EXPECT_EQ(r.code, 0) << r.message;
  core::StateBytes image(regions.leading.size() + regions.device_bytes());
  std::memcpy(image.data(), regions.leading.data(), regions.leading.size());
  std::string error;
  EXPECT_TRUE(regions.copy_out(image.data(), error)) << error;
  EXPECT_EQ(static_cast<int64_t>(image.size()), s.state_bytes());
  return image;
}

// The store's restore: the ranges the session lists are filled from the image, then the head.
model::Result put_back(dense::Session& s, int64_t position, const core::StateBytes& image) {
  core::RunningStateRegions regions;
  const model::Result r = s.checkpoint(position, false, regions);
  if (!r.ok()) return r;
  EXPECT_EQ(regions.leading.size() + regions.device_bytes(), image.size());
  std::string error;
  if (!regions.copy_in(image.data(), error)) return model::Result::failed(error);
  return s.restore(position, image);
}


TEST_F(DenseWindows, AParkedConversationContinuesWithTheSameBitsInAnotherSession) {
  struct Case {
    const char* name;
    Qwen35Shape shape;
    const char* kv;
    int64_t context;
    int64_t resident;
    int32_t slots;  // 1: the target is a session of a second model of the same pack
    int32_t steps;  // one-row windows before the checkpoint and after it
  };
  // The width-2048 windows take seconds each on the stand-in: that case runs few.
  const Case cases[] = {
      {"gdn and attention, two sessions of one model", hybrid(), "", 64, 0, 2, 1},
      {"pooled fp16 cells", Qwen35Shape{}, "", 64, 0, 1, 5},
      {"pooled int8 cells", Qwen35Shape{}, "int8", 64, 0, 1, 5},
      {"streamed fp16 cells", Qwen35Shape{}, "", 64, 16, 1, 5},
      {"streamed int8 cells", Qwen35Shape{}, "int8", 64, 16, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartedModel from(c.shape, c.context, c.kv, c.resident, c.slots);
    ASSERT_EQ(from.result.code, 0) << from.result.message;
    std::unique_ptr<StartedModel> other;
    if (c.slots == 1) other = std::make_unique<StartedModel>(c.shape, c.context, c.kv, c.resident, c.slots);
    dense::Session& a = from.session();
    dense::Session& b = other ? other->session() : from.session(1);
    // The target first holds another conversation, so nothing of its own can pass for restored.
    const std::vector<int32_t> noise = tokens(9, c.shape.vocab, 5);
    ASSERT_EQ(b.back_positions(12).code, 0);
    ASSERT_EQ(prefill(b, noise, 0).code, 0);
    ASSERT_EQ(window(b, {3}, 9, nullptr, nullptr).code, 0);

    const std::vector<int32_t> prompt = tokens(24, c.shape.vocab);
    ASSERT_EQ(a.back_positions(40).code, 0);
    ASSERT_EQ(prefill(a, {prompt.begin(), prompt.end() - 1}, 0).code, 0);
    std::vector<int32_t> picks;
    int32_t next = prompt.back();
    const int64_t at = 23 + c.steps;  // past cell 16 where cells stream
    for (int64_t p = 23; p < at; ++p) {
      ASSERT_EQ(window(a, {next}, p, &picks, nullptr).code, 0);
      next = picks[0];
    }
    const core::StateBytes image = capture(a, at);
    std::vector<model::KvCells> cells;
    const model::Result read = a.read_cells(cells, at);
    ASSERT_EQ(read.code, 0) << read.message;
    const auto want = continue_greedy(a, next, at, std::min(c.steps + 1, 3));

    const model::Result written = b.write_cells(cells, at);
    ASSERT_EQ(written.code, 0) << written.message;
    const model::Result restored = put_back(b, at, image);
    ASSERT_EQ(restored.code, 0) << restored.message;
    const auto got = continue_greedy(b, next, at, std::min(c.steps + 1, 3));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "step " << i;

    // The restored session's cells read back as they were written.
    std::vector<model::KvCells> again;
    ASSERT_EQ(b.read_cells(again, at).code, 0);
    ASSERT_EQ(again.size(), cells.size());
    for (size_t l = 0; l < cells.size(); ++l)
      for (size_t p = 0; p < cells[l].parts.size(); ++p) {
        std::vector<uint8_t> x(cells[l].parts[p].size()), y(again[l].parts[p].size());
        ASSERT_EQ(x.size(), y.size());
        ASSERT_TRUE(x.empty() || (cells[l].parts[p].read(x.data(), 0, x.size()) &&
                                  again[l].parts[p].read(y.data(), 0, y.size())));
        EXPECT_EQ(x, y) << "layer " << l << " part " << p;
      }
  }
}

TEST_F(DenseWindows, CellRecordsAndTheirRefusals) {
  const Qwen35Shape shape;
  StartedModel fp16(shape, 64);
  StartedModel int8(shape, 64, "int8");
  ASSERT_EQ(fp16.result.code, 0) << fp16.result.message;
  ASSERT_EQ(int8.result.code, 0) << int8.result.message;
  dense::Session& s = fp16.session();
  const std::vector<int32_t> prompt = tokens(12, shape.vocab);
  ASSERT_EQ(s.back_positions(12).code, 0);
  ASSERT_EQ(prefill(s, prompt, 0).code, 0);
  const int64_t backed = s.card.kv.backed_positions;
  ASSERT_GE(backed, 12);
  ASSERT_LT(backed, 64);

  std::vector<model::KvCells> cells;
  ASSERT_EQ(s.read_cells(cells, 0).code, 0);
  ASSERT_EQ(cells.size(), 1u);  // one attention layer, no MTP head
  EXPECT_EQ(cells[0].layer, 1);
  EXPECT_EQ(cells[0].cells, 0u);
  EXPECT_EQ(cells[0].parts[0].size(), 0u);

  // Past the context, or past what the pool backs (unmapped memory), is refused.
  for (int64_t n : {int64_t{-1}, int64_t{65}, backed + 1}) {
    const model::Result r = s.read_cells(cells, n);
    EXPECT_EQ(r.code, 2) << n;
    EXPECT_EQ(r.message, "qwen35: invalid cell count") << n;
  }
  ASSERT_EQ(s.read_cells(cells, 12).code, 0);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].word3, 1u);
  EXPECT_EQ(cells[0].word4, 256u);
  EXPECT_EQ(cells[0].parts[0].size(), 12u * 2 * 256);
  EXPECT_EQ(cells[0].parts[1].size(), 12u * 2 * 256);

  std::vector<model::KvCells> quantized;
  ASSERT_EQ(int8.session().back_positions(12).code, 0);
  ASSERT_EQ(prefill(int8.session(), prompt, 0).code, 0);
  ASSERT_EQ(int8.session().read_cells(quantized, 12).code, 0);
  ASSERT_EQ(quantized.size(), 1u);
  EXPECT_EQ(quantized[0].layer, 2);
  EXPECT_EQ(quantized[0].parts[2].size(), 12u * 256 / 32);  // fp16 scales of 64 values

  StartedModel target(shape, 64);
  ASSERT_EQ(target.result.code, 0) << target.result.message;
  dense::Session& t = target.session();
  std::vector<model::KvCells> none;
  struct Refusal {
    const char* name;
    const std::vector<model::KvCells>* in;
    int64_t n;
    const char* text;
  };
  const Refusal refusals[] = {
      {"no records", &none, 12, "qwen35: a parked conversation has other caches"},
      {"int8 cells into fp16 planes", &quantized, 12, "qwen35: a parked conversation has other caches"},
      {"more positions than the record holds", &cells, 13, "qwen35: a parked conversation has other caches"},
      {"longer than the context", &cells, 65, "qwen35: a parked conversation is longer than the context"},
      {"negative", &cells, -1, "qwen35: a parked conversation is longer than the context"},
  };
  for (const Refusal& r : refusals) {
    const model::Result got = t.write_cells(*r.in, r.n);
    EXPECT_EQ(got.code, 2) << r.name;
    EXPECT_EQ(got.message, r.text) << r.name;
  }
  EXPECT_EQ(t.write_cells(cells, 12).code, 0);
}

TEST_F(DenseWindows, CheckpointHeadsAndTheirRefusals) {
  const Qwen35Shape shape = hybrid();
  StartedModel t(shape, 64);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  const std::vector<int32_t> prompt = tokens(10, shape.vocab);
  ASSERT_EQ(s.back_positions(12).code, 0);
  ASSERT_EQ(prefill(s, prompt, 0).code, 0);
  std::vector<int32_t> picks;
  ASSERT_EQ(window(s, {prompt.back()}, 10, &picks, nullptr).code, 0);

  // The full state commits the pending window and ties the head to the position.
  core::StateBytes image = capture(s, 11);
  int64_t head[4];
  std::memcpy(head, image.data(), sizeof head);
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[1], 11);
  EXPECT_EQ(head[3], 0);  // no block drafter
  // One GDN layer's state, then nothing else: the ranges follow the head.
  EXPECT_EQ(s.state_bytes(), 32 + 4 * s.card.rec_floats);

  core::RunningStateRegions described;
  ASSERT_EQ(s.checkpoint(11, false, described).code, 0);
  EXPECT_EQ(described.leading, std::vector<uint8_t>(32, 0));
  ASSERT_EQ(described.main.size(), 1u);
  EXPECT_EQ(described.main[0].device, s.card.rec_state);
  EXPECT_EQ(described.main_stream, s.card.stream);
  EXPECT_TRUE(described.second.segments.empty());

  const std::string mismatch = "restoring the state failed: its head does not match the position";
  core::StateBytes zero(image.size(), 0);
  core::StateBytes short_head(16, 0);
  struct Case {
    const char* name;
    const core::StateBytes* image;
    int64_t position;
    bool ok;
  };
  const Case cases[] = {
      {"its own position", &image, 11, true},
      {"one position later", &image, 12, false},
      {"one position earlier", &image, 10, false},
      {"a zero head at position 0", &zero, 0, true},
      {"a zero head later", &zero, 5, false},
      {"a head of 16 bytes", &short_head, 0, false},
  };
  for (const Case& c : cases) {
    s.card.block_ctx_start = 3;
    const model::Result r = s.restore(c.position, *c.image);
    EXPECT_EQ(r.code, c.ok ? 0 : 2) << c.name;
    EXPECT_EQ(r.message, c.ok ? "" : mismatch) << c.name;
    EXPECT_EQ(s.card.block_ctx_start, c.position) << c.name;  // a refusal empties the drafter's context
    EXPECT_EQ(s.last_rows, 0) << c.name;
  }
  // A kept drafter context is refused without a block drafter.
  head[1] = 11;
  head[3] = 1;
  core::StateBytes drafted = image;
  std::memcpy(drafted.data(), head, sizeof head);
  EXPECT_EQ(s.restore(11, drafted).code, 2);
}


// A draft tree of the given tokens and parents, its depths and ancestor masks derived.
kernels::DraftTree make_tree(const std::vector<int32_t>& tok, const std::vector<int32_t>& parent) {
  kernels::DraftTree t{};
  for (size_t i = 0; i < tok.size(); ++i) {
    t.tok[i] = tok[i];
    t.parent[i] = parent[i];
    t.depth[i] = parent[i] < 0 ? 0 : t.depth[parent[i]] + 1;
    t.mask[i] = (1u << i) | (parent[i] < 0 ? 0u : t.mask[parent[i]]);
  }
  t.n_nodes = static_cast<int32_t>(tok.size());
  return t;
}

// Logits within the generate test's bound of another run's.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
  EXPECT_LE(max_diff(got, want), 4e-2 * max_abs(want)) << where;
}

TEST_F(DenseWindows, TreeWindowsAcceptTheGreedyPathAndMoveItsRowsIntoPlace) {
  Qwen35Shape tiny;
  tiny.block_drafter = true;
  Qwen35Shape both = hybrid();
  both.block_drafter = true;
  for (const Qwen35Shape& shape : {tiny, both}) {
    SCOPED_TRACE(shape.embd);
    StartedModel t(shape, 64, "", 0, 2, true);
    ASSERT_EQ(t.result.code, 0) << t.result.message;
    dense::Session& chain = t.session(0);
    dense::Session& treed = t.session(1);
    ASSERT_NE(treed.card.tree_dev, nullptr);
    const std::string folder_log = t.folder.path("drafts.log");
    const int V = shape.vocab;
    const std::vector<int32_t> prompt = tokens(12, V);
    ASSERT_EQ(prefill(chain, {prompt.begin(), prompt.end() - 1}, 0).code, 0);
    // The chain's picks s[0..3] and the logits behind each.
    std::vector<int32_t> s;
    std::vector<std::vector<float>> want;
    int32_t next = prompt.back();
    for (int64_t p = 11; p < 15; ++p) {
      std::vector<int32_t> picks;
      std::vector<float> logits;
      ASSERT_EQ(window(chain, {next}, p, &picks, &logits).code, 0);
      s.push_back(picks[0]);
      want.push_back(logits);
      next = picks[0];
    }
    const int32_t wrong = (s[0] + 1) % V;
    struct Case {
      const char* name;
      std::vector<int32_t> tok;
      std::vector<int32_t> parent;
      std::vector<int32_t> path;
    };
    const Case cases[] = {
        // Node 2 carries the sampled token and node 1 does not: path 0, 2, 4 (node 3 hangs under 1).
        {"the second branch", {prompt.back(), wrong, s[0], s[1], s[1]}, {-1, 0, 0, 1, 2}, {0, 2, 4}},
        // Node 1 matches first: the path goes on from it though node 2 matches too.
        {"the first branch", {prompt.back(), s[0], s[0], s[1], s[1]}, {-1, 0, 0, 1, 2}, {0, 1, 3}},
    };
    // Only the first case runs with a draft log: the tree counts follow it alone.
    std::string& draft_log = platform::trace_settings().draft_log;
    const std::string saved_log = draft_log;
    draft_log = folder_log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(prefill(treed, {prompt.begin(), prompt.end() - 1}, 0).code, 0);
      treed.tree = make_tree(c.tok, c.parent);
      ASSERT_EQ(cudaMemcpy(treed.card.tree_dev, &treed.tree, sizeof treed.tree, cudaMemcpyHostToDevice),
                cudaSuccess);
      treed.tree_pending = true;
      model::DecodeRequest r;
      r.tokens = c.tok.data();
      r.count = static_cast<int32_t>(c.tok.size());
      r.position = 11;
      std::vector<int32_t> picks(c.tok.size(), -1);
      std::vector<float> logits(static_cast<size_t>(V));
      int32_t accepted = -1, last = -1;
      r.picks = picks.data();
      r.logits = logits.data();
      r.accepted = &accepted;
      r.last_pick = &last;
      ASSERT_EQ(treed.decode_window(r).code, 0);
      EXPECT_FALSE(treed.tree_pending);
      EXPECT_EQ(accepted, 2);
      EXPECT_EQ(std::vector<int32_t>(picks.begin(), picks.begin() + 3), std::vector<int32_t>(s.begin(), s.begin() + 3));
      EXPECT_EQ(last, s[2]);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(treed.path_rows[i], c.path[static_cast<size_t>(i)]);
      expect_close(logits, want[2], "the accepted row");
      std::vector<float> row(static_cast<size_t>(V));
      ASSERT_EQ(treed.copy_logits(1, row.data()).code, 0);
      expect_close(row, want[1], "copy_logits follows the path");
      // The next window continues from the accepted rows' cells and state.
      std::vector<int32_t> after;
      ASSERT_EQ(window(treed, {s[2]}, 14, &after, &logits).code, 0);
      expect_close(logits, want[3], "the window after the tree");
      EXPECT_EQ(after[0], s[3]);
      draft_log.clear();
    }
    draft_log = saved_log;
    EXPECT_EQ(treed.tree_stats[0], 1);  // one tree window,
    EXPECT_EQ(treed.tree_stats[1], 5);  // its five rows,
    EXPECT_EQ(treed.tree_stats[2], 3);  // three of them under another row than the one before

    // A pending tree whose root is another token, or a smaller tree, leaves a chain window.
    ASSERT_EQ(prefill(treed, {prompt.begin(), prompt.end() - 1}, 0).code, 0);
    const std::vector<int32_t> two = {prompt.back(), s[0]};
    for (const kernels::DraftTree& offered : {make_tree({wrong, s[0]}, {-1, 0}), make_tree({prompt.back()}, {-1})}) {
      treed.tree = offered;
      treed.tree_pending = true;
      model::DecodeRequest r;
      r.tokens = two.data();
      r.count = 2;
      r.position = 11;
      int32_t accepted = -1;
      std::vector<int32_t> picks(2, -1);
      r.accepted = &accepted;
      r.picks = picks.data();
      ASSERT_EQ(treed.decode_window(r).code, 0);
      EXPECT_EQ(accepted, -1);  // a chain window leaves the count to its caller
      EXPECT_EQ(picks[0], s[0]);
      EXPECT_FALSE(treed.tree_pending);
      EXPECT_EQ(treed.path_rows[1], 1);
    }
  }
}

TEST_F(DenseWindows, TheDiagnosticTreeGivesTheChainsPicks) {
  Qwen35Shape shape = hybrid();
  shape.block_drafter = true;
  StartedModel t(shape, 64, "", 0, 1, true);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  const std::vector<int32_t> prompt = tokens(12, shape.vocab);
  auto run = [&] {
    EXPECT_EQ(prefill(s, {prompt.begin(), prompt.end() - 4}, 0).code, 0);
    std::vector<int32_t> picks;
    EXPECT_EQ(window(s, {prompt.end() - 4, prompt.end()}, 8, &picks, nullptr).code, 0);
    return std::make_pair(picks, window_rows(s, 4));
  };
  const auto plain = run();
  auto& exp = platform::trace_settings().exp;
  exp["dense-tree-check"] = 1.0;
  const auto diagnostic = run();
  exp.erase("dense-tree-check");
  kernels::DraftTree written{};
  ASSERT_EQ(cudaMemcpy(&written, s.card.tree_dev, sizeof written, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(written.n_nodes, 4);
  EXPECT_EQ(written.mask[3], 0xFu);
  EXPECT_EQ(written.parent[0], -1);
  EXPECT_EQ(diagnostic.first, plain.first);
  for (int r = 0; r < 4; ++r) expect_close(diagnostic.second[r], plain.second[r], "row " + std::to_string(r));
}


TEST_F(DenseWindows, TheBlockDrafterContextTravelsWithTheCheckpoint) {
  Qwen35Shape shape;
  shape.block_drafter = true;
  StartedModel t(shape, 64, "", 0, 1, true);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  const dense::BlockDrafterWeights& bd = t.model().weights.block_drafter;
  const int64_t cap = std::min<int64_t>(s.card.block_ctx_rows, bd.sliding_window);
  ASSERT_GT(cap, 0);
  ASSERT_LT(cap, s.card.block_ctx_rows);
  const uint64_t plane = static_cast<uint64_t>(s.card.block_ctx_rows) * bd.n_head_kv * bd.head_dim * 2;
  core::RunningStateRegions regions;
  ASSERT_EQ(s.checkpoint(5, false, regions).code, 0);
  ASSERT_EQ(regions.main.size(), 2 * s.card.block_k.size());  // no GDN layer: the drafter's K and V only
  EXPECT_EQ(regions.main[0].device, s.card.block_k[0]);
  EXPECT_EQ(regions.main[1].device, s.card.block_v[0]);
  EXPECT_EQ(regions.main[0].bytes, plane);
  EXPECT_EQ(static_cast<uint64_t>(s.state_bytes()), 32 + regions.device_bytes());

  // The kept context: at most the position, the drafter's window and what it has seen.
  struct Kept {
    int64_t position;
    int64_t context_start;
    int64_t kept;
  };
  for (const Kept& k : {Kept{10, 0, 10}, Kept{60, 50, 10}, Kept{5, 9, 0}, Kept{64, 0, std::min<int64_t>(cap, 64)}}) {
    s.card.block_ctx_start = k.context_start;
    ASSERT_EQ(s.checkpoint(k.position, true, regions).code, 0);
    int64_t head[4];
    std::memcpy(head, regions.leading.data(), sizeof head);
    EXPECT_EQ(head[1], k.position);
    EXPECT_EQ(head[3], k.kept) << k.position << " from " << k.context_start;
    core::StateBytes image(regions.leading.begin(), regions.leading.end());
    s.card.block_ctx_start = 0;
    ASSERT_EQ(s.restore(k.position, image).code, 0);
    EXPECT_EQ(s.card.block_ctx_start, k.position - k.kept);
  }
  // Heads keeping more than the position or the drafter's window are refused.
  for (const std::array<int64_t, 2>& bad : {std::array<int64_t, 2>{20, 21}, std::array<int64_t, 2>{64, cap + 1}}) {
    const int64_t head[4] = {0, bad[0], -1, bad[1]};
    core::StateBytes image(32);
    std::memcpy(image.data(), head, 32);
    EXPECT_EQ(s.restore(bad[0], image).code, 2) << bad[1];
    EXPECT_EQ(s.card.block_ctx_start, bad[0]);
  }
}


TEST_F(DenseWindows, ATreeReachingStreamedCellsRunsAsAChain) {
  Qwen35Shape shape;
  shape.block_drafter = true;
  StartedModel t(shape, 64, "", 16, 1, true);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  const std::vector<int32_t> prompt = tokens(16, shape.vocab);
  const std::vector<int32_t> rows = {prompt[11], 1, 2, 3, 4};
  for (const int64_t start : {int64_t{11}, int64_t{12}}) {  // its rows end at cell 16, or pass it
    ASSERT_EQ(prefill(s, {prompt.begin(), prompt.begin() + start}, 0).code, 0);
    s.tree = make_tree({prompt[11], 1, 2, 3, 4}, {-1, 0, 0, 1, 2});
    ASSERT_EQ(cudaMemcpy(s.card.tree_dev, &s.tree, sizeof s.tree, cudaMemcpyHostToDevice), cudaSuccess);
    s.tree_pending = true;
    model::DecodeRequest r;
    r.tokens = rows.data();
    r.count = 5;
    r.position = start;
    int32_t accepted = -1;
    r.accepted = &accepted;
    ASSERT_EQ(s.decode_window(r).code, 0);
    EXPECT_EQ(accepted >= 0, start == 11) << start;
  }
}


TEST(DenseTreeRows, EachRowDrawsWithTheHistoryOfItsOwnBranch) {
  // Root 7; nodes 1 and 2 under it, node 3 under 1, node 4 under 2.
  const kernels::DraftTree t = make_tree({7, 11, 12, 13, 14}, {-1, 0, 0, 1, 2});
  const int32_t history[3] = {1, 2, 3};
  struct Case {
    int32_t rows;
    int32_t h;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {5, 3, {1, 2, 3, /**/ 2, 3, 11, /**/ 2, 3, 12, /**/ 3, 11, 13, /**/ 3, 12, 14}},
      {3, 1, {1, /**/ 11, /**/ 12}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dense::tree_histories(t, c.rows, history, c.h), c.want) << c.rows << " rows, " << c.h;
  // The greedy walk follows the first matching child and stops at a node without one.
  const int32_t sampled[5] = {12, 13, 14, 0, 9};
  kernels::TreePath path{};
  int32_t tokens[32];
  dense::greedy_tree_path(t, 5, sampled, path, tokens);
  ASSERT_EQ(path.len, 3);
  EXPECT_EQ(std::vector<int32_t>(path.node, path.node + 3), (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(std::vector<int32_t>(tokens, tokens + 3), (std::vector<int32_t>{12, 14, 9}));
  dense::greedy_tree_path(t, 3, sampled, path, tokens);  // node 4 lies past the window
  EXPECT_EQ(path.len, 2);
}


TEST_F(DenseWindows, TheMtpHeadAddsItsCellsAndItsCarriedRow) {
  Qwen35Shape shape;
  shape.mtp = true;
  StartedModel t(shape, 64, "", 0, 1, true);
  ASSERT_EQ(t.result.code, 0) << t.result.message;
  dense::Session& s = t.session();
  ASSERT_TRUE(s.mtp_drafter);
  const std::vector<int32_t> prompt = tokens(12, shape.vocab);
  ASSERT_EQ(s.back_positions(12).code, 0);
  ASSERT_EQ(prefill(s, prompt, 0).code, 0);
  // One record per attention layer, then the MTP layer's fp16 record.
  std::vector<model::KvCells> cells;
  ASSERT_EQ(s.read_cells(cells, 12).code, 0);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[1].layer, 1);
  EXPECT_EQ(cells[1].parts[0].size(), 12u * 2 * 256);
  EXPECT_EQ(cells[1].parts[2].size(), 0u);
  std::vector<model::KvCells> short_one;
  short_one.push_back(std::move(cells[0]));
  EXPECT_EQ(s.write_cells(short_one, 12).message, "qwen35: a parked conversation has other caches");
  // The carried hidden row is the one range (no GDN layer) and the head keeps mtp_pos.
  s.card.mtp_pos = 11;
  core::RunningStateRegions regions;
  ASSERT_EQ(s.checkpoint(12, true, regions).code, 0);
  ASSERT_EQ(regions.main.size(), 1u);
  EXPECT_EQ(regions.main[0].device, s.card.mtp_h_in);
  EXPECT_EQ(regions.main[0].bytes, 4u * 256);
  EXPECT_EQ(s.state_bytes(), 32 + 4 * 256);
  int64_t head[4];
  std::memcpy(head, regions.leading.data(), sizeof head);
  EXPECT_EQ(head[2], 11);
  s.card.mtp_pos = -1;
  ASSERT_EQ(s.restore(12, core::StateBytes(regions.leading.begin(), regions.leading.end())).code, 0);
  EXPECT_EQ(s.card.mtp_pos, 11);
}

}  // namespace
}  // namespace trevik::test
