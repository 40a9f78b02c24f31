// The conditioned dense full-weight qwen4exp pack at the full vocabulary of 248,320 rows: the
// embedding and the head seeded only in their first and last 4,096 rows, the rows between zero.
// The prompt reads rows of both ends (the last ones lie past the embedding's rows kept on the
// card, in its mapped host table), and the head's last rows, as large as its first, give the
// greedy pick about as often: a vocabulary cut short, or an id that moves on its way from the
// head's rows to the output, fails the reference. A served session's rows in the test's process
// are followed; `trevik generate` and `trevik --serve` give the reference's ids. One pack for the
// binary, one start a test: some 30 CPU-seconds each and 1.8 GB a process (the head's 248,320
// rows dominate). The runs of the programs are labelled "long" and left out of a run unless
// TREVIK_LONG_TESTS=1 is set (this folder's CMakeLists.txt); their GoogleTest names are disabled,
// so a plain run of the binary leaves them out too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "../support/pipe_client.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace full_vocab_cases {
namespace {

constexpr int64_t kVocab = 248320;
constexpr int64_t kEndRows = 4096;

class FullVocab : public StageTest {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree();
    pack_ = tree_->path("vocab.trevik");
    // Written here, not kept between processes as other packs are: its file holds the rows
    // between the ends as holes, which a kept copy would write out (some 1.9 GB).
    std::string error;
    ASSERT_TRUE(tools::packgen::write_pack(qwen4exp_conditioned_vocab_description(), pack_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // The engines this test starts read the whole vocabulary: the test vocabulary's setting is
  // taken back.
  void SetUp() override {
    StageTest::SetUp();
    unsetenv("TREVIK_HOST_VOCAB_ROWS");
  }

  static std::string ids_text(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
    return s;
  }

  static TempTree* tree_;
  static std::string pack_;
};

TempTree* FullVocab::tree_ = nullptr;
std::string FullVocab::pack_;

// Ids of the first rows (one past the 64 of the test vocabulary) and of the last ones, past the
// embedding's rows kept in VRAM.
const std::vector<int32_t>& full_vocab_prompt() {
  static const std::vector<int32_t> prompt = {7, static_cast<int32_t>(kVocab - 20), 3000,
                                              static_cast<int32_t>(kVocab - 1)};
  return prompt;
}

// Whether one of `ids` lies in the head's last rows (else a run would show nothing of the far
// rows).
bool has_far_id(const std::vector<int32_t>& ids) {
  return std::any_of(ids.begin(), ids.end(), [](int32_t id) { return id >= kVocab - kEndRows; });
}

// Two greedy ids of a run are the reference's, teacher-forced by them: each its row's largest
// logit, or one of the two largest where they lie within 1e-2 (the engine's fp32 sums, FP8
// hyper-connection read and fast exponentials move these logits of order one by well under that).
// One of them lies in the head's last rows.
void expect_full_vocab_reference_ids(const std::vector<int32_t>& ids) {
  ASSERT_EQ(ids.size(), 2u);
  const std::vector<int32_t>& prompt = full_vocab_prompt();
  const qwen4exp_ref::Forward f(qwen4exp_conditioned_vocab_description(), qwen4exp_ref::Shape{});
  const std::vector<double> logits = qwen4exp_ref::expect_reference_ids(f, prompt, ids, kVocab, 1e-2);
  ASSERT_EQ(logits.size(), static_cast<size_t>((prompt.size() + 1) * kVocab));
  EXPECT_TRUE(has_far_id(ids)) << "no id of the head's last rows";
}

// A served session in this process reads the prompt in windows of 2 rows, then a greedy window of
// one row: its 2 rows over the whole vocabulary are held to the reference's at kRowBound of their
// largest logit, each pick the reference's best with the top two ten times the bound apart, one
// of the picks in the head's last rows. The reference takes the engine's side of the FP8 reads,
// block outputs and cells, and the follow search the layer inputs' codes (as
// full_pack_ple_test.cpp's test on the same conditioning, which says why that bound): 1.1e-7
// measured, one near code taken; the zero rows' logits are 0 in both. An FFN output or KV head
// 0's value rows scaled by 1.01 move the rows by 6e-3 and 3e-3 (each after the follow search's
// best).
TEST_F(FullVocab, ServedRowsFollowTheReferenceOverTheWholeVocabulary) {
  constexpr double kRowBound = 1e-6;
  const std::vector<int32_t>& prompt = full_vocab_prompt();
  models::qwen4exp::Options o = full_generate_options(pack_);
  o.tokens.assign(prompt.begin(), prompt.end());
  o.serve = true;
  WindowedRows got;
  std::vector<models::qwen4exp::HcFp8Capture> reads;
  const ServedReads served = serve_first_session(
      o, reads, [&](model::ModelSession& s) { return read_in_windows(s, prompt, {2, 2, 1}, kVocab, reads, got); });
  ASSERT_EQ(served.code, 0) << served.err;
  ASSERT_TRUE(served.read) << served.err;
  const qwen4exp_ref::Forward f(qwen4exp_conditioned_vocab_description(), qwen4exp_ref::Shape{});
  expect_served_rows_followed(f, prompt, got, kVocab, kRowBound, "the served rows");
  EXPECT_TRUE(has_far_id(got.picks)) << "no pick of the head's last rows";
}

// `trevik generate` (windows of 2 rows, no suffix drafts) prints the reference's two ids.
TEST_F(FullVocab, GenerateGivesTheReferencesIdsOverTheWholeVocabulary) {
  const std::vector<int32_t>& prompt = full_vocab_prompt();
  const RunResult run = run_program({TREVIK_ENGINE_BIN, "--model", pack_, "--tokens", ids_text(prompt), "--max-new",
                                     "2", "--spec", "2", "--suffix-draft", "0"},
                                    tree_->path());
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const std::vector<int32_t> ids = qwen4exp_ref::output_ids(run.out);
  ASSERT_EQ(ids.size(), 2u) << run.out << run.err;
  expect_full_vocab_reference_ids(ids);
}

// A served GEN of the same prompt gives the reference's two ids too. The pack names no
// end-of-text id, so one past the vocabulary, which no pick gives; one slot (each slot's buffers
// are vocabulary-wide).
TEST_F(FullVocab, DISABLED_ServeGivesTheReferencesIdsOverTheWholeVocabulary) {
  const std::vector<int32_t>& prompt = full_vocab_prompt();
  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack_, "--spec", "2", "--suffix-draft", "0",
                            "--eos-ids", std::to_string(kVocab), "--max-running", "1"},
                           tree_->path("serve.err")));
  const std::vector<std::string> head = engine.read_through("READY", 120000);
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY", 0), 0u) << engine.err();
  engine.send("GEN 2 " + ids_text(prompt) + "\n");
  std::vector<int32_t> served;
  std::string line, end;
  while (engine.read_line(line, 120000)) {
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("DONE", 0) == 0 || line.rfind("ERR", 0) == 0) {
      end = line;
      break;
    }
  }
  ASSERT_EQ(end.rfind("DONE", 0), 0u) << end << engine.err();
  expect_full_vocab_reference_ids(served);
}

// The reference's head given only at its ends: its products are those of the same matrix with
// the rows between written out as zeros, bit for bit, and those rows' logits are exactly 0. With
// every given row's logit negative, the first of them leads the pick.
TEST(FullVocabReference, RowsBetweenTheEndsAreZeroRows) {
  constexpr int64_t in = 64, out = 12, first = 2, last = 3;
  std::vector<float> values(static_cast<size_t>(in * out), 0.0f);
  for (int64_t r = 0; r < out; ++r)
    if (r < first || r >= out - last)
      for (int64_t i = 0; i < in; ++i)
        values[static_cast<size_t>(r * in + i)] = -0.05f * static_cast<float>(r + 1) - 0.001f * static_cast<float>(i);
  const std::vector<uint8_t> whole = qwen4exp_pack_detail::q8_0_bytes(values);
  const size_t row = whole.size() / out;
  tools::packgen::PackSpec pack;
  tools::packgen::TensorSpec full, ends;
  full.name = "full.weight";
  full.type = 8;
  full.shape = {in, out};
  full.bytes = whole;
  ends = full;
  ends.name = "ends.weight";
  ends.fill = tools::packgen::Fill::ends;
  ends.bytes.assign(whole.begin(), whole.begin() + first * row);
  ends.end_bytes.assign(whole.end() - last * row, whole.end());
  pack.tensors = {full, ends};
  const qwen4exp_ref::Forward f(pack, qwen4exp_ref::Shape{});
  const qwen4exp_ref::Matrix given = f.matrix("ends.weight");
  ASSERT_EQ(given.out(), out);
  std::vector<double> x(static_cast<size_t>(2 * in));
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5 + 0.01 * static_cast<double>(i % 17);
  const std::vector<double> want = f.matrix("full.weight").apply(x, 2), got = given.apply(x, 2);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "logit " << i;
  for (int64_t t = 0; t < 2; ++t) {
    const double* lg = got.data() + t * out;
    for (int64_t r = first; r < out - last; ++r) EXPECT_EQ(lg[r], 0.0) << "row " << r;
    EXPECT_LT(lg[out - 1], 0.0);
    qwen4exp_ref::expect_reference_id(lg, out, first, 1e-2, "the first zero row");
  }
}

}  // namespace
}  // namespace full_vocab_cases
}  // namespace trevik::test
