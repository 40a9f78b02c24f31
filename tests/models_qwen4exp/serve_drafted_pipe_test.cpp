// `trevik --serve` with a drafter, over the pipe: on the full-weight pack with both drafter
// sections, a GEN of a prompt gives the reference forward pass's greedy ids. Each row of the table
// starts the engine once; the MTP row's engine also serves a sampled request with a penalty window
// and goes on serving. (Generate's drafted runs of both drafters are held to the undrafted
// run's ids by the drafted full-pack tests; the log-probabilities a server prints for its draws
// are held to the followed reference on the conditioned pack, full_pack_moe_test.cpp.)
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../support/pipe_client.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_drafted_pipe_cases {
namespace {

class ServeDraftedPipe : public StageTest {
 protected:
  TempTree tree_;
};

std::string ids_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

// A served GEN: its T ids, and the drafts kept and proposed of its DONE line (-1 each without one).
struct Served {
  std::vector<int32_t> ids;
  std::string end;
  long long accepted = -1, proposed = -1;
};

Served gen(PipeClient& engine, const std::string& line) {
  Served r;
  engine.send(line + "\n");
  std::string got;
  while (engine.read_line(got, 60000)) {
    if (got.rfind("T ", 0) == 0) r.ids.push_back(std::stoi(got.substr(2)));
    if (got.rfind("ERR", 0) == 0) {
      r.end = got;
      break;
    }
    if (got.rfind("DONE ", 0) == 0) {
      r.end = got;
      // DONE generated prompt prompt_ms gen_ms finish accepted proposed ...
      std::istringstream f(got.substr(5));
      long long generated = 0, prompt = 0;
      double prompt_ms = 0, gen_ms = 0;
      std::string finish;
      f >> generated >> prompt >> prompt_ms >> gen_ms >> finish >> r.accepted >> r.proposed;
      break;
    }
  }
  return r;
}

struct DrafterRow {
  const char* drafter;
  int32_t spec;
  const char* serve_line;  // the served solo windows' drafter line
  // Whether the served windows must carry drafts. The served window length is the draft-length
  // tuner's pick from the drafter's own probabilities; those of this untrained MTP layer are low
  // enough that it keeps every served window at one row, so that row holds the ids beside a
  // drafter that drafts after every window but is never verified.
  bool served_drafts;
  // Whether the engine also serves a sampled request with a penalty window, then the prompt again.
  bool sampled_request;
};

// The drafts of these untrained drafters are rarely right, so the ids are the windows' own; a
// draft-confidence scale of 0 keeps every window the tuner lengthens drafting. The reference's
// tie tolerance is the plain pack's (1e-2: the engine's fp32 sums, FP8 hyper-connection read and
// fast exponentials are not modelled); the drafter sections leave the target's weights as they
// are.
TEST_F(ServeDraftedPipe, EachDrafterServesTheReferencesIds) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  const qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
  // Three ids a request (each window costs about a second): with DFlash 2 the windows after the
  // first carry the drafts the one before left.
  const std::vector<int32_t> prompt = {7, 22};  // each prompt row costs a window's share too
  const int32_t max_new = 3;
  // The pack names no end-of-text id: one past the vocabulary, which no draw gives.
  const int32_t eos = 64;
  const DrafterRow rows[] = {
      {"mtp", 2, "trevik serve: solo windows draft with the MTP draft layer (windows of up to 2 rows)",
       false, true},
      {"dflash2", 4, "trevik serve: solo windows draft with the DFlash 2 drafter (windows of up to 4 rows)",
       true, false},
  };
  for (const DrafterRow& k : rows) {
    SCOPED_TRACE(std::string(k.drafter) + " --spec " + std::to_string(k.spec));
    const std::vector<std::string> drafting = {"--drafter",      k.drafter, "--spec", std::to_string(k.spec),
                                               "--suffix-draft", "0",       "--exp",  "cum_scale=0"};
    PipeClient engine;
    std::vector<std::string> serve = {TREVIK_ENGINE_BIN, "--serve",           "--model",       pack,
                                      "--eos-ids",       std::to_string(eos), "--max-running", "1"};
    serve.insert(serve.end(), drafting.begin(), drafting.end());
    ASSERT_TRUE(engine.start(serve, tree_.path(std::string("serve_") + k.drafter + ".err")));
    const std::vector<std::string> head = engine.read_through("READY", 60000);
    ASSERT_FALSE(head.empty()) << engine.err();
    ASSERT_EQ(head.back().rfind("READY", 0), 0u) << engine.err();
    const Served got = gen(engine, "GEN " + std::to_string(max_new) + " " + ids_text(prompt));
    ASSERT_EQ(got.end.rfind("DONE ", 0), 0u) << got.end << engine.err();
    ASSERT_EQ(got.ids.size(), static_cast<size_t>(max_new)) << got.end << engine.err();
    qwen4exp_ref::expect_reference_ids(f, prompt, got.ids, 64, 1e-2);
    EXPECT_LE(got.accepted, got.proposed) << got.end;
    if (k.served_drafts) {
      EXPECT_GT(got.proposed, 0) << got.end;
    }
    if (k.sampled_request) {
      // A sampled request with a penalty window draws over its rows' histories (once it ended
      // the engine at its first window); the engine goes on serving: the prompt's greedy request
      // gives its first id again. Both continue the slot's conversation, so the prompt is not
      // read again (each window here costs about a second).
      const Served sampled =
          gen(engine, "GEN 1 temperature=0.8 seed=5 penalty_last_n=16 penalty_repeat=1.3 penalty_freq=0.4 "
                      "penalty_present=0.6 " + ids_text(prompt));
      EXPECT_EQ(sampled.end.rfind("DONE ", 0), 0u) << sampled.end << engine.err();
      EXPECT_EQ(sampled.ids.size(), 1u) << sampled.end;
      for (const int32_t id : sampled.ids) EXPECT_TRUE(id >= 0 && id < 64) << id;
      const Served again = gen(engine, "GEN 1 " + ids_text(prompt));
      ASSERT_EQ(again.end.rfind("DONE ", 0), 0u) << again.end << engine.err();
      EXPECT_EQ(again.ids, std::vector<int32_t>{got.ids[0]});
    }
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(60000), 0) << engine.err();
    EXPECT_NE(engine.err().find(k.serve_line), std::string::npos) << engine.err();
  }
}

}  // namespace
}  // namespace serve_drafted_pipe_cases
}  // namespace trevik::test
