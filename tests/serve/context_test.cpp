// Prompt and context checks over the real engine.
#include "serve_fixture.h"

namespace trevik::test {
namespace {


// Joins count copies of one id with commas, so ids(3) is "1,1,1". The first copy is written before
// the loop, so a count of 0 still gives one id.
std::string ids(int count, int id = 1) {
  std::string text = std::to_string(id);
  for (int i = 1; i < count; ++i) {
    text += ',';
    text += std::to_string(id);
  }
  return text;
}

// The engine keeps 8 positions of the context back, so the real limit here is 64 - 8 = 56: 20 + 36
// = 56 is served, while 20 + 37 and 56 + 1 both make 57 and are refused. The reply still quotes
// the full 64.
TEST_F(ServeTranscript, ContextRule) {
  const std::vector<std::string> out =
      session({"--max-context", "64"}, "GEN 36 " + ids(20) + "\nGEN 37 " + ids(20) + "\nGEN 1 " + ids(56) +
                                           "\nGEN 1 " + ids(57) + "\n");
  EXPECT_EQ(out,
            (std::vector<std::string>{
                kNotServed,
                "ERR context_overflow prompt=20 max_new=37 context=64: prompt (20 tokens) + max_new (37) "
                "exceeds the context (64)",
                "ERR context_overflow prompt=56 max_new=1 context=64: prompt (56 tokens) + max_new (1) "
                "exceeds the context (64)",
                "ERR context_overflow prompt=57 max_new=1 context=64: prompt (57 tokens) + max_new (1) "
                "exceeds the context (64)"}));
}

// A context below the 8 held back serves nothing: even 1 + 1 = 2 tokens are refused with 7.
TEST_F(ServeTranscript, ContextBelowEight) {
  const std::vector<std::string> out = session({"--max-context", "7"}, "GEN 1 1\n");
  EXPECT_EQ(out,
            std::vector<std::string>{"ERR context_overflow prompt=1 max_new=1 context=7: prompt (1 tokens) + "
                                     "max_new (1) exceeds the context (7)"});
}

// A text prompt with clip has max_new clipped to the room; its PT line shows
// the clipped figure; without room it gets the no-room line. Ids are never clipped.
TEST_F(ServeTranscript, ClipOfTextPrompts) {
  // Each payload ends at its byte count, so the next command follows "hello" without a newline.
  // Three slots are needed for the BGENT to name slot 2.
  const std::vector<std::string> out = session({"--max-context", "64", "--max-running", "3"},
                                               "GENT 100 clip=1 5\nhello"
                                               "GENT 100 5\nhello"
                                               "GEN 100 clip=1 1,2\n"
                                               "BGENT 2 100 clip=1 5\nhello"
                                               "GENT 100 clip=1 60\n" +
                                                   std::string(60, 'q'));
  // Each "hello" is 5 tokens, so clipping gives 64 - 8 - 5 = 51. Sixty tokens are already past 56,
  // which leaves nothing to clip to.
  EXPECT_EQ(
      out, (std::vector<std::string>{
               "PT 5 51", kNotServed,
               "ERR context_overflow prompt=5 max_new=100 context=64: prompt (5 tokens) + max_new (100) "
               "exceeds the context (64)",
               "ERR context_overflow prompt=2 max_new=100 context=64: prompt (2 tokens) + max_new (100) "
               "exceeds the context (64)",
               "PT 5 51", kNotServed,
               "ERR context_no_room prompt=60 context=64: prompt (60 tokens) leaves no room to answer in the "
               "context (64)"}));
}

TEST_F(ServeTranscript, IdsOutsideTheVocabulary) {
  start({});
  ready();
  // PROMPTI stores ids without checking them against the vocabulary; 999 is refused only when GEN
  // uses #1.
  engine.send("PROMPTI 7,999\n");
  std::string held;
  // Taking this reply now keeps the reader thread's answer out of the list compared below.
  ASSERT_TRUE(engine.read_line(held));
  EXPECT_EQ(held, "PROMPT 1 2");
  // Ids 0 and 259 are the two ends of the vocabulary, and 260 is the first id past it.
  const std::vector<std::string> out = talk("GEN 1 0,259\nGEN 1 3,260\nGEN 1 #1\n");
  EXPECT_EQ(out, (std::vector<std::string>{kNotServed, "ERR a token id is outside the vocabulary",
                                           "ERR a token id is outside the vocabulary"}));
}

}  // namespace
}  // namespace trevik::test
