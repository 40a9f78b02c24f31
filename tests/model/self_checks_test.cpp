#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "model/self_checks.h"
#include "tests/support/fake_model.h"
#include "tests/support/temp_tree.h"

namespace trevik::model {
namespace {

using test::FakeConfig;
using test::FakeSessions;

std::vector<int32_t> prompt_of(size_t n) {
  std::vector<int32_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<int32_t>((i * 7 + 3) % 31));
  return p;
}

TEST(BatchCheckTest, PassesWithDeterministicSessions) {
  FakeSessions s(3);
  auto sessions = s.pointers();
  BatchCheck check;
  Result r = check_batch(sessions.data(), 3, prompt_of(40), 4, 32, check);
  ASSERT_EQ(r.code, 0) << r.message;
  // Groups per round: all, all reversed, {0,1}, {1,2}.
  EXPECT_EQ(check.compared, 4 * (3 + 3 + 2 + 2));
  EXPECT_EQ(check.differing, 0);
  EXPECT_EQ(check.report.rfind("round 0, session x rows: 0x1 1x3 2x2: identical\n"
                               "round 0, session x rows: 2x3 1x3 0x2: identical\n",
                               0),
            0u)
      << check.report;
  EXPECT_EQ(batch_check_verdict(check), "batch check: 40 windows compared, 0 differ: PASSED\n");
  // Every window moved each member one position on.
  // Session 0 leads the full group and the first pair: 2 windows of 3 and 2 members a round.
  EXPECT_EQ(s[0].counters().keep_calls, std::vector<int64_t>(4 * 5, 1));
  // It joins three windows a round, each one position on; the last has one row.
  EXPECT_EQ(s[0].tokens().size(), 40u + 3 * 4 - 1);
}

// A later first round runs only that round's windows, with the row counts the full check gives
// them.
TEST(BatchCheckTest, ALaterFirstRoundSkipsTheRoundsBeforeIt) {
  BatchCheck full, later;
  FakeSessions whole(2);
  auto all = whole.pointers();
  ASSERT_EQ(check_batch(all.data(), 2, prompt_of(30), 2, 32, full).code, 0);
  FakeSessions s(2);
  auto sessions = s.pointers();
  ASSERT_EQ(check_batch(sessions.data(), 2, prompt_of(30), 2, 32, later, 1).code, 0);
  EXPECT_EQ(later.compared, 6);
  EXPECT_EQ(later.differing, 0);
  const size_t round1 = full.report.find("round 1,");
  ASSERT_NE(round1, std::string::npos) << full.report;
  EXPECT_EQ(later.report, full.report.substr(round1));
  // Half the windows of the two rounds, each one position on.
  EXPECT_EQ(2 * s[0].counters().keep_calls.size(), whole[0].counters().keep_calls.size());
  EXPECT_EQ(s[0].counters().keep_calls, std::vector<int64_t>(s[0].counters().keep_calls.size(), 1));
}

TEST(BatchCheckTest, FailsWithADivergentBatch) {
  FakeConfig c;
  c.diverge_batched = true;
  FakeSessions s(2, c);
  auto sessions = s.pointers();
  BatchCheck check;
  ASSERT_EQ(check_batch(sessions.data(), 2, prompt_of(30), 4, 32, check).code, 0);
  EXPECT_EQ(check.compared, 24);
  EXPECT_EQ(check.differing, 24);
  EXPECT_EQ(check.report.substr(0, 60), "round 0, session x rows: 0x1(DIFFERS) 1x3(DIFFERS): DIFFERS\n");
  EXPECT_EQ(batch_check_verdict(check), "batch check: 24 windows compared, 24 differ: FAILED\n");
}

TEST(BatchCheckTest, RefusalsAndEdges) {
  struct Case {
    int32_t sessions;
    int32_t batch_rows;
    size_t prompt;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {1, 8, 40, 2, "the batch check needs at least two sessions (--max-running 2)"},
      {2, 0, 40, 2, "this model's sessions do not batch (batch_rows 0)"},
      {3, 8, 28, 2, "the batch check needs a longer prompt (at least 29 tokens for 3 sessions)"},
      {3, 8, 29, 0, ""},
  };
  for (const Case& c : cases) {
    FakeConfig config;
    config.batch_rows = c.batch_rows;
    FakeSessions s(c.sessions, config);
    auto sessions = s.pointers();
    BatchCheck check;
    Result r = check_batch(sessions.data(), c.sessions, prompt_of(c.prompt), 4, 32, check);
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
  // With one row per window no group gets two members: nothing is compared.
  FakeConfig one;
  one.batch_rows = 1;
  FakeSessions s(2, one);
  auto sessions = s.pointers();
  BatchCheck check;
  ASSERT_EQ(check_batch(sessions.data(), 2, prompt_of(30), 4, 32, check).code, 0);
  EXPECT_EQ(batch_check_verdict(check), "batch check: 0 windows compared, 0 differ: PASSED\n");
}

TEST(BatchCheckTest, BacksEveryPositionItRuns) {
  // Sessions start with nothing backed: every position the check decodes must
  // have been asked for, however many rounds and rows there are.
  FakeConfig c;
  c.backed = 0;
  c.batch_rows = 16;
  FakeSessions s(3, c);
  auto sessions = s.pointers();
  BatchCheck check;
  Result r = check_batch(sessions.data(), 3, prompt_of(40), 40, 32, check);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(check.differing, 0);
  for (int i = 0; i < 3; ++i) EXPECT_LE(static_cast<int64_t>(s[i].tokens().size()), s[i].backed_positions());
}

TEST(BatchCheckTest, ASessionFailureEndsTheCheck) {
  FakeConfig c;
  c.fail_decode_at = 3;
  FakeSessions s(2, c);
  auto sessions = s.pointers();
  BatchCheck check;
  Result r = check_batch(sessions.data(), 2, prompt_of(30), 4, 32, check);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "fake: decode failed");
}

TEST(MixedCheckTest, ReadChunksEndAtTheAlignment) {
  FakeSessions s(1);
  std::vector<int32_t> p = prompt_of(2 * 512 + 256 + 3);
  ASSERT_EQ(read_with_rounds(p, 512, s[0], {}).code, 0);
  EXPECT_EQ(s[0].counters().chunk_ends, (std::vector<int64_t>{512, 1024, 1282}));
  EXPECT_EQ(s[0].counters().chunk_beside, (std::vector<bool>{false, false, false}));
}

FakeConfig mixed_config() {
  FakeConfig c;
  c.chunk_align = 8;
  c.backed = 0;
  c.prefill_delay_us = 5000;
  return c;
}

// Chunks that take no time still each have a round begun beside them: a read
// that raced ahead of the calling thread left the mixed-step check with no round
// to compare on a fast machine.
TEST(MixedCheckTest, EveryChunkHasARoundBesideIt) {
  FakeSessions s(1);
  const std::vector<int32_t> p = prompt_of(20 * 8 + 1);
  int32_t calls = 0;
  const auto slow_round = [&] {
    calls += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_EQ(read_with_rounds(p, 8, s[0], slow_round).code, 0);
  EXPECT_EQ(s[0].counters().chunk_ends.size(), 20u);
  EXPECT_GE(calls, 20);
  EXPECT_EQ(s[0].counters().chunk_beside, std::vector<bool>(20, true));
}

TEST(MixedCheckTest, PassesWithDeterministicSessions) {
  FakeSessions s(3, mixed_config());
  auto sessions = s.pointers();
  BatchCheck check;
  Result r = check_mixed(sessions.data(), 3, prompt_of(40), 32, check);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(check.differing, 0);
  EXPECT_GT(check.compared, 1);
  const std::string tail = " rounds of 2 sessions; its first window identical to the read alone\n";
  ASSERT_GE(check.report.size(), tail.size());
  EXPECT_EQ(check.report.substr(check.report.size() - tail.size()), tail);
  EXPECT_EQ(check.report.rfind("mixed: a prompt of 23 tokens read beside ", 0), 0u) << check.report;
  EXPECT_EQ(mixed_check_verdict(check),
            "mixed-step check: " + std::to_string(check.compared) + " windows compared, 0 differ: PASSED\n");
  // The second read ran beside the rounds; no window passed the backed positions.
  EXPECT_EQ(s[0].counters().chunk_beside, (std::vector<bool>{false, false, false, true, true, true}));
  for (int i = 0; i < 3; ++i) EXPECT_LE(static_cast<int64_t>(s[i].tokens().size()), s[i].backed_positions());
}

TEST(MixedCheckTest, FailsWhenAReadBesideChangesTheResult) {
  FakeConfig c = mixed_config();
  c.diverge_beside = true;
  FakeSessions s(3, c);
  auto sessions = s.pointers();
  BatchCheck check;
  ASSERT_EQ(check_mixed(sessions.data(), 3, prompt_of(40), 32, check).code, 0);
  EXPECT_EQ(check.differing, 1);
  EXPECT_NE(check.report.find("its first window DIFFERS to the read alone\n"), std::string::npos);
  EXPECT_EQ(mixed_check_verdict(check),
            "mixed-step check: " + std::to_string(check.compared) + " windows compared, 1 differ: FAILED\n");
}

TEST(MixedCheckTest, Refusals) {
  struct Case {
    int32_t sessions;
    int32_t batch_rows;
    int32_t align;
    size_t prompt;
    std::string message;
  };
  const Case cases[] = {
      {2, 8, 8, 40, "the mixed-step check needs at least three sessions (--max-running 3)"},
      {3, 8, 0, 40, "this model's sessions do not batch or read no prompt chunks"},
      {3, 0, 8, 40, "this model's sessions do not batch or read no prompt chunks"},
      {3, 8, 8, 28, "the mixed-step check needs a longer prompt (at least 29 tokens for 3 sessions)"},
      // One row for two members: no round can run beside the read.
      {3, 1, 8, 40, "the mixed-step check ran no round beside the prompt read"},
  };
  for (const Case& c : cases) {
    FakeConfig config;
    config.batch_rows = c.batch_rows;
    config.chunk_align = c.align;
    FakeSessions s(c.sessions, config);
    auto sessions = s.pointers();
    BatchCheck check;
    Result r = check_mixed(sessions.data(), c.sessions, prompt_of(c.prompt), 32, check);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

// The context the driver asks for holds both checks run one after the other on the same sessions:
// sessions that can back exactly that many positions pass them, one position fewer fails one.
// A short prompt with few rounds leaves the mixed-step check's positions the larger; many rounds
// the batch check's.
TEST(MixedCheckTest, BothChecksPassInTheContextTheirFigureNames) {
  struct Case {
    int32_t rounds;
    int64_t context;
  } cases[] = {
      {4, batch_checks_context(40, 4, 8, 8)},
      {200, batch_checks_context(40, 200, 8, 8)},
  };
  // The long prompt of 2 x 8 + 4 + 3 ids is shorter than the given 40: 256 positions past those.
  EXPECT_EQ(cases[0].context, 40 + 256);
  // 200 rounds of at most four windows, each one position on, the last reaching 8 rows on.
  EXPECT_EQ(cases[1].context, 40 + 4 * 200 + 8);
  for (const Case& c : cases) {
    for (const int64_t capacity : {c.context, c.context - 1}) {
      FakeConfig config = mixed_config();
      config.capacity = capacity;
      config.prefill_delay_us = 2000;
      FakeSessions s(3, config);
      auto sessions = s.pointers();
      BatchCheck batch, mixed;
      Result r = check_batch(sessions.data(), 3, prompt_of(40), c.rounds, 32, batch);
      if (r.code == 0) r = check_mixed(sessions.data(), 3, prompt_of(40), 32, mixed);
      if (capacity == c.context) {
        EXPECT_EQ(r.code, 0) << c.rounds << ": " << r.message;
      } else {
        EXPECT_EQ(r.message, "fake: cannot back " + std::to_string(c.context) + " positions (capacity " +
                                 std::to_string(capacity) + ")")
            << c.rounds;
      }
    }
  }
  // Without aligned prompt chunks only the batch check runs.
  EXPECT_EQ(batch_checks_context(40, 4, 8, 0), 40 + 4 + 64);
  // qwen35's chunk alignment of 4096 over a short prompt: its long prompt of 10,243 ids and 256 more.
  EXPECT_EQ(mixed_check_prompt_length(4096), 10243);
  EXPECT_EQ(batch_checks_context(40, 4, 8, 4096), 10243 + 256);
  // The same figure over a prompt as long as that: the given prompt does not add to it.
  EXPECT_EQ(batch_checks_context(10243, 4, 8, 4096), 10243 + 256);
}

// ---- GPU check ----

GpuTrace trace_of(uint64_t vocab, int32_t steps, uint32_t seed) {
  GpuTrace t;
  t.vocab = vocab;
  for (int32_t i = 0; i < steps; ++i) {
    t.ids.push_back(static_cast<int32_t>((i * 5 + seed) % vocab));
    for (uint64_t j = 0; j < vocab; ++j) t.logits.push_back(std::sin(static_cast<float>(i * 31 + j + seed)));
  }
  return t;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string header(const char magic[8], uint64_t vocab, uint64_t steps) {
  std::string h(magic, 8);
  h.append(reinterpret_cast<const char*>(&vocab), 8);
  h.append(reinterpret_cast<const char*>(&steps), 8);
  return h;
}

TEST(GpuTraceTest, RoundTrip) {
  test::TempTree tree;
  const std::string path = tree.path("run.trace");
  GpuTrace t = trace_of(50, 6, 1);
  std::string error;
  ASSERT_TRUE(write_gpu_trace(path, t, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
  EXPECT_EQ(std::filesystem::file_size(path), 24u + 4 * 6 + 4 * 6 * 50);
  GpuTrace back;
  ASSERT_TRUE(read_gpu_trace(path, back, error)) << error;
  EXPECT_EQ(back.vocab, 50u);
  EXPECT_EQ(back.ids, t.ids);
  EXPECT_EQ(back.logits, t.logits);
}

TEST(GpuTraceTest, BadFilesAreNotTraces) {
  test::TempTree tree;
  const char good[8] = {'T', 'G', 'P', 'U', 'T', 'R', '1', '\0'};
  const char no_nul[8] = {'T', 'G', 'P', 'U', 'T', 'R', '1', 'X'};
  const std::string body(4 * 2 + 4 * 2 * 3, '\0');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"magic without its NUL", header(no_nul, 3, 2) + body},
      {"too many steps", header(good, 3, 1048576) + body},
      {"no vocabulary", header(good, 0, 2) + body},
      {"negative vocabulary", header(good, ~uint64_t{0}, 2) + body},
      {"a vocabulary no file could hold", header(good, uint64_t{1} << 40, 2) + body},
      {"huge vocabulary, short file", header(good, 0x7FFFFFFF, 1000) + body},
      {"truncated logits", header(good, 3, 2) + body.substr(0, body.size() - 1)},
      {"truncated header", header(good, 3, 2).substr(0, 20)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    const std::string path = tree.path("bad.trace");
    write_bytes(path, c.bytes);
    GpuTrace t;
    std::string error;
    EXPECT_FALSE(read_gpu_trace(path, t, error)) << c.what;
    EXPECT_EQ(error, path + ": not a GPU check trace") << c.what;
  }
  // Trailing bytes after the logits are ignored.
  const std::string path = tree.path("long.trace");
  write_bytes(path, header(good, 3, 2) + body + "extra");
  GpuTrace t;
  std::string error;
  EXPECT_TRUE(read_gpu_trace(path, t, error)) << error;
  EXPECT_FALSE(read_gpu_trace(tree.path("absent.trace"), t, error));
  EXPECT_EQ(error, tree.path("absent.trace") + ": cannot read");
  EXPECT_FALSE(write_gpu_trace(tree.path("no/such/dir.trace"), t, error));
  EXPECT_EQ(error, tree.path("no/such/dir.trace") + ": cannot write");
}

TEST(GpuTraceTest, Comparisons) {
  const GpuTrace ref = trace_of(40, 8, 3);
  GpuCheckResult self = compare_gpu_traces(ref, ref);
  EXPECT_TRUE(self.passed());
  EXPECT_EQ(gpu_check_report(self),
            "gpu check: 8 steps, 8 bitwise equal, greedy identical, max |dlogit| 0, KLD 0 (max step 0), top-1 "
            "100.00%: BITWISE");

  GpuTrace ulp = ref;
  ulp.logits[3 * 40 + 7] = std::nextafter(ulp.logits[3 * 40 + 7], 10.0f);
  GpuCheckResult one = compare_gpu_traces(ref, ulp);
  EXPECT_EQ(one.first_logit_diff, 3);
  EXPECT_EQ(one.first_pick_diff, -1);
  EXPECT_EQ(one.bitwise_equal, 7);
  EXPECT_FALSE(one.passed());
  EXPECT_GT(one.max_abs_dlogit, 0.0);
  const std::string report = gpu_check_report(one);
  EXPECT_NE(report.find("greedy identical"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 7), "DIFFERS");

  GpuTrace pick = ref;
  pick.ids[5] += 1;
  pick.ids[6] += 1;
  GpuCheckResult picked = compare_gpu_traces(ref, pick);
  EXPECT_EQ(picked.first_pick_diff, 5);
  EXPECT_NE(gpu_check_report(picked).find("greedy differs from step 5,"), std::string::npos);

  // A shifted row: the KL divergence of two softmaxes of shifted logits is 0, the argmax moves.
  GpuTrace swapped = ref;
  for (int j = 0; j < 40; ++j) swapped.logits[j] = ref.logits[39 - j];
  GpuCheckResult kl = compare_gpu_traces(ref, swapped);
  EXPECT_GT(kl.max_step_kld, 0.0);
  EXPECT_NEAR(kl.mean_kld, kl.max_step_kld / 8, 1e-12);
  EXPECT_DOUBLE_EQ(kl.top1, 7.0 / 8.0);

  GpuCheckResult other = compare_gpu_traces(ref, trace_of(41, 8, 3));
  EXPECT_EQ(gpu_check_report(other),
            "gpu check: 0 steps, 0 bitwise equal, greedy identical, max |dlogit| 0, KLD 0 (max step 0), top-1 0.00%: "
            "DIFFERS");
  EXPECT_EQ(compare_gpu_traces(ref, trace_of(40, 5, 3)).steps, 5);
}

TEST(GpuCheckRun, RecordsAndReplaysThroughASession) {
  const std::vector<int32_t> prompt{4, 9};
  FakeSessions a(1);
  GpuTrace first;
  ASSERT_EQ(gpu_check(a[0], prompt, 6, 32, first, nullptr).code, 0);
  EXPECT_EQ(a[0].counters().chunk_ends, std::vector<int64_t>{1});
  EXPECT_EQ(a[0].tokens()[1], 9);  // the second id is the first decode input, at position 1
  ASSERT_EQ(first.ids.size(), 6u);
  EXPECT_EQ(first.logits.size(), 6u * 32);

  FakeSessions b(1);
  GpuTrace second;
  ASSERT_EQ(gpu_check(b[0], prompt, 6, 32, second, nullptr).code, 0);
  EXPECT_TRUE(compare_gpu_traces(first, second).passed());

  // Against a reference whose pick at step 2 differs, the run feeds the reference's picks.
  std::vector<int32_t> reference = first.ids;
  reference[2] = (reference[2] + 1) % 32;
  reference.resize(4);
  FakeSessions c(1);
  GpuTrace third;
  ASSERT_EQ(gpu_check(c[0], prompt, 6, 32, third, &reference).code, 0);
  EXPECT_EQ(third.ids.size(), 4u);
  EXPECT_EQ(c[0].tokens()[1 + 3], reference[2]);

  GpuTrace none;
  Result r = gpu_check(c[0], {5}, 3, 32, none, nullptr);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "the GPU check needs a prompt of two tokens or more (--tokens-file)");
}

}  // namespace
}  // namespace trevik::model
