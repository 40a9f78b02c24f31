// The stdin reader over the real engine: STOP and TRACE on its thread, line
// ends, text payloads with their header options, cut-short input and the
// limits on headers and lines.
#include "serve_fixture.h"

namespace trevik::test {
namespace {

constexpr const char* kBadHeader =
    "ERR bad header: GENT <max_new> [k=v ...] <nbytes> [plain=a:b,...] [cut=c,...]";

TEST_F(ServeTranscript, LineEnds) {
  int code = -1;
  // STOP is never queued, with or without a carriage return; "STOP " is a
  // request; a carriage return before the newline is dropped; the last line
  // needs no newline.
  const std::vector<std::string> out = session({}, "GEN 1 1\r\nSTOP\r\nSTOP\nSTOP \nGEN 1 2", &code);
  EXPECT_EQ(out, (std::vector<std::string>{kNotServed, kExpected, kNotServed}));
  EXPECT_EQ(code, 0);
}

TEST_F(ServeTranscript, QuitWithCarriageReturn) {
  const std::vector<std::string> out = session({}, "QUIT\r\nGEN 1 2\n");
  EXPECT_TRUE(out.empty());
}

// The PROMPT answers give the number of ids of each tokenization.
TEST_F(ServeTranscript, TextPayloadOptions) {
  const std::string special = "<|im_start|>ab";  // 12 bytes of special token, then "ab"
  const std::string n = std::to_string(special.size());
  const std::vector<std::string> out =
      session({},
              "PROMPT 5\nhello"
              "PROMPT 2\nab"
              "PROMPT 2 cut=1\nab"
              "PROMPT 2 cut=2\nab"
              "PROMPT " +
                  n + "\n" + special + "PROMPT " + n + " sp=0\n" + special + "PROMPT " + n + " plain=0:3\n" +
                  special + "PROMPT " + n + " plain=1:12\n" + special + "PROMPT " + n + " plain=1:12,0:4\n" +
                  special + "PROMPT " + n + " plain=1:12,x,0:4\n" + special +
                  "PROMPT 2 cut=1,1\nab"
                  "PROMPT 2 cut=3\nab"
                  "PROMPT 2 cut=1,\nab"
                  "PROMPT 0\n");
  EXPECT_EQ(
      out, (std::vector<std::string>{"PROMPT 1 5", "PROMPT 2 1", "PROMPT 3 2", "PROMPT 4 1", "PROMPT 5 2",
                                     "PROMPT 6 13", "PROMPT 7 13", "PROMPT 8 2", "PROMPT 9 13", "PROMPT 10 2",
                                     "PROMPT ERR bad cut list: ascending byte offsets into the text",
                                     "PROMPT ERR bad cut list: ascending byte offsets into the text",
                                     "PROMPT ERR bad cut list: ascending byte offsets into the text",
                                     "PROMPT ERR empty prompt"}));
}

// "abc" reads as "ab" "c". The rewritten line keeps the options and the positional words; the payload
// and the next lines may come in one write.
TEST_F(ServeTranscript, TextRequestRewrite) {
  const std::vector<std::string> out = session({"--max-running", "2"},
                                               "GENT 4 temperature=0.5 3\nabcGEN 1 1\n"
                                               "GENT 4 top_k=-2 3\nabc"
                                               "SGENT 1 4 2 sp=0\nab"
                                               "BGENT 1 4 more=1 2\nab"
                                               "GENT 0 3\nabc"
                                               "GENT 4 0\nGEN 1 2\n");
  EXPECT_EQ(out, (std::vector<std::string>{"PT 2 4", kNotServed, kNotServed,
                                           "ERR sampling top_k: an integer >= 0 (0 or -1 = off)", "PT 1 4",
                                           kNotServed, "PT 1 4", kNotServed, "ERR bad request: max_new",
                                           "ERR empty prompt", kNotServed}));
}

TEST_F(ServeTranscript, PayloadCutShortEndsTheInput) {
  int code = -1;
  const std::vector<std::string> out = session({}, "GEN 1 1\nGENT 5 10\nabc", &code);
  EXPECT_EQ(out, (std::vector<std::string>{kNotServed, "ERR the prompt text was cut short"}));
  EXPECT_EQ(code, 0);
}

TEST_F(ServeTranscript, PromptCutShort) {
  const std::vector<std::string> out = session({}, "PROMPT 10\nabc");
  EXPECT_EQ(out, std::vector<std::string>{"PROMPT ERR the prompt text was cut short"});
}

// A header with too few words, without a usable byte count or with one past 2^31 is answered in
// queue order, and the engine reads on: the lines after it are served.
TEST_F(ServeTranscript, BadHeadersAreAnsweredAndReadingGoesOn) {
  const char* const headers[] = {"GENT 4",          "GENT 4 -5",   "GENT 4 abc", "GENT 4 99999999999999999999",
                                 "GENT 4 2147483649", "BGENT 4",   "SGENT 1 4",  "BGENT 5"};
  std::string input = "PROMPT x\n";
  std::vector<std::string> expected = {"PROMPT ERR bad header: GENT <max_new> [k=v ...] <nbytes> [plain=a:b,...] "
                                       "[cut=c,...]"};
  for (const char* header : headers) {
    input += std::string(header) + "\nGEN 1 1\n";
    expected.push_back(kBadHeader);
    expected.push_back(kNotServed);
  }
  int code = -1;
  const std::vector<std::string> out = session({"--max-running", "2"}, input + "QUIT\n", &code);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(code, 0);
}

TEST_F(ServeTranscript, HeaderAtTheCapReadsItsText) {
  const std::vector<std::string> out = session({}, "GENT 5 -1 9\nabcdefghi");
  EXPECT_EQ(out, (std::vector<std::string>{"PT 8 5", kNotServed}));
}

TEST_F(ServeTranscript, OverlongLineIsAnsweredAndSkipped) {
  start({});
  ready();
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(engine.send(chunk));
  const std::vector<std::string> out = talk("yy\nGEN 1 1\n");
  EXPECT_EQ(out, (std::vector<std::string>{"ERR line too long", kNotServed}));
}

TEST_F(ServeTranscript, LineJustUnderTheCapIsServed) {
  start({});
  ready();
  std::string line = "GEN 1 1";
  line += std::string((64u << 20) - line.size(), ' ');
  ASSERT_TRUE(engine.send(line));
  const std::vector<std::string> out = talk("\n");
  EXPECT_EQ(out, std::vector<std::string>{kNotServed});
}

TEST_F(ServeTranscript, TextRequestsWithoutTokenizer) {
  ServePackTables tables;
  tables.merges = false;
  write_pack(tables);
  const std::vector<std::string> out = session({}, "GENT 4 2\nabPROMPT 1\nx");
  EXPECT_TRUE(has_line(out, "ERR this pack has no tokenizer tables this engine can read"));
  EXPECT_TRUE(has_line(out, "PROMPT ERR this pack has no tokenizer tables this engine can read"));
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace
}  // namespace trevik::test
