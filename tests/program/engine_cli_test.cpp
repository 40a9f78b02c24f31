// The engine program itself: fixed outputs, every flag check with its message
// and exit code, start-up's refusals and the module-loading mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "engine_program.h"
#include "platform/file.h"

namespace trevik::test {
namespace {

// Runs the engine as a separate program with a list of flags and checks its exit code, stdout and
// stderr, which come back together in a RunResult. The plain tests need no model file and look at
// the flags alone. Those on the EnginePacks fixture first write a small pack into a temporary
// tree, then pass its path with --model, so the run gets as far as that pack allows. In these
// tests code 2 goes with refused arguments or a refused pack, and code 1 with a run that got past
// them and then failed.
RunResult engine(const std::vector<std::string>& flags) {
  // Made on the first call and kept until the process ends, so the runs of all tests share this
  // tree. The packs are written elsewhere, in the fixture's own tree.
  static TempTree tree;
  std::vector<std::string> args{kEngine};
  // The program comes first and the flags follow in the order given; some cases depend on that
  // order, such as a bad value before or after --help.
  args.insert(args.end(), flags.begin(), flags.end());
  return run_program(args, tree.path());
}

TEST(EngineProgram, Version) {
  const RunResult r = engine({"--version"});
  EXPECT_EQ(r.code, 0);
  // The whole output is compared, newline included, so a change of version has to change this text
  // too.
  EXPECT_EQ(r.out, "v0.7.1\n");
  EXPECT_EQ(r.err, "");
}

TEST(EngineProgram, ListFlags) {
  const RunResult r = engine({"--list-flags"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, slurp(std::string(TREVIK_TEST_DATA_DIR) + "/flag_names.txt"));
  // The comparison above would still pass if the data file were rewritten from a shortened output;
  // the fixed count would not. A new flag therefore changes both flag_names.txt and this number.
  EXPECT_EQ(lines_of(r.out).size(), 144u);
}

TEST(EngineProgram, VersionAndFlagListOnlyAlone) {
  for (const char* word : {"--version", "--list-flags"}) {
    // --serve is a known flag, so the error has to name the first word: --version and --list-flags
    // are accepted only as the sole argument, and otherwise count as unknown.
    const RunResult r = engine({word, "--serve"});
    EXPECT_EQ(r.code, 2) << word;
    EXPECT_EQ(r.out, "") << word;
    // at(0) throws when stderr is empty, which GoogleTest reports as a failure of this test
    // instead of reading past the end.
    EXPECT_EQ(lines_of(r.err).at(0), std::string("trevik: error: unknown argument: ") + word);
  }
}

TEST(EngineProgram, HelpOnStderrOnly) {
  for (const char* flag : {"--help", "-h"}) {
    const RunResult r = engine({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same idiom checks prefixes in the tests below.
    EXPECT_EQ(r.err.rfind("trevik serve --config FILE", 0), 0u);
    EXPECT_NE(r.err.find("(default 8192)"), std::string::npos);
  }
}

TEST(EngineProgram, MissingModel) {
  const RunResult r = engine({"--tokens", "1,2"});
  EXPECT_EQ(r.code, 2);
  // One search text spans two lines, so it also pins the order: the error first, the help directly
  // under it. The prefix here is "trevik generate", not the plain "trevik" of the errors found
  // while reading single flags.
  EXPECT_NE(r.err.find("trevik generate: error: --model FILE.trevik is required\ntrevik serve --config FILE"),
            std::string::npos);
}

// FlagChecks builds on this: since --gpu-plan ends with code 0 without a model, a row that adds it
// can fail only through the flag under test.
TEST(EngineProgram, GpuPlanNeedsNoModel) {
  const RunResult r = engine({"--gpu-plan"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.front(), '{');
}

// One flag check: the arguments, the exit code and the error line (empty: no
// error line at all). Accepted values end with --gpu-plan, which needs no model.
struct FlagCase {
  std::vector<std::string> args;
  int code;
  // Compared in full with the first error line, prefix included, so a row also fixes whether the
  // message starts with "trevik:" or "trevik generate:".
  std::string error;
};

// Where a row tests a missing value, the flag stands last and --gpu-plan before it; the other way
// round, --gpu-plan would be taken as the value. --trace-ring and --gap-warnings may go without a
// value, so they are accepted with --gpu-plan right behind them. Rows refused while the arguments
// are still being read can leave --gpu-plan out.
TEST(EngineProgram, FlagChecks) {
  // Many values sit on either side of a limit. 2147483648 is 2^31, one more than an int holds, so
  // --pool-workers calls it no number, while 1025 is read and then fails the range. 8796093022208
  // MiB is 2^43 MiB, or 2^63 bytes, one step past a signed 64-bit byte count; 17179869184 GiB is
  // 2^64 bytes. The number rules differ by flag: --max-new takes "+5" and " 7", but
  // --checkpoint-pool-mib refuses "+4".
  const std::vector<FlagCase> cases = {
      // values missing
      {{"--model"}, 2, "trevik: error: --model needs a value"},
      {{"--gpu-plan", "--tokens"}, 2, "trevik: error: --tokens needs a value"},
      {{"--gpu-plan", "--trace-dir"}, 2, "trevik: error: --trace-dir needs a value"},
      {{"--gpu-plan", "--max-new"}, 2, "trevik: error: --max-new needs a value"},
      // atoi-style numbers refuse words
      {{"--max-new", "abc", "--gpu-plan"}, 2, "trevik: error: --max-new needs a number"},
      {{"--stall-seconds", "abc", "--gpu-plan"}, 2, "trevik: error: --stall-seconds needs a number"},
      {{"--max-context", "12x", "--gpu-plan"}, 2, "trevik: error: --max-context needs a number"},
      {{"--top-k", "", "--gpu-plan"}, 2, "trevik: error: --top-k needs a number"},
      {{"--pool-workers", "2147483648", "--gpu-plan"}, 2, "trevik: error: --pool-workers needs a number"},
      {{"--pool-workers", "1025", "--gpu-plan"}, 2, "trevik: error: --pool-workers 1025: 0 (automatic) to 1024 workers"},
      {{"--pool-workers", "-1", "--gpu-plan"}, 2, "trevik: error: --pool-workers -1: 0 (automatic) to 1024 workers"},
      {{"--pool-workers", "1024", "--gpu-plan"}, 0, ""},
      {{"--pool-workers", "0", "--gpu-plan"}, 0, ""},
      {{"--expert-cache", "lots", "--gpu-plan"}, 2, "trevik: error: --expert-cache needs a number"},
      {{"--image-at", "x", "--gpu-plan"}, 2, "trevik: error: --image-at needs a number"},
      {{"--max-new", "+5", "--gpu-plan"}, 0, ""},
      // counts below 0 (a negative --max-new once gave no tokens and a clean exit)
      {{"--max-new", "-1", "--gpu-plan"}, 2, "trevik: error: --max-new -1: a count of tokens, 0 or more"},
      {{"--max-context", "-8192", "--gpu-plan"}, 2, "trevik: error: --max-context -8192: a count of positions, 0 or more"},
      {{"--top-k", "-5", "--gpu-plan"}, 2, "trevik: error: --top-k -5: a count of candidates, 0 = every token"},
      {{"--max-new", "0", "--max-context", "0", "--top-k", "0", "--gpu-plan"}, 0, ""},
      {{"--max-new", " 7", "--gpu-plan"}, 0, ""},
      {{"--expert-cache", "auto", "--gpu-plan"}, 0, ""},
      // tokens
      {{"--tokens", "1,x", "--gpu-plan"},
       2,
       "trevik: error: invalid token id: expected an integer in [0, 2147483647]"},
      {{"--tokens", ",", "--gpu-plan"}, 2, "trevik: error: token list was empty"},
      {{"--tokens", "1", "--tokens", "2"}, 2, "trevik: error: supply one token input only"},
      {{"--tokens", "1", "--tokens-file", "x.ids"}, 2, "trevik: error: supply one token input only"},
      {{"--tokens-file", "/nonexistent/t.ids"}, 2, "trevik: error: cannot open token file"},
      {{"--eos-ids", "-1", "--gpu-plan"},
       2,
       "trevik: error: --eos-ids: invalid token id: expected an integer in [0, 2147483647]"},
      // seed
      {{"--seed", "18446744073709551615", "--gpu-plan"}, 0, ""},
      {{"--seed", "18446744073709551616", "--gpu-plan"},
       2,
       "trevik: error: --seed needs an unsigned 64-bit integer"},
      {{"--seed", "-1", "--gpu-plan"}, 2, "trevik: error: --seed needs an unsigned 64-bit integer"},
      {{"--seed", "12ab", "--gpu-plan"}, 2, "trevik: error: --seed needs an unsigned 64-bit integer"},
      {{"--seed", "", "--gpu-plan"}, 2, "trevik: error: --seed needs an unsigned 64-bit integer"},
      // top-p and temperature
      {{"--top-p", "1", "--gpu-plan"}, 0, ""},
      {{"--top-p", "0", "--gpu-plan"}, 2, "trevik: error: --top-p needs a finite number in (0, 1]"},
      {{"--top-p", "1.5", "--gpu-plan"}, 2, "trevik: error: --top-p needs a finite number in (0, 1]"},
      {{"--top-p", "0.5x", "--gpu-plan"}, 2, "trevik: error: --top-p needs a finite number in (0, 1]"},
      {{"--top-p", "nan", "--gpu-plan"}, 2, "trevik: error: --top-p needs a finite number in (0, 1]"},
      {{"--temperature", "0", "--gpu-plan"}, 0, ""},
      {{"--temperature", "-0.1", "--gpu-plan"}, 2, "trevik: error: --temperature needs a finite number >= 0"},
      {{"--temperature", "inf", "--gpu-plan"}, 2, "trevik: error: --temperature needs a finite number >= 0"},
      // on or off
      {{"--grammar", "yes", "--gpu-plan"}, 2, "trevik: error: --grammar: on or off"},
      {{"--more-samplers", "On", "--gpu-plan"}, 2, "trevik: error: --more-samplers: on or off"},
      {{"--kv-pool", "maybe", "--gpu-plan"}, 2, "trevik: error: --kv-pool: on or off"},
      {{"--grammar", "on", "--more-samplers", "off", "--gpu-plan"}, 0, ""},
      // pool and budget
      {{"--pool-affinity", "pcores", "--gpu-plan"}, 0, ""},
      {{"--pool-affinity", "fast", "--gpu-plan"},
       2,
       "trevik generate: error: unknown --pool-affinity value 'fast' (expected auto, p-cores, or all)"},
      {{"--resident-budget-gib", "0", "--gpu-plan"},
       2,
       "trevik generate: error: --resident-budget-gib needs a finite number > 0"},
      {{"--resident-budget-gib", "17179869184", "--gpu-plan"},
       2,
       "trevik generate: error: --resident-budget-gib needs a finite number > 0"},
      {{"--resident-budget-gib", "1.5", "--gpu-plan"}, 0, ""},
      // bounded integers
      {{"--conversation-cache-mib", "8796093022207", "--gpu-plan"}, 0, ""},
      {{"--conversation-cache-mib", "8796093022208", "--gpu-plan"},
       2,
       "trevik: error: --conversation-cache-mib needs a nonnegative integer within range"},
      {{"--conversation-cache-slots", "2147483647", "--gpu-plan"}, 0, ""},
      {{"--conversation-cache-slots", "2147483648", "--gpu-plan"},
       2,
       "trevik: error: --conversation-cache-slots needs a nonnegative integer within range"},
      {{"--conversation-cache-min-tokens", "-1", "--gpu-plan"},
       2,
       "trevik: error: --conversation-cache-min-tokens needs a nonnegative integer within range"},
      {{"--checkpoint-pool-mib", "+4", "--gpu-plan"},
       2,
       "trevik: error: --checkpoint-pool-mib needs a nonnegative integer within range"},
      {{"--conversation-cache-min-free-mib", "1e3", "--gpu-plan"},
       2,
       "trevik: error: --conversation-cache-min-free-mib needs a nonnegative integer within range"},
      {{"--conversation-cache-disk-mib", "", "--gpu-plan"},
       2,
       "trevik: error: --conversation-cache-disk-mib needs a nonnegative integer within range"},
      {{"--ram-reserve-mib", "x", "--gpu-plan"},
       2,
       "trevik: error: --ram-reserve-mib needs a nonnegative integer within range"},
      {{"--conversation-cache-eviction", "fifo", "--gpu-plan"},
       2,
       "trevik: error: --conversation-cache-eviction: lru or value"},
      {{"--conversation-cache-eviction", "value", "--gpu-plan"}, 0, ""},
      // tracing
      {{"--trace-ring", "--gpu-plan"}, 0, ""},
      {{"--trace-ring", "61", "--gpu-plan"}, 2, "trevik: error: --trace-ring: SECONDS in (0, 60]"},
      {{"--trace-ring=0", "--gpu-plan"}, 2, "trevik: error: --trace-ring: SECONDS in (0, 60]"},
      {{"--trace-ring=", "--gpu-plan"}, 2, "trevik: error: --trace-ring: SECONDS in (0, 60]"},
      {{"--gap-warnings", "--gpu-plan"}, 0, ""},
      {{"--gap-warnings=", "--gpu-plan"}, 2, "trevik: error: --gap-warnings: N > 0 or all"},
      {{"--gap-warnings", "-5", "--gpu-plan"}, 2, "trevik: error: --gap-warnings: N > 0 or all"},
      {{"--gap-warnings=all", "--gpu-plan"}, 0, ""},
      {{"--gpu-plan", "--trace-gap-ms"}, 2, "trevik: error: --trace-gap-ms: MS is a finite number > 0"},
      {{"--trace-gap-ms", "0", "--gpu-plan"}, 2, "trevik: error: --trace-gap-ms: MS is a finite number > 0"},
      {{"--trace-gap-ms=25", "--gpu-plan"}, 0, ""},
      // checks after the last argument
      {{"--stall-seconds", "-1", "--gpu-plan"},
       2,
       "trevik: error: --stall-seconds -1: a count of seconds, 0 = never"},
      {{"--kv-pool", "off", "--gpu-plan"},
       2,
       "trevik: error: --kv-pool off takes --max-running 2 or more; with one slot leave it out (the default "
       "pool "
       "backs the slot's KV as its conversation grows)"},
      {{"--max-running", "2", "--gpu-plan"}, 2, "trevik: error: --max-running 2: this model runs one slot"},
      // unknown arguments and model flags without a family
      {{"--frobnicate"}, 2, "trevik: error: unknown argument: --frobnicate"},
      {{"--spec", "4", "--gpu-plan"}, 2, "trevik: error: unknown argument: --spec"},
      // arguments are read in order: the bad value is refused before --help
      {{"--top-p", "2", "--help"}, 2, "trevik: error: --top-p needs a finite number in (0, 1]"},
      {{"--help", "--top-p", "2"}, 0, ""},
  };
  for (const FlagCase& c : cases) {
    std::string shown;
    // The quotes keep an empty argument visible in a failure message: the empty --top-k row shows
    // as '--top-k' '' '--gpu-plan'.
    for (const std::string& a : c.args) shown += " '" + a + "'";
    const RunResult r = engine(c.args);
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    std::string first_error;
    for (const std::string& line : lines_of(r.err)) {
      // Matches both prefixes and passes over warnings and help text. If no line matches,
      // first_error stays empty, which is just what the accepted rows expect.
      if (line.find(": error: ") != std::string::npos) {
        first_error = line;
        break;
      }
    }
    EXPECT_EQ(first_error, c.error) << shown;
  }
}

TEST(EngineProgram, RamGuardWarningForAServer) {
  // No model is given, so this run cannot serve; only the warning is checked, not the exit code.
  RunResult r = engine({"--serve", "--ram-reserve-mib", "0"});
  EXPECT_NE(
      r.err.find("trevik: warning: RAM guard off (--ram-reserve-mib 0): low RAM can stop the engine or the "
                 "machine"),
      std::string::npos);
  // The same flags with --gpu-plan only print a plan, so the warning has to stay away.
  r = engine({"--serve", "--ram-reserve-mib", "0", "--gpu-plan"});
  EXPECT_EQ(r.err.find("RAM guard off"), std::string::npos);
}

// GoogleTest builds a new fixture object for each test, so each one has its own tree and names
// such as q.trevik can be used again in another test.
class EnginePacks : public testing::Test {
 protected:
  TempTree tree;
  // Writes a pack from just an architecture name and a vocabulary, a JSON object of token text to
  // id; an empty string stands for no vocabulary. Shape values such as the embedding length are
  // not passed, and several tests rely on the load stopping there.
  std::string pack(const std::string& name, const std::string& arch, const std::string& vocab = "") {
    std::string error;
    const std::string path = tree.path(name);
    // EXPECT, because the ASSERT macros return without a value and this method returns a string.
    // After a failed write the test goes on with the path, so the first failure reported is the
    // one to read.
    EXPECT_TRUE(write_arch_pack(path, arch, vocab, error)) << error;
    return path;
  }
};

TEST_F(EnginePacks, UnknownArchitectureIsNamed) {
  const std::string p = pack("m.trevik", "mystery7");
  const RunResult r = engine({"--model", p, "--tokens", "1"});
  EXPECT_EQ(r.code, 2);
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  // The comparison stops at "(known: ", so registering another adapter does not break this test.
  EXPECT_EQ(lines[0].rfind(
                "trevik: error: --model: architecture is 'mystery7', no model adapter is registered for it "
                "(known: ",
                0),
            0u)
      << r.err;
  // The model was given, even if it cannot be used, so the message for a missing one would
  // mislead.
  EXPECT_EQ(r.err.find("--model FILE.trevik is required"), std::string::npos);
}

TEST_F(EnginePacks, UnknownArchitectureGivenAsAValueStillNamed) {
  // "--help" as another flag's value: no help is printed, the second lookup names the architecture.
  const std::string p = pack("m.trevik", "mystery8");
  const RunResult r = engine({"--model", p, "--ppl-out", "--help"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--model: architecture is 'mystery8'"), std::string::npos) << r.err;
}

TEST_F(EnginePacks, UnreadablePack) {
  const std::string missing = tree.path("none.trevik");
  RunResult r = engine({"--model", missing});
  EXPECT_EQ(r.code, 2);
  // Only the prefix is fixed; the reason after it is left open.
  EXPECT_EQ(lines_of(r.err).at(0).rfind("trevik: error: --model: ", 0), 0u) << r.err;
  // With --help the help text still prints and the run ends well.
  r = engine({"--model", missing, "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("trevik serve --config FILE", 0), 0u) << r.err;
  tree.write("junk.trevik", "not a pack at all");
  // Here the help flag comes before the model and in the run above after it: an unusable pack does
  // not stop the help in either order. A bad flag value read before --help does, as FlagChecks
  // shows.
  r = engine({"-h", "--model", tree.path("junk.trevik")});
  EXPECT_EQ(r.code, 0) << r.err;
  // Unknown architecture with --help: the help as well.
  r = engine({"--model", pack("u.trevik", "mystery9"), "--help"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(EnginePacks, KnownFamilyReachesItsCheck) {
  const std::string p = pack("q.trevik", "glm5-next", R"({"<|endoftext|>": 3, "<|im_end|>": 4})");
  const RunResult r = engine({"--model", p, "--tokens", "1,2"});
  // Code 1, not 2: the architecture is known and the arguments are good, so the run ends only when
  // the family looks for a shape value that this pack lacks.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: missing or zero glm5-next.embedding_length"), std::string::npos)
      << r.err;
}

// A draft log that cannot be opened is refused before the start (the log once went nowhere, without
// a word); one that can goes on to the family's own check, with the file in place.
TEST_F(EnginePacks, DraftLogThatCannotBeOpenedIsRefused) {
  const std::string p = pack("q.trevik", "glm5-next", R"({"<|endoftext|>": 3, "<|im_end|>": 4})");
  // Two ways to fail: a file in a folder that was not made, and a path that names no file inside
  // the tree.
  for (const std::string& log : {tree.path("no/such/folder/d.log"), tree.path("")}) {
    const RunResult r = engine({"--model", p, "--tokens", "1,2", "--draft-log", log});
    EXPECT_EQ(r.code, 1) << log;
    EXPECT_NE(r.err.find("trevik: error: --draft-log " + log + ": cannot open it to append to\n"), std::string::npos)
        << r.err;
    // The family's check would fail on this pack too, so the absence of its message shows that the
    // log was tried first.
    EXPECT_EQ(r.err.find("embedding_length"), std::string::npos) << r.err;
  }
  const std::string log = tree.path("d.log");
  const RunResult r = engine({"--model", p, "--tokens", "1,2", "--draft-log", log});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: missing or zero glm5-next.embedding_length"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--draft-log"), std::string::npos) << r.err;
  // Starts at 1 so that the 0 below must come from file_size: the log was created by opening it
  // and nothing was written to it.
  uint64_t size = 1;
  EXPECT_TRUE(platform::file_size(log, size));
  EXPECT_EQ(size, 0u);
}

TEST_F(EnginePacks, EndIdsRequiredForStopEos) {
  const std::string p = pack("q.trevik", "qwen4exp", R"({"a": 1})");
  RunResult r = engine({"--model", p, "--tokens", "1", "--stop-eos"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("trevik: error: this pack names no end-of-text token: give --eos-ids"),
            std::string::npos)
      << r.err;
  r = engine({"--model", p, "--tokens", "1", "--stop-eos", "--eos-ids", "1"});
  // This pack still has no shape and may fail later for that, so only the absence of this one
  // refusal is checked, not the exit code.
  EXPECT_EQ(r.err.find("names no end-of-text token"), std::string::npos) << r.err;
  // No vocabulary at all: a warning, and the same refusal.
  r = engine({"--model", pack("n.trevik", "qwen4exp"), "--tokens", "1", "--stop-eos"});
  EXPECT_NE(r.err.find("trevik: warning: the pack's vocabulary cannot be read ("), std::string::npos)
      << r.err;
  EXPECT_EQ(r.code, 2);
}

TEST_F(EnginePacks, GpuPlanNamesTheModel) {
  // A pack that matches the known-model row of Qwen4-35B-A3B.
  tools::packgen::PackSpec spec;
  // Built with packgen directly because pack() takes no shape values. The shape keys carry the
  // architecture name as their prefix.
  spec.gguf_kv.emplace_back("general.architecture", tools::packgen::kv_string("qwen4exp"));
  spec.gguf_kv.emplace_back("qwen4exp.block_count", tools::packgen::kv_u32(40));
  spec.gguf_kv.emplace_back("qwen4exp.embedding_length", tools::packgen::kv_u32(2048));
  spec.gguf_kv.emplace_back("qwen4exp.expert_count", tools::packgen::kv_u32(256));
  const std::string path = tree.path("k.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(spec, path, error)) << error;
  RunResult r = engine({"--model", path, "--gpu-plan"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"arch\":\"qwen4exp\",\"model\":\"Qwen4-35B-A3B\""), std::string::npos) << r.out;
  // An unknown shape of a known architecture: no model name.
  r = engine({"--model", pack("u.trevik", "hy_v4_flash"), "--gpu-plan"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The plan prints its own name for the architecture: the pack says hy_v4_flash, the plan
  // hy4flash. The model field stays in the output, as an empty string.
  EXPECT_NE(r.out.find("\"arch\":\"hy4flash\",\"model\":\"\""), std::string::npos) << r.out;
}

TEST_F(EnginePacks, ServeOfAnUnloadableFamilyEndsAtTheLoad) {
  // qwen4exp starts itself: a pack without its shape ends that start before anything serves.
  const std::string p = pack("q.trevik", "qwen4exp", R"({"<|im_end|>": 4})");
  const RunResult r = engine({"--model", p, "--serve"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("trevik: error: " + p + ": no qwen4exp.expert_count and no qwen4exp.feed_forward_length"),
            std::string::npos)
      << r.err;
  // An exit code alone would not show when the run failed; without READY on stdout it did not
  // announce itself as serving first.
  EXPECT_EQ(r.out.find("READY"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace trevik::test
