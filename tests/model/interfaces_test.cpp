/*
 * Checks what model families have in common: the request and result records, the adapter registry,
 * and the answers the base adapter and session classes give when a family overrides little. The
 * registry tests work on one shared registry, which their fixture empties before and after each
 * test. A lookup goes from the architecture string of a file, through aliases, to an adapter or to
 * an error text. The session tests derive small classes from ModelSession that override only what
 * a case needs, and compare exact codes and texts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/loaded_model.h"
#include "model/model_adapter.h"
#include "model/model_session.h"
#include "pack/gguf.h"
#include "tests/support/fake_model.h"
#include "tools/packgen/packgen.h"

namespace trevik::model {
namespace {

using test::FakeAdapter;
using test::FakeConfig;
using test::FakeModel;

// These values apply wherever a caller leaves a field unset, so a changed default alters such
// loads and has to be changed here as well.
TEST(Records, DefaultLoadRequest) {
  LoadRequest r;
  EXPECT_EQ(r.ple_io, "direct");
  EXPECT_EQ(r.peer_reserve_mib, 600);
  EXPECT_EQ(r.draft_experts, 32);
  EXPECT_EQ(r.pool_affinity, 2);
  EXPECT_EQ(r.slots, 1);
  EXPECT_EQ(r.diag_tier_ram, -1);
  EXPECT_EQ(r.diag_tier_vram, -1);
  EXPECT_EQ(r.diag_drafter_gpu, -1);
  EXPECT_TRUE(r.prompt_skip);
  EXPECT_EQ(r.yarn_ext_factor, -1.0);
  EXPECT_EQ(r.yarn_attn_factor, 1.0);
  EXPECT_EQ(r.yarn_beta_fast, 32.0);
  EXPECT_EQ(r.yarn_beta_slow, 1.0);
  EXPECT_EQ(r.kv_pool, 1);
  EXPECT_TRUE(r.files.empty());
}

TEST(Records, SelfAssignmentAndMoves) {
  LoadRequest r;
  r.files = {"a.trevik", "b.trevik"};
  r.kv = "fp8";
  // Going through a reference makes a real self-assignment without the compiler warning that a
  // direct one may draw. The strings and the list must survive it.
  LoadRequest& same = r;
  r = same;
  EXPECT_EQ(r.files, (std::vector<std::string>{"a.trevik", "b.trevik"}));
  EXPECT_EQ(r.kv, "fp8");

  Result a{2, "fake: broken"};
  Result b(std::move(a));
  // A moved-from Result keeps its code and gives up only its text, so it still reads as a failure.
  EXPECT_EQ(a.code, 2);
  EXPECT_TRUE(a.message.empty());
  EXPECT_EQ(b.message, "fake: broken");
  Result c;
  c = std::move(b);
  EXPECT_EQ(b.code, 2);
  EXPECT_TRUE(b.message.empty());
  EXPECT_EQ(c.code, 2);
}

// Counts its destruction so that replacement can be observed.
class CountingAdapter : public FakeAdapter {
 public:
  CountingAdapter(const std::string& name, int* destroyed) : FakeAdapter(config_for(name), {}), destroyed_(destroyed) {}
  ~CountingAdapter() override { ++*destroyed_; }
  // Static because it is called while the base class is being built, before this object's own
  // members exist.
  static FakeConfig config_for(const std::string& name) {
    FakeConfig c;
    c.name = name;
    return c;
  }

 private:
  // Not owned. The destructor writes through it, so the counter must outlive the adapter, even one
  // that stays in the registry after the test body.
  int* destroyed_;
};

// The registry outlives a test's body: the adapters a test registers count their destruction in
// the fixture, which is still there when TearDown clears the registry.
class Registry : public ::testing::Test {
 protected:
  // Adapters left from elsewhere would change the sizes and the lists of known names that the
  // tests compare.
  void SetUp() override { adapter_registry().clear(); }
  void TearDown() override { adapter_registry().clear(); }
  int destroyed = 0;
};

TEST_F(Registry, ReplacesUnderAnExistingName) {
  register_adapter(std::make_unique<CountingAdapter>("fam", &destroyed));
  ModelAdapter* first = find_adapter("fam");
  ASSERT_NE(first, nullptr);
  register_adapter(std::make_unique<CountingAdapter>("other", &destroyed));
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(adapter_registry().size(), 2u);
  // The pointer in first is dead after this call, since the registry owns its adapters and
  // destroys the one it replaces.
  register_adapter(std::make_unique<CountingAdapter>("fam", &destroyed));
  EXPECT_EQ(destroyed, 1);
  EXPECT_NE(find_adapter("fam"), nullptr);
  EXPECT_EQ(adapter_registry().size(), 2u);
}

TEST_F(Registry, UnknownNamesListTheRegistrySorted) {
  EXPECT_EQ(unknown_architecture("llama"), "architecture is 'llama', no model adapter is registered for it (known: none)");
  register_adapter(std::make_unique<CountingAdapter>("qwen35", &destroyed));
  register_adapter(std::make_unique<CountingAdapter>("Zeta", &destroyed));
  register_adapter(std::make_unique<CountingAdapter>("deepseek41", &destroyed));
  // The order is by character code and not alphabetical regardless of case: the capital in Zeta
  // puts it ahead of deepseek41, whatever the order of registration.
  EXPECT_EQ(unknown_architecture("llama"),
            "architecture is 'llama', no model adapter is registered for it (known: Zeta, deepseek41, qwen35)");
}

TEST_F(Registry, FamiliesLeftOutOfTheBuild) {
  // The name appears in the first list but not in the second, so the text proposes a rebuild
  // instead of calling it unknown. The commas turn into semicolons, the separator of CMake lists,
  // and the proposed list has the asked-for family in its place.
  EXPECT_EQ(unknown_architecture("hy4flash", "qwen4exp,hy4flash,gemma4", "qwen4exp,gemma4"),
            "architecture is 'hy4flash', a Trevik model this build left out (built with TREVIK_MODELS=qwen4exp;gemma4); "
            "rebuild with cmake -DTREVIK_MODELS=\"qwen4exp;hy4flash;gemma4\" to load it");
}

TEST_F(Registry, AliasesFindTheirFamily) {
  register_adapter(std::make_unique<CountingAdapter>("hy4flash", &destroyed));
  register_adapter(std::make_unique<CountingAdapter>("glm5next", &destroyed));
  EXPECT_EQ(find_adapter("hy_v4_flash"), find_adapter("hy4flash"));
  EXPECT_EQ(find_adapter("glm5-next"), find_adapter("glm5next"));
  // Two null results would also compare equal, so the alias is checked for a real adapter too.
  EXPECT_NE(find_adapter("glm5-next"), nullptr);
  // An alias is no entry of its own: once the family is erased, its alias finds nothing either.
  adapter_registry().erase("glm5next");
  EXPECT_EQ(find_adapter("glm5-next"), nullptr);
}

TEST_F(Registry, AdapterForReadsTheArchitecture) {
  auto adapter = std::make_unique<CountingAdapter>("glm5next", &destroyed);
  // Set while the test still owns the adapter; after the move the local pointer is null.
  adapter->check_text = "glm5next: too many layers";
  register_adapter(std::move(adapter));
  struct Case {
    const char* arch;
    bool found;
    std::string error;
    // What check_model returns: the adapter's own text when one is found, otherwise the same text
    // as the lookup error. The glm5-next case shows the difference, with an empty lookup error and
    // a text from the adapter.
    std::string check;
  };
  const std::string unknown = "architecture is 'llama', no model adapter is registered for it (known: glm5next)";
  const Case cases[] = {
      {nullptr, false, "missing general.architecture", "missing general.architecture"},
      {"glm5-next", true, "", "glm5next: too many layers"},
      {"llama", false, unknown, unknown},
  };
  for (const Case& c : cases) {
    tools::packgen::GgufSpec spec;
    spec.kv.emplace_back("general.name", tools::packgen::kv_string("test"));
    // A null arch leaves the key out altogether, which is the missing case, not an empty value.
    if (c.arch) spec.kv.emplace_back("general.architecture", tools::packgen::kv_string(c.arch));
    const std::vector<uint8_t> bytes = tools::packgen::gguf_bytes(spec);
    auto gguf = pack::GgufFile::from_memory(bytes.data(), bytes.size(), "test.gguf");
    std::string error;
    EXPECT_EQ(adapter_for(*gguf, error) != nullptr, c.found) << (c.arch ? c.arch : "none");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(check_model(*gguf), c.check);
  }
}

TEST(RegistryText, SplitList) {
  EXPECT_TRUE(split_list("").empty());
  // Each comma separates two parts and empty parts are kept, so three commas give four parts, the
  // last one empty. Only the empty text gives no parts at all.
  EXPECT_EQ(split_list("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(AdapterDefaults, BaseBehaviours) {
  FakeAdapter a(FakeConfig{}, {});
  CommonOptions o;
  o.spec = 1;
  // A spec of 1 comes back as 0, while 5 is passed through unchanged.
  EXPECT_EQ(a.spec_length(o), 0);
  o.spec = 5;
  EXPECT_EQ(a.spec_length(o), 5);
  std::vector<core::GpuCard> cards;
  EXPECT_FALSE(a.run(o, cards).done);
  EXPECT_EQ(a.max_slots(), 64);
  EXPECT_EQ(a.default_slots(o), 64);
  EXPECT_FALSE(a.eager_modules(o));
  EXPECT_EQ(a.quality_window(), 1);
  EXPECT_EQ(a.pretokenizers(), std::vector<std::string>{"fake"});
  EXPECT_EQ(a.special_tokens().stops, (std::vector<std::string>{"<|endoftext|>", "<|im_end|>"}));
  EXPECT_EQ(a.tool_syntax_for("any").call_open, "<tool_call>\n");
  EXPECT_EQ(a.reasoning_syntax().think_close, "</think>");
  EXPECT_NE(a.make_options(), nullptr);
}

// A session that offers only the two operations every model must have.
class BareSession : public ModelSession {
 public:
  // An empty Result has code 0 and means success.
  Result decode_window(const DecodeRequest&) override { return {}; }
  Result prefill_chunk(const PrefillRequest&) override { return {}; }
};

// A stand-in reference for the argument records the base behaviours never read.
template <class T>
T& opaque() {
  // Static storage keeps the reference valid after the return, and each T gets a block of its own.
  // No T is ever constructed in it, so it may be passed only to functions that leave the argument
  // unread.
  alignas(16) static unsigned char blob[256];
  return *reinterpret_cast<T*>(blob);
}

TEST(SessionDefaults, RefusalTexts) {
  BareSession s;
  core::RunningStateRegions regions;
  std::vector<KvCells> cells;
  int32_t pick = 0;
  int64_t slots = 0;
  ProbeEnv env;
  float f = 0;
  struct Case {
    Result result;
    const char* text;
  };
  // The calls run while this array is being filled, so all the answers exist before the first one
  // is checked.
  const Case cases[] = {
      {s.pipeline_batch(nullptr, nullptr, 0), "split pipeline not supported"},
      {s.pipeline_stage1(nullptr, nullptr, 0), "split pipeline not supported"},
      {s.set_logit_bias(nullptr), "this model takes no logit bias"},
      {s.resample_row(0, &f, &pick), "this model cannot draw again"},
      {s.draft(opaque<DraftRequest>()), "this model has no drafter"},
      {s.draft_end(nullptr, nullptr, 0, nullptr), "this model has no drafter"},
      {s.row_logprobs(0, 1, &pick, 0, nullptr), "this model keeps no logits"},
      {s.copy_logits(0, &f), "this model keeps no logits"},
      {s.release_vram(true, &slots), "this model cannot give VRAM back"},
      {s.resize_vram(0, &slots), "this model cannot give VRAM back"},
      {s.checkpoint(0, true, regions), "this model keeps no checkpoint"},
      {s.read_cells(cells, 0), "this model keeps no cells"},
      {s.write_cells(cells, 0), "this model keeps no cells"},
      {s.probe_command("PROBE x"), "PROBE: expected PROBE rates or PROBE set"},
      {s.probe_env(env), "this model has no probe"},
      {s.encode_images(opaque<ImageBatch>()), "this model takes no images"},
      {s.encode_video(opaque<VideoInput>()), "this model reads no video"},
      {s.prefill_embeddings(nullptr, 0, 0, {}), "this model takes no images"},
  };
  for (const Case& c : cases) {
    // The refusals share code 1, which leaves the text to tell them apart.
    EXPECT_EQ(c.result.code, 1) << c.text;
    EXPECT_EQ(c.result.message, c.text);
  }
  EXPECT_FALSE(s.drafting());
  EXPECT_EQ(s.max_context(), 8192);
  EXPECT_EQ(s.kv_room(), -1);
  EXPECT_EQ(s.kv_backed_bytes(), -1);
  EXPECT_FALSE(s.can_pipeline());
  EXPECT_EQ(s.state_bytes(), 0);
  EXPECT_EQ(s.restore(0, {}).code, 0);  // nothing to take up beyond the regions
}

class AlignedSession : public BareSession {
 public:
  int32_t chunk_align() override { return 512; }
  int32_t batch_rows() override { return 24; }
};

TEST(SessionDefaults, DerivedAnswersFollowOverrides) {
  AlignedSession s;
  // chunk_align_other and batch_rows_for are not overridden; they take their answers from
  // chunk_align and batch_rows, whatever argument they get.
  EXPECT_EQ(s.chunk_align_other(), 512);
  EXPECT_EQ(s.batch_rows_for(7), 24);
  // These two do not follow the overrides: the first stays at 1 and the second hands back its
  // argument.
  EXPECT_EQ(s.window_rows_for(3), 1);
  EXPECT_EQ(s.graph_rows(9), 9);
}

// Counts its windows and fails the one at `fail_at`.
class CountingSession : public BareSession {
 public:
  explicit CountingSession(bool fail) : fail_(fail) {}
  Result decode_window(const DecodeRequest&) override {
    ++calls;
    return fail_ ? Result{3, "count: no room"} : Result{};
  }
  int calls = 0;

 private:
  bool fail_;
};

TEST(SessionDefaults, DecodeBatchStopsAtTheFirstFailure) {
  CountingSession a(false), b(true), c(false);
  ModelSession* sessions[] = {&a, &b, &c};
  // Left at their defaults, since CountingSession does not look at its request.
  DecodeRequest windows[3];
  // The base decode_batch takes the members in order and returns the first failure as it is. Here
  // a succeeds, b gives code 3 and c is not called. The window of a has already been decoded by
  // then, so a failed batch does not mean that no member ran.
  Result r = a.decode_batch(sessions, windows, 3);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.message, "count: no room");
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(c.calls, 0);
}

}  // namespace
}  // namespace trevik::model
