// Request lines over the real engine: every parse error, the sampling checks
// as a table, logit biases, id lists and grammars.
#include "serve_fixture.h"

namespace trevik::test {
namespace {


// Sends each line in one session and expects one answer per line, in order.
void expect_answers(ServeTranscript& t, const std::vector<std::string>& flags,
                    const std::vector<std::pair<std::string, std::string>>& rows) {
  // All rows share one engine run, so a refused row must leave the engine able to answer the next
  // one. A row has to bring exactly one reply line: a command that answers nothing, or with two
  // lines, breaks the pairing of rows and replies.
  std::string input;
  std::vector<std::string> want;
  for (const auto& [line, answer] : rows) {
    input += line + "\n";
    want.push_back(answer);
  }
  const std::vector<std::string> out = t.session(flags, input);
  // The counts must agree before the loop indexes out by the size of want. On a mismatch the
  // engine's stderr is printed, since the replies can no longer be matched to rows.
  ASSERT_EQ(out.size(), want.size()) << t.engine.err();
  // The request line is printed with a failure, because the reply alone does not tell which row it
  // belongs to.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << rows[i].first;
}

// A value is checked for its range first and for the needed flag second. With the extra samplers
// off, tfs=2 therefore gets its range reply and tfs=0.9 the flag reply. Settings that leave a
// sampler off need no flag: tfs=1 is served, and so is dyna_lo equal to dyna_hi.
TEST_F(ServeTranscript, SamplingChecks) {
  const std::string s = "ERR sampling ";
  const std::string more =
      s + "tfs, typ, top_a, xtc_p, dyna_*, sm_f: start the engine with --more-samplers on";
  // The huge integers guard against a check made after narrowing to 32 bits. There -4294967297
  // would become -1, which top_k takes as off, and 4294967296 would become 0, which is valid for
  // penalty_last_n and logprobs. The other integer rows sit on both sides of a limit, such as 4096
  // and 4097 or 64 and 65.
  expect_answers(
      *this, {},
      {
          {"GEN 1 temperature=-0.5 1", s + "temperature: a number >= 0"},
          {"GEN 1 temperature=inf 1", s + "temperature: a number >= 0"},
          {"GEN 1 temperature=0.7 1", kNotServed},
          {"GEN 1 top_p=0 1", s + "top_p: 0 < top_p <= 1"},
          {"GEN 1 top_p=nan 1", s + "top_p: 0 < top_p <= 1"},
          {"GEN 1 top_p=1.01 1", s + "top_p: 0 < top_p <= 1"},
          {"GEN 1 top_k=-1 1", kNotServed},
          {"GEN 1 top_k=-2 1", s + "top_k: an integer >= 0 (0 or -1 = off)"},
          {"GEN 1 top_k=-4294967297 1", s + "top_k: an integer >= 0 (0 or -1 = off)"},
          // Values past 32 bits get the option's own refusal (they once read as 2147483647).
          {"GEN 1 top_k=2147483648 1", s + "top_k: an integer >= 0 (0 or -1 = off)"},
          {"GEN 1 top_k=99999999999 1", s + "top_k: an integer >= 0 (0 or -1 = off)"},
          {"GEN 1 top_k=2147483647 1", kNotServed},
          {"GEN 1 min_p=1.5 1", s + "min_p: 0 <= min_p <= 1"},
          {"GEN 1 penalty_last_n=-1 1", s + "penalty_last_n: 0 to the engine's penalty window (4096)"},
          {"GEN 1 penalty_last_n=4096 1", kNotServed},
          {"GEN 1 penalty_last_n=4097 1", s + "penalty_last_n: 0 to the engine's penalty window (4096)"},
          {"GEN 1 penalty_last_n=4294967296 1",
           s + "penalty_last_n: 0 to the engine's penalty window (4096)"},
          {"GEN 1 penalty_repeat=0 1", s + "penalty_repeat: a number > 0"},
          {"GEN 1 penalty_freq=inf 1", s + "penalty_freq, penalty_present: numbers"},
          {"GEN 1 penalty_present=nan 1", s + "penalty_freq, penalty_present: numbers"},
          {"GEN 1 tfs=2 1", s + "tfs: 0 <= tfs <= 1 (0 or 1 = off)"},
          {"GEN 1 typ=-0.1 1", s + "typ: 0 <= typical <= 1 (0 or 1 = off)"},
          {"GEN 1 top_a=1.5 1", s + "top_a: 0 <= top_a <= 1"},
          {"GEN 1 xtc_p=2 1", s + "xtc_p: 0 <= xtc_p <= 1"},
          {"GEN 1 xtc_t=0.6 1", s + "xtc_t: 0 <= xtc_t <= 0.5"},
          {"GEN 1 dyna_lo=-1 1", s + "dyna_lo, dyna_hi: numbers >= 0"},
          {"GEN 1 dyna_exp=-1 1", s + "dyna_exp: a number >= 0"},
          {"GEN 1 sm_f=-1 1", s + "sm_f: a number >= 0"},
          {"GEN 1 sm_c=inf 1", s + "sm_c: a number"},
          {"GEN 1 tfs=0.9 1", more},
          {"GEN 1 tfs=1 1", kNotServed},
          {"GEN 1 dyna_lo=0.5 dyna_hi=0.5 1", kNotServed},
          {"GEN 1 dyna_lo=0.2 dyna_hi=0.5 top_k=8 1", more},
          {"GEN 1 relax=1.5 1", s + "relax: 0..1"},
          {"GEN 1 logprobs=64 1", kNotServed},
          {"GEN 1 logprobs=65 1", s + "logprobs: 0 to 64 alternatives (-1 = off)"},
          {"GEN 1 logprobs=-2 1", s + "logprobs: 0 to 64 alternatives (-1 = off)"},
          {"GEN 1 logprobs=4294967296 1", s + "logprobs: 0 to 64 alternatives (-1 = off)"},
          // A later key overwrites an earlier one; unknown keys are ignored.
          {"GEN 1 top_k=-2 top_k=3 colour=red 1", kNotServed},
      });
}

// With the flag on, these samplers still depend on top_k being from 1 to 64. Leaving top_k out is
// refused just like 65, and both ends of the range, 1 and 64, are served. The list filters and the
// dynamic temperature have separate replies, so each group has its own refused and served rows.
TEST_F(ServeTranscript, ExtraSamplersNeedTopK) {
  const std::string s = "ERR sampling ";
  expect_answers(
      *this, {"--more-samplers", "on"},
      {
          {"GEN 1 tfs=0.9 1", s + "tfs, typ, top_a, xtc_p: the list filters need top_k 1..64"},
          {"GEN 1 tfs=0.9 top_k=65 1", s + "tfs, typ, top_a, xtc_p: the list filters need top_k 1..64"},
          {"GEN 1 tfs=0.9 top_k=64 1", kNotServed},
          {"GEN 1 xtc_p=0.5 top_k=1 1", kNotServed},
          {"GEN 1 sm_f=0.3 1", s + "dyna_lo/dyna_hi, sm_f: the dynamic temperature needs top_k 1..64"},
          {"GEN 1 dyna_lo=0.1 dyna_hi=0.9 top_k=4 1", kNotServed},
      });
}

// The flag lets GENI get past the vision check, so its rows reach the parsing of the line and the
// opening of the file. Without it they would get the reply that GeniNeedsVision expects.
TEST_F(ServeTranscript, BadRequests) {
  const std::string expected =
      "ERR expected: GEN <max_new> <id,id,...>, GENI <max_new> <file> <id,id,...> or GENT <max_new> <nbytes> "
      "+ text";
  const std::string bad = "ERR bad request: ";
  // Options must stand before the ids: in "1,2 top_k=3" the last word is read as an id and
  // refused. Blanks around commas are harmless, so "1, 2 ,3" is three ids. 2147483648 is one past
  // the largest id the parser takes. No prompt was stored in this session, so @99 and #99 name
  // nothing, and each gets the reply of its own store.
  expect_answers(*this, {"--vision-external"},
                 {
                     {"GENT", expected},  // no blank: not a text request
                     {"GEN5 1,2", expected},
                     {"gen 5 1,2", expected},
                     {"GEN 0 1,2", bad + "max_new"},
                     {"GEN -3 1,2", bad + "max_new"},
                     {"GEN 5", bad + "token list was empty"},
                     {"GEN 5 1,x", bad + "invalid token id: expected an integer in [0, 2147483647]"},
                     {"GEN 5 1,2 top_k=3", bad + "invalid token id: expected an integer in [0, 2147483647]"},
                     {"GEN 5 2147483648", bad + "invalid token id: expected an integer in [0, 2147483647]"},
                     {"GEN 5 @99", bad + "the tokenized prompt is gone"},
                     {"GEN 5 #99", bad + "the held prompt is gone"},
                     {"GENI 5 1,2", bad + "max_new"},
                     {"GENI 5 f.sve 1,2", "ERR cannot open f.sve"},
                     {"GEN 5 1, 2 ,3", kNotServed},
                     // Only the space and the comma separate the ids of a line.
                     {"GEN 5 1\t2", bad + "invalid token id: expected an integer in [0, 2147483647]"},
                     // The reader drops one carriage return before the line feed, not a second.
                     {"GEN 5 1,2\r\r", bad + "invalid token id: expected an integer in [0, 2147483647]"},
                     {"GEN 5 1,2\r", kNotServed},
                 });
}

// The same line gets "cannot open f.sve" in BadRequests, so the missing flag is reported before
// the file is tried.
TEST_F(ServeTranscript, GeniNeedsVision) {
  expect_answers(*this, {},
                 {{"GENI 5 f.sve 1,2", "ERR this engine was started without --vision or --vision-external"}});
}

// This session runs without batch slots, because slots may refuse any bias, as
// LogitBiasOnBatchSlots shows, and then the parser's own replies would not be seen.
TEST_F(ServeTranscript, LogitBias) {
  const std::string lb = "ERR logit_bias: ";
  // Bans all 260 ids of the vocabulary, 0 to 259, with the lowest bias. Id 0 is in the starting
  // text, so the loop begins at 1. The list has to grow with the vocabulary, or an id stays
  // allowed and the last row no longer bans everything.
  std::string all = "logit_bias=0:-100";
  for (int i = 1; i < 260; ++i) {
    all += ',';
    all += std::to_string(i);
    all += ":-100";
  }
  // 18446744073709551621 is 2^64 + 5, so a parser that wrapped at 64 bits would accept it as id 5.
  // A trailing comma counts as one more entry with an empty id, which is why "5:1," gets the token
  // id reply and not the value reply. Banning a single id with -100 is fine; only a ban on every
  // id is refused.
  expect_answers(
      *this, {"--fam-single"},
      {
          {"GEN 1 logit_bias=5:-100 1", kNotServed},
          {"GEN 1 logit_bias=5:1,7:-2.5 1", kNotServed},
          {"GEN 1 logit_bias=5:1,5:2 1",
           lb + "logit_bias id outside the vocabulary, repeated, or missing ':'"},
          {"GEN 1 logit_bias=260:1 1", lb + "logit_bias id outside the vocabulary, repeated, or missing ':'"},
          {"GEN 1 logit_bias=18446744073709551621:1 1",
           lb + "logit_bias id outside the vocabulary, repeated, or missing ':'"},
          {"GEN 1 logit_bias=5 1", lb + "logit_bias id outside the vocabulary, repeated, or missing ':'"},
          {"GEN 1 logit_bias=5:101 1", lb + "invalid logit_bias value (expected -100..100)"},
          {"GEN 1 logit_bias=5:1x 1", lb + "invalid logit_bias value (expected -100..100)"},
          {"GEN 1 logit_bias=5: 1", lb + "invalid logit_bias value (expected -100..100)"},
          {"GEN 1 logit_bias=-5:1 1", lb + "invalid logit_bias token id"},
          {"GEN 1 logit_bias=5:1, 1", lb + "invalid logit_bias token id"},
          {"GEN 1 logit_bias= 1", lb + "empty logit_bias or invalid vocabulary"},
          {"GEN 1 " + all + " 1", lb + "logit_bias bans the entire vocabulary"},
      });
}

// The bias itself is valid, so the refusal comes from the slots' sessions and not from the parser.
TEST_F(ServeTranscript, LogitBiasOnBatchSlots) {
  expect_answers(*this, {"--max-running", "2"},
                 {{"GEN 1 logit_bias=5:1 1", "ERR logit_bias: continuous batching is not supported"}});
}

// The same line and slot count as above, now with sessions that can hold a bias per slot: batching
// alone is no ground for refusal.
TEST_F(ServeTranscript, LogitBiasOnSlotsThatKeepOne) {
  expect_answers(*this, {"--max-running", "2", "--fam-slot-bias"}, {{"GEN 1 logit_bias=5:1 1", kNotServed}});
}

// grammar root ::= "ab": 97 and 98 are the bytes "a" and "b", 256 the token "ab".
const std::string kGrammar = R"(grammar={"kind":"gbnf","bnf":"root::=\"ab\""})";

TEST_F(ServeTranscript, GrammarReplay) {
  // gprompt=1 says that the first id is the prompt and the rest was already generated, so the rest
  // is replayed through the grammar. After 5, the ids 97 and 97,98 spell "a" and "ab" and fit,
  // while 120 is "x" and does not. Without gprompt nothing is replayed, so the same 5,120 is
  // served.
  expect_answers(*this, {"--grammar", "on"},
                 {
                     {"GEN 2 gprompt=1 " + kGrammar + " 5,97", kNotServed},
                     {"GEN 2 gprompt=1 " + kGrammar + " 5,97,98", kNotServed},
                     {"GEN 2 gprompt=1 " + kGrammar + " 5,120",
                      "ERR grammar: the tokens already generated do not satisfy the grammar"},
                     {"GEN 2 " + kGrammar + " 5,120", kNotServed},
                     {R"(GEN 2 grammar={"kind":"gbnf"} 5)", "ERR grammar: grammar: gbnf needs a string"},
                     // A conversion error of several lines comes as one reply line.
                     {R"(GEN 2 grammar={"kind":"json_schema","schema":{"type":"integer","minimum":5,"maximum":1}} 5)",
                      "ERR grammar: schema: JSON schema conversion failed: minimum exceeds maximum"},
                 });
}

TEST_F(ServeTranscript, GrammarWithGrammarOff) {
  // With grammars on, this very line is refused in GrammarReplay. Here the grammar is dropped
  // together with its replay, so the request is served and only the warning on stderr tells the
  // user.
  expect_answers(*this, {}, {{"GEN 2 gprompt=1 " + kGrammar + " 5,120", kNotServed}});
  EXPECT_NE(engine.err().find("trevik grammar: warning: the request has a grammar but this engine runs with "
                              "--grammar off; ignored"),
            std::string::npos);
}

}  // namespace
}  // namespace trevik::test
