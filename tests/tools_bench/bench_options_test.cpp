// trevik-bench's command line: fields, every check's message, and --help with
// the engine's own flags appended.
#include "tools/bench/bench_options.h"

#include "fake_engine.h"

namespace trevik::tools::bench {
namespace {

// Runs the command-line parser on word lists and compares the fields it fills or the message it
// gives. This function puts the program name in front, as main would receive it, and message()
// folds its outcome into one string, so that the long table in Messages needs a single comparison
// for each case. BenchHelp instead starts the built program with a scripted engine, because help
// text, output streams and exit codes exist only there.
ParseOutcome parse(std::vector<std::string> words, BenchOptions& o, std::string& error) {
  words.insert(words.begin(), "trevik-bench");
  std::vector<const char*> argv;
  // The pointers are taken after the insertion above, since inserting may move the strings. They
  // stay valid through the call because words is this function's own copy.
  for (const std::string& w : words) argv.push_back(w.c_str());
  return parse_bench_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

// Success gives "ok" and help gives "help"; for other outcomes the parser's error text is
// returned, so a case can expect any of the three.
std::string message(std::vector<std::string> words) {
  BenchOptions o;
  std::string error;
  const ParseOutcome r = parse(std::move(words), o, error);
  return r == ParseOutcome::ok ? "ok" : r == ParseOutcome::help ? "help" : error;
}

TEST(BenchOptions, Fields) {
  BenchOptions o;
  std::string error;
  ASSERT_EQ(parse({"--model",
                   "m.trevik",
                   "-p",
                   "16k,,64k",
                   "-p",
                   "131k",
                   "-t",
                   "prose",
                   "-t",
                   "conv,struct",
                   "--set",
                   "--kv  int8",
                   "--set",
                   "--spec 3 --x y",
                   "--kld",
                   "5",
                   "--kv-resident",
                   "-0.5",
                   "--no-pool",
                   "--stats",
                   "--seed",
                   "18446744073709551615",
                   "-r",
                   "3",
                   "--quality-role",
                   "other",
                   "--",
                   "--vision",
                   "-h"},
                  o, error),
            ParseOutcome::ok)
      << error;
  EXPECT_EQ(o.model, "m.trevik");
  // Repeated -p options add up, and the empty piece in "16k,,64k" is skipped. A k is 1024, so 16k
  // is 16384, but 131k is taken as 131072 (128 x 1024) and not as 131 x 1024 = 134144.
  EXPECT_EQ(o.depths, (std::vector<int64_t>{16384, 65536, 131072}));
  // Unlike -p, a later -t replaces the earlier one: prose is gone.
  EXPECT_EQ(o.tests, (std::vector<std::string>{"conv", "struct"}));
  EXPECT_TRUE(o.tests_given && o.depths_given);
  // One --set may carry several pairs, split at any run of spaces. The pairs are kept apart from
  // engine_args.
  EXPECT_EQ(o.set_pairs, (std::vector<std::pair<std::string, std::string>>{
                             {"--kv", "int8"}, {"--spec", "3"}, {"--x", "y"}}));
  EXPECT_TRUE(o.kld);
  EXPECT_EQ(o.kld_chunks, 5);
  // Flags the bench does not know go to the engine in their given order. The value -0.5 stays with
  // its flag although it starts with a dash, and after "--" even -h is passed on instead of asking
  // for help.
  EXPECT_EQ(o.engine_args,
            (std::vector<std::string>{"--kv-resident", "-0.5", "--no-pool", "--stats", "--vision", "-h"}));
  EXPECT_EQ(o.seed, UINT64_MAX);
  EXPECT_EQ(o.repetitions, 3);
  EXPECT_EQ(o.quality_role, 1);
  // --quality-role alone sets this, without --quality; --community relies on such a mark to refuse
  // stray quality options.
  EXPECT_TRUE(o.quality_options_given);

  BenchOptions k;
  ASSERT_EQ(parse({"--model", "m", "--kld", "--kld-base", "b.bin", "--unknown", "3"}, k, error),
            ParseOutcome::ok);
  // The number after --kld is optional. Here another flag follows, so the count falls back to 20
  // and --kld-base is still read as its own option.
  EXPECT_EQ(k.kld_chunks, 20);
  EXPECT_EQ(k.kld_base, "b.bin");
  EXPECT_EQ(k.engine_args, (std::vector<std::string>{"--unknown", "3"}));
  EXPECT_EQ(message({"--hardware"}), "ok");
  // After "--" the model is the engine's argument, which is enough for the check that something
  // was given to run.
  EXPECT_EQ(message({"--", "--model", "m"}), "ok");
  EXPECT_EQ(message({"--model", "m", "--community", "--submitter", "alice"}), "ok");
  EXPECT_EQ(message({"--model", "m", "-h", "--bogus"}), "help");
}

// Each case is a command line and the one message it must give, so the table also fixes which
// check speaks first. An unknown flag with a single dash is refused, whereas one with two dashes
// goes to the engine. Limits are tried just outside their range: 0 and 257 for 1..256, 41
// characters for 40, and 18446744073709551616, one more than a 64-bit seed can hold. Whole numbers
// may have a leading space or plus sign, but nothing may follow the digits: " 0" and "+8" pass,
// "4096 " does not.
TEST(BenchOptions, Messages) {
  using W = std::vector<std::string>;
  // The preset's refusals differ only in the option they name, which stands between this text and
  // tail.
  const std::string preset = "--community runs the fixed preset: ";
  const std::string tail = " would make the row incomparable";
  const std::pair<W, std::string> cases[] = {
      {{}, "give --model FILE or engine arguments after --"},
      {{"-x"}, "unknown argument -x (see --help)"},
      {{"--model"}, "--model needs a value"},
      {{"--model", "m", "-p"}, "-p needs a value"},
      {{"--model", "m", "-p", "16k,0"}, "-p: bad depth 0"},
      {{"--model", "m", "-p", "12x"}, "-p: bad depth 12x"},
      {{"--model", "m", "--seed", "0"}, "--seed needs an integer >= 1"},
      {{"--model", "m", "--seed", "-3"}, "--seed needs an integer >= 1"},
      {{"--model", "m", "--seed", "7a"}, "--seed needs an integer >= 1"},
      {{"--model", "m", "--seed"}, "--seed needs an integer >= 1"},
      {{"--model", "m", "--seed", "18446744073709551616"}, "--seed needs an integer >= 1"},
      {{"--model", "m", "--quality-role", "user"}, "--quality-role takes assistant, other, or all"},
      {{"--model", "m", "--set", "--kv int8 --x"}, "--set takes FLAG VALUE pairs"},
      {{"--model", "m", "--community", "-t", "conv"}, preset + "-t / -p" + tail},
      {{"--model", "m", "--community", "-r", "2"}, preset + "-r" + tail},
      {{"--model", "m", "--community", "--quality", "q"}, preset + "--quality" + tail},
      {{"--model", "m", "--community", "--kld"}, preset + "--kld" + tail},
      {{"--model", "m", "--community", "--smoke"}, preset + "--quality / --kld options" + tail},
      {{"--model", "m", "--community", "--spec", "3"}, preset + "--spec" + tail},
      {{"--model", "m", "--community", "--engine", "e"}, preset + "--engine" + tail},
      {{"--model", "m", "--community", "--seed", "4"}, preset + "--seed" + tail},
      {{"--model", "m", "--community", "--no-windows"}, preset + "--no-windows" + tail},
      {{"--model", "m", "--community", "-o", "json"}, preset + "-o" + tail},
      {{"--community", "--submitter", "a"}, "--community needs --model FILE"},
      {{"--model", "m", "--community"}, "--community needs --submitter NAME, the name shown in the table"},
      {{"--model", "m", "--community", "--submitter", "your_name"},
       "--community needs --submitter NAME, the name shown in the table"},
      {{"--model", "m", "--community", "--submitter", " \t"},
       "--community needs --submitter NAME, the name shown in the table"},
      {{"--model", "m", "--community", "--submitter", std::string(41, 'a')},
       "--submitter must be at most 40 characters"},
      {{"--model", "m", "--community", "--submitter", "a b"},
       "--submitter must be one name with no spaces or control characters"},
      {{"--model", "m", "--community", "--submitter", "a\x01"},
       "--submitter must be one name with no spaces or control characters"},
      {{"--model", "m", "--community-dir", "d"}, "--community-dir needs --community"},
      {{"--model", "m", "-r", "abc"}, "-r needs N >= 1"},
      {{"--model", "m", "-o", "csv"}, "-o takes md or json"},
      {{"--model", "m", "--kld", "0"}, "--kld and --kld-t need values >= 1"},
      {{"--model", "m", "--kld-t", "0"}, "--kld and --kld-t need values >= 1"},
      {{"--model", "m", "--quality-top", "257"}, "--quality-top needs a value in 1..256"},
      {{"--model", "m", "--quality-top", "0"}, "--quality-top needs a value in 1..256"},
      {{"--model", "m", "--quality-max-context", "1"}, "--quality-max-context needs a value >= 2"},
      {{"--model", "m", "--quality-boot", "-1"}, "--quality-boot needs a value >= 0"},
      // counts that are not whole numbers (a word once read as 0, "2x" as 2)
      {{"--model", "m", "--quality-boot", "many"}, "--quality-boot needs a value >= 0"},
      {{"--model", "m", "--quality-boot", "20x"}, "--quality-boot needs a value >= 0"},
      {{"--model", "m", "-r", "2x"}, "-r needs N >= 1"},
      {{"--model", "m", "--quality-top", "8k"}, "--quality-top needs a value in 1..256"},
      {{"--model", "m", "--quality-max-context", "4096 "}, "--quality-max-context needs a value >= 2"},
      {{"--model", "m", "--kld-t", "3.5"}, "--kld and --kld-t need values >= 1"},
      {{"--model", "m", "--quality-boot", " 0", "--quality-top", "+8", "-r", "2"}, "ok"},
      {{"--model", "m", "-t", "conv,chat"}, "-t: unknown fixture chat (conv, struct, prose, grammar)"},
      // Engine flags with --community are refused later, after a plan run.
      {{"--model", "m", "--community", "--kv", "fp8"}, "ok"},
  };
  for (const auto& [words, want] : cases) {
    // The words are joined only for the failure message, so that a failing case shows its command
    // line.
    std::string joined;
    for (const std::string& w : words) joined += w + " ";
    EXPECT_EQ(message(words), want) << joined;
  }
}

class BenchHelp : public test::FakeEngineTest {};

TEST_F(BenchHelp, AppendsTheEngineFlags) {
  // The scripted engine writes its help to both streams, and the checks below want both texts in
  // the bench's standard output.
  script("[help]\nerr   --fake-flag N    a flag only the fake engine has\nout on stdout\n");
  // The last --engine wins, and it comes after -h: the parser must read on past the help flag to
  // learn which engine to ask.
  const test::RunResult r =
      test::run_program({TREVIK_BENCH_BIN, "--engine", "x", "-h", "--engine", fake}, tree.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("trevik-bench - the standard benchmark", 0), 0u);
  EXPECT_TRUE(test::contains(r.out, "\nEngine flags (passed to trevik):\n"));
  EXPECT_TRUE(test::contains(r.out, "  --fake-flag N    a flag only the fake engine has\n"));
  EXPECT_TRUE(test::contains(r.out, "on stdout\n"));
  EXPECT_TRUE(test::contains(r.out, "fixtures (--fixtures DIR, default "));
  // The engine was started with --help and nothing else; the bench's own arguments were not passed
  // on.
  EXPECT_EQ(runs().at(0).args, (std::vector<std::string>{"--help"}));

  // Without an engine file: the usage alone, still 0.
  const test::RunResult alone =
      test::run_program({TREVIK_BENCH_BIN, "--help", "--engine", tree.path("none")}, tree.path());
  EXPECT_EQ(alone.code, 0);
  EXPECT_FALSE(test::contains(alone.out, "Engine flags"));
  // A bad command line ends with code 2 and its message on standard error, under the program's
  // name. The depth 0k is 0 x 1024 = 0, which is refused like a plain 0.
  const test::RunResult bad = test::run_program({TREVIK_BENCH_BIN, "-p", "0k"}, tree.path());
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "trevik-bench: error: -p: bad depth 0k\n");
}

}  // namespace
}  // namespace trevik::tools::bench
