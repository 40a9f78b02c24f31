// Solo requests end to end over the serve test family: the state a request
// continues from, its prompt read, its decode windows and its completion
// lines. The family's stream depends on its whole history, so every path
// that reuses, splits or drafts must print the cold run's T lines.
#include <cstdio>
#include <cstdlib>

#include "../support/serve_family.h"
#include "serve_fixture.h"

namespace trevik::test {
namespace {

class Solo : public ServeTranscript {
 public:
  // Starts a single-slot engine with the flags and answers the lines of `dones` requests.
  std::vector<std::string> run(const std::vector<std::string>& flags, const std::string& input,
                               int dones = 1) {
    return run_single(flags, input, dones);
  }
};

TEST_F(Solo, ColdRunLines) {
  const std::vector<std::string> out =
      run({}, "GEN 6 seed=3 temperature=0.8 " + id_list(prompt_of(10)) + "\n");
  ASSERT_GE(out.size(), 4u) << engine.err();
  EXPECT_EQ(out[0], "RESUME 0");
  EXPECT_EQ(fields(lines_of(out, "PP").back())[1], "9");
  EXPECT_EQ(lines_of(out, "REUSED"), std::vector<std::string>{"REUSED 0"});
  EXPECT_EQ(t_ids(out).size(), 6u);
  const std::vector<std::string> done = fields(lines_of(out, "DONE").at(0));
  ASSERT_EQ(done.size(), 17u) << out.back();
  EXPECT_EQ(done[1], "6");
  EXPECT_EQ(done[2], "10");
  EXPECT_EQ(done[5], "length");
  EXPECT_EQ(done[8], "0");    // reused
  EXPECT_EQ(done[9], "6");    // hits: one per row
  EXPECT_EQ(done[10], "12");  // lookups
  EXPECT_EQ(done[11], "0");
  EXPECT_EQ(done[12], "6");  // file reads: one per window
  EXPECT_EQ(done[13], "0.0");
  EXPECT_EQ(done[14], "10");  // read
  EXPECT_EQ(done[15], "6");   // GPU reads
  EXPECT_EQ(done[16], "6");   // windows
  EXPECT_EQ(out.back(), lines_of(out, "DONE").at(0));
  EXPECT_NE(engine.err().find("prompt 10 tokens = 0 reused + 10 read in "), std::string::npos)
      << engine.err();
  EXPECT_NE(engine.err().find("decode expert cache hit rate: 50.0% (6 hits / 12 lookups); 6 more read"),
            std::string::npos);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

constexpr const char* kSampled = "seed=11 temperature=0.9 ";

// The lines of `dones` requests in a fresh single-slot engine.
std::vector<std::string> run_fresh(const std::vector<std::string>& flags, const std::string& input,
                                   int dones = 1) {
  struct Fresh : Solo {
    void TestBody() override {}
  } fresh;
  fresh.SetUp();
  return fresh.run(flags, input, dones);
}

// The T stream of a cold run of the prompt in a fresh engine.
std::vector<int> cold_stream(const std::vector<int>& prompt, int max_new, const std::string& options) {
  return t_ids(run_fresh({}, "GEN " + std::to_string(max_new) + " " + options + id_list(prompt) + "\n"));
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A second request that continues the first one's conversation reads only
// the new tokens and prints the stream of a cold run of its whole prompt.
TEST_F(Solo, LivePrefixGivesTheColdStream) {
  for (const std::string& options : {std::string(kSampled), std::string("temperature=0 ")}) {
    const std::vector<int> p = prompt_of(12);
    const std::vector<int> first = cold_stream(p, 6, options);
    ASSERT_EQ(first.size(), 6u);
    const std::vector<int> second_prompt = joined(joined(p, first), {40, 41, 42});
    const std::vector<std::string> out = run_fresh(
        {}, "GEN 6 " + options + id_list(p) + "\nGEN 7 " + options + id_list(second_prompt) + "\n", 2);
    const std::vector<std::string> resumes = lines_of(out, "RESUME");
    ASSERT_EQ(resumes.size(), 2u) << engine.err();
    EXPECT_EQ(resumes[1], "RESUME 17");  // the prompt and the first five replies were read
    EXPECT_EQ(lines_of(out, "REUSED").at(1), "REUSED 17");
    EXPECT_EQ(fields(lines_of(out, "DONE").at(1))[8], "17");
    EXPECT_EQ(fields(lines_of(out, "DONE").at(1))[14], "4");
    const std::vector<int> both = t_ids(out);
    EXPECT_EQ(std::vector<int>(both.begin(), both.begin() + 6), first);
    EXPECT_EQ(std::vector<int>(both.begin() + 6, both.end()), cold_stream(second_prompt, 7, options))
        << options;
  }
}

// A prompt equal to the live ids is read again (one token must be left).
TEST_F(Solo, PromptEqualToTheLiveIdsIsNotContinued) {
  const std::vector<int> p = prompt_of(8);
  const std::vector<int> first = cold_stream(p, 3, kSampled);
  const std::vector<int> live = joined(p, {first[0], first[1]});
  const std::vector<std::string> out = run(
      {}, std::string("GEN 3 ") + kSampled + id_list(p) + "\nGEN 2 " + kSampled + id_list(live) + "\n", 2);
  EXPECT_EQ(lines_of(out, "RESUME"), (std::vector<std::string>{"RESUME 0", "RESUME 0"}));
}

TEST_F(Solo, PromptCacheZeroNeverContinues) {
  const std::vector<int> p = prompt_of(8);
  const std::vector<int> first = cold_stream(p, 3, kSampled);
  const std::vector<int> next = joined(joined(p, first), {9});
  const std::vector<std::string> out =
      run({"--prompt-cache", "0"},
          std::string("GEN 3 ") + kSampled + id_list(p) + "\nGEN 2 " + kSampled + id_list(next) + "\n", 2);
  EXPECT_EQ(lines_of(out, "RESUME"), (std::vector<std::string>{"RESUME 0", "RESUME 0"}));
  EXPECT_EQ(lines_of(out, "REUSED"), (std::vector<std::string>{"REUSED 0", "REUSED 0"}));
  const std::vector<int> both = t_ids(out);
  EXPECT_EQ(std::vector<int>(both.begin() + 3, both.end()), cold_stream(next, 2, kSampled));
}

// Windows of drafts, some of them wrong, give the stream of one-row windows.
TEST_F(Solo, DraftsGiveTheColdStream) {
  const std::vector<int> p = prompt_of(10);
  for (const std::string& options : {std::string(kSampled), std::string("temperature=0 ")}) {
    const std::vector<int> cold = cold_stream(p, 20, options);
    for (const char* miss : {"0", "3"}) {
      const std::vector<std::string> out =
          run_fresh({"--fam-window", "5", "--fam-miss-every", miss}, "GEN 20 " + options + id_list(p) + "\n");
      EXPECT_EQ(t_ids(out), cold) << options << " miss every " << miss;
      const std::vector<std::string> done = fields(lines_of(out, "DONE").at(0));
      const int accepted = std::atoi(done[6].c_str());
      const int proposed = std::atoi(done[7].c_str());
      const int windows = std::atoi(done[16].c_str());
      EXPECT_GT(accepted, 0);
      EXPECT_LT(windows, 20);
      if (std::string(miss) == "0") {
        EXPECT_EQ(accepted, proposed - 0) << "every true draft is accepted unless max_new cuts the window";
      } else {
        EXPECT_LT(accepted, proposed);
      }
    }
  }
}

// A sampled reply's k-th token is drawn at counter k, whatever the windows' shape: the family
// draws at each window's counter plus the row (as the card families do), and the loop sets the
// counter to the reply's token count before every window. A loop that left it alone would draw
// every token at counter 0.
TEST_F(Solo, SampledTokensDrawAtTheirPlaceInTheReply) {
  const std::vector<int> p = prompt_of(10);
  kernels::SamplerParams sampler;
  sampler.seed = 11;
  sampler.temperature = 0.9f;
  uint64_t state = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) state = serve_state_next(state, p[i], static_cast<int64_t>(i));
  int32_t token = p.back();
  std::vector<float> logits(static_cast<size_t>(kServeVocab));
  std::vector<int> want;
  for (int k = 0; k < 12; ++k) {
    const int64_t at = static_cast<int64_t>(p.size()) - 1 + k;
    serve_logits(state, token, at, logits.data());
    state = serve_state_next(state, token, at);
    token = serve_pick(logits.data(), &sampler, static_cast<uint64_t>(k));
    want.push_back(token);
  }
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--fam-draw-counter"},
        std::vector<std::string>{"--fam-draw-counter", "--fam-window", "4", "--fam-miss-every", "3"}}) {
    const std::vector<std::string> out = run_fresh(flags, "GEN 12 " + std::string(kSampled) + id_list(p) + "\n");
    EXPECT_EQ(t_ids(out), want) << flags.size() << " flags";
  }
}

// max_new inside a window: exactly max_new T lines; an end id inside a
// window ends the lines with it and the finish word is "stop".
TEST_F(Solo, EndIdAndMaxNewInsideAWindow) {
  const std::vector<int> p = prompt_of(10);
  const std::vector<int> cold = cold_stream(p, 12, kSampled);
  std::vector<std::string> out =
      run_fresh({"--fam-window", "5"}, std::string("GEN 7 ") + kSampled + id_list(p) + "\n");
  EXPECT_EQ(t_ids(out), std::vector<int>(cold.begin(), cold.begin() + 7));
  EXPECT_EQ(fields(lines_of(out, "DONE").at(0))[5], "length");
  // The fifth token of the stream is made an end id.
  out = run({"--fam-window", "5", "--eos-ids", std::to_string(cold[4])},
            std::string("GEN 12 ") + kSampled + id_list(p) + "\n");
  const std::vector<int> ids = t_ids(out);
  ASSERT_FALSE(ids.empty()) << engine.err();
  EXPECT_EQ(ids.back(), cold[4]);
  EXPECT_LE(ids.size(), 5u);
  EXPECT_EQ(ids, std::vector<int>(cold.begin(), cold.begin() + static_cast<long>(ids.size())));
  EXPECT_EQ(fields(lines_of(out, "DONE").at(0))[5], "stop");
}

// P lines: the id and its log-probability, then at most `logprobs`
// alternatives; a banned alternative's value is -9999.
TEST_F(Solo, LogprobLines) {
  std::string ban = "logit_bias=";
  for (int i = 10; i < 250; ++i) {
    if (i > 10) ban += ',';
    ban += std::to_string(i);
    ban += ":-100";
  }
  const std::vector<std::string> out =
      run({"--fam-window", "4"},
          "GEN 3 logprobs=0 temperature=0 1,2,3\nGEN 2 logprobs=20 temperature=0 1,2,3\nGEN 1 logprobs=64 " +
              ban + " temperature=0 5,6\n",
          3);
  int index = 0;
  std::vector<std::string> plines;
  for (const std::string& l : out) {
    if (l.rfind("PP ", 0) == 0 || l.rfind("PL ", 0) == 0) continue;
    if (!l.empty() && l[0] == 'P') plines.push_back(l);
  }
  ASSERT_EQ(plines.size(), 6u) << engine.err();
  // Each P line comes right before its T line and names its id.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const std::string& l = out[i];
    if (l.empty() || l[0] != 'P' || l.rfind("PP ", 0) == 0 || l.rfind("PL ", 0) == 0) continue;
    const std::vector<std::string> f = fields(l);
    ASSERT_EQ(out[i + 1], "T " + f[1]);
    const size_t alternatives = f.size() - 3;
    if (index < 3) {
      EXPECT_EQ(alternatives, 0u);
    }
    if (index >= 3 && index < 5) {
      EXPECT_EQ(alternatives, 20u);
    }
    if (index == 5) {
      EXPECT_EQ(alternatives, 64u);
      EXPECT_EQ(f.back().substr(f.back().find(':')), ":-9999.000000");
    }
    EXPECT_NE(f[2].find('.'), std::string::npos);
    EXPECT_EQ(f[2].size() - f[2].find('.') - 1, 6u);
    ++index;
  }
}

TEST_F(Solo, NoRoomForThePrompt) {
  const std::vector<std::string> out =
      run({"--fam-pool", "8"}, "GEN 2 " + id_list(prompt_of(20)) + "\nGEN 1 1,2\n", 2);
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0],
            "ERR the KV pool has no room for this prompt (servefam: the KV pool has 8 of 8 positions free)");
  EXPECT_EQ(lines_of(out, "DONE").size(), 1u);
}

// STOP while decoding ends the request with "cancel".
TEST_F(Solo, StopMidDecode) {
  start({"--fam-single", "--fam-window-delay-ms", "5"});
  ready();
  engine.send("GEN 5000 1,2,3\n");
  std::string line;
  while (engine.read_line(line) && line.rfind("T ", 0) != 0) {
  }
  engine.send("STOP\n");
  std::vector<std::string> out;
  while (engine.read_line(line)) {
    out.push_back(line);
    if (line.rfind("DONE ", 0) == 0) break;
  }
  engine.close_input();
  engine.read_all();
  engine.wait();
  ASSERT_FALSE(out.empty());
  const std::vector<std::string> done = fields(out.back());
  EXPECT_EQ(done[5], "cancel");
  EXPECT_LT(std::atoi(done[1].c_str()), 5000);
}

// Pieces of a chunk write PL lines inside it (the first at once) and PP
// lines after each piece; the stream does not depend on the pieces.
TEST_F(Solo, ProgressPieces) {
  const std::vector<int> p = prompt_of(50);
  const std::vector<int> cold = cold_stream(p, 4, kSampled);
  const std::vector<std::string> out =
      run({"--fam-piece", "16"}, std::string("GEN 4 ") + kSampled + id_list(p) + "\n");
  std::vector<std::string> pp;
  for (const std::string& l : lines_of(out, "PP")) pp.push_back(fields(l)[1]);
  EXPECT_EQ(pp, (std::vector<std::string>{"16", "32", "48", "49", "49"}));
  EXPECT_GE(lines_of(out, "PL").size(), 1u);
  EXPECT_EQ(fields(lines_of(out, "PL").at(0))[1], "16");
  EXPECT_EQ(t_ids(out), cold);
}

// A BYIELD for the read's slot makes it give way inside a chunk; the next
// request for the slot resumes at the kept position and point. The BYIELD is
// sent while the read's first piece holds, and queued before it ends.
TEST_F(Solo, GiveWayAndResume) {
  const std::vector<int> p = prompt_of(600);
  const std::vector<int> cold = cold_stream(p, 5, kSampled);
  const std::string gate = tree.path("gate");
  start({"--max-running", "1", "--fam-read-beside", "--fam-piece", "100", "--fam-piece-delay-ms", "20",
         "--fam-piece-gate", gate});
  ready();
  const std::string gen = std::string("SGEN 0 5 ") + kSampled + id_list(p) + "\n";
  engine.send(gen);
  bool held = false;
  std::vector<std::string> out = send_while_piece_held("BYIELD 0\n", gate, held);
  ASSERT_TRUE(held) << engine.err();
  for (const std::string& l : converse(gen, 2)) out.push_back(l);
  const std::vector<std::string> yielded = lines_of(out, "YIELDED");
  ASSERT_EQ(yielded.size(), 1u) << engine.err();
  EXPECT_EQ(yielded[0], "YIELDED 0 100");
  const std::vector<std::string> dones = lines_of(out, "DONE");
  ASSERT_EQ(dones.size(), 2u);
  EXPECT_EQ(fields(dones[0])[5], "cancel");
  EXPECT_EQ(fields(dones[0])[14], "100");
  EXPECT_EQ(lines_of(out, "RESUME").at(1), "RESUME 100");
  EXPECT_EQ(fields(dones[1])[5], "length");
  EXPECT_EQ(t_ids(out), cold);
  EXPECT_NE(engine.err().find("the prompt read gives way at 100 of 600 tokens; slot 0 holds it"),
            std::string::npos);
  EXPECT_NE(engine.err().find("100 of 600 read in"), std::string::npos);
  EXPECT_NE(engine.err().find(" (cancelled)"), std::string::npos);
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A prompt that carries the live conversation's bytes in other pieces keeps
// the conversation's ids: it reads only the rest and prints the stream of a
// cold run of the kept ids.
TEST_F(Solo, RetokenizedPrefixKeepsTheLiveIds) {
  const std::vector<int> p{1, 2, 256, 5, 6};  // 256 is "ab"
  const std::vector<int> first = cold_stream(p, 3, kSampled);
  std::vector<int> kept = joined(p, {first[0], first[1]});
  std::vector<int> pieces{1, 2, 97, 98, 5, 6, first[0], first[1], 7, 8};
  kept.insert(kept.end(), {7, 8});
  const std::vector<std::string> out = run(
      {}, std::string("GEN 3 ") + kSampled + id_list(p) + "\nGEN 4 " + kSampled + id_list(pieces) + "\n", 2);
  EXPECT_EQ(lines_of(out, "RESUME").at(1), "RESUME 7") << engine.err();
  EXPECT_NE(
      engine.err().find("prompt kept the ids of the live conversation from token 2 on: the same bytes in "
                        "other pieces (-1 tokens)"),
      std::string::npos)
      << engine.err();
  const std::vector<int> both = t_ids(out);
  ASSERT_EQ(both.size(), 7u);
  EXPECT_EQ(std::vector<int>(both.begin() + 3, both.end()), cold_stream(kept, 4, kSampled));
  EXPECT_EQ(fields(lines_of(out, "DONE").at(1))[2], "9");
}

// A grammar prunes the drafts and redraws refused rows: the reply spells
// what the grammar allows.
TEST_F(Solo, GrammarShapesTheReply) {
  const std::string g = R"(grammar={"kind":"gbnf","bnf":"root::=\"abab\""})";
  for (const char* window : {"1", "4"}) {
    const std::vector<std::string> out =
        run_fresh({"--grammar", "on", "--fam-window", window}, "GEN 8 temperature=0 " + g + " 1,2,3\n");
    std::string text;
    for (const int id : t_ids(out)) {
      if (id == 256) {
        text += "ab";
      } else if (id < 256) {
        text += static_cast<char>(id);
      }
    }
    EXPECT_EQ(text, "abab") << window;
    const std::vector<std::string> done = fields(lines_of(out, "DONE").at(0));
    EXPECT_TRUE(done[5] == "stop" || done[5] == "error") << done[5];
  }
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

std::vector<std::string> file_lines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  std::string text;
  if (f != nullptr) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return split_lines(text);
}

// Replies that repeat are drafted from the token history; the stream is the
// cold run's and the draft log shows history windows.
TEST_F(Solo, HistoryDraftsGiveTheColdStream) {
  const std::string log = tree.path("drafts.log");
  const std::vector<int> cold = t_ids(run_fresh({"--fam-markov"}, "GEN 60 temperature=0 1,2,3\n"));
  ASSERT_EQ(cold.size(), 60u);
  const std::vector<std::string> out =
      run({"--fam-markov", "--fam-window", "8", "--fam-no-drafter", "--draft-log", log},
          "GEN 60 temperature=0 1,2,3\n");
  EXPECT_EQ(t_ids(out), cold);
  const std::vector<std::string> done = fields(lines_of(out, "DONE").at(0));
  EXPECT_GT(std::atoi(done[6].c_str()), 10) << "drafts accepted";
  const std::vector<std::string> lines = file_lines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "R temp=0 S=8");
  int windows = 0, history = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = fields(lines[i]);
    ASSERT_EQ(f[0], "W") << lines[i];
    ASSERT_EQ(f.size(), 7u) << lines[i];  // no drafter probabilities
    ++windows;
    if (f[3] == "1") ++history;
  }
  EXPECT_EQ(std::to_string(windows), done[16]);
  EXPECT_GT(history, 0);
}

// A drafter whose blocks hold 2 drafts asks the decode loop's continue test
// whether to draft on: the loop's tuner lets it draft the rest of the window,
// and the stream stays the cold run's. Without the tail no window can hold
// more than the block's 2 drafts and its own row (the history is off).
TEST_F(Solo, DraftTailDraftsOnThroughTheContinueTest) {
  const std::vector<int> p = prompt_of(10);
  const std::vector<int> cold = cold_stream(p, 24, "temperature=0 ");
  int most_rows[2] = {0, 0};
  for (const bool tail : {false, true}) {
    const std::string log = tree.path(tail ? "tail.log" : "block.log");
    std::vector<std::string> flags = {"--fam-window", "8",          "--fam-draft-most", "2",
                                      "--suffix-draft", "0",        "--draft-log",      log};
    if (tail) flags.push_back("--fam-draft-tail");
    const std::vector<std::string> out = run_fresh(flags, "GEN 24 temperature=0 " + id_list(p) + "\n");
    EXPECT_EQ(t_ids(out), cold) << (tail ? "with" : "without") << " the tail";
    const std::vector<std::string> lines = file_lines(log);
    ASSERT_GT(lines.size(), 1u);
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> f = fields(lines[i]);
      ASSERT_EQ(f[0], "W") << lines[i];
      const int rows = std::atoi(f[1].c_str());
      // Every row past the first was a draft and its probability is logged.
      EXPECT_EQ(f.size(), 7u + static_cast<size_t>(rows - 1)) << lines[i];
      most_rows[tail ? 1 : 0] = std::max(most_rows[tail ? 1 : 0], rows);
    }
  }
  EXPECT_EQ(most_rows[0], 3);
  EXPECT_GT(most_rows[1], 3) << "the tail drafted no row";
}

// Without a drafter and without prompt lookup every window has one row.
TEST_F(Solo, DraftLogOfOneRowWindows) {
  const std::string log = tree.path("one.log");
  const std::vector<std::string> out =
      run({"--draft-log", log, "--suffix-draft", "0"}, std::string("GEN 4 ") + kSampled + "1,2,3\n");
  ASSERT_EQ(t_ids(out).size(), 4u);
  const std::vector<std::string> lines = file_lines(log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "R temp=0.9 S=1");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("W 1 0 0 ", 0), 0u) << lines[i];
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// A short prompt tail of a session that reads prompt rows through decode
// windows is read that way: one PP line per window, the same stream.
TEST_F(Solo, ShortTailThroughDecodeWindows) {
  const std::vector<int> p = prompt_of(30);
  const std::vector<int> first = cold_stream(p, 4, kSampled);
  const std::vector<int> next = joined(joined(p, first), {50, 51, 52, 53, 54, 55, 56, 57, 58, 59});
  const std::vector<std::string> out =
      run({"--fam-embed-rows", "4"},
          std::string("GEN 4 ") + kSampled + id_list(p) + "\nGEN 3 " + kSampled + id_list(next) + "\n", 2);
  // The second prompt reuses 33 tokens and reads 10 more (to 43, one short of its end) in windows of 4.
  std::vector<std::string> pp;
  bool second = false;
  for (const std::string& l : out) {
    if (l == "RESUME 33") second = true;
    if (second && l.rfind("PP ", 0) == 0) pp.push_back(fields(l)[1]);
  }
  EXPECT_EQ(pp, (std::vector<std::string>{"37", "41", "43"}));
  const std::vector<int> both = t_ids(out);
  ASSERT_EQ(both.size(), 7u);
  EXPECT_EQ(std::vector<int>(both.begin() + 4, both.end()), cold_stream(next, 3, kSampled));
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// The KV pool running out while decoding stops the request with its ERR
// line and no DONE; the engine serves the next request.
TEST_F(Solo, KvPoolStopsDecoding) {
  const std::vector<std::string> out = run({"--fam-pool", "12"}, "GEN 20 1,2,3,4,5\nGEN 2 1,2\n", 2);
  ASSERT_FALSE(out.empty());
  std::vector<std::string> errs = lines_of(out, "ERR");
  ASSERT_EQ(errs.size(), 1u) << engine.err();
  EXPECT_EQ(errs[0],
            "ERR the KV pool has no room for this conversation to reach 13 positions (servefam: the KV pool "
            "has 0 of 12 "
            "positions free)");
  EXPECT_EQ(t_ids(out).size(), 8u + 2u);  // positions 4 to 11 decoded, then the next request's 2
  EXPECT_EQ(lines_of(out, "DONE").size(), 1u);
  EXPECT_NE(engine.err().find("request stopped after 8 tokens: the KV pool has no room"), std::string::npos)
      << engine.err();
}

// STOP during the prompt read: no token, "cancel", and field 14 counts the
// tokens read.
TEST_F(Solo, StopDuringThePromptRead) {
  start({"--fam-single", "--fam-piece", "10", "--fam-piece-delay-ms", "30"});
  ready();
  engine.send("GEN 5 " + id_list(prompt_of(200)) + "\n");
  std::string line;
  while (engine.read_line(line) && line.rfind("PP ", 0) != 0) {
  }
  engine.send("STOP\n");
  std::vector<std::string> out{line};
  while (engine.read_line(line)) {
    out.push_back(line);
    if (line.rfind("DONE ", 0) == 0) break;
  }
  engine.close_input();
  engine.read_all();
  engine.wait();
  EXPECT_TRUE(t_ids(out).empty());
  const std::vector<std::string> done = fields(out.back());
  ASSERT_EQ(done.size(), 17u) << out.back();
  EXPECT_EQ(done[1], "0");
  EXPECT_EQ(done[5], "cancel");
  const int read = std::atoi(done[14].c_str());
  EXPECT_GE(read, 10);
  EXPECT_LT(read, 199);
  EXPECT_NE(engine.err().find(" of 200 read in "), std::string::npos) << engine.err();
}

}  // namespace
}  // namespace trevik::test

namespace trevik::test {
namespace {

// Windows stop at the session's boundaries (every 4 positions here): no
// window is longer than the rows to the next boundary; the stream is the
// cold run's.
TEST_F(Solo, WindowsStopAtBoundaries) {
  const std::string log = tree.path("bounds.log");
  const std::vector<int> p = prompt_of(9);
  const std::vector<int> cold = cold_stream(p, 24, kSampled);
  const std::vector<std::string> out = run({"--fam-window", "6", "--fam-boundary", "4", "--draft-log", log},
                                           std::string("GEN 24 ") + kSampled + id_list(p) + "\n");
  EXPECT_EQ(t_ids(out), cold);
  const std::vector<std::string> lines = file_lines(log);
  ASSERT_GT(lines.size(), 2u);
  int64_t position = 8;  // the first window feeds the last prompt token
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = fields(lines[i]);
    const int rows = std::atoi(f[1].c_str());
    EXPECT_LE(rows, 4 - position % 4) << lines[i] << " at " << position;
    position += std::atoi(f[2].c_str()) + 1;
  }
}

}  // namespace
}  // namespace trevik::test
