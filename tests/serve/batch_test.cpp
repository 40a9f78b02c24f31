// Batch slots end to end over the serve test family: admission (BADM, BWAIT),
// batch windows in every shape (grouped, solo, pipelined), KV-pool waits,
// preemption and resume, and the completion lines (BT, BP, BDONE). The
// family's stream depends on its whole history and its draws on the
// position, so every slot must print the stream its request gives alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <thread>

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

// The greedy ids a request gives alone when each row's logits follow the
// last token alone (--fam-markov), through the first end id.
std::vector<int> markov_alone(const std::vector<int>& prompt, int n) {
  kernels::SamplerParams greedy;
  greedy.temperature = 0.0f;
  greedy.greedy = true;
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  std::vector<int> out;
  int32_t token = prompt.back();
  while (static_cast<int>(out.size()) < n && token != kServeImEnd && token != kServeEnd) {
    serve_logits(0, token, 0, logits.data());
    token = serve_pick(logits.data(), &greedy, 0);
    out.push_back(token);
  }
  return out;
}

// The fields of the draft log's W lines (none when the file is missing).
std::vector<std::vector<std::string>> draft_log_windows(const std::string& path) {
  std::vector<std::vector<std::string>> windows;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return windows;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
    std::vector<std::string> w = fields(std::string(buffer, std::strcspn(buffer, "\n")));
    if (!w.empty() && w[0] == "W") windows.push_back(std::move(w));
  }
  std::fclose(f);
  return windows;
}

// The first seed from `from` whose alone stream has no end id in n tokens.
uint64_t seed_without_ends(const std::vector<int>& prompt, int n, uint64_t from) {
  for (uint64_t seed = from;; ++seed) {
    const std::vector<int> ids = alone_stream(prompt, n, seed);
    if (std::none_of(ids.begin(), ids.end(), [](int id) { return id == kServeImEnd || id == kServeEnd; })) return seed;
  }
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

  // Reads lines until `bdones` BDONE lines, leaving the input open.
  std::vector<std::string> until_bdone_open(int bdones) {
    std::vector<std::string> lines;
    std::string line;
    for (int seen = 0; seen < bdones && engine.read_line(line, 60000);) {
      lines.push_back(line);
      if (line.rfind("BDONE ", 0) == 0) ++seen;
    }
    return lines;
  }

  // Reads through the line that begins with `prefix`.
  std::vector<std::string> through(const std::string& prefix) { return engine.read_through(prefix, 60000); }

  void begin(const std::vector<std::string>& flags, const char* binary = TREVIK_SERVEFAM_BIN) {
    start(flags, binary);
    const std::vector<std::string> head = ready();
    ASSERT_FALSE(head.empty() || head.back().rfind("READY", 0) != 0) << engine.err() << testing::PrintToString(head);
  }
};

// BADM states: slot 0 after the solo session drew the first token (1), a slot
// above 0 on its own session (2), and no admission for a max_new of 1 on
// slot 0 (0), which then ends with its DONE line alone.
TEST_F(Batch, AdmissionStates) {
  begin({"--max-running", "2"});
  const std::vector<int> p = prompt_of(12, 3);
  engine.send(bgen(0, 1, p, 7));
  const std::vector<std::string> first = through("BADM");
  EXPECT_EQ(first.back(), "BADM 0 0");
  EXPECT_EQ(t_ids(first).size(), 1u);
  engine.send(bgen(0, 4, p, 7) + bgen(1, 4, p, 7));
  const std::vector<std::string> out = until_bdone(2);
  EXPECT_TRUE(has_line(out, "BADM 0 1")) << testing::PrintToString(out) << engine.err();
  EXPECT_TRUE(has_line(out, "BADM 1 2"));
  const std::map<int, SlotReply> by_slot = replies(out);
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(by_slot.count(s) && by_slot.at(s).bdone.size() == 11u) << engine.err();
    const std::vector<std::string>& done = by_slot.at(s).bdone;
    EXPECT_EQ(done[2], "4");
    EXPECT_EQ(done[3], "length");
    // One hit and two lookups a row, charged to the slot's own windows.
    const int windows = std::atoi(done[7].c_str());
    EXPECT_EQ(windows, s == 0 ? 3 : 4);
    EXPECT_EQ(done[8], std::to_string(windows));
    EXPECT_EQ(done[9], std::to_string(2 * windows));
    EXPECT_EQ(by_slot.at(s).ids, alone_stream(p, 4, 7));
  }
}

// A request that needs no more positions than the largest running slot holds
// waits (BWAIT) instead of preempting it; a slot that alone fills the pool
// waits and ends with "room".
TEST_F(Batch, WaitForARunningSlotAndTheRoomEnd) {
  begin({"--max-running", "3", "--fam-pool", "130", "--fam-window-delay-ms", "20"});
  const std::vector<int> big = prompt_of(100, 2);
  const uint64_t seed = seed_without_ends(big, 50, 5);
  engine.send(bgen(1, 50, big, seed));
  through("BADM 1 2");
  engine.send(bgen(2, 5, prompt_of(40, 9), 6));
  const std::vector<std::string> out = until_bdone(1);
  EXPECT_TRUE(has_line(out, "BWAIT 2"));
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(1) && by_slot.at(1).bdone.size() == 11u) << engine.err();
  const SlotReply& r = by_slot.at(1);
  EXPECT_EQ(r.bdone[3], "room");
  // Positions 99 to 129 are the last the pool can back for it.
  EXPECT_EQ(r.bdone[2], "31");
  EXPECT_EQ(r.ids, alone_stream(big, 31, seed));
  const std::string err = engine.err();
  EXPECT_NE(err.find("KV pool: a request of 40 tokens waits for slot 2"), std::string::npos) << err;
  EXPECT_NE(err.find("KV pool: slot 1 waits at 130 positions for room"), std::string::npos) << err;
  EXPECT_NE(err.find("every running slot waits for room; slot 1's request ends at 130 positions"), std::string::npos)
      << err;
  EXPECT_FALSE(has_line(out, "BADM 2 2"));
}

// A new request larger than every running slot preempts the running one; it
// resumes once the new one ends and both print their alone streams. A stop of
// a preempted slot ends it with "cancel" without resuming it.
struct PreemptionCase {
  const char* name;
  bool stop;
  const char* binary;  // the kept family's running state lies in device regions on two cards
};

class BatchPreemption : public Batch, public testing::WithParamInterface<PreemptionCase> {};

TEST_P(BatchPreemption, ForALargerRequestThenResumeOrStop) {
  {
    const bool stop = GetParam().stop;
    begin({"--max-running", "3", "--fam-pool", "100", "--prompt-cache", "0", "--fam-window-delay-ms", "10",
           "--fam-state"},
          GetParam().binary);
    const std::vector<int> small = prompt_of(20, 4), large = prompt_of(90, 6);
    engine.send(bgen(1, 60, small, 11));
    through("BADM 1 2");
    engine.send(bgen(2, 10, large, 12) + (stop ? "BSTOP 1\n" : ""));
    const std::vector<std::string> out = until_bdone(2);
    const std::map<int, SlotReply> by_slot = replies(out);
    ASSERT_TRUE(by_slot.count(1) && by_slot.count(2)) << engine.err();
    ASSERT_EQ(by_slot.at(1).bdone.size(), 11u);
    ASSERT_EQ(by_slot.at(2).bdone.size(), 11u);
    EXPECT_EQ(by_slot.at(2).ids, alone_stream(large, 10, 12));
    const int generated = std::atoi(by_slot.at(1).bdone[2].c_str());
    EXPECT_EQ(by_slot.at(1).ids, alone_stream(small, generated, 11));
    EXPECT_EQ(by_slot.at(1).bdone[3], stop ? "cancel" : "length");
    EXPECT_EQ(has_line(out, "INFO running=1 preempted=1 preemptions=1 preempted_slots=1"), !stop);
    bool counted = false;
    for (const std::string& l : out) counted = counted || (l.rfind("INFO running=", 0) == 0 && l.find(" preemptions=1 ") != std::string::npos);
    EXPECT_TRUE(counted);
    const std::string err = engine.err();
    EXPECT_NE(err.find("KV pool: slot 1 preempted at"), std::string::npos) << err;
    EXPECT_EQ(err.find("KV pool: slot 1 resumes at") != std::string::npos, !stop) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchPreemption,
                         testing::Values(PreemptionCase{"Resumed", false, TREVIK_SERVEFAM_BIN},
                                         PreemptionCase{"StoppedWhilePreempted", true, TREVIK_SERVEFAM_BIN},
                                         PreemptionCase{"ResumedFromDeviceRegions", false, TREVIK_KEPTFAM_BIN}),
                         [](const testing::TestParamInfo<PreemptionCase>& info) { return std::string(info.param.name); });

// A resume whose cells cannot be written keeps the slot preempted with its
// saved data; when only such slots wait, the newest ends with "room" instead
// of empty windows forever.
TEST_F(Batch, AFailedResumeLeavesTheSlotPreempted) {
  begin({"--max-running", "3", "--fam-pool", "100", "--prompt-cache", "0", "--fam-window-delay-ms", "10",
         "--fam-fail-resume", "--fam-state"});
  engine.send(bgen(1, 60, prompt_of(20, 4), 11));
  through("BADM 1 2");
  engine.send(bgen(2, 10, prompt_of(90, 6), 12));
  const std::vector<std::string> out = until_bdone(2);
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(1) && by_slot.at(1).bdone.size() == 11u) << engine.err();
  EXPECT_EQ(by_slot.at(1).bdone[3], "room");
  const std::string err = engine.err();
  EXPECT_NE(err.find("KV pool: slot 1 could not resume (servefam: writing the cells failed)"), std::string::npos)
      << err;
}

// BSTOP of a running slot ends it with "cancel" at its next window.
TEST_F(Batch, StopOfARunningSlot) {
  begin({"--max-running", "2", "--fam-window-delay-ms", "5"});
  const std::vector<int> p = prompt_of(10, 1);
  engine.send(bgen(1, 5000, p, 3));
  std::vector<std::string> out = through("BT 1");
  engine.send("BSTOP 1\n");
  for (const std::string& l : until_bdone(1)) out.push_back(l);
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(1) && by_slot.at(1).bdone.size() == 11u) << engine.err();
  EXPECT_EQ(by_slot.at(1).bdone[3], "cancel");
  const int generated = std::atoi(by_slot.at(1).bdone[2].c_str());
  EXPECT_LT(generated, 5000);
  EXPECT_EQ(by_slot.at(1).ids, alone_stream(p, generated, 3));
}

// The end of the input, and QUIT, stop the running slots as they stop a plain request: each slot
// ends with its cancel line after the ids it gave, which are the ones its request gives alone.
void last_line_ends_the_slots(Batch& t, const std::string& last) {
  t.begin({"--max-running", "3", "--fam-window-delay-ms", "5"});
  const std::vector<int> p1 = prompt_of(10, 1), p2 = prompt_of(12, 4);
  t.engine.send(bgen(1, 5000, p1, 3));
  std::vector<std::string> out = t.through("BT 1");
  t.engine.send(bgen(2, 5000, p2, 4));
  for (const std::string& l : t.through("BT 2")) out.push_back(l);
  t.engine.send(last);
  int code = -1;
  for (const std::string& l : t.until_bdone(0, &code)) out.push_back(l);
  EXPECT_EQ(code, 0) << t.engine.err();
  const std::map<int, SlotReply> by_slot = replies(out);
  for (const int slot : {1, 2}) {
    ASSERT_TRUE(by_slot.count(slot) && by_slot.at(slot).bdone.size() == 11u)
        << testing::PrintToString(out) << t.engine.err();
    EXPECT_EQ(by_slot.at(slot).bdone[3], "cancel");
    const int generated = std::atoi(by_slot.at(slot).bdone[2].c_str());
    EXPECT_LT(generated, 5000);
    EXPECT_EQ(by_slot.at(slot).ids, alone_stream(slot == 1 ? p1 : p2, generated, slot == 1 ? 3 : 4));
  }
}

TEST_F(Batch, TheEndOfTheInputEndsTheRunningSlotsWithCancel) { last_line_ends_the_slots(*this, ""); }

TEST_F(Batch, QuitEndsTheRunningSlotsWithCancel) { last_line_ends_the_slots(*this, "QUIT\n"); }

// A BSTOP whose slot is not a whole number stops nothing: a running slot 0 (the slot such a
// line once fell to) and slot 1 run their requests to their ends with the streams they give
// alone, and a good BSTOP afterwards still ends slot 1.
TEST_F(Batch, StopOfNoSlotLeavesTheSlotsAlone) {
  begin({"--max-running", "2", "--fam-window-delay-ms", "5"});
  const std::vector<int> p0 = prompt_of(10, 1), p1 = prompt_of(12, 4);
  const uint64_t seed = seed_without_ends(p0, 30, 3);
  engine.send(bgen(0, 30, p0, seed));
  std::vector<std::string> out = through("BT 0");
  engine.send(bgen(1, 5000, p1, 4));
  for (const std::string& l : through("BT 1")) out.push_back(l);
  engine.send("BSTOP x\nBSTOP 0x\nBSTOP 1.5\nBSTOP -0\nBSTOP \nBSTOP 00000000000000000001\n");
  for (const std::string& l : engine.read_through("BDONE 0", 60000)) out.push_back(l);
  engine.send("BSTOP 1\n");
  for (const std::string& l : until_bdone(1)) out.push_back(l);
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(0) && by_slot.at(0).bdone.size() == 11u) << engine.err();
  EXPECT_EQ(by_slot.at(0).bdone[3], "length");
  EXPECT_EQ(by_slot.at(0).ids, alone_stream(p0, 30, seed));
  ASSERT_TRUE(by_slot.count(1) && by_slot.at(1).bdone.size() == 11u) << engine.err();
  EXPECT_EQ(by_slot.at(1).bdone[3], "cancel");
  const int generated = std::atoi(by_slot.at(1).bdone[2].c_str());
  EXPECT_LT(generated, 5000);
  EXPECT_EQ(by_slot.at(1).ids, alone_stream(p1, generated, 4));
}

// Malformed text headers sent while a slot decodes are answered as they come and the slot's
// request runs to its end with the stream it gives alone (a bad header once ended the input,
// which cancelled the slot).
TEST_F(Batch, BadHeadersLeaveARunningSlotAlone) {
  begin({"--max-running", "2", "--fam-window-delay-ms", "5"});
  const std::vector<int> p = prompt_of(10, 1);
  const uint64_t seed = seed_without_ends(p, 40, 3);
  engine.send(bgen(1, 40, p, seed));
  std::vector<std::string> out = through("BT 1");
  engine.send("GENT 4\nGEN 1 1\nGENT 4 -5\nGENT 4 abc\nBGENT 4\nGENT 4 2147483649\nGEN 1 2\n");
  for (const std::string& l : until_bdone(1)) out.push_back(l);
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(1) && by_slot.at(1).bdone.size() == 11u) << engine.err();
  EXPECT_EQ(by_slot.at(1).bdone[3], "length");
  EXPECT_EQ(by_slot.at(1).ids, alone_stream(p, 40, seed));
  EXPECT_EQ(std::count(out.begin(), out.end(),
                       "ERR bad header: GENT <max_new> [k=v ...] <nbytes> [plain=a:b,...] [cut=c,...]"),
            5);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("DONE ", 0) == 0; }),
            3);  // the slot's solo phase and the two GEN lines
}

// A slot that waits for room (the family's gate holds slot 2's growth while
// slot 1 runs on) ends with "cancel" when its stop arrives during the wait,
// without being preempted, and keeps the stream its request gives alone.
TEST_F(Batch, StopOfAWaitingSlot) {
  const std::string gate = tree.path("gate");
  begin({"--max-running", "3", "--fam-window-delay-ms", "5", "--fam-room-gate", "2", gate});
  const std::vector<int> p1 = prompt_of(10, 1), p2 = prompt_of(12, 4);
  engine.send(bgen(1, 5000, p1, 3));
  std::vector<std::string> out = through("BT 1");
  engine.send(bgen(2, 5000, p2, 4));
  for (const std::string& l : through("BT 2")) out.push_back(l);
  std::FILE* f = std::fopen(gate.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const char* waits = "KV pool: slot 2 waits at ";
  for (int i = 0; i < 2000 && engine.err().find(waits) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(engine.err().find(waits), std::string::npos) << engine.err();
  engine.send("BSTOP 2\n");
  for (const std::string& l : engine.read_through("BDONE 2", 60000)) out.push_back(l);
  engine.send("BSTOP 1\n");
  for (const std::string& l : until_bdone(1)) out.push_back(l);
  const std::map<int, SlotReply> by_slot = replies(out);
  for (const int slot : {1, 2}) {
    ASSERT_TRUE(by_slot.count(slot) && by_slot.at(slot).bdone.size() == 11u) << engine.err();
    EXPECT_EQ(by_slot.at(slot).bdone[3], "cancel");
    const int generated = std::atoi(by_slot.at(slot).bdone[2].c_str());
    EXPECT_EQ(by_slot.at(slot).ids, alone_stream(slot == 1 ? p1 : p2, generated, slot == 1 ? 3 : 4));
  }
  EXPECT_EQ(engine.err().find("preempted at"), std::string::npos) << engine.err();
  for (const std::string& l : lines_of(out, "INFO")) EXPECT_EQ(l.find("preempted=1"), std::string::npos) << l;
}

// A failed second stage reaches the main thread in its job and ends the engine.
// Both requests are long and the first's windows are slowed, so the first
// cannot end before the second is admitted, even on a quiet machine, and the
// two run as pipelined groups.
TEST_F(Batch, AFailedSecondStageEndsTheEngine) {
  begin({"--max-running", "2", "--fam-batch-rows", "8", "--fam-pipeline", "--fam-fail-stage1", "--fam-window-delay-ms",
         "5"});
  engine.send(bgen(0, 3000, prompt_of(10, 1), 1) + bgen(1, 3000, prompt_of(10, 2), 2));
  int code = 0;
  const std::vector<std::string> out = until_bdone(1, &code);
  EXPECT_TRUE(has_line(out, "ERR servefam: the second stage failed")) << engine.err();
  EXPECT_EQ(code, 1);
}

// BP lines come before each BT line with one line per token; the draft log's
// W lines carry rows - 1 probabilities.
TEST_F(Batch, LogprobLinesAndTheDraftLog) {
  const std::string log = tree.path("drafts.log");
  begin({"--max-running", "2", "--fam-window", "3", "--draft-log", log});
  engine.send("BGEN 1 6 logprobs=2 temperature=0 1,2,3,4,5\n");
  const std::vector<std::string> out = until_bdone(1);
  int bp = 0;
  size_t tokens = 0;
  for (const std::string& l : out) {
    if (l.rfind("BP 1 ", 0) == 0) {
      ++bp;
      EXPECT_EQ(fields(l).size(), 6u) << l;  // the id, its value and two alternatives
    }
    if (l.rfind("BT 1", 0) == 0) {
      tokens += fields(l).size() - 2;
      EXPECT_EQ(static_cast<size_t>(bp), tokens) << "BP lines before the BT line";
    }
  }
  EXPECT_EQ(tokens, 6u);
  const std::vector<std::vector<std::string>> windows = draft_log_windows(log);
  for (const std::vector<std::string>& w : windows)
    EXPECT_EQ(w.size(), 7u + static_cast<size_t>(std::atoi(w[1].c_str()) - 1)) << testing::PrintToString(w);
  EXPECT_GE(windows.size(), 2u);
}

// The draft cost model is on only when TREVIK_EXP_DRAFT_COST begins with "1";
// it writes its line every 256 grouped windows.
class BatchDraftCost : public Batch, public testing::WithParamInterface<const char*> {};

TEST_P(BatchDraftCost, LineFollowsTheVariable) {
  {
    const char* value = GetParam();
    setenv("TREVIK_EXP_DRAFT_COST", value, 1);
    begin({"--max-running", "2", "--fam-batch-rows", "8", "--fam-even-rows", "--fam-window", "4", "--fam-miss-every",
           "1", "--fam-units", "64", "8"});
    unsetenv("TREVIK_EXP_DRAFT_COST");
    const std::vector<int> p0 = prompt_of(8, 1), p1 = prompt_of(8, 2);
    engine.send(bgen(0, 300, p0, 1) + bgen(1, 300, p1, 2));
    const std::map<int, SlotReply> by_slot = replies(until_bdone(2));
    // The cost model's row plans keep every slot's stream.
    for (int s = 0; s < 2; ++s) {
      ASSERT_TRUE(by_slot.count(s) && by_slot.at(s).bdone.size() == 11u) << engine.err();
      const int generated = std::atoi(by_slot.at(s).bdone[2].c_str());
      EXPECT_EQ(by_slot.at(s).ids, alone_stream(s == 0 ? p0 : p1, generated, 1 + static_cast<uint64_t>(s)));
    }
    const bool on = value[0] == '1';
    EXPECT_EQ(engine.err().find("trevik batch: draft cost: t(R) = ") != std::string::npos, on) << engine.err();
  }
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchDraftCost, testing::Values("1", "10", "0", "true", ""));

// While a slot waits (here: preempted for an older one), a new batch request
// waits too, even when the pool could hold it.
TEST_F(Batch, NoRequestOvertakesWaitingSlots) {
  begin({"--max-running", "4", "--fam-pool", "100", "--prompt-cache", "0", "--fam-window-delay-ms", "10",
         "--fam-state"});
  engine.send(bgen(1, 60, prompt_of(20, 4), 11));
  through("BADM 1 2");
  engine.send(bgen(2, 60, prompt_of(30, 5), 12));
  through("INFO running=1 preempted=1");
  engine.send(bgen(3, 5, prompt_of(3, 6), 13));
  const std::vector<std::string> out = through("BWAIT");
  EXPECT_EQ(out.back(), "BWAIT 3");
  const std::vector<std::string> rest = until_bdone(2);
  EXPECT_NE(engine.err().find("KV pool: a request of 3 tokens waits for slot 3 (running slots wait for room)"),
            std::string::npos)
      << engine.err();
}

// A read for a batch slot above 0 gives way at an aligned chunk boundary when
// a BYIELD for its slot is queued; the slot keeps what was read. The BYIELD is
// sent while the read's first piece holds, and queued before it ends.
TEST_F(Batch, GiveWayAtAnAlignedChunkBoundary) {
  const std::string gate = tree.path("gate");
  begin({"--max-running", "2", "--fam-read-beside", "--fam-align", "16", "--fam-piece", "16", "--fam-piece-delay-ms",
         "20", "--fam-piece-gate", gate});
  engine.send(bgen(1, 5, prompt_of(100, 3), 1));
  bool held = false;
  std::vector<std::string> out = send_while_piece_held("BYIELD 1\n", gate, held);
  ASSERT_TRUE(held) << engine.err();
  for (const std::string& l : through("BADM")) out.push_back(l);
  EXPECT_EQ(out.back(), "BADM 1 0");
  std::string yielded;
  for (const std::string& l : out) {
    if (l.rfind("YIELDED ", 0) == 0) yielded = l;
  }
  ASSERT_FALSE(yielded.empty()) << engine.err();
  const int64_t at = std::atoll(fields(yielded)[2].c_str());
  EXPECT_EQ(fields(yielded)[1], "1");
  EXPECT_GT(at, 0);
  EXPECT_EQ(at % 16, 0);
  EXPECT_NE(engine.err().find("slot 1's read gives way at " + std::to_string(at) + " of 100 tokens"), std::string::npos);
}

// A slot's grammar shapes its batch rows: masked draws replace refused rows
// and the reply is the grammar's text, on its own session and on slot 0.
TEST_F(Batch, GrammarShapesBatchRows) {
  const std::string g = R"(grammar={"kind":"gbnf","bnf":"root::=\"abab\""})";
  begin({"--max-running", "2", "--grammar", "on", "--fam-batch-rows", "8", "--fam-window", "4"});
  engine.send("BGEN 0 8 temperature=0 " + g + " 1,2,3\nBGEN 1 8 temperature=0 " + g + " 4,5,6\n");
  const std::vector<std::string> out = until_bdone(2);
  const std::map<int, SlotReply> by_slot = replies(out);
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(by_slot.count(s) && by_slot.at(s).bdone.size() == 11u) << engine.err();
    std::string text;
    for (const int id : by_slot.at(s).ids) {
      if (id == kServeTokenAb) {
        text += "ab";
      } else if (id < 256) {
        text += static_cast<char>(id);
      }
    }
    EXPECT_EQ(text, "abab") << s;
    const std::string& word = by_slot.at(s).bdone[3];
    EXPECT_TRUE(word == "stop" || word == "error") << word;
  }
}

// A request waits while the RAM guard reports low memory; a STOP during the
// wait ends it with the cancel line and every figure 0 but the prompt.
TEST_F(Batch, AStopDuringTheRamWait) {
  begin({"--max-running", "2", "--ram-reserve-mib", "1000000000"});
  auto logged = [&](const char* text) {
    for (int i = 0; i < 1000 && engine.err().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  logged("RAM low: ");  // the guard's first reading
  engine.send("GEN 5 1,2,3\n");
  logged("the request waits up to 30 s");
  ASSERT_NE(engine.err().find("the request waits up to 30 s"), std::string::npos) << engine.err();
  engine.send("STOP\n");
  std::string line;
  ASSERT_TRUE(engine.read_line(line)) << engine.err();
  EXPECT_EQ(line, "DONE 0 3 0.0 0.0 cancel 0 0 0 0 0 0 0 0.0 0 0 0");
  engine.close_input();
  engine.read_all();
  engine.wait();
  EXPECT_NE(engine.err().find("RAM wait: the request was stopped after"), std::string::npos) << engine.err();
}

// The RAM wait's stop cancels a plain request at once (AStopDuringTheRamWait);
// a batch request only stops waiting: it goes on to its prompt read, which
// then gives way to the stop as every read does.
TEST_F(Batch, AStopEndsTheRamWaitOfABatchRequest) {
  begin({"--max-running", "2", "--ram-reserve-mib", "1000000000"});
  for (int i = 0; i < 1000 && engine.err().find("RAM low: ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  engine.send(bgen(1, 5, prompt_of(10, 2), 9));
  const char* waits = "the request waits up to 30 s";
  for (int i = 0; i < 1000 && engine.err().find(waits) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(engine.err().find(waits), std::string::npos) << engine.err();
  engine.send("STOP\n");
  const std::vector<std::string> out = through("BADM");
  engine.close_input();
  engine.read_all();
  engine.wait();
  ASSERT_FALSE(out.empty()) << engine.err();
  EXPECT_EQ(out.front(), "RESUME 0") << testing::PrintToString(out);
  EXPECT_EQ(out.back(), "BADM 1 0");
  EXPECT_EQ(engine.err().find("RAM wait: the request was stopped"), std::string::npos) << engine.err();
}

// The elastic ceiling lines of four requests and the idle step after them.
std::vector<int64_t> ceiling_values(Batch& t, bool ceiling) {
  t.begin(ceiling ? std::vector<std::string>{"--fam-kv-room"} : std::vector<std::string>{});
  const std::string gen = "GEN 5 temperature=0 1,2,3\n";
  t.engine.send(gen + gen + "GEN 9 temperature=0 " + id_list(prompt_of(40, 1)) + "\n" + gen);
  std::vector<std::string> out;
  std::string line;
  for (int dones = 0; dones < 4 && t.engine.read_line(line);) {
    out.push_back(line);
    if (line.rfind("DONE ", 0) == 0) ++dones;
  }
  for (const std::string& l : t.talk("PFREE 999\n")) out.push_back(l);
  std::vector<int64_t> values;
  for (const std::string& l : out) {
    if (l.rfind("INFO elastic_kv_ceiling=", 0) == 0) values.push_back(std::atoll(l.c_str() + 24));
  }
  return values;
}

// Printed between requests when it changed, never negative and never the
// same value twice in a row.
TEST_F(Batch, ElasticCeilingLines) {
  const std::vector<int64_t> values = ceiling_values(*this, true);
  ASSERT_GE(values.size(), 3u) << engine.err();
  EXPECT_EQ(values.front(), 4096);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_GE(values[i], 0);
    if (i > 0) {
      EXPECT_NE(values[i], values[i - 1]);
    }
  }
}

TEST_F(Batch, NoCeilingNoLine) { EXPECT_TRUE(ceiling_values(*this, false).empty()); }

// A request whose prompt lies above the elastic ceiling parks the idle
// conversations of other slots before its read; one that fits parks none.
struct CeilingCase {
  const char* name;
  int prompt;        // tokens of slot 2's second request
  bool slot1_parks;  // slot 1's idle conversation leaves VRAM
};

class BatchCeilingRoom : public Batch, public testing::WithParamInterface<CeilingCase> {};

TEST_P(BatchCeilingRoom, IdleConversationsLeaveForAPromptAboveTheCeiling) {
  const CeilingCase& c = GetParam();
  begin({"--max-running", "3", "--fam-pool", "130", "--fam-kv-room", "--conversation-cache-min-tokens", "100"});
  // Slot 1 keeps 34 positions (the prompt and 4 fed draws). What the pool has
  // free once slot 2's second request backs its prompt is the ceiling: 45 for
  // a 50-token prompt. Conversations this short leave VRAM without a copy.
  engine.send(bgen(1, 5, prompt_of(30, 3), 1));
  until_bdone_open(1);
  engine.send(bgen(2, 5, prompt_of(40, 4), 2));
  until_bdone_open(1);
  engine.send(bgen(2, 3, prompt_of(c.prompt, 5), 3));
  const std::vector<std::string> out = until_bdone(1);
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(2) && by_slot.at(2).bdone.size() == 11u) << engine.err();
  EXPECT_EQ(by_slot.at(2).ids, alone_stream(prompt_of(c.prompt, 5), 3, 3));
  const std::string err = engine.err();
  EXPECT_EQ(err.find("slot 1's idle conversation, 34 tokens, dropped, below the 100 token minimum in ") !=
                std::string::npos,
            c.slot1_parks)
      << err;
  EXPECT_EQ(err.find("ms: 34 KV cells back") != std::string::npos, c.slot1_parks) << err;
  EXPECT_EQ(err.find("slot 2's idle conversation") != std::string::npos, false) << err;
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchCeilingRoom,
                         testing::Values(CeilingCase{"AboveTheCeiling", 50, true},
                                         CeilingCase{"UnderTheCeiling", 10, false}),
                         [](const testing::TestParamInfo<CeilingCase>& info) { return std::string(info.param.name); });

// A prompt read that finds no KV room while batch slots run answers BWAIT for
// its slot; the running slot goes on.
TEST_F(Batch, BwaitFromAPromptReadShortOfRoom) {
  begin({"--max-running", "3", "--fam-window-delay-ms", "10", "--fam-chunk-no-room-at", "30"});
  engine.send(bgen(1, 30, prompt_of(10, 4), 11));
  through("BADM 1 2");
  engine.send(bgen(2, 5, prompt_of(50, 6), 12));
  const std::vector<std::string> out = until_bdone(1);
  EXPECT_TRUE(has_line(out, "BWAIT 2"));
  EXPECT_FALSE(has_line(out, "BADM 2 2"));
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(1) && by_slot.at(1).bdone.size() == 11u) << engine.err();
  EXPECT_EQ(by_slot.at(1).bdone[3], "length");
  EXPECT_NE(engine.err().find("a request of 50 tokens waits for room at 0 (servefam: the KV pool has no room for the "
                              "chunk)"),
            std::string::npos)
      << engine.err();
}

// A read resumed after a give-way first lets the slots that have only just
// started draw their first tokens (up to 16) before its first chunk.
TEST_F(Batch, YoungSlotsRunBeforeAResumedRead) {
  const std::string gate = tree.path("gate");
  begin({"--max-running", "3", "--fam-read-beside", "--fam-align", "16", "--fam-piece", "16", "--fam-piece-delay-ms",
         "20", "--fam-piece-gate", gate});
  const std::vector<int> long_prompt = prompt_of(100, 3), short_prompt = prompt_of(6, 8);
  engine.send(bgen(1, 5, long_prompt, 1));
  bool held = false;
  send_while_piece_held("BYIELD 1\n", gate, held);  // queued before the first piece ends
  ASSERT_TRUE(held) << engine.err();
  through("BADM 1 0");
  engine.send(bgen(2, 40, short_prompt, 2) + bgen(1, 5, long_prompt, 1));
  through("BADM 2 2");
  const std::vector<std::string> out = until_bdone(2);
  size_t resume = 0;
  while (resume < out.size() && out[resume].rfind("RESUME ", 0) != 0) ++resume;
  ASSERT_LT(resume, out.size()) << engine.err();
  EXPECT_NE(out[resume], "RESUME 0");  // the read goes on from what slot 1 kept
  int young = 0;
  for (size_t i = resume + 1; i < out.size() && out[i].rfind("PP ", 0) != 0 && out[i].rfind("PL ", 0) != 0; ++i) {
    if (out[i].rfind("BT 2 ", 0) == 0) young += static_cast<int>(fields(out[i]).size()) - 2;
  }
  EXPECT_EQ(young, 16);
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(1) && by_slot.count(2)) << engine.err();
  EXPECT_EQ(by_slot.at(1).ids, alone_stream(long_prompt, static_cast<int>(by_slot.at(1).ids.size()), 1));
}

struct HistoryCase {
  const char* name;
  std::vector<std::string> flags;
};

class BatchHistory : public Batch, public testing::WithParamInterface<HistoryCase> {};

// Replies that repeat are drafted from each slot's token history in every
// window shape: slot 2, whose whole reply runs beside slot 1's longer one,
// has history drafts accepted (the family has no drafter of its own), the
// draft log shows history windows, and both slots print the streams their
// requests give alone.
TEST_P(BatchHistory, DraftsBesideAnotherSlot) {
  const std::vector<int> p1{1, 2, 3}, p2{7, 9, 11, 13};
  const int long_reply = 3000, short_reply = 40;
  auto request = [](int slot, int max_new, const std::vector<int>& p) {
    return "BGEN " + std::to_string(slot) + " " + std::to_string(max_new) + " temperature=0 " + id_list(p) + "\n";
  };
  const std::string log = tree.path("history.log");
  // Slot 1 would need seconds of windows to end; slot 2 joins after its first.
  std::vector<std::string> flags{"--max-running", "3", "--fam-markov", "--fam-window", "8", "--fam-no-drafter",
                                 "--fam-window-delay-ms", "2", "--draft-log", log};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  begin(flags);
  engine.send(request(1, long_reply, p1));
  std::vector<std::string> out = through("BT 1");
  engine.send(request(2, short_reply, p2));
  for (const std::string& l : engine.read_through("BDONE", 60000)) out.push_back(l);
  ASSERT_EQ(fields(out.back())[1], "2") << "slot 1 must outlast slot 2" << engine.err();
  engine.send("BSTOP 1\n");
  for (const std::string& l : until_bdone(1)) out.push_back(l);
  const std::map<int, SlotReply> by_slot = replies(out);
  ASSERT_TRUE(by_slot.count(1) && by_slot.at(1).bdone.size() == 11u) << engine.err();
  const int generated = std::atoi(by_slot.at(1).bdone[2].c_str());
  ASSERT_EQ(markov_alone(p1, generated).size(), static_cast<size_t>(generated));
  EXPECT_EQ(by_slot.at(1).ids, markov_alone(p1, generated));
  EXPECT_EQ(by_slot.at(2).ids, markov_alone(p2, short_reply));
  EXPECT_GT(std::atoi(by_slot.at(2).bdone[5].c_str()), 10) << "history drafts accepted beside slot 1";
  int history = 0;
  for (const std::vector<std::string>& w : draft_log_windows(log)) history += w.size() > 3 && w[3] == "1" ? 1 : 0;
  EXPECT_GT(history, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchHistory,
    testing::Values(HistoryCase{"solo_windows", {}}, HistoryCase{"grouped", {"--fam-batch-rows", "8"}},
                    HistoryCase{"grouped_even_rows", {"--fam-batch-rows", "8", "--fam-even-rows"}},
                    HistoryCase{"pipelined", {"--fam-batch-rows", "8", "--fam-pipeline"}}),
    [](const testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

struct AloneHistoryCase {
  const char* name;
  std::vector<int> prompt;  // the greedy reply's cycle follows the last id
  std::vector<std::string> flags;
  bool skips;  // else: extends
};

class BatchAloneHistory : public Batch, public testing::WithParamInterface<AloneHistoryCase> {};

// A slot that runs alone with a drafter. Where the reply repeats a cycle of
// 8 ids the history's match grows long and reliable, and the history drafts
// the next window instead of the model: history windows whose drafts carry no
// model probabilities. Where the cycle is 5 ids the history never offers 8
// drafts, the model keeps drafting, and its confident runs of 4 drafts are
// carried further by the history: probabilities of its match classes, which
// the family's drafter never gives (it gives 0.9). Either way the stream is
// the one the request gives alone. The tuner runs on fixed costs: its window
// lengths decide how many windows draft from the history, and the family's
// windows take microseconds, so one stall of the engine's thread timed as a
// window's cost would turn it to short windows for the rest of the reply.
TEST_P(BatchAloneHistory, SkipsOrExtendsTheDrafter) {
  const AloneHistoryCase& c = GetParam();
  const int reply = 200;
  ASSERT_EQ(markov_alone(c.prompt, reply).size(), static_cast<size_t>(reply));
  const std::string log = tree.path("alone.log");
  std::vector<std::string> flags{"--max-running", "2", "--fam-markov", "--fam-window", "16", "--draft-log", log,
                                 "--reproducible"};
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  begin(flags);
  engine.send("BGEN 1 " + std::to_string(reply) + " temperature=0 " + id_list(c.prompt) + "\n");
  const std::map<int, SlotReply> by_slot = replies(until_bdone(1));
  ASSERT_TRUE(by_slot.count(1)) << engine.err();
  EXPECT_EQ(by_slot.at(1).ids, markov_alone(c.prompt, reply));
  int skipped = 0, extended = 0;
  for (const std::vector<std::string>& w : draft_log_windows(log)) {
    bool all_zero = w.size() > 7;
    bool foreign = false;
    for (size_t i = 7; i < w.size(); ++i) {
      all_zero = all_zero && w[i] == "0.0000";
      foreign = foreign || (w[i] != "0.0000" && w[i] != "0.9000");
    }
    skipped += w[3] == "1" && all_zero ? 1 : 0;
    extended += foreign ? 1 : 0;
  }
  EXPECT_GT(c.skips ? skipped : extended, 2) << "the draft log:\n" << [&] {
    std::string t;
    for (const std::vector<std::string>& w : draft_log_windows(log)) t += testing::PrintToString(w) + "\n";
    return t;
  }();
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchAloneHistory,
                         testing::Values(AloneHistoryCase{"cycle_of_8_skips", {1, 2, 3}, {}, true},
                                         AloneHistoryCase{"cycle_of_5_extends", {2, 3, 1}, {"--fam-draft-most", "4"}, false}),
                         [](const testing::TestParamInfo<AloneHistoryCase>& info) {
                           return std::string(info.param.name);
                         });

struct OracleCase {
  const char* name;
  int slots;
  std::vector<std::string> flags;
  const char* must_log = nullptr;  // a line the engine must have logged on the way
};

// The oldest slot (slot 0, admitted first) is never preempted for a newer one.
constexpr const char* kOldestPreempted = "KV pool: slot 0 preempted";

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
  EXPECT_EQ(engine.err().find(kOldestPreempted), std::string::npos) << engine.err();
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
        // Slow windows keep slot 0 running until the other requests have been read, so the
        // slots share the small pool (and one is preempted) even when the reader thread is late.
        OracleCase{"FourSlotsSmallPool",
                   4,
                   {"--fam-batch-rows", "8", "--fam-pool", "150", "--prompt-cache", "0", "--fam-state",
                    "--fam-window-delay-ms", "5"},
                   "resumes at"},
        OracleCase{"FourSlotsPipelinedSmallPool",
                   4,
                   {"--fam-batch-rows", "4", "--fam-pipeline", "--fam-pool", "150", "--prompt-cache", "0", "--fam-state",
                    "--fam-window-delay-ms", "5"},
                   "resumes at"},
        OracleCase{"TwoSlotsSoloWindowsSmallPool",
                   2,
                   {"--fam-pool", "80", "--prompt-cache", "0", "--fam-state", "--fam-window-delay-ms", "5"},
                   "goes on at"},
        OracleCase{"PromptTailsThroughBatchRows",
                   3,
                   {"--fam-batch-rows", "8", "--fam-embed-rows", "4", "--fam-window", "4"},
                   "slot 0 takes 0 tokens"}),
    [](const testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevik::test
