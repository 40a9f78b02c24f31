// The packgen example packs as a newcomer runs them: the batch and mixed-step
// checks at two, three and four running slots, and the demo pack served with
// no more than its own tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/engine_run.h"
#include "tests/support/pipe_client.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

// One folder of example packs for the whole binary: each is written once.
class ExamplePacks {
 public:
  static ExamplePacks& get() {
    static ExamplePacks packs;
    return packs;
  }
  std::string pack(const std::string& name) {
    auto found = paths_.find(name);
    if (found != paths_.end()) return found->second;
    const std::filesystem::path root =
        std::filesystem::path(TREVIK_TEST_DATA_DIR).parent_path().parent_path().parent_path();
    std::ifstream in(root / "tools/packgen/examples" / (name + ".txt"));
    EXPECT_TRUE(in.good()) << name;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pg::PackSpec spec;
    std::string error;
    EXPECT_TRUE(pg::parse_description(text, spec, error)) << error;
    const std::string path = folder_.write(spec, name + ".trevik");
    paths_[name] = path;
    return path;
  }
  std::string dir() const { return folder_.path(""); }

 private:
  PackFolder folder_;
  std::map<std::string, std::string> paths_;
};

std::string forty_ids() {
  std::string ids;
  for (int i = 1; i <= 40; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  return ids;
}

struct CheckCase {
  const char* name;
  const char* pack;
  const char* running;
  bool mixed;  // three sessions or more: the mixed-step check follows
};

class ExampleBatchCheck : public testing::TestWithParam<CheckCase> {};

// The mixed-step check reads 2 x 4096 + 2048 + 3 ids at qwen35's chunk alignment and its rounds may
// decode up to 256 positions past them: the context holds them (the context its refusal names).
TEST_P(ExampleBatchCheck, Passes) {
  const CheckCase c = GetParam();
  ExamplePacks& packs = ExamplePacks::get();
  const RunResult r =
      run_program({TREVIK_ENGINE_BIN, "generate", "--model", packs.pack(c.pack), "--tokens", forty_ids(), "--max-new",
                   "4", "--max-running", c.running, "--max-context", "10499", "--diag-batch-check"},
                  packs.dir());
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("batch check: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 0 differ: PASSED\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DIFFERS"), std::string::npos) << r.out;
  if (c.mixed) {
    EXPECT_NE(r.out.find("mixed: a prompt of 10243 tokens read beside "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("its first window identical to the read alone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mixed-step check: "), std::string::npos) << r.out;
  }
}

// The hybrid pack's mixed-step check costs thousands of CPU-seconds on the emulated card: two slots only.
INSTANTIATE_TEST_SUITE_P(Sessions, ExampleBatchCheck,
                         ::testing::Values(CheckCase{"tiny2", "qwen35-tiny", "2", false},
                                           CheckCase{"tiny3", "qwen35-tiny", "3", true},
                                           CheckCase{"tiny4", "qwen35-tiny", "4", true},
                                           CheckCase{"hybrid2", "qwen35-hybrid", "2", false}),
                         [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The demo pack names its end-of-text tokens and carries the text tokenizer's tables: --serve needs
// no --eos-ids, a GEN request is served, and a GENT request's text is tokenized with the byte
// tokens and the two merges.
TEST(ExamplePacks, TheDemoPackServesWithoutEosIds) {
  ExamplePacks& packs = ExamplePacks::get();
  PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", packs.pack("qwen35-tiny"), "--ram-reserve-mib", "0"},
                           packs.dir() + "/serve.err"));
  const std::vector<std::string> head = engine.read_through("READY");
  ASSERT_FALSE(head.empty()) << engine.err();
  ASSERT_EQ(head.back().rfind("READY ", 0), 0u) << engine.err();
  const std::string text = "ab tab";
  engine.send("GEN 4 1,2,3,4,5\nGENT 4 " + std::to_string(text.size()) + "\n" + text);
  std::vector<std::string> lines;
  std::string line;
  int dones = 0;
  while (dones < 2 && engine.read_line(line)) {
    lines.push_back(line);
    if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR ", 0) == 0) ++dones;
  }
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  std::vector<std::string> done_lines;
  std::string pt;
  for (const std::string& l : lines) {
    if (l.rfind("DONE ", 0) == 0) done_lines.push_back(l);
    if (l.rfind("PT ", 0) == 0) pt = l;
  }
  ASSERT_EQ(done_lines.size(), 2u) << engine.err();
  EXPECT_EQ(done_lines[0].rfind("DONE 4 5 ", 0), 0u) << done_lines[0];
  // "ab tab": ab, then " tab" as Ġ t a b, which the merges (a b first) make Ġt and ab: three tokens.
  EXPECT_EQ(pt, "PT 3 4");
  EXPECT_EQ(done_lines[1].rfind("DONE 4 3 ", 0), 0u) << done_lines[1];
}

}  // namespace
}  // namespace trevik::test
