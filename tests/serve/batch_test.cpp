// Batch slots end to end over the serve test family: admission (BADM, BWAIT),
// batch windows in every shape (grouped, solo, pipelined), KV-pool waits,
// preemption and resume, and the completion lines (BT, BP, BDONE). The
// family's stream depends on its whole history and its draws on the
// position, so every slot must print the stream its request gives alone.
#include <algorithm>
#include <map>

#include "../support/serve_family.h"
#include "serve_fixture.h"

namespace trevik::test {
namespace {

// The ids a request gives alone: the family's arithmetic over the prompt, then
// one sampled row after another.
std::vector<int> alone_stream(const std::vector<int>& prompt, int n, uint64_t seed) {
  kernels::SamplerParams sampler;
  sampler.seed = seed;
  sampler.temperature = 0.8f;
  uint64_t state = 0;
  for (size_t i = 0; i + 1 < prompt.size(); ++i) state = serve_state_next(state, prompt[i], static_cast<int64_t>(i));
  int32_t token = prompt.back();
  int64_t p = static_cast<int64_t>(prompt.size()) - 1;
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  std::vector<int> out;
  for (int k = 0; k < n; ++k, ++p) {
    serve_logits(state, token, p, logits.data());
    const int32_t pick = serve_pick(logits.data(), &sampler, static_cast<uint64_t>(p));
    state = serve_state_next(state, token, p);
    out.push_back(pick);
    token = pick;
  }
  return out;
}

struct SlotReply {
  std::vector<int> ids;     // T ids of its solo phase, then its BT ids
  std::vector<std::string> bdone;
};

std::map<int, SlotReply> replies(const std::vector<std::string>& out) {
  std::map<int, SlotReply> by_slot;
  int solo_slot = -1;
  std::vector<int> solo;
  for (const std::string& l : out) {
    if (l.rfind("T ", 0) == 0) solo.push_back(std::atoi(l.c_str() + 2));
    if (l.rfind("RESUME ", 0) == 0) solo.clear();
    if (l.rfind("BADM ", 0) == 0) {
      const std::vector<std::string> f = fields(l);
      solo_slot = std::atoi(f[1].c_str());
      if (f[2] != "0") {
        by_slot[solo_slot] = SlotReply{};
        if (f[2] == "1") by_slot[solo_slot].ids = solo;
      }
    }
    if (l.rfind("BT ", 0) == 0) {
      const std::vector<std::string> f = fields(l);
      for (size_t i = 2; i < f.size(); ++i) by_slot[std::atoi(f[1].c_str())].ids.push_back(std::atoi(f[i].c_str()));
    }
    if (l.rfind("BDONE ", 0) == 0) {
      const std::vector<std::string> f = fields(l);
      by_slot[std::atoi(f[1].c_str())].bdone = f;
    }
  }
  return by_slot;
}

std::string bgen(int slot, int max_new, const std::vector<int>& prompt, uint64_t seed, const std::string& more = "") {
  return "BGEN " + std::to_string(slot) + " " + std::to_string(max_new) + " seed=" + std::to_string(seed) +
         " temperature=0.8" + more + " " + id_list(prompt) + "\n";
}

class Batch : public ServeTranscript {
 public:
  // Reads lines until `bdones` BDONE lines (or an ERR line ends the engine),
  // then closes the input and reads the rest.
  std::vector<std::string> until_bdone(int bdones, int* code = nullptr) {
    std::vector<std::string> lines;
    std::string line;
    int seen = 0;
    while (seen < bdones && engine.read_line(line, 60000)) {
      lines.push_back(line);
      if (line.rfind("BDONE ", 0) == 0) ++seen;
    }
    engine.close_input();
    for (const std::string& rest : engine.read_all()) lines.push_back(rest);
    const int exit_code = engine.wait();
    if (code != nullptr) *code = exit_code;
    return lines;
  }

  // Reads through the line that begins with `prefix`.
  std::vector<std::string> through(const std::string& prefix) { return engine.read_through(prefix, 60000); }

  void begin(const std::vector<std::string>& flags) {
    start(flags);
    const std::vector<std::string> head = ready();
    ASSERT_FALSE(head.empty() || head.back().rfind("READY", 0) != 0) << engine.err() << testing::PrintToString(head);
  }
};

struct OracleCase {
  const char* name;
  int slots;
  std::vector<std::string> flags;
  const char* must_log = nullptr;  // a line the engine must have logged on the way
};

class BatchOracle : public Batch, public testing::WithParamInterface<OracleCase> {};

// Each slot prints the stream its request gives alone, whatever the window
// shapes, drafts, pipelining and KV-pool waits around it.
TEST_P(BatchOracle, EverySlotPrintsItsAloneStream) {
  const OracleCase& c = GetParam();
  std::vector<std::string> flags{"--max-running", std::to_string(c.slots)};
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  begin(flags);
  std::string input;
  std::vector<std::vector<int>> prompts;
  for (int s = 0; s < c.slots; ++s) {
    prompts.push_back(prompt_of(18 + 3 * s, 5 + 11 * s));
    input += bgen(s, 40, prompts.back(), 100 + static_cast<uint64_t>(s));
  }
  engine.send(input);
  const std::vector<std::string> out = until_bdone(c.slots);
  const std::map<int, SlotReply> by_slot = replies(out);
  int proposed = 0;
  for (int s = 0; s < c.slots; ++s) {
    SCOPED_TRACE("slot " + std::to_string(s));
    ASSERT_TRUE(by_slot.count(s)) << engine.err() << [&] { std::string t; for (const std::string& l : out) t += l + "\n"; return t; }();
    const SlotReply& r = by_slot.at(s);
    ASSERT_EQ(r.bdone.size(), 11u) << engine.err() << [&] { std::string t; for (const std::string& l : out) t += l + "\n"; return t; }();
    const int generated = std::atoi(r.bdone[2].c_str());
    EXPECT_EQ(static_cast<int>(r.ids.size()), generated);
    EXPECT_EQ(r.ids, alone_stream(prompts[static_cast<size_t>(s)], generated, 100 + static_cast<uint64_t>(s)));
    proposed += std::atoi(r.bdone[6].c_str());
    if (r.bdone[3] == "length") {
      EXPECT_EQ(generated, 40);
    } else {
      EXPECT_EQ(r.bdone[3], "stop");
    }
  }
  // A drafting session's windows carry drafts (measured tuning may switch them off).
  auto has = [&](const char* flag) { return std::find(c.flags.begin(), c.flags.end(), flag) != c.flags.end(); };
  if (!has("--fam-measured")) {
    EXPECT_EQ(proposed > 0, has("--fam-window"));
  }
  if (c.must_log != nullptr) {
    EXPECT_NE(engine.err().find(c.must_log), std::string::npos) << engine.err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BatchOracle,
    testing::Values(
        OracleCase{"OneSlotSoloWindows", 1, {}},
        OracleCase{"TwoSlotsGroupedDrafts",
                   2,
                   {"--fam-batch-rows", "8", "--fam-window", "3", "--fam-miss-every", "3"}},
        OracleCase{"FourSlotsPipelinedDrafts",
                   4,
                   {"--fam-batch-rows", "8", "--fam-pipeline", "--fam-window", "3", "--fam-miss-every", "2"}},
        OracleCase{"TwoSlotsSoloWindowsPipelined", 2, {"--fam-pipeline"}},
        OracleCase{"FourSlotsGraphSizesMeasured",
                   4,
                   {"--fam-batch-rows", "6", "--fam-graph-rows", "4", "--fam-window", "4", "--fam-measured"}},
        OracleCase{"FourSlotsSmallPool",
                   4,
                   {"--fam-batch-rows", "8", "--fam-pool", "150", "--prompt-cache", "0"},
                   "resumes at"},
        OracleCase{"FourSlotsPipelinedSmallPool",
                   4,
                   {"--fam-batch-rows", "4", "--fam-pipeline", "--fam-pool", "150", "--prompt-cache", "0"},
                   "resumes at"},
        OracleCase{"TwoSlotsSoloWindowsSmallPool", 2, {"--fam-pool", "80", "--prompt-cache", "0"}, "goes on at"}),
    [](const testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevik::test
