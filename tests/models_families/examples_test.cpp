// Each architecture's packgen example as a newcomer uses it: the pack written from the
// description, then the two command lines of its header, `trevik generate` and `trevik --serve`
// with a GEN of the same prompt and length, nothing else on either command line (but the logit
// rows' file of the generate run; the expert profile the header's packgen line writes, where it
// names one). Both runs are greedy, so they give the same ids; a pack whose start wants a flag or
// a file its header does not name, or that serves only with --eos-ids, fails here. Then the
// served log-probabilities of the same request against the logit rows `--diag-logits` writes
// (qwen4exp's own start refuses the dump by name; its `--dump-residual` streams are held to be
// finite and read back instead). Last a text request (GENT): every example's tokenizer tables are
// ones its family's engine reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "../support/pipe_client.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/temp_tree.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

namespace pg = tools::packgen;

std::string example_text(const std::string& name) {
  const std::filesystem::path root =
      std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
  std::ifstream in(root / "tools/packgen/examples" / (name + ".txt"));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The words of the one header line that starts with `start`; empty when there is none or more
// than one.
std::vector<std::string> header_line(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> words;
  int found = 0;
  while (std::getline(lines, line)) {
    if (line.rfind(start, 0) != 0) continue;
    ++found;
    words.clear();
    std::istringstream in(line.substr(2));
    for (std::string w; in >> w;) words.push_back(w);
  }
  return found == 1 ? words : std::vector<std::string>{};
}

// The value after `flag` among the words, or "".
std::string flag_value(const std::vector<std::string>& words, const std::string& flag) {
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == flag) return words[i + 1];
  return "";
}

// The generated ids: its "T id" lines, or the "output  :" line of qwen4exp's own start.
std::vector<int32_t> token_lines(const std::string& out) {
  std::vector<int32_t> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("T ", 0) == 0) ids.push_back(std::atoi(line.c_str() + 2));
  return ids.empty() ? qwen4exp_ref::output_ids(out) : ids;
}

class Examples : public ::testing::TestWithParam<const char*> {};

TEST_P(Examples, HeaderCommandsGiveTheSameIdsAndDiagLogitsTheServedLogProbabilities) {
  const std::string name = GetParam();
  const std::string text = example_text(name);
  ASSERT_FALSE(text.empty()) << name;
  const std::vector<std::string> write = header_line(text, "# trevik-packgen ");
  std::vector<std::string> generate = header_line(text, "# trevik generate ");
  std::vector<std::string> serve = header_line(text, "# trevik --serve ");
  ASSERT_FALSE(write.empty()) << name << ": no single trevik-packgen line in the header";
  ASSERT_FALSE(generate.empty()) << name << ": no single trevik generate line in the header";
  ASSERT_FALSE(serve.empty()) << name << ": no single trevik --serve line in the header";
  const std::string file = flag_value(write, "--pack");
  ASSERT_FALSE(file.empty()) << name;

  TempTree tree;
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description(text, spec, error)) << name << ": " << error;
  const std::string pack = tree.path(file);
  ASSERT_TRUE(pg::write_pack(spec, pack, error)) << name << ": " << error;
  // The expert profile the packgen line writes beside the pack, when it names one.
  const std::string profile_file = flag_value(write, "--profile");
  const std::string profile = profile_file.empty() ? "" : tree.path(profile_file);
  if (!profile.empty()) {
    const std::vector<uint8_t> bytes = pg::expert_profile_bytes(spec, error);
    ASSERT_FALSE(bytes.empty()) << name << ": " << error;
    std::ofstream(profile, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  }

  // The header's lines with the pack (and the profile) where the header names their files.
  for (std::vector<std::string>* line : {&generate, &serve}) {
    (*line)[0] = TREVIK_ENGINE_BIN;
    for (std::string& w : *line) {
      if (w == file) w = pack;
      else if (!profile_file.empty() && w == profile_file) w = profile;
    }
    ASSERT_EQ(flag_value(*line, "--model"), pack) << name << ": the header's line names another pack";
  }
  const std::string tokens = flag_value(generate, "--tokens"), count = flag_value(generate, "--max-new");
  ASSERT_FALSE(tokens.empty()) << name;
  ASSERT_FALSE(count.empty()) << name;

  // The header's generate line, and the logit rows it draws from written beside its ids (the rows
  // take no setting of their own: a line that lacks one still fails).
  std::vector<std::string> dump = generate;
  const std::string rows_path = tree.path("logits.bin");
  dump.insert(dump.end(), {"--diag-logits", rows_path});
  // qwen4exp's own start writes no logit rows: it refuses the dump by name before it loads, and
  // its ids come from the header's line alone.
  const bool own_start = name == "qwen4exp-tiny";
  // The start's bit-for-bit check of the fused hyper-connection read runs over 2 token counts,
  // not 8, on the stand-in (the family's own tests check every count): some 4 CPU-seconds a start.
  struct GrCheck {
    bool set;
    explicit GrCheck(bool s) : set(s) {
      if (set) setenv("TREVIK_HOST_GR_CHECK_TOKENS", "2", 1);
    }
    ~GrCheck() {
      if (set) unsetenv("TREVIK_HOST_GR_CHECK_TOKENS");
    }
  } gr_check(own_start);
  if (own_start) {
    const RunResult refused = run_program(dump, tree.path());
    EXPECT_EQ(refused.code, 2) << name << ": " << refused.err;
    EXPECT_NE(refused.err.find("--diag-logits: qwen4exp packs run through the family's own start, which writes no "
                               "logit rows"),
              std::string::npos)
        << name << ": " << refused.err;
    EXPECT_FALSE(std::filesystem::exists(rows_path)) << name;
    // The residual dump the family does take, beside the ids: the final hyper-connection streams.
    dump = generate;
    dump.insert(dump.end(), {"--dump-residual", tree.path("residual.bin")});
  }
  const RunResult run = run_program(dump, tree.path());
  if (own_start) {
    // An 8-byte header {int32 streams, int32 width}, then streams x width float32: finite, and
    // not the zeros of state that was never read back.
    const std::string residual = slurp(tree.path("residual.bin"));
    ASSERT_GE(residual.size(), 8u) << name << ": " << run.err;
    int32_t shape[2];
    std::memcpy(shape, residual.data(), 8);
    EXPECT_EQ(shape[0], 4) << name;
    EXPECT_EQ(shape[1], 2048) << name;
    ASSERT_EQ(residual.size(), 8u + 4u * 4 * 2048) << name;
    std::vector<float> streams(4 * 2048);
    std::memcpy(streams.data(), residual.data() + 8, residual.size() - 8);
    EXPECT_TRUE(std::all_of(streams.begin(), streams.end(), [](float x) { return std::isfinite(x); })) << name;
    EXPECT_TRUE(std::any_of(streams.begin(), streams.end(), [](float x) { return x != 0.0f; })) << name;
  }
  ASSERT_EQ(run.code, 0) << name << ": " << run.err;
  const std::vector<int32_t> generated = token_lines(run.out);
  ASSERT_FALSE(generated.empty()) << name << ": " << run.out << run.err;
  EXPECT_LE(generated.size(), static_cast<size_t>(std::atoi(count.c_str()))) << name;

  PipeClient engine;
  ASSERT_TRUE(engine.start(serve, tree.path("serve.err"))) << name;
  const std::vector<std::string> head = engine.read_through("READY", 180000);
  ASSERT_FALSE(head.empty()) << name << ": " << engine.err();
  ASSERT_EQ(head.back().rfind("READY ", 0), 0u) << name << ": " << engine.err();
  std::string done;
  const std::vector<int32_t> served = engine.gen("GEN " + count + " " + tokens + "\n", done, 180000);
  ASSERT_EQ(done.rfind("DONE ", 0), 0u) << name << ": " << done << engine.err();
  EXPECT_EQ(served, generated) << name;

  // The same request with its log-probabilities: a "P id logprob ..." line before each token.
  ASSERT_TRUE(engine.send("GEN " + count + " logprobs=1 " + tokens + "\n")) << name;
  std::vector<std::pair<int32_t, double>> logprobs;
  std::string line, end;
  while (engine.read_line(line, 180000)) {
    if (line.rfind("P ", 0) == 0) {
      std::istringstream in(line.substr(2));
      int32_t id = -1;
      double lp = 0;
      in >> id >> lp;
      logprobs.emplace_back(id, lp);
    }
    if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
      end = line;
      break;
    }
  }
  // Every example's tokenizer tables are ones its family's engine reads: a text request is
  // answered, not refused.
  std::string text_done;
  const std::vector<int32_t> from_text = engine.gen("GENT 4 14\nTell me a tale", text_done, 180000);
  EXPECT_EQ(text_done.rfind("DONE ", 0), 0u) << name << ": " << text_done;
  EXPECT_FALSE(from_text.empty()) << name;
  engine.send("QUIT\n");
  EXPECT_EQ(engine.wait(60000), 0) << name << ": " << engine.err();
  if (name == "glm5next-tiny") {
    // Its windows keep no logits rows for a served request.
    EXPECT_EQ(end, "ERR logprobs: this model keeps no logits") << name;
    return;
  }
  ASSERT_EQ(end.rfind("DONE ", 0), 0u) << name << ": " << end;
  if (own_start) {
    // No rows to hold them to: the served log-probabilities are those of the ids it generates,
    // each a log-probability (at most 0).
    ASSERT_EQ(logprobs.size(), generated.size()) << name;
    for (size_t i = 0; i < logprobs.size(); ++i) {
      EXPECT_EQ(logprobs[i].first, generated[i]) << name << " row " << i;
      EXPECT_LE(logprobs[i].second, 0.0) << name << " row " << i;
    }
    return;
  }

  // The generate command's logit rows (one a token, float32 of the vocabulary's width) are the
  // logits behind those log-probabilities: each row's log-softmax at the drawn id is the served
  // value, the drawn id its largest. The served value is printed to 6 decimals (an error of up to
  // 5e-7) and is the engine's float log-softmax, whose log-sum of a few units rounds within
  // another 1e-6 of the double one here.
  const std::string bytes = slurp(rows_path);
  ASSERT_EQ(logprobs.size(), generated.size()) << name;
  ASSERT_FALSE(bytes.empty()) << name;
  ASSERT_EQ(bytes.size() % (4 * logprobs.size()), 0u) << name;
  const size_t width = bytes.size() / 4 / logprobs.size();
  for (size_t i = 0; i < logprobs.size(); ++i) {
    std::vector<float> row(width);
    std::memcpy(row.data(), bytes.data() + i * width * 4, width * 4);
    const size_t top = static_cast<size_t>(std::max_element(row.begin(), row.end()) - row.begin());
    double sum = 0;
    for (float x : row) sum += std::exp(static_cast<double>(x) - row[top]);
    const double log_sum = std::log(sum) + row[top];
    const auto [id, lp] = logprobs[i];
    EXPECT_EQ(id, generated[i]) << name << " row " << i;
    EXPECT_EQ(static_cast<size_t>(id), top) << name << " row " << i;
    ASSERT_GE(id, 0) << name;
    ASSERT_LT(static_cast<size_t>(id), width) << name;
    EXPECT_NEAR(lp, row[static_cast<size_t>(id)] - log_sum, 2e-6) << name << " row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Architectures, Examples,
                         ::testing::Values("qwen35-tiny", "qwen35-moe", "qwen4exp-tiny", "glm5next-tiny",
                                           "hy4flash-tiny", "deepseek41-tiny", "inkling2-tiny", "ernie55-tiny",
                                           "gemma4-tiny"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace trevik::test
