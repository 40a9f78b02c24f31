// The community run end to end: trevik-bench copied beside the scripted engine
// (the preset takes the engine beside the program), three engines, the row file.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_engine.h"
#include "tools/bench/community_row.h"

namespace trevik::tools::bench {
namespace {

// Gives each test a temporary tree with the program and the scripted engine side by side in bin,
// plus four small token files in fx. The base SetUp runs first, before its members are used here.
class CommunityBench : public test::FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    std::filesystem::create_directories(tree.path("bin"));
    std::filesystem::copy_file(TREVIK_BENCH_BIN, tree.path("bin/trevik-bench"));
    std::filesystem::copy_file(fake, tree.path("bin/trevik"));
    tree.write("fx/conv.ids", "1,2\n");
    tree.write("fx/struct.ids", "3\n");
    tree.write("fx/prose.ids", "4\n");
    tree.write("fx/prefill.ids", "5\n6,7\n8\n");
  }
  // Writes the engine's script and then runs the program. The serve_info text becomes the engine's
  // INFO line, which is how a test picks the state the run is judged on.
  test::RunResult bench(const std::string& serve_info, std::vector<std::string> extra = {}) {
    // Each GEN is answered with 100 tokens, a prompt of 16388 tokens, 4000 ms of prefill and 1000
    // ms of decoding. Only the first answer in a serve has draft counts, 10 accepted of 20.
    script(
        "[plan]\nout {\"arch\":\"qwen4exp\",\"model\":\"Qwen-MoE\",\"community_kv\":\"q8\"}\n"
        "[serve]\nout INFO " +
        serve_info +
        "\nout READY 100 stop\n"
        "expect GEN\nout DONE 100 16388 4000 1000 length 10 20\n"
        "expect GEN\nout DONE 100 16388 4000 1000 length 0 0\n"
        "expect GEN\nout DONE 100 16388 4000 1000 length 0 0\n");
    std::vector<std::string> args{tree.path("bin/trevik-bench"),
                                  "--community",
                                  "--submitter",
                                  "Tester",
                                  "--model",
                                  tree.path("m.pack"),
                                  "--fixtures",
                                  tree.path("fx"),
                                  "--community-dir",
                                  tree.path("community")};
    // The extra arguments come last, so a test can end the command line with "--" and what follows
    // it.
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_program(args, tree.path());
  }
};

TEST_F(CommunityBench, WritesTheRowAndKeepsNotes) {
  // A spill_bytes of 0 is what lets the run pass; the refusal test below leaves the key out.
  const std::string info = "spill_bytes=0 kv=int8 quant=Q4 gpus=0000:01:00.0";
  const test::RunResult r = bench(info);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  int serves = 0;
  for (const test::FakeRun& run : runs()) {
    // The planning call is recorded as a run too and is skipped, since only serve runs carry the
    // arguments checked here.
    if (run.mode != "serve") continue;
    ++serves;
    // The plan line says q8 for community_kv, while the serve command must say int8.
    EXPECT_NE(std::find(run.args.begin(), run.args.end(), "int8"), run.args.end());  // the chosen KV format
    EXPECT_EQ(std::find(run.args.begin(), run.args.end(), "--draft-log"), run.args.end());
  }
  EXPECT_EQ(serves, 3);
  // 16388 tokens in 4.0 s make 4097.0 t/s. Three decode runs of 100 tokens in 1.0 s each add up to
  // 300 tokens in 3.0 s.
  EXPECT_TRUE(test::contains(r.out,
                             "\ncommunity-1: prefill 16K 4097.0 t/s (4.0 s), prefill 64K 4097.0 t/s (4.0 s), "
                             "decode 100.0 t/s (300 tokens in 3.0 s), each measured cold\n"))
      << r.out;
  EXPECT_TRUE(test::contains(r.out, "\nCOMMUNITY ROW:\n{\n  \"submitter\": \"Tester\",\n")) << r.out;
  EXPECT_TRUE(test::contains(r.out, "  \"accept_conv_pct\": 50.0,\n")) << r.out;
  // The folder is the model name in lower case, Qwen-MoE becoming qwen-moe. The file name holds
  // the setup ID, so the folder is listed instead of naming the file.
  const auto files = std::filesystem::directory_iterator(tree.path("community/runs/qwen-moe"));
  std::string path;
  for (const auto& entry : files) path = entry.path().string();
  ASSERT_FALSE(path.empty());
  // A note added by hand survives the next run of the same setup.
  std::string text = test::slurp(path);
  // The file ends with a newline, a brace and a newline. Three characters back is just after the
  // last value, where a comma and a new key keep the JSON valid.
  text.insert(text.size() - 3, ",\n  \"notes\": \"caf\\u00e9\"");
  // tree.write takes a path inside the tree, so the root and its slash are cut off.
  tree.write(path.substr(tree.path().size() + 1), text);
  tree.write("record.txt", "");
  const test::RunResult again = bench(info);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(test::contains(again.err, "its notes were kept: \"caf\xC3\xA9\"")) << again.err;
  EXPECT_TRUE(test::contains(test::slurp(path), "  \"notes\": \"caf\xC3\xA9\"\n}\n"));
}

TEST_F(CommunityBench, Refusals) {
  // Without spill_bytes the SSD check has nothing to go on, and a missing report is refused rather
  // than read as zero.
  const test::RunResult spill = bench("kv=int8 gpus=0000:01:00.0");
  EXPECT_EQ(spill.code, 1);
  EXPECT_TRUE(test::contains(spill.err,
                             "the engine did not report where the experts live; cannot check for SSD spill"));
  const test::RunResult lossy = bench("lossy=kv4 spill_bytes=0 kv=int8 gpus=0000:01:00.0");
  EXPECT_EQ(lossy.code, 1);
  EXPECT_TRUE(test::contains(lossy.err, "the engine runs with flags that change the model's output (kv4)."));
  // The engine report is acceptable here. The refusal concerns only the row, so the measurements
  // have already been made and the table appears although the exit code is 1.
  const test::RunResult label = bench("spill_bytes=0 kv=int8 gpus=0000:01:00.0", {"--power-label", "300"});
  EXPECT_EQ(label.code, 1);
  EXPECT_TRUE(
      test::contains(label.err, "cannot write the community row: --power-label is for an integrated GPU"));
  EXPECT_TRUE(test::contains(label.out, "| tg conv "));  // the table is still printed
  // Exit code 2 marks a command line that is not accepted, as opposed to 1 for a run that is
  // refused.
  const test::RunResult args = bench("", {"--", "--kv", "q4"});
  EXPECT_EQ(args.code, 2);
}

}  // namespace
}  // namespace trevik::tools::bench
