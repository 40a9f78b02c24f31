// The community row: house form, setup ID, SHA-256, the run file and its notes.
#include "tools/bench/community_row.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"

namespace trevik::tools::bench {
namespace {

// The values are picked to reach the rounding and leaving-out rules of the writer, so changing one
// usually means changing the expected text, and for identity fields the hand-written ID text too.
CommunityRow sample_row() {
  CommunityRow row;
  row.submitter = "Tester";
  row.date = "2026-12-17";
  row.commit = "abc123";
  row.preset = "community-1";
  row.model = "Qwen-MoE";
  row.os = "Linux";
  row.quant = "Q4";
  row.kv = "int8";
  // The first card has every field; 31.5 GiB prints as 32 and 55.25 as 55.2. The second has an
  // empty pcie and a rate of 0, and both keys must be missing from its entry.
  row.gpus = {{"RTX 5090", 31.5, 575, "Gen5 x16", 55.25}, {"RTX 4090", 24, 450, "", 0}};
  row.cpu = "Ryzen 9";
  row.ram_gib = 127.6;
  // Zero stands for not known, so no ram_gbps key is written.
  row.ram_gbps = 0;
  row.prefill_16k_tps = 1234.56;
  row.prefill_64k_tps = 900;
  row.decode_tps = 20.04;
  // The three numbers are decode rate, accepted percent and draft length. With a draft length of 0
  // the accepted percent is left out. The next fixture has a length of 1.25, so its 0 percent is a
  // real figure and prints as 0.0.
  row.fixtures[0] = {18.5, 0, 0};
  row.fixtures[1] = {22, 0, 1.25};
  row.engine_args = "--kv int8";
  return row;
}

TEST(CommunityRow, Sha256Vectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // At 56 bytes the end mark and the 8-byte length no longer fit in the same 64-byte block, so the
  // padding runs into a second one.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks, so the padding forms a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CommunityRow, SmallTextHelpers) {
  EXPECT_EQ(split_commas(""), std::vector<std::string>{});
  // Empty pieces are dropped, whether in the middle or at the end, but blanks around a piece are
  // kept, as the case with spaces shows.
  EXPECT_EQ(split_commas("a,,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_commas("0000:01:00.0,0000:02:00.0"),
            (std::vector<std::string>{"0000:01:00.0", "0000:02:00.0"}));
  EXPECT_EQ(split_commas(" a , b"), (std::vector<std::string>{" a ", " b"}));
  // Only A to Z change. The two bytes of the accented capital pass through untouched.
  EXPECT_EQ(ascii_lower("Qwen-MoE \xC3\x89"), "qwen-moe \xC3\x89");
  // 2.25 is exact in binary, so this is a true tie, and it goes to the even digit: 2.2, not 2.3.
  EXPECT_EQ(fixed_number(2.25, 1), "2.2");
  EXPECT_EQ(fixed_number(127.6, 0), "128");
}

TEST(CommunityRow, HouseForm) {
  // The order of the keys and the indent are part of the form, and the text has no newline at its
  // end. 1234.56 prints as 1234.6 and 20.04 as 20.0. The third fixture was never filled in and
  // leaves no key.
  EXPECT_EQ(community_row_json(sample_row()),
            "{\n"
            "  \"submitter\": \"Tester\",\n"
            "  \"date\": \"2026-12-17\",\n"
            "  \"commit\": \"abc123\",\n"
            "  \"preset\": \"community-1\",\n"
            "  \"model\": \"Qwen-MoE\",\n"
            "  \"gpus\": [\n"
            "    {\n"
            "      \"name\": \"RTX 5090\",\n"
            "      \"vram_gib\": 32,\n"
            "      \"power_w\": 575,\n"
            "      \"pcie\": \"Gen5 x16\",\n"
            "      \"h2d_gbps\": 55.2\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"RTX 4090\",\n"
            "      \"vram_gib\": 24,\n"
            "      \"power_w\": 450\n"
            "    }\n"
            "  ],\n"
            "  \"ram_gib\": 128,\n"
            "  \"cpu\": \"Ryzen 9\",\n"
            "  \"os\": \"Linux\",\n"
            "  \"quant\": \"Q4\",\n"
            "  \"kv\": \"int8\",\n"
            "  \"prefill_16k_tps\": 1234.6,\n"
            "  \"prefill_64k_tps\": 900.0,\n"
            "  \"decode_tps\": 20.0,\n"
            "  \"decode_conv_tps\": 18.5,\n"
            "  \"decode_struct_tps\": 22.0,\n"
            "  \"accept_struct_pct\": 0.0,\n"
            "  \"draft_len_struct\": 1.2,\n"
            "  \"engine_args\": \"--kv int8\"\n"
            "}");
  CommunityRow bare;
  // Character 0x01 must be escaped in JSON, while 0x7f need not be and stays a raw byte.
  bare.notes = std::string("a\x01\x7f", 3);
  const std::string text = community_row_json(bare);
  // An empty list still takes two lines, with the closing bracket on its own, because the parser
  // refuses "[]" on one line.
  EXPECT_NE(text.find("  \"gpus\": [\n  ],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"notes\": \"a\\u0001\x7f\"\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("cpu"), std::string::npos);
}

TEST(CommunityRow, HouseFormRoundTrip) {
  CommunityRow row = sample_row();
  // Covers a two-byte and a four-byte UTF-8 character together with the quote, backslash and tab
  // that need escapes.
  row.notes = "caf\xC3\xA9 \"quoted\" \\ tab\t\xF0\x9F\x98\x80";
  std::string text = community_row_json(row);
  for (int crlf = 0; crlf < 2; ++crlf) {
    // The first pass reads the text as written, with no final newline. The second turns each LF
    // into CR LF and adds one line end, so both endings and one closing line break are accepted.
    if (crlf) {
      std::string with_cr;
      for (char c : text) with_cr += c == '\n' ? std::string("\r\n") : std::string(1, c);
      text = with_cr + "\r\n";
    }
    CommunityRow back;
    std::string error;
    ASSERT_TRUE(parse_house_form(text, back, error)) << error;
    EXPECT_EQ(back.submitter, row.submitter);
    EXPECT_EQ(back.model, row.model);
    EXPECT_EQ(back.quant, row.quant);
    EXPECT_EQ(back.os, row.os);
    EXPECT_EQ(back.cpu, row.cpu);
    EXPECT_EQ(back.notes, row.notes);
    // The row had 127.6; what comes back is the printed 128.
    EXPECT_EQ(back.ram_gib, 128);
    ASSERT_EQ(back.gpus.size(), 2u);
    EXPECT_EQ(back.gpus[0].name, "RTX 5090");
    EXPECT_EQ(back.gpus[0].vram_gib, 32);
    EXPECT_EQ(back.gpus[1].power_w, 450);
    // The ID must be built from the rounded numbers, or a row read from a file would get another
    // ID than the row that wrote it.
    EXPECT_EQ(setup_id(back), setup_id(row));
  }
  CommunityRow escaped;
  std::string error;
  ASSERT_TRUE(parse_house_form("{\n  \"notes\": \"caf\\u00e9 \\ud83d\\ude00 \\/\"\n}", escaped, error));
  EXPECT_EQ(escaped.notes, "caf\xC3\xA9 \xF0\x9F\x98\x80 /");
}

TEST(CommunityRow, HouseFormRefusals) {
  // The parser works line by line on the exact layout, so several of these are valid JSON and
  // still refused: "[]" on one line, a tab as indent, no space after the colon. One newline after
  // the closing brace is allowed, a second is not.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "the row is not closed"},
      {"{\n  \"a\": 1,\n", "the row is not closed"},
      {" {\n}", "the row does not open with {"},
      {"{\n}\n\n", "text after the closing }"},
      {"{\n  \"gpus\": [\n    x\n  ]\n}", "a GPU does not open with {"},
      {"{\n  \"gpus\": []\n}", "gpus does not open with ["},
      {"{\n\t\"a\": 1\n}", "a line is not a key and a value"},
      {"{\n  \"a\":1\n}", "a line is not a key and a value"},
      {"{\n  \"a\": \"x\\q\"\n}", "a string is not valid JSON"},
      {"{\n  \"a\": \"x\\\"\n}", "a string is not valid JSON"},
      {"{\n  \"a\": \"\\u12\"\n}", "a string is not valid JSON"},
      {"{\n  \"a\": \"\n}", "a string is not valid JSON"},
  };
  for (const auto& c : cases) {
    CommunityRow row;
    std::string error;
    EXPECT_FALSE(parse_house_form(c.text, row, error)) << c.text;
    EXPECT_EQ(error, std::string("the row is not in the house form (") + c.reason + ")") << c.text;
  }
}

TEST(CommunityRow, SetupId) {
  CommunityRow a = sample_row(), b = sample_row();
  // The submitter counts without regard to case, and measured speeds do not count, so repeated
  // runs of one setup share an ID.
  b.submitter = "TESTER";
  b.prefill_16k_tps = 1;
  b.decode_tps = 99;
  EXPECT_EQ(setup_id(a), setup_id(b));
  EXPECT_EQ(setup_id(a).size(), 12u);
  // The identity text as written by hand.
  EXPECT_EQ(setup_id(a), sha256_hex("[\"tester\",\"Qwen-MoE\",\"Q4\",\"Ryzen 9\",128,\"Linux\","
                                    "[[\"RTX 5090\",32,575],[\"RTX 4090\",24,450]]]")
                             .substr(0, 12));
  // One watt is enough to make it another setup.
  b.gpus[1].power_w = 451;
  EXPECT_NE(setup_id(a), setup_id(b));
}

TEST(CommunityRow, RunFileKeepsNotes) {
  test::TempTree tree;
  CommunityRow row = sample_row();
  RunFileResult first;
  std::string error;
  ASSERT_TRUE(write_community_run(tree.path(), row, error, &first)) << error;
  // The path depends only on the model and the setup ID, so a later run of the same setup finds
  // and replaces this file.
  const std::string path = tree.path("runs/qwen-moe/" + setup_id(row) + ".json");
  EXPECT_EQ(first.path, path);
  EXPECT_FALSE(first.existed);
  EXPECT_EQ(test::slurp(path), first.text + "\n");
  // A hand-written note with a \u00e9 escape survives the next run.
  std::string edited = first.text;
  // The returned text ends with a newline and a brace, without the file's last newline, so two
  // characters back is just after the last value.
  edited.insert(edited.size() - 2, ",\n  \"notes\": \"undervolted caf\\u00e9\"");
  std::ofstream(path, std::ios::binary) << edited << "\n";
  // A speed is not part of the ID, so the second write lands on the same path.
  row.decode_tps = 30;
  RunFileResult second;
  ASSERT_TRUE(write_community_run(tree.path(), row, error, &second)) << error;
  EXPECT_TRUE(second.existed);
  EXPECT_EQ(second.kept_notes, "undervolted caf\xC3\xA9");
  const std::string now = test::slurp(path);
  EXPECT_NE(now.find("  \"decode_tps\": 30.0,"), std::string::npos) << now;
  EXPECT_NE(now.find("  \"notes\": \"undervolted caf\xC3\xA9\"\n}\n"), std::string::npos) << now;
  // No temporary sibling may be left beside the finished file.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A re-indented file is refused and left as it was.
  const std::string reindented =
      "{\n    \"submitter\": \"x\",\n    \"gpus\": [\n        {\n            \"name\": \"a\"\n"
      "        }\n    ]\n}\n";
  // Four spaces of indent are valid JSON but not the house form. Any notes in such a file could
  // not be read, so replacing it would lose them.
  std::ofstream(path, std::ios::binary) << reindented;
  RunFileResult third;
  EXPECT_FALSE(write_community_run(tree.path(), row, error, &third));
  EXPECT_EQ(error, "the row is not in the house form (a line is not a key and a value) in " + path);
  EXPECT_EQ(test::slurp(path), reindented);
  // A refused write leaves the result as it was constructed, with no path.
  EXPECT_TRUE(third.path.empty());

  tree.write("blocked", "a file, not a folder");
  // A plain file stands where a parent folder is needed, so the folders cannot be made. The result
  // pointer may be null.
  EXPECT_FALSE(write_community_run(tree.path("blocked"), row, error, nullptr));
  EXPECT_EQ(error, "cannot create " + tree.path("blocked") + "/runs/qwen-moe");
}

}  // namespace
}  // namespace trevik::tools::bench
