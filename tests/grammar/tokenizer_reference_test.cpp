// The tokenizer against an independent reference implementation of byte-level
// BPE (tests/grammar/data/tokenizer_reference.py), which also learns the small
// vocabularies used here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program/grammar/tokenizer.h"

namespace trevik::program::grammar {
namespace {

#ifdef TREVIK_PYTHON3

// Binary mode keeps line feeds and other bytes as the script wrote them. A file that cannot be
// opened gives an empty string, not an error, so check() has to notice the loss later.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// An empty string gives no fields, but an empty field beside a separator is kept: "a\t\tb" gives
// three. So a case line keeps its five fields when the plain or cut field is empty, and that field
// then yields no numbers to parse.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

class TokenizerReference : public ::testing::Test {
 protected:
  // The script runs once for the whole suite. The process id in the path keeps test processes
  // running at the same time out of each other's files.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("trevik-tokenizer-ref-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string cmd = std::string("\"") + TREVIK_PYTHON3 + "\" \"" + TREVIK_TEST_DATA_DIR +
                            "/tokenizer_reference.py\" \"" + TREVIK_TEST_DATA_DIR + "/tokenizer_corpus.txt\" \"" +
                            dir_.string() + "\"";
    // The raw wait status is stored, not judged here, because check() must tell a skip from a
    // failure.
    status_ = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void check(const std::string& config, const PreTokenizer& pre) {
    // Exit status 77 means skip; the next line fails the test on any other non-zero status.
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == 77) GTEST_SKIP() << "the Python regex module is missing";
    ASSERT_EQ(status_, 0);
    const std::filesystem::path d = dir_ / config;
    const std::string vocab = read_file(d / "vocab.json");
    const std::string merges = read_file(d / "merges.txt");
    const std::string types = read_file(d / "token_type.json");
    Tokenizer tok;
    tok.set_pre_tokenizer(pre);
    std::string error;
    ASSERT_TRUE(tok.load(vocab.data(), vocab.size(), merges.data(), merges.size(), types.data(), types.size(), error))
        << error;
    std::istringstream lines(read_file(d / "cases.txt"));
    std::string line;
    int cases = 0;
    // Twice: the second pass answers short pieces from the cache.
    for (int pass = 0; pass < 2; ++pass) {
      // The previous pass ended with the stream in a failed state, in which seekg does nothing.
      // Without clear() the second pass would read no lines.
      lines.clear();
      lines.seekg(0);
      while (std::getline(lines, line)) {
        const auto f = split(line, '\t');
        // The fields are the text in hex, the control-token flag, plain ranges, cuts and expected
        // ids.
        ASSERT_EQ(f.size(), 5u) << line;
        std::string text;
        // Hex lets a text hold tabs and line feeds: "4109" becomes 'A' and a tab.
        for (size_t i = 0; i + 1 < f[0].size(); i += 2) text.push_back(static_cast<char>(std::stoi(f[0].substr(i, 2), nullptr, 16)));
        std::vector<ByteRange> plain;
        for (const std::string& r : split(f[2], ',')) {
          const auto ab = split(r, ':');
          plain.emplace_back(std::stoull(ab[0]), std::stoull(ab[1]));
        }
        std::vector<uint64_t> cuts;
        for (const std::string& c : split(f[3], ',')) cuts.push_back(std::stoull(c));
        std::vector<int32_t> expected;
        for (const std::string& i : split(f[4], ' ')) expected.push_back(std::stoi(i));
        std::vector<int32_t> ids;
        ASSERT_TRUE(tok.encode(text.data(), text.size(), f[1] == "1", plain, cuts, ids, error)) << error;
        EXPECT_EQ(ids, expected) << config << " pass " << pass << ": " << text << " specials " << f[1] << " plain "
                                 << f[2] << " cuts " << f[3];
        ++cases;
      }
    }
    // Guards against passing on an empty or missing case file. Both passes count, so 51 lines give
    // 102.
    EXPECT_GT(cases, 100);
    EXPECT_GT(tok.cached_pieces(), 0u);
  }

  static inline std::filesystem::path dir_;
  static inline int status_ = -1;
};

TEST_F(TokenizerReference, Qwen35) { check("qwen35", {"qwen35", pretokenize_qwen35, false, false}); }
TEST_F(TokenizerReference, Glm4) { check("glm4", {"glm4", pretokenize_glm4, false, false}); }
// The split is the one Qwen35 uses; the third field and the data directory are what differ.
TEST_F(TokenizerReference, WholePieceLookup) { check("qwen35_whole", {"qwen4", pretokenize_qwen35, true, false}); }
TEST_F(TokenizerReference, Sentencepiece) { check("sentencepiece", {"gemma4", pretokenize_whole, false, true}); }

#endif

}  // namespace
}  // namespace trevik::program::grammar
