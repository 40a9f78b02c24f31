// `trevik --serve` on the full-weight qwen4exp pack: the served greedy ids are those of `trevik
// generate` on the same prompt, and the reference forward pass holds them; a prompt that
// continues the previous conversation, and a conversation parked for another and resumed,
// keep their ids. One pack for the binary; each engine start costs some seconds here.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "../support/pipe_client.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace serve_cases {
namespace {

class Serve : public StageTest {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree();
    pack_ = tree_->path("full.trevik");
    std::string error;
    ASSERT_TRUE(tools::packgen::write_pack(qwen4exp_full_description(), pack_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  static std::string ids_text(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
    return s;
  }

  // The ids of `trevik generate`'s "output  :" line.
  static std::vector<int32_t> generated(const std::vector<int32_t>& prompt, int32_t n, std::string& log) {
    const RunResult r = run_program({TREVIK_ENGINE_BIN, "--model", pack_, "--tokens", ids_text(prompt), "--max-new",
                                     std::to_string(n), "--spec", "2", "--suffix-draft", "0"},
                                    tree_->path());
    log = r.err + r.out;
    std::vector<int32_t> ids;
    if (r.code != 0) return ids;
    const size_t at = r.out.find("output  :");
    if (at == std::string::npos) return ids;
    std::istringstream line(r.out.substr(at + 9, r.out.find('\n', at) - at - 9));
    for (int32_t v; line >> v;) ids.push_back(v);
    return ids;
  }

  // Greedy ids held to the reference teacher-forced by them: each is the reference's largest
  // logit at its row, or one of its two largest where they lie within 1e-2 (the engine's fp32
  // sums, its FP8 hyper-connection read and its fast exponentials move these logits of order
  // one by well under that).
  static void expect_reference(const std::vector<int32_t>& prompt, const std::vector<int32_t>& ids) {
    std::vector<int32_t> forced = prompt;
    forced.insert(forced.end(), ids.begin(), ids.end() - (ids.empty() ? 0 : 1));
    const qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
    const std::vector<double> lg = f.logits(forced);
    for (size_t i = 0; i < ids.size(); ++i) {
      const double* row = lg.data() + (prompt.size() - 1 + i) * 64;
      int best = 0, second = 1;
      if (row[1] > row[0]) std::swap(best, second);
      for (int v = 2; v < 64; ++v) {
        if (row[v] > row[best]) {
          second = best;
          best = v;
        } else if (row[v] > row[second]) {
          second = v;
        }
      }
      if (row[best] - row[second] >= 1e-2)
        EXPECT_EQ(ids[i], best) << "id " << i;
      else
        EXPECT_TRUE(ids[i] == best || ids[i] == second) << "id " << i;
    }
  }

  static TempTree* tree_;
  static std::string pack_;
};

TempTree* Serve::tree_ = nullptr;
std::string Serve::pack_;

// One served request: its T ids and its DONE (or ERR) line.
struct Reply {
  std::vector<int32_t> ids;
  std::string end;
  int64_t reused = -1;    // REUSED: the prompt tokens not read again
  bool restored = false;  // a CONV line reported a restored conversation
};

Reply request(PipeClient& engine, const std::string& line) {
  Reply r;
  engine.send(line + "\n");
  std::string got;
  while (engine.read_line(got, 60000)) {
    if (got.rfind("T ", 0) == 0) r.ids.push_back(std::stoi(got.substr(2)));
    if (got.rfind("REUSED ", 0) == 0) r.reused = std::stoll(got.substr(7));
    if (got.rfind("CONV ", 0) == 0 && got.find(" restored=") != std::string::npos) r.restored = true;
    if (got.rfind("DONE", 0) == 0 || got.rfind("ERR", 0) == 0) {
      r.end = got;
      break;
    }
  }
  return r;
}

// One started engine: the served ids of a prompt are `trevik generate`'s, which the reference
// holds; the start prints the serve settings line. A prompt that continues the conversation
// reads from its kept prefix and gives the ids a fresh read gives (the generated third id, then
// one the reference holds); a second conversation parks the first, and the first, resumed from
// the conversation cache, goes on with the same ids.
TEST_F(Serve, GreedyGenGivesTheIdsOfGenerate) {
  const std::vector<int32_t> prompt = {7, 22, 41, 30};
  std::string log;
  const std::vector<int32_t> want = generated(prompt, 3, log);
  ASSERT_EQ(want.size(), 3u) << log;
  // The pack names no end-of-text id: one none of the ids above.
  int32_t eos = 63;
  while (std::find(want.begin(), want.end(), eos) != want.end()) --eos;
  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack_, "--spec", "2", "--suffix-draft", "0",
                            "--eos-ids", std::to_string(eos), "--prompt-cache", "4", "--conversation-cache-mib", "64"},
                           tree_->path("serve.err")));
  const std::vector<std::string> head = engine.read_through("READY", 60000);
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY", 0), 0u) << engine.err();
  bool settings = false;
  for (const std::string& l : head)
    settings = settings || (l.find(" kv=") != std::string::npos && l.find(" spec=2 ") != std::string::npos &&
                            l.find(" ram_experts_mib=0 ") != std::string::npos);
  EXPECT_TRUE(settings) << engine.err();

  const Reply first = request(engine, "GEN 3 " + ids_text(prompt));
  ASSERT_EQ(first.end.rfind("DONE", 0), 0u) << first.end << engine.err();
  EXPECT_EQ(first.ids, want);

  // The continuation: the prompt and the first two ids.
  std::vector<int32_t> longer = prompt;
  longer.insert(longer.end(), want.begin(), want.begin() + 2);
  const Reply second = request(engine, "GEN 2 " + ids_text(longer));
  ASSERT_EQ(second.end.rfind("DONE", 0), 0u) << second.end << engine.err();
  EXPECT_NE(second.reused, 0) << "the kept prefix was not reused";
  ASSERT_EQ(second.ids.size(), 2u);
  EXPECT_EQ(second.ids[0], want[2]);

  // Another conversation parks the first one.
  const Reply other = request(engine, "GEN 1 1,2,3");
  ASSERT_EQ(other.end.rfind("DONE", 0), 0u) << other.end << engine.err();

  // The first resumed: its next id is the one it gave before it was parked.
  std::vector<int32_t> resumed = longer;
  resumed.push_back(want[2]);
  const Reply back = request(engine, "GEN 1 " + ids_text(resumed));
  ASSERT_EQ(back.end.rfind("DONE", 0), 0u) << back.end << engine.err();
  EXPECT_TRUE(back.restored) << "the parked conversation was not restored";
  EXPECT_GT(back.reused, 0);
  EXPECT_EQ(back.ids, std::vector<int32_t>{second.ids[1]});
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0) << engine.err();

  // The reference holds the generated ids and the continuation's.
  std::vector<int32_t> all = want;
  all.push_back(second.ids[1]);
  expect_reference(prompt, all);
}

}  // namespace
}  // namespace serve_cases
}  // namespace trevik::test
