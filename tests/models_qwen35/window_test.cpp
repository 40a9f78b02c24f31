// Decode windows, the window commit, prompt reads and the session's small answers, on loaded
// qwen35 packs with random weights (the tiny pack, and the width-2048 hybrid where the GDN
// state matters).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dense/session.h"
#include "hostcuda/testing.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/qwen35/adapter.h"
#include "models/qwen35/loaded.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/qwen35/oracle.h"

namespace trevik::test {
namespace {

// A loaded model with its sessions, from a pack of random weights.
struct Started {
  PackFolder folder;
  pg::PackSpec spec;
  model::LoadedSessions loaded;
  model::Result result;

  Started(const Qwen35Shape& shape, int64_t context = 256, const std::string& kv = "", int64_t resident = 0,
          int32_t slots = 1) {
    spec = qwen35_pack_spec(shape);
    randomize_weights(spec, shape);
    model::LoadRequest r;
    r.files = {folder.write(spec)};
    r.max_context = context;
    r.slots = slots;
    r.kv = kv;
    r.kv_resident = resident;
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

model::Result prefill(dense::Session& s, const std::vector<int32_t>& ids, int64_t start) {
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.start = start;
  return s.prefill_chunk(r);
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
  void SetUp() override { hostcuda::configure_cards("sm120:8g"); }
  void TearDown() override { hostcuda::configure_cards(""); }
};

// The logits of a 12-token prompt and three one-row windows after it.
std::vector<std::vector<float>> conversation(dense::Session& s, int vocab) {
  std::vector<std::vector<float>> rows;
  const std::vector<int32_t> prompt = tokens(12, vocab);
  EXPECT_EQ(prefill(s, {prompt.begin(), prompt.end() - 1}, 0).code, 0);
  int32_t next = prompt.back();
  for (int64_t p = 11; p < 14; ++p) {
    std::vector<int32_t> picks;
    std::vector<float> logits;
    const model::Result r = window(s, {next}, p, &picks, &logits);
    EXPECT_EQ(r.code, 0) << r.message;
    rows.push_back(logits);
    next = picks[0];
  }
  return rows;
}

TEST_F(DenseWindows, QuantizedCellsStayNearTheFp16Logits) {
  const Qwen35Shape shape;
  Started fp16(shape);
  ASSERT_EQ(fp16.result.code, 0) << fp16.result.message;
  const auto want = conversation(fp16.session(), shape.vocab);
  // Bounds as shares of the step's largest |logit|: 8-bit cells round each value to 1/254 of its
  // group's range and k8v5's 5-bit values to 1/62, on top of the bf16 residual's rounding steps.
  struct Case {
    const char* kv;
    double bound;
  };
  for (const Case& c : {Case{"int8", 0.05}, Case{"k8v5", 0.08}}) {
    Started other(shape, 256, c.kv);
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
  Started all(shape, 64);
  Started streamed(shape, 64, "", 16);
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

// The forward pass over a token list: the logits of its last `rows` tokens.
std::vector<std::vector<double>> forward(const Qwen35Shape& shape, const pg::PackSpec& spec,
                                         const std::vector<int32_t>& ids, int rows) {
  Qwen35Oracle oracle(shape, spec);
  std::vector<std::vector<double>> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<double> l = oracle.step(ids[i]);
    if (i + static_cast<size_t>(rows) >= ids.size()) out.push_back(std::move(l));
  }
  return out;
}

// The same bound as the generate test: the bf16 residual's rounding steps.
void expect_near_forward(const std::vector<std::vector<float>>& got, const std::vector<std::vector<double>>& want,
                         const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t r = 0; r < got.size(); ++r) {
    double scale = 0, worst = 0;
    for (size_t i = 0; i < want[r].size(); ++i) {
      scale = std::max(scale, std::fabs(want[r][i]));
      worst = std::max(worst, std::fabs(want[r][i] - got[r][i]));
    }
    EXPECT_LE(worst, 4e-2 * scale) << where << " row " << r;
  }
}

TEST_F(DenseWindows, ChainWindowsKeepTheAcceptedRowsOfTheGdnState) {
  const Qwen35Shape shape = hybrid();
  Started h(shape);
  ASSERT_EQ(h.result.code, 0) << h.result.message;
  dense::Session& s = h.session();
  const std::vector<int32_t> p = tokens(4, shape.vocab);
  ASSERT_EQ(prefill(s, {p.begin(), p.end() - 1}, 0).code, 0);
  std::vector<int32_t> seq(p.begin(), p.end());
  // A four-row window; two of its rows are kept.
  const std::vector<int32_t> a = {p.back(), 100, 200, 300};
  ASSERT_EQ(window(s, a, 3, nullptr, nullptr).code, 0);
  std::vector<int32_t> all = seq;
  all.insert(all.end(), a.begin() + 1, a.end());
  expect_near_forward(window_rows(s, 4), forward(shape, h.spec, all, 4), "four rows");
  seq.push_back(100);
  // Three rows at position 5, all kept by the next one-row window.
  const std::vector<int32_t> b = {7, 8, 9};
  ASSERT_EQ(window(s, b, 5, nullptr, nullptr).code, 0);
  seq.insert(seq.end(), b.begin(), b.end());
  expect_near_forward(window_rows(s, 3), forward(shape, h.spec, seq, 3), "three rows after two kept");
  // One-row windows: the first is kept (the two state copies swap), the second is not (d = 0).
  float* before = s.card.rec_state;
  ASSERT_EQ(window(s, {10}, 8, nullptr, nullptr).code, 0);
  EXPECT_EQ(s.card.rec_state, before) << "a one-row window writes the other copy";
  ASSERT_EQ(window(s, {11}, 9, nullptr, nullptr).code, 0);
  EXPECT_NE(s.card.rec_state, before) << "keeping a one-row window swaps the copies";
  seq.push_back(10);
  ASSERT_EQ(window(s, {12}, 9, nullptr, nullptr).code, 0);
  seq.push_back(12);
  expect_near_forward(window_rows(s, 1), forward(shape, h.spec, seq, 1), "a row run again at the same position");
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

TEST_F(DenseWindows, RefusedWindowsTouchNothing) {
  Started t(Qwen35Shape{}, 64);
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

TEST_F(DenseWindows, CommitCases) {
  const Qwen35Shape shape = Qwen35Shape{};
  Started t(shape, 64);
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
  Started graphs(shape, 64), direct(shape, 64);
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
  Started t(shape, 64);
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
  Started t(shape, 64);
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

TEST_F(DenseWindows, PromptPiecesEndOnChunkMultiplesAndImageRowsMoveTheRotaryPositions) {
  const Qwen35Shape shape = Qwen35Shape{};
  Started t(shape, 256);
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

}  // namespace
}  // namespace trevik::test
