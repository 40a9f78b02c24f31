// Held prompts over the real engine: PROMPTI and PROMPT on the reader
// thread, their numbers shared with text requests, PMATCH, PFREE, capacity.
#include <algorithm>

#include "serve_fixture.h"

namespace trevik::test {
namespace {


// PROMPTI answers on the reader thread, text requests in queue order: each
// source keeps its own order.
TEST_F(ServeTranscript, NumbersAreSharedWithTextRequests) {
  const std::vector<std::string> out = session(
      {"--max-running", "2"},
      "PROMPTI 1,2,3\nGENT 4 2\nabPROMPTI img 4\nPROMPTI 1,x\nPROMPT 1\nqGEN 1 #1\nGEN 1 #1+4,5\nGEN 1 #1+x\n"
      "GEN 1 #3\nPMATCH 1\nPFREE 1\nPFREE 1\nPMATCH 1\nGEN 1 #1\nPMATCH 3\n");
  const std::vector<std::string> reader{
      "PROMPT 1 3", "PROMPT 3 1",
      "PROMPT ERR bad request: invalid token id: expected an integer in [0, 2147483647]", "PROMPT 4 1"};
  const std::vector<std::string> main{
      "PT 1 4",
      kNotServed,
      kNotServed,
      kNotServed,
      "ERR bad request: invalid token id: expected an integer in [0, 2147483647]",
      kNotServed,
      "PMATCH 1",
      "ERR the held prompt is gone",
      "ERR bad request: the held prompt is gone",
      "PMATCH 3"};
  std::vector<std::string> from_reader, from_main;
  for (const std::string& line : out) {
    // The matches depend on whether a request ran to its end before the
    // input closed; only the numbers matter here.
    const std::string kept = line.rfind("PMATCH ", 0) == 0 ? line.substr(0, line.find(' ', 7)) : line;
    (std::find(reader.begin(), reader.end(), kept) != reader.end() ? from_reader : from_main).push_back(kept);
  }
  EXPECT_EQ(from_reader, reader);
  EXPECT_EQ(from_main, main);
}

// One slot: 4 x 1 + 64 = 68 prompts are kept; the 69th pushes out the first.
TEST_F(ServeTranscript, HeldPromptCapacity) {
  std::string input;
  for (int i = 0; i < 69; ++i) input += "PROMPTI 5\n";
  const std::vector<std::string> out = session({"--max-running", "1"}, input + "PMATCH 1\nPMATCH 2\n");
  ASSERT_EQ(out.size(), 71u);
  EXPECT_EQ(out[68], "PROMPT 69 1");
  EXPECT_EQ(out[69], "ERR the held prompt is gone");
  EXPECT_EQ(out[70], "PMATCH 2 0:0");
}

TEST_F(ServeTranscript, HeldPromptWithoutSlots) {
  const std::vector<std::string> out = session({"--fam-single"}, "PROMPTI 5,6\nPMATCH 1\n");
  EXPECT_EQ(out, (std::vector<std::string>{"PROMPT 1 2", "PMATCH 1"}));
}

}  // namespace
}  // namespace trevik::test
