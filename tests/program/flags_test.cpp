// The flag parser in process, for what needs a family: the hand-off of
// unknown flags, slot settlement, option finishing and lossy warnings. The
// engine's own flag checks run against the program itself (engine_cli_test).
#include "program/flags.h"

#include <gtest/gtest.h>

#include "core/memory_figures.h"
#include "model/loaded_model.h"
#include "platform/trace_settings.h"

namespace trevik::program {
namespace {

// A configurable family for the parser tests. The public fields steer its answers: slots_default
// and slots_max feed slot settlement, refuse_finish makes the last step fail, and finish_calls
// shows whether that step ran. Methods the parser tests do not look at return empty values.
class FlagFamily : public model::ModelAdapter {
 public:
  int32_t slots_default = 4;
  int32_t slots_max = 4;
  bool refuse_finish = false;
  // Mutable because finish_options is const in the adapter interface but still has to count its
  // calls.
  mutable int finish_calls = 0;

  const char* name() const override { return "flagfam"; }
  std::string check(const model::GgufFile&) const override { return {}; }
  model::ModelFacts model_info(const model::GgufFile&) const override { return {}; }
  std::unique_ptr<model::LoadedModel> make_model() const override { return nullptr; }
  std::pair<std::string, std::string> vocab_source() const override { return {}; }
  model::GpuModeLimits gpu_modes() const override { return {}; }
  const char* pretokenizer() const override { return ""; }
  int32_t max_slots() const override { return slots_max; }
  int32_t default_slots(const model::CommonOptions&) const override { return slots_default; }
  // True means the flag was handled and false hands it back, which the parser reports as an
  // unknown argument. A handled flag can still end the run: exit_code left alone lets parsing go
  // on, while a value such as 2 or 3 becomes the status of the whole parse.
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override {
    if (flag == "--spec") {
      // The check comes before take(), so a "--spec" at the end of the line gives code 2 and does
      // not read past the arguments.
      if (!cursor.has_next()) {
        exit_code = 2;
        return true;
      }
      options.spec = std::atoi(cursor.take().c_str());
      options.spec_given = true;
      return true;
    }
    if (flag == "--family-refuses") {
      exit_code = 3;
      return true;
    }
    if (flag == "--relaxed-drafting") {
      options.lossy_flags.push_back(
          {"--relaxed-drafting", "--relaxed-drafting 0.5 accepts draft tokens the model would not pick"});
      return true;
    }
    return false;
  }
  model::ExitStatus finish_options(model::CommonOptions& options) const override {
    ++finish_calls;
    (void)options;
    // Code first, then done. A default ExitStatus has done false, which lets the run continue.
    if (refuse_finish) return {5, true};
    return {};
  }
};

std::vector<std::string> argv_of(std::initializer_list<const char*> items) {
  // Index 0 holds the program name, as in a real argument vector, so the flags under test start at
  // index 1.
  std::vector<std::string> args{"trevik"};
  for (const char* s : items) args.push_back(s);
  return args;
}

struct Parsed {
  ExitStatus status;
  std::string err;
};

// Runs one parse and returns its status with all it wrote to stderr. The options belong to the
// caller and can be inspected afterwards. GoogleTest allows one stderr capture at a time, so each
// capture is closed here before the next parse opens its own.
Parsed parse(std::initializer_list<const char*> items, CommonOptions& o, const model::ModelAdapter* adapter) {
  testing::internal::CaptureStderr();
  Parsed p;
  p.status = parse_flags(argv_of(items), o, adapter);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

// The family takes the "6" from the same cursor the engine reads, so the engine resumes at
// --max-new and not at the value. Finishing runs once per parse, not once per family flag.
TEST(ParseFlags, FamilyFlagsGoToTheFamilyWithTheCursor) {
  FlagFamily family;
  CommonOptions o;
  Parsed p = parse({"--spec", "6", "--max-new", "3"}, o, &family);
  EXPECT_FALSE(p.status.done) << p.err;
  EXPECT_EQ(o.spec, 6);
  EXPECT_TRUE(o.spec_given);
  EXPECT_EQ(o.max_new, 3);
  EXPECT_EQ(family.finish_calls, 1);
}

TEST(ParseFlags, UnknownWithoutFamilyOrUnhandled) {
  FlagFamily family;
  CommonOptions o;
  Parsed p = parse({"--spec", "6"}, o, nullptr);
  EXPECT_TRUE(p.status.done);
  EXPECT_EQ(p.status.code, 2);
  // rfind with position 0 matches only at the start of the text, so the error has to be the first
  // line. The usage text comes after it.
  EXPECT_EQ(p.err.rfind("trevik: error: unknown argument: --spec\n", 0), 0u) << p.err;
  EXPECT_NE(p.err.find("trevik generate --model FILE.trevik"), std::string::npos);

  p = parse({"--not-a-flag"}, o, &family);
  EXPECT_EQ(p.status.code, 2);
  EXPECT_NE(p.err.find("unknown argument: --not-a-flag"), std::string::npos);
}

// The two codes come from different steps: 3 from parse_flag in the middle of the arguments, 5
// from finish_options after each flag was accepted.
TEST(ParseFlags, FamilyRefusalCarriesItsCode) {
  FlagFamily family;
  CommonOptions o;
  Parsed p = parse({"--family-refuses"}, o, &family);
  EXPECT_TRUE(p.status.done);
  EXPECT_EQ(p.status.code, 3);
  family.refuse_finish = true;
  p = parse({"--max-new", "1"}, o, &family);
  EXPECT_TRUE(p.status.done);
  EXPECT_EQ(p.status.code, 5);
}

// max_running holds what the user asked for and slots what the run will use. Each block uses fresh
// options, because a settled value from an earlier parse would hide the result.
TEST(ParseFlags, SlotSettlement) {
  FlagFamily family;
  {
    CommonOptions o;  // a server takes the family's default
    EXPECT_FALSE(parse({"--serve"}, o, &family).status.done);
    EXPECT_EQ(o.slots, 4);
  }
  {
    CommonOptions o;  // generate runs without batch slots
    EXPECT_FALSE(parse({}, o, &family).status.done);
    EXPECT_EQ(o.slots, 0);
  }
  {
    CommonOptions o;
    EXPECT_FALSE(parse({"--serve", "--max-running", "3"}, o, &family).status.done);
    EXPECT_EQ(o.slots, 3);
  }
  {
    CommonOptions o;
    // 8 is above slots_max of 4, and the parser refuses the request; it does not lower it to 4.
    const Parsed p = parse({"--serve", "--max-running", "8"}, o, &family);
    EXPECT_EQ(p.status.code, 2);
    EXPECT_EQ(p.err, "trevik: error: --max-running 8: flagfam batches at most 4 slots\n");
  }
  {
    FlagFamily one;
    // The family can batch 4 slots but its default for these options is 0, which means one slot
    // for this run. The flag is therefore known, yet its value 2 is refused, and this happens
    // before finish_options, as the count of 0 shows.
    one.slots_default = 0;
    one.slots_max = 4;
    CommonOptions o;
    const Parsed p = parse({"--max-running", "2"}, o, &one);
    EXPECT_EQ(p.status.code, 2);
    EXPECT_EQ(p.err, "trevik: error: --max-running 2: flagfam runs one slot\n");
    EXPECT_EQ(one.finish_calls, 0);
  }
  {
    // A family of one slot does not let the engine take --max-running at all.
    FlagFamily single;
    single.slots_max = 1;
    CommonOptions o;
    const Parsed p = parse({"--max-running", "2"}, o, &single);
    EXPECT_EQ(p.status.code, 2);
    EXPECT_NE(p.err.find("unknown argument: --max-running"), std::string::npos);
  }
  {
    CommonOptions o;
    // Without a family the flag is still recognised, unlike the case with slots_max of 1, so the
    // message is about the slot count and not about an unknown argument.
    const Parsed p = parse({"--max-running", "2"}, o, nullptr);
    EXPECT_EQ(p.err, "trevik: error: --max-running 2: this model runs one slot\n");
  }
  {
    CommonOptions o;  // negative counts as not given
    EXPECT_FALSE(parse({"--serve", "--max-running", "-3"}, o, &family).status.done);
    // The -3 is stored as 0, and settlement then takes the server default of 4 as if the flag were
    // absent.
    EXPECT_EQ(o.max_running, 0);
    EXPECT_EQ(o.slots, 4);
  }
}

// The pool can be switched off only when the run has batch slots. Plain generate settles at 0
// slots and is refused; with --max-running 2 the same flag passes.
TEST(ParseFlags, KvPoolOffNeedsSlots) {
  FlagFamily family;
  CommonOptions o;
  Parsed p = parse({"--kv-pool", "off"}, o, &family);
  EXPECT_EQ(p.status.code, 2);
  EXPECT_NE(p.err.find("--kv-pool off takes --max-running 2 or more"), std::string::npos);
  CommonOptions ok;
  p = parse({"--kv-pool", "off", "--max-running", "2"}, ok, &family);
  EXPECT_FALSE(p.status.done) << p.err;
}

// The whole text is compared, so the general warning must appear once, followed by one line for
// the entry the family added to lossy_flags. A warning does not stop the run: done stays false.
TEST(ParseFlags, LossyFlagsWarn) {
  FlagFamily family;
  CommonOptions o;
  Parsed p = parse({"--relaxed-drafting"}, o, &family);
  EXPECT_FALSE(p.status.done);
  EXPECT_EQ(p.err,
            "trevik: warning: lossy flags enabled, these flags will affect the accuracy of the served model\n"
            "trevik: warning: --relaxed-drafting 0.5 accepts draft tokens the model would not pick\n");
}

TEST(ParseFlags, RamReserveSetsTheGuard) {
  CommonOptions o;
  EXPECT_FALSE(parse({"--ram-reserve-mib", "100"}, o, nullptr).status.done);
  // The flag counts in MiB and the guard in bytes: 100 * 1048576 = 104857600. The value is read
  // back from core, not from the options, since that is where the parser puts it.
  EXPECT_EQ(core::ram_guard_bytes(), 100ull * 1048576ull);
  CommonOptions serve;
  Parsed p = parse({"--serve", "--ram-reserve-mib", "0"}, serve, nullptr);
  EXPECT_EQ(
      p.err,
      "trevik: warning: RAM guard off (--ram-reserve-mib 0): low RAM can stop the engine or the machine\n");
  // The same reserve of 0 with --gpu-plan prints nothing.
  CommonOptions plan;
  p = parse({"--serve", "--ram-reserve-mib", "0", "--gpu-plan"}, plan, nullptr);
  EXPECT_EQ(p.err, "");
}

TEST(ParseFlags, TwoPassesGiveTheSameOptions) {
  FlagFamily family;
  CommonOptions a;
  CommonOptions b;
  // Both parses walk the same list, so a difference between a and b can only come from the parser
  // or from state it keeps between calls.
  const std::initializer_list<const char*> items = {"--seed",    "7",   "--top-k", "5",
                                                    "--eos-ids", "1,2", "--spec",  "3"};
  EXPECT_FALSE(parse(items, a, &family).status.done);
  EXPECT_FALSE(parse(items, b, &family).status.done);
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_FALSE(a.greedy);
  EXPECT_EQ(a.top_k, 5);
  // One comma-separated value gives two ids in the order written, and giving ids also leaves
  // stop_eos on.
  EXPECT_EQ(a.end_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(a.stop_eos);
  EXPECT_EQ(b.spec, 3);
}

TEST(ParseFlags, TraceFlags) {
  // A reference to the one settings object of the process, not a copy. It is reset here and again
  // at the end, so values from other tests do not leak in and these do not leak out.
  platform::TraceSettings& t = platform::trace_settings();
  t = platform::TraceSettings{};
  CommonOptions o;
  // "--trace-ring" alone: 10 s; a following non-number is the next argument.
  EXPECT_FALSE(parse({"--trace-ring", "--gap-warnings"}, o, nullptr).status.done);
  // The next word, "--gap-warnings", is not a number, so the ring keeps its 10 s and the word is
  // parsed as a flag of its own. That flag has no value either, and its threshold is 50 ms.
  EXPECT_EQ(t.trace_ring_seconds, 10.0);
  EXPECT_TRUE(t.gap_warnings);
  EXPECT_EQ(t.gap_threshold_ms, 50.0);
  EXPECT_FALSE(
      parse({"--trace-ring=2.5", "--gap-warnings", "all", "--trace-gap-ms=40"}, o, nullptr).status.done);
  // The "=" form and the separate word are both accepted. Settings are not reset between these
  // parses, so each check reads a field its own parse has just set.
  EXPECT_EQ(t.trace_ring_seconds, 2.5);
  EXPECT_TRUE(t.gap_all);
  EXPECT_EQ(t.trace_gap_ms, 40.0);
  EXPECT_FALSE(parse({"--gap-warnings", "75", "--trace-dir", "d"}, o, nullptr).status.done);
  // A number after --gap-warnings is taken as the threshold in milliseconds, where the word "all"
  // sets gap_all.
  EXPECT_EQ(t.gap_threshold_ms, 75.0);
  EXPECT_EQ(t.trace_dir, "d");
  t = platform::TraceSettings{};
}

}  // namespace
}  // namespace trevik::program
