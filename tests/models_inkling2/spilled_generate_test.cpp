// `trevik generate` and `trevik --serve` on the random tiny pack spilled over a small emulated
// card: the model keeps some experts in RAM and lends its expert copies into the prompt arena, so
// a session reads only prompts of more than 64 rows through the prompt reader. The engine takes a
// lowered figure from TREVIK_HOST_INKLING2_ARENA_ROWS, so that a 5-row prompt goes through the
// reader (staging the RAM experts its rows route), and the ids it prints are held to the plain
// CPU reference of tests/support/inkling2; so are the ids `trevik --serve` streams, whose serve
// loop reads the same prompt through decode windows.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/prompt.h"
#include "models/inkling2/session.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/models_inkling2/random_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2::spilled_generate {
namespace {

constexpr int32_t kVocab = 512;
constexpr uint64_t kMi = 1ull << 20;
// The rows the reader reads, one past the lowered figure of 4 (what the reader stages is what the
// rows route: 5 rows already take RAM experts in every layer; a read that misses some of them
// shows): the prompt is one more.
constexpr int32_t kRows = 5;
constexpr const char* kLowered = "4";

struct Loaded {
  model::LoadedSessions sessions;
  model::Result result;
  std::string log;
  InklingModel& model() { return *dynamic_cast<InklingModel*>(sessions.model.get()); }
};

// Loads on the emulated cards the caller has set up (and keeps until `out` is gone).
void load(const std::string& path, Loaded& out) {
  model::LoadRequest r = test::inkling2_request(path);
  r.pool_workers = 2;  // as the programs below run
  out.result = test::inkling2_start(r, out.sessions, out.log);
}

// An emulated card whose memory leaves room on it for about half of the pack's experts, as the
// card plan counts them: measured on a full card.
std::string short_card(const std::string& path) {
  testing_support::ScopedCards cards("5090");
  Loaded l;
  load(path, l);
  EXPECT_TRUE(l.result.ok()) << l.result.message << "\n" << l.log;
  if (!l.result.ok()) return "";
  InklingModel& m = l.model();
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  const uint64_t pool = m.pool_bytes(0, 8192, 8192, 1);
  const uint64_t margin = pool / 50 < 112 * kMi ? pool / 50 + 16 * kMi : 128 * kMi;
  uint64_t experts = 0;
  for (const auto& layer : m.layers)
    experts += (static_cast<uint64_t>(m.pack.geometry.expert_count) * layer.expert_stride + 16 + (2u << 20) - 1) /
               (2u << 20) * (2u << 20);
  const uint64_t need = pool + m.shared_bytes(0, 8192, 1) + experts + margin;
  const uint64_t used = total - m.plan_free;
  return "5090:" + std::to_string((used + need - experts / 2) >> 20) + "m";
}

std::string tokens_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

TEST(Inkling2SpilledGenerate, AFiveRowPromptThroughTheLentArena) {
  test::TempTree tree;
  const std::string path = tree.path("random.trevik");
  std::string error;
  ASSERT_TRUE(testing_packs::copy_random_pack(path, false, error)) << error;
  const std::string card = short_card(path);
  ASSERT_FALSE(card.empty());
  std::vector<int32_t> prompt(kRows + 1);
  for (int i = 0; i <= kRows; ++i) prompt[static_cast<size_t>(i)] = (91 * i + 5) % kVocab;
  // On that card the model spills and lends its copies: the reader takes more than 64 rows, or
  // more than the environment's figure. Then the read generate makes, in this process: the 5
  // rows before the last through the reader (staging the RAM experts they route), held stage by
  // stage to the reference carrying on from the reader's rows (testing_rows::
  // carry_through_reader_rows), and the two windows after it
  // followed by the reference within float error; their picks are the ids generate must print.
  std::vector<int32_t> picks, served_picks;
  std::vector<std::vector<double>> followed;  // the reference's logits at each of `picks`
  {
    testing_support::ScopedCards cards(card);
    Loaded l;
    load(path, l);
    ASSERT_TRUE(l.result.ok()) << l.result.message << "\n" << l.log;
    ASSERT_GT(l.model().ram_expert_count, 0) << l.log;
    EXPECT_EQ(Prompt::threshold(l.model()), 64);
    test::ScopedEnv lowered("TREVIK_HOST_INKLING2_ARENA_ROWS", kLowered);
    EXPECT_EQ(Prompt::threshold(l.model()), kRows - 1);

    Session& s = *dynamic_cast<Session*>(l.sessions.sessions.at(0).get());
    model::PrefillRequest chunk;
    chunk.ids = prompt.data();
    chunk.count = kRows;
    chunk.start = 0;
    PromptVisitRows kept;
    ASSERT_NO_FATAL_FAILURE(testing_rows::read_through_reader(s, chunk, kept));
    ASSERT_EQ(kept.rows, kRows);
    // Every visit staged the RAM experts its rows route (the prelude, the loop's two layers twice,
    // the coda), none ahead of the layer.
    EXPECT_EQ(s.shared()->prompt->staged_layers(), (std::vector<int>{0, 1, 2, 1, 2, 3}));
    auto ref = test::Inkling2Reference::open(path, error);
    ASSERT_TRUE(ref) << error;
    testing_rows::carry_through_reader_rows(*ref, *s.shared()->prompt, s, prompt.data(), kRows, 0, kept);
    int32_t token = prompt.back();
    for (int k = 0; k < 2; ++k) {
      int32_t pick = -1;
      std::vector<float> logits(kVocab);
      model::DecodeRequest w;
      w.tokens = &token;
      w.count = 1;
      w.position = kRows + k;
      w.last_pick = &pick;
      w.logits = logits.data();
      const model::Result res = s.decode_window(w);
      ASSERT_TRUE(res.ok()) << res.message;
      followed.push_back(testing_rows::follow(*ref, s, token, 1, 0, kRows + k, logits));
      testing_rows::expect_pick(followed.back(), pick, "id " + std::to_string(k));
      picks.push_back(pick);
      token = pick;
    }

    // The road --serve takes (below): the serve loop reads a tail of 128 rows or fewer through
    // decode windows of the session's 16 rows, so the 5 rows before the last go as one window,
    // then the last token and the first pick a window each. The same session
    // reads the prompt over again from position 0 (as a new request does) by that road, the
    // reference following every row; the picks are the ids --serve must stream.
    {
      auto by_windows = test::Inkling2Reference::open(path, error);
      ASSERT_TRUE(by_windows) << error;
      const int32_t splits[][2] = {{0, kRows}, {kRows, 1}, {kRows + 1, 1}};
      std::vector<int32_t> tokens = prompt;
      for (const auto& [first, rows] : splits) {
        int32_t pick = -1;
        std::vector<float> logits(kVocab);
        model::DecodeRequest w;
        w.tokens = tokens.data() + first;
        w.count = rows;
        w.position = first;
        w.last_pick = &pick;
        w.logits = logits.data();
        const model::Result res = s.decode_window(w);
        ASSERT_TRUE(res.ok()) << res.message;
        model::ModelSession* self = &s;
        ASSERT_TRUE(s.keep_rows(&self, &rows, 1).ok());
        std::vector<double> want;
        for (int r = 0; r < rows; ++r)
          want = testing_rows::follow(*by_windows, s, tokens[static_cast<size_t>(first + r)], rows, r, first,
                                      r == rows - 1 ? logits : std::vector<float>());
        if (first < kRows) continue;
        testing_rows::expect_pick(want, pick, "served id at " + std::to_string(first));
        served_picks.push_back(pick);
        tokens.push_back(pick);
      }
    }
  }
  if (HasFailure()) return;
  test::ScopedEnv gpus("TREVIK_HOST_GPUS", card);
  test::ScopedEnv lowered("TREVIK_HOST_INKLING2_ARENA_ROWS", kLowered);
  const test::RunResult run = test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path, "--tokens",
                                                 tokens_text(prompt), "--max-new", "2", "--max-context", "8192",
                                                 "--pool-workers", "2"},
                                                tree.path(""));
  ASSERT_EQ(run.code, 0) << run.err;
  // Experts in RAM (two CPU workers: CI has two cores), and the 5 rows before the last read by
  // the prompt reader (a spilled model without the lowered figure reads them through windows, and
  // says nothing of a reader).
  EXPECT_NE(run.err.find(" of 128 in RAM ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("prompt reader"), std::string::npos) << run.err;
  const std::vector<int32_t> got = test::printed_ids(run.out);
  ASSERT_EQ(got.size(), 2u) << run.out << run.err;
  EXPECT_EQ(got, picks) << run.err;
  // Each printed id is the best of the reference that followed the windows it came from.
  for (size_t i = 0; i < got.size(); ++i)
    testing_rows::expect_pick(followed[i], got[i], "generate: id " + std::to_string(i));

  // The same request over --serve (one slot, so that the model still lends its copies): it streams
  // the picks of the windows above that read the prompt as the serve loop reads it. (Its road is
  // not generate's, so its ids may part from generate's where the reference's top two stand close.)
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path, "--max-context", "8192", "--max-running",
                            "1", "--eos-ids", "0", "--pool-workers", "2"},
                           tree.path("serve.err")));
  engine.read_through("READY", 180000);
  std::string done;
  const std::vector<int32_t> served = engine.gen("GEN 2 " + tokens_text(prompt) + "\n", done, 180000);
  EXPECT_EQ(done.rfind("DONE ", 0), 0u) << done;
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  const std::string served_log = test::slurp(tree.path("serve.err"));
  ASSERT_EQ(served.size(), 2u) << served_log;
  EXPECT_EQ(served, served_picks) << served_log;
  EXPECT_NE(served_log.find(" of 128 in RAM ("), std::string::npos) << served_log;
}

}  // namespace
}  // namespace trevik::models::inkling2::spilled_generate
