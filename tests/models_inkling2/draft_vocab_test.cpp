// The draft-vocabulary file: every check and message, the default file's fallbacks, and the
// layout of the listed ids over the head's parts.
#include "models/inkling2/draft_vocab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "models/inkling2/adapter.h"

namespace trevik::models::inkling2 {
namespace {

// Every id is followed by the separator, the last one too, so ids_text(10, 3) gives "10 11 12 "
// and a count of 0 gives an empty string.
std::string ids_text(int32_t from, int32_t count, const char* sep = " ") {
  std::string s;
  for (int32_t i = 0; i < count; ++i) s += std::to_string(from + i) + sep;
  return s;
}

// Gives each test a directory of its own, and undoes the one piece of state that outlives a test:
// the draft vocabulary option.
class DraftVocab : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so two tests of this suite do not write into each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("ink_draft_vocab_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // The option is set through a reference and would otherwise keep the path of a file just
    // deleted, which a later test in the same process would then load.
    draft_vocab_option().clear();
  }
  // Binary mode keeps line ends as the test spelled them. The unnamed stream closes at the end of
  // its statement, so the text is on disk before the path is returned.
  std::string write(const std::string& text) {
    const std::string path = (dir_ / ("v" + std::to_string(files_++) + ".txt")).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // `named` says whether the file was asked for by name. 4096 is the head's part size, as in
  // draft_vocab_layout below, and 64 the fewest ids a file may list.
  std::string read(const std::string& text, bool named, std::vector<int32_t>& list, std::string& reason,
                   int32_t n_vocab = 512) {
    list.assign(3, 99);  // a failed read must empty it
    return read_draft_vocab(write(text), named, n_vocab, 4096, 64, list, reason);
  }
  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(DraftVocab, FileErrorsNameTheirCause) {
  const std::string ids64 = ids_text(100, 64);
  struct Case {
    std::string text;
    std::string error;
  };
  // The shared ids 100..163 are a valid list of exactly 64, so each refusal comes from the text
  // around them. Ids run from 0 to 511 here, which makes 512 the first one outside. The ten-digit
  // 0000000001 is refused for its spelling, since the value 1 would be in range and unrepeated.
  const std::vector<Case> cases = {
      {"# n_vocab=5a\n" + ids64, "its n_vocab header is not one whole number"},
      {"# header n_vocab=\n" + ids64, "its n_vocab header is not one whole number"},
      {"# n_vocab=1234567890\n" + ids64, "its n_vocab header is not one whole number"},
      {"# n_vocab=512 and n_vocab=513\n" + ids64, "its n_vocab header is not one whole number"},
      {"# n_vocab=512\n# again n_vocab=500)\n" + ids64, "its n_vocab header is not one whole number"},
      {"# n_vocab=600\n" + ids64, "made for a vocabulary of 600 tokens, this pack has 512"},
      {ids64 + "\n  # word\n", "'#' is not a token id"},
      {ids64 + "\n-3\n", "'-3' is not a token id"},
      {ids64 + "\n0000000001\n", "'0000000001' is not a token id"},
      {"7 7 " + ids64, "token 7 is out of range or repeated"},
      {ids64 + " 512", "token 512 is out of range or repeated"},
      {ids_text(0, 63), "fewer than 64 tokens"},
      {"", "fewer than 64 tokens"},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> list;
    std::string reason;
    EXPECT_EQ(read(c.text, true, list, reason), c.error) << c.text.substr(0, 40);
    EXPECT_TRUE(list.empty()) << c.error;
    // The reason is kept for a default file that is passed over; an error leaves it empty.
    EXPECT_TRUE(reason.empty()) << c.error;
  }
}

TEST_F(DraftVocab, AcceptedFilesKeepTheirOrder) {
  std::vector<int32_t> reversed(64);
  // Filling from the back puts 263 first and 200 last. A reader that sorted the ids would fail,
  // and 64 ids fit in one part, so dealing them moves nothing.
  std::iota(reversed.rbegin(), reversed.rend(), 200);
  std::string text;
  // Three digits and a tab make four characters an id, so the 256-character text halves after 32
  // whole ids and the line end put in there cuts no number.
  for (int32_t id : reversed) text += std::to_string(id) + "\t";
  // Headers (with a closing parenthesis, twice the same number), comments, CR LF line ends,
  // blank lines, every kind of white space, and a last line without its line feed.
  const std::vector<std::string> files = {
      text,
      "# made for (n_vocab=512)\n" + text,
      "# n_vocab=512 n_vocab=512\r\n\r\n   \n" + text.substr(0, text.size() / 2) + "\r\n" +
          text.substr(text.size() / 2),
      "#short\n" + text + "\v\f\n\n",
  };
  for (const std::string& f : files) {
    std::vector<int32_t> list;
    std::string reason;
    EXPECT_EQ(read(f, true, list, reason), "") << f.substr(0, 30);
    EXPECT_EQ(list, reversed);
    EXPECT_TRUE(reason.empty());
  }
}

TEST_F(DraftVocab, DefaultFileFallsBackToTheWholeVocabulary) {
  // Both outputs start filled, so finding them empty shows that the call cleared them.
  std::vector<int32_t> list = {1};
  std::string reason = "x";
  EXPECT_EQ(read_draft_vocab((dir_ / "missing.txt").string(), false, 512, 4096, 64, list, reason), "");
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(reason.empty());
  // The same missing path becomes an error once the file counts as named.
  EXPECT_EQ(read_draft_vocab((dir_ / "missing.txt").string(), true, 512, 4096, 64, list, reason), "cannot open");

  // The header that is an error in a named file only empties the list here, and the reason tells
  // the caller why.
  EXPECT_EQ(read("# n_vocab=600\n" + ids_text(0, 64), false, list, reason), "");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(reason, "for 600 tokens, the pack has 512");
  // A bad default file is still an error.
  EXPECT_EQ(read(ids_text(0, 10), false, list, reason), "fewer than 64 tokens");
}

TEST_F(DraftVocab, LoadChoosesTheFileAndSaysWhatItUses) {
  std::vector<int32_t> list = {5};
  // "none" asks for no list: the load succeeds, empties the list and prints nothing.
  draft_vocab_option() = "none";
  testing::internal::CaptureStderr();
  model::Result r = load_draft_vocab(512, list);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(list.empty());

  const std::string good = write(ids_text(10, 70, "\n"));
  draft_vocab_option() = good;
  testing::internal::CaptureStderr();
  r = load_draft_vocab(512, list);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "trevik inkling2: drafter head: 70 of 512 tokens (" + good + ")\n");
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(list.size(), 70u);
  EXPECT_EQ(list.front(), 10);
  EXPECT_EQ(list.back(), 79);

  const std::string other = write("# n_vocab=600\n" + ids_text(0, 64));
  draft_vocab_option() = other;
  r = load_draft_vocab(512, list);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "inkling2: dflash2 drafter: --draft-vocab " + other +
                           ": made for a vocabulary of 600 tokens, this pack has 512");
  // The list still held the 70 ids of the load before, so a failed load must clear it.
  EXPECT_TRUE(list.empty());

  const std::string missing = (dir_ / "nothing.txt").string();
  draft_vocab_option() = missing;
  r = load_draft_vocab(512, list);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "inkling2: dflash2 drafter: --draft-vocab " + missing + ": cannot open");
}

TEST_F(DraftVocab, ListedIdsAreDealtOverTheHeadsParts) {
  // 5,000 ids make parts of 4096 and 904, dealt in turn: positions 0..903 take file positions
  // 0, 2, ..., 1806; positions 904..4095 file positions 1808..4999; 4096..4999 take 1, 3, ..., 1807.
  std::vector<int32_t> ids(5000);
  // Each id equals its file position, so an output value reads directly as the position it came
  // from.
  std::iota(ids.begin(), ids.end(), 0);
  const std::vector<int32_t> out = draft_vocab_layout(ids, 4096);
  ASSERT_EQ(out.size(), 5000u);
  for (int32_t p = 0; p < 904; ++p) ASSERT_EQ(out[p], 2 * p) << p;
  // The first 904 rounds give one id to each part and use up 2 x 904 = 1808 ids. The short part is
  // then full, and the remaining 3192 go to the first part in file order.
  for (int32_t p = 904; p < 4096; ++p) ASSERT_EQ(out[p], 1808 + (p - 904)) << p;
  for (int32_t p = 4096; p < 5000; ++p) ASSERT_EQ(out[p], 2 * (p - 4096) + 1) << p;
  // Through the file reader too, with the ids shuffled by a fixed rule.
  std::string text;
  std::vector<int32_t> file_ids(5000);
  // 5003 is prime and does not divide 7919, so the 5000 products leave distinct remainders and no
  // id repeats. The largest product, 4999 x 7919, is about 39.6 million and fits in 32 bits.
  for (int32_t i = 0; i < 5000; ++i) file_ids[i] = (i * 7919) % 5003;
  for (int32_t id : file_ids) text += std::to_string(id) + " ";
  std::vector<int32_t> list;
  std::string reason;
  // The shuffled ids reach up to 5002, beyond the default vocabulary of 512, hence the 6000.
  ASSERT_EQ(read(text, true, list, reason, 6000), "");
  EXPECT_EQ(list, draft_vocab_layout(file_ids, 4096));
  EXPECT_EQ(list[1], file_ids[2]);
  EXPECT_EQ(list[4096], file_ids[1]);
  // Three parts: 8192 + 1 ids; the last part holds one id, the second in the file.
  std::vector<int32_t> many(8193);
  std::iota(many.begin(), many.end(), 0);
  // The first round deals ids 0, 1 and 2 to positions 0, 4096 and 8192. The third part is then
  // full, so the next round deals only 3 and 4, and id 5 returns to the first part at position 2.
  const std::vector<int32_t> three = draft_vocab_layout(many, 4096);
  EXPECT_EQ(three[0], 0);
  EXPECT_EQ(three[4096], 1);
  EXPECT_EQ(three[8192], 2);
  EXPECT_EQ(three[1], 3);
  EXPECT_EQ(three[4097], 4);
  EXPECT_EQ(three[2], 5);
}

}  // namespace
}  // namespace trevik::models::inkling2
