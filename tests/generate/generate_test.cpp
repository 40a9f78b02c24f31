// The generate command over one test session, in process: the T and R lines,
// drafting statistics, draft log, logits dump, images, the teacher switch and
// the refusals.
#include "program/generate/generate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "../support/test_family.h"
#include "platform/trace_settings.h"

namespace trevik::program::generate {
namespace {

using test::test_next;
using test::TestFamilyConfig;
using test::TestSession;

// Calls run_generate in the test's own process on a TestSession and checks two sides: the text it
// prints, and how it drove the session, which records its prompt chunks, decode positions and draw
// counters. generate captures both output streams around the call and returns them with the exit
// code. Expected tokens come from test_next through expected_t. The generate settings and the
// draft log path are global to the process, so the fixture resets them before and after a test.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The T lines the rule gives after a prompt.
std::vector<std::string> expected_t(const std::vector<int64_t>& prompt, int64_t count,
                                    int64_t extra_rows = 0) {
  std::vector<std::string> out;
  // Image rows take positions too and push the first decode back: four prompt tokens and two
  // images of three rows give 4 - 1 + 6 = 9.
  int64_t position = static_cast<int64_t>(prompt.size()) - 1 + extra_rows;
  int32_t token = static_cast<int32_t>(prompt.back());
  for (int64_t i = 0; i < count; ++i) {
    token = test_next(token, position++);
    out.push_back("T " + std::to_string(token));
  }
  return out;
}

struct GenRun {
  int code = -1;
  std::string out;
  std::string err;
};

GenRun generate(TestSession& session, const std::vector<int64_t>& prompt, int64_t max_new,
                const std::vector<int64_t>& end_ids = {}, const std::vector<std::string>& images = {},
                const std::vector<int64_t>& image_at = {}, const std::vector<int64_t>& oracle = {},
                bool teacher = false) {
  // GoogleTest allows one capture per stream at a time, so each one started here must be ended by
  // its GetCaptured call before the function returns.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  GenRun r;
  r.code = run_generate(session, prompt, max_new, end_ids, images, image_at, oracle, teacher,
                        kernels::SamplerParams{});
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Compares whole lines, trailing spaces included.
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// The settings under test live outside the session, so a value left by one test would change the
// next one.
class Generate : public testing::Test {
 protected:
  void SetUp() override {
    generate_settings() = GenerateSettings{};
    platform::trace_settings().draft_log.clear();
  }
  void TearDown() override {
    // Reached with an open dump when a test stops at a fatal assertion. The file must be closed
    // before the reset on the next line, which drops the only pointer to it.
    if (generate_settings().logits_dump != nullptr) std::fclose(generate_settings().logits_dump);
    generate_settings() = GenerateSettings{};
    platform::trace_settings().draft_log.clear();
  }
};

TEST_F(Generate, OneTokenWindows) {
  TestFamilyConfig c;
  TestSession s(c);
  const std::vector<int64_t> prompt{3, 9, 4};
  const GenRun r = generate(s, prompt, 5);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), expected_t(prompt, 5));
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks[0].start, 0);
  EXPECT_EQ(s.chunks[0].count, 2);
  EXPECT_EQ(s.chunks[0].remaining, 0);  // the last prompt token is not part of any chunk
  // The first window sits on the last prompt token, at index 2, and each one after it moves on by
  // the single token it printed.
  EXPECT_EQ(s.decode_positions, (std::vector<int64_t>{2, 3, 4, 5, 6}));
  // Each window draws at the count of tokens printed before it (the prompt's last row at 0).
  EXPECT_EQ(s.draw_counters, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(r.err.find("trevik generate: prompt ") != std::string::npos);
  EXPECT_NE(r.err.find(", 5 tokens in "), std::string::npos);
  EXPECT_EQ(r.err.find("drafts accepted"), std::string::npos);  // no drafting statistics for W = 1
}

TEST_F(Generate, FourTokenWindowsWithTwoRightDrafts) {
  TestFamilyConfig c;
  c.window = 4;
  c.right_drafts = 2;
  TestSession s(c);
  const std::vector<int64_t> prompt{3, 9, 4};
  const GenRun r = generate(s, prompt, 10);
  EXPECT_EQ(r.code, 0) << r.err;
  // Same tokens as one-token windows: three per window after the first.
  EXPECT_EQ(lines_of(r.out), expected_t(prompt, 10));
  // The window at 2 yields only the first token. Each later one prints two accepted drafts and one
  // pick, so the position moves by three: 3, 6, 9.
  EXPECT_EQ(s.decode_positions, (std::vector<int64_t>{2, 3, 6, 9}));
  EXPECT_EQ(s.draw_counters, (std::vector<uint64_t>{0, 1, 4, 7})) << "a window's first row draws at its place";
  EXPECT_TRUE(has_line(r.err, "trevik generate: drafts accepted by position: 3/3 3/3 0/3")) << r.err;
  // 3.00 is the mean number of tokens per window, and the 9 is three windows of three drafts. The
  // first token's window is left out of these counts.
  const std::string windows = "trevik generate: windows 3 of 3.00 tokens: 6 of 9 drafts accepted; draft ";
  EXPECT_NE(r.err.find(windows), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" ms per window\n"), std::string::npos);
}

TEST_F(Generate, AllDraftsRightGrowsThePositionByTheWindow) {
  TestFamilyConfig c;
  c.window = 4;
  c.right_drafts = 3;
  TestSession s(c);
  // Nine tokens are 1 + 4 + 4: with all three drafts right, a window prints them plus the pick
  // that follows the last one.
  const GenRun r = generate(s, {1, 2}, 9);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(lines_of(r.out), expected_t({1, 2}, 9));
  // Two prompt tokens put the first window at 1; the next starts at 2, and a full window of four
  // leads to 6.
  EXPECT_EQ(s.decode_positions, (std::vector<int64_t>{1, 2, 6}));
  EXPECT_TRUE(has_line(r.err, "trevik generate: drafts accepted by position: 2/2 2/2 2/2")) << r.err;
}

TEST_F(Generate, SessionReportedAcceptanceWins) {
  TestFamilyConfig c;
  c.window = 4;
  c.right_drafts = 1;
  c.session_accepts = true;
  TestSession s(c);
  // Three tokens need just one drafting window: the first token alone, then one accepted draft and
  // the pick after it. Each draft position is therefore counted once.
  const GenRun r = generate(s, {5}, 3);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(lines_of(r.out), expected_t({5}, 3));
  EXPECT_TRUE(has_line(r.err, "trevik generate: drafts accepted by position: 1/1 0/1 0/1")) << r.err;
}

TEST_F(Generate, NoDrafterMeansOneTokenPerWindow) {
  TestFamilyConfig c;
  c.window = 4;
  c.drafter = false;
  TestSession s(c);
  const GenRun r = generate(s, {1, 2, 3}, 4);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), expected_t({1, 2, 3}, 4));
  // With no drafts there are no positions to list, so the line ends in the space after the colon,
  // and has_line needs that space to match.
  EXPECT_TRUE(has_line(r.err, "trevik generate: drafts accepted by position: ")) << r.err;
  // Four tokens, the first outside the count, leave three windows of one token each despite the
  // configured width of four.
  EXPECT_NE(r.err.find("windows 3 of 1.00 tokens: 0 of 0 drafts accepted;"), std::string::npos) << r.err;
}

TEST_F(Generate, MaxNewZeroAndEndIds) {
  TestFamilyConfig c;
  TestSession s(c);
  GenRun r = generate(s, {1, 2, 3}, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(", 0 tokens in "), std::string::npos);
  EXPECT_EQ(s.chunks.size(), 1u);  // the prompt is still read

  const std::vector<std::string> t = expected_t({1, 2, 3}, 4);
  const int64_t first = std::stoll(t[0].substr(2));
  const int64_t third = std::stoll(t[2].substr(2));
  // A new session for each run, since a session keeps the record of what was asked of it.
  TestSession s2(c);
  r = generate(s2, {1, 2, 3}, 10, {first});
  // An end id met as the very first token stops the run, but only after that token has been
  // printed.
  EXPECT_EQ(lines_of(r.out), std::vector<std::string>{t[0]});
  TestSession s3(c);
  r = generate(s3, {1, 2, 3}, 10, {third});
  EXPECT_EQ(lines_of(r.out), std::vector<std::string>(t.begin(), t.begin() + 3));
}

TEST_F(Generate, DraftLogLines) {
  test::TempTree tree;
  platform::trace_settings().draft_log = tree.path("drafts.log");
  TestFamilyConfig c;
  c.window = 3;
  c.right_drafts = 1;
  TestSession s(c);
  // One right draft of two makes each window print two tokens, so five tokens are 1 + 2 + 2 and
  // the log gets two lines, at positions 2 and 4.
  const GenRun r = generate(s, {4, 4}, 5);
  ASSERT_EQ(r.code, 0);
  const std::vector<std::string> t = expected_t({4, 4}, 5);
  auto id = [&](size_t k) { return std::stoi(t[k].substr(2)); };
  // Window at position 2 after the first token: right draft id(1), wrong draft id(2)+1.
  const std::vector<std::string> got = lines_of(test::slurp(tree.path("drafts.log")));
  ASSERT_EQ(got.size(), 2u);
  // The second draft is the right token plus one, modulo the vocabulary of 50, and so is rejected.
  EXPECT_EQ(got[0], "D 2 " + std::to_string(id(0)) + " " + std::to_string(id(1)) + "/0.500 " +
                        std::to_string((id(2) + 1) % 50) + "/0.625");
  EXPECT_EQ(got[1].rfind("D 4 " + std::to_string(id(2)) + " ", 0), 0u);
}

TEST_F(Generate, SerialPromptAndLogitsDump) {
  test::TempTree tree;
  GenerateSettings& g = generate_settings();
  g.serial_prompt = true;
  // The width is the number of floats per row and has to agree with the session's vocabulary,
  // which the size check below relies on.
  g.logits_width = test::kTestVocab;
  g.logits_dump = std::fopen(tree.path("logits.bin").c_str(), "wb");
  ASSERT_NE(g.logits_dump, nullptr);
  TestFamilyConfig c;
  c.window = 4;  // a dump turns drafting off
  c.right_drafts = 3;
  TestSession s(c);
  const GenRun r = generate(s, {7, 8, 9}, 3);
  ASSERT_EQ(r.code, 0) << r.err;
  // Closing flushes the buffered rows, without which the file read below could be short. The
  // pointer is cleared so that TearDown does not close it a second time.
  std::fclose(g.logits_dump);
  g.logits_dump = nullptr;
  const std::vector<std::string> want_out{"R 0 " + std::to_string(test_next(7, 0)),
                                          "R 1 " + std::to_string(test_next(8, 1))};
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 2), want_out);
  EXPECT_EQ(std::vector<std::string>(out.begin() + 2, out.end()), expected_t({7, 8, 9}, 3));
  EXPECT_TRUE(has_line(r.err, "trevik generate: --diag-logits: no drafting, one row per window"));
  // Serial reading replaces the chunked prefill altogether.
  EXPECT_TRUE(s.chunks.empty());
  // Two serial rows, one for the last prompt token, one per window.
  const std::string bytes = test::slurp(tree.path("logits.bin"));
  ASSERT_EQ(bytes.size(), 5u * test::kTestVocab * sizeof(float));
  std::vector<float> rows(bytes.size() / sizeof(float));
  std::memcpy(rows.data(), bytes.data(), bytes.size());
  // The first float of row k is expected to be k, so a skipped, repeated or misplaced row would
  // show.
  for (size_t row = 0; row < 5; ++row) EXPECT_FLOAT_EQ(rows[row * test::kTestVocab], static_cast<float>(row));
}

TEST_F(Generate, ImagesGoAtTheirPositions) {
  test::TempTree tree;
  tree.write("a.png", "image bytes");
  tree.write("b.png", "more bytes");
  TestFamilyConfig c;
  c.image_rows = 3;
  TestSession s(c);
  const std::vector<int64_t> prompt{1, 2, 3, 4};
  const GenRun r = generate(s, prompt, 2, {}, {tree.path("a.png"), tree.path("b.png")}, {0, 3});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(s.refills, 1);
  // a at 0 (before any token), tokens 0..2, b right before the last token.
  EXPECT_EQ(s.embedding_positions, (std::vector<int64_t>{0, 3, 6, 3}));
  // Only the three tokens between the images form a chunk. The last prompt token is held back for
  // the first window, and the images do not go through chunks.
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks[0].start, 3);
  EXPECT_EQ(s.chunks[0].count, 3);
  // The sequence has 4 tokens and 2 x 3 image rows, 10 in total. Taking off the 3 rows before the
  // chunk, its own 3 tokens and the held-back last token leaves 3, the rows of the second image.
  EXPECT_EQ(s.chunks[0].remaining, 10 - 3 - 3 - 1);
  EXPECT_EQ(lines_of(r.out), expected_t(prompt, 2, 6));
  EXPECT_NE(r.err.find("trevik generate: image " + tree.path("a.png") + " -> 3 rows in "), std::string::npos);
}

// Bad arguments return 2, while an image that cannot be read or a failing window returns 1.
TEST_F(Generate, Refusals) {
  test::TempTree tree;
  TestFamilyConfig c;
  TestSession s(c);
  GenRun r = generate(s, {}, 3);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "trevik generate: error: empty prompt: supply --tokens or --tokens-file\n");
  r = generate(s, {1, 2}, 3, {}, {"x.png"}, {});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "trevik generate: error: every --image needs an --image-at\n");
  tree.write("a.png", "x");
  for (const std::vector<int64_t>& at :
       {std::vector<int64_t>{2, 0}, std::vector<int64_t>{-1, 0}, std::vector<int64_t>{1, 0}}) {
    // In a prompt of two tokens, 2 lies past the last index and -1 before the first; {1, 0} stays
    // inside but falls.
    r = generate(s, {1, 2}, 3, {}, {tree.path("a.png"), tree.path("a.png")}, at);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("trevik generate: error: --image-at must rise and stay inside the prompt\n"),
              std::string::npos);
  }
  tree.write("empty.png", "");
  // An empty file is reported the same way as one that cannot be read.
  r = generate(s, {1, 2}, 3, {}, {tree.path("empty.png")}, {0});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "trevik generate: error: " + tree.path("empty.png") + ": cannot read the image\n");

  TestFamilyConfig failing;
  // With two prompt tokens the windows sit at 1, 2, 3 and then 4, so three tokens are out before
  // the failure.
  failing.fail_decode_at = 4;
  TestSession f(failing);
  r = generate(f, {1, 2}, 5);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lines_of(r.out), expected_t({1, 2}, 3));  // tokens printed before the failure stay
  EXPECT_NE(r.err.find("trevik generate: error: testfam: the window failed\n"), std::string::npos);
}

TEST_F(Generate, TeacherFollowsTheOracle) {
  TestFamilyConfig c;
  c.window = 3;
  TestSession s(c);
  const std::vector<int64_t> prompt{2, 6};
  const std::vector<std::string> t = expected_t(prompt, 1);
  const int32_t first = std::stoi(t[0].substr(2));
  // Oracle: the first token right, then tokens the rule does not give after the oracle's own.
  const std::vector<int64_t> oracle{first, 0, 0, 0, 0};
  // The limit of 20 plays no part: the oracle's five ids end the run after 1 + 3 + 2 = 6 printed
  // tokens.
  const GenRun r = generate(s, prompt, 20, {}, {}, {}, oracle, true);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> out = lines_of(r.out);
  // One token, a window of three, then a window of two (the oracle's last id as
  // the only draft): the loop ends once the oracle's length is reached.
  ASSERT_EQ(out.size(), 6u);
  // Windows feed oracle ids: at position 2 inputs {oracle[0], oracle[1], oracle[2]}.
  EXPECT_EQ(out[1], "T " + std::to_string(test_next(first, 2)));
  EXPECT_EQ(out[2], "T " + std::to_string(test_next(0, 3)));
  int64_t differ = 0;
  // Compares tokens 1 to 4 with the oracle's zeros. Token 0 agrees by construction, and the sixth
  // printed token has no oracle id to be compared with.
  for (size_t k = 1; k < oracle.size(); ++k) differ += out[k] != "T 0";
  EXPECT_NE(r.err.find(", " + std::to_string(differ) + " picks differ from the oracle;"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace trevik::program::generate
