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
