// The CUDA module-loading mode start-up settles before any CUDA call: LAZY
// when the user set nothing, EAGER for a multi-slot server whose family asks
// for it, and a value the user set is never changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "model/loaded_model.h"
#include "program/startup.h"

namespace trevik::program {
namespace {

// Asks for eager modules whatever the options are, so a LAZY result in these tests comes from
// start-up's own conditions. The slot methods are not overridden, and a server without
// --max-running uses the base class's default.
class EagerFamily : public model::ModelAdapter {
 public:
  const char* name() const override { return "eagerfam"; }
  std::string check(const model::GgufFile&) const override { return {}; }
  model::ModelFacts model_info(const model::GgufFile&) const override { return {}; }
  std::unique_ptr<model::LoadedModel> make_model() const override { return nullptr; }
  std::pair<std::string, std::string> vocab_source() const override { return {}; }
  model::GpuModeLimits gpu_modes() const override { return {}; }
  const char* pretokenizer() const override { return ""; }
  bool eager_modules(const model::CommonOptions&) const override { return true; }
  bool parse_flag(const std::string&, model::ArgCursor&, model::CommonOptions&, int&) const override {
    return false;
  }
};

class ModuleLoading : public testing::Test {
 protected:
  test::TempTree tree;
  std::string pack;

  void SetUp() override {
    // SetUp runs before each test but the registry lasts for the whole process, so only the first
    // run registers the family.
    if (model::find_adapter("eagerfam") == nullptr) model::register_adapter(std::make_unique<EagerFamily>());
    pack = tree.path("e.trevik");
    std::string error;
    // The ids 2 and 1 are the ones PackTokensFillTheOptions expects as end token and turn token.
    ASSERT_TRUE(test::write_arch_pack(pack, "eagerfam", R"({"<|im_end|>": 2, "<|im_start|>": 1})", error))
        << error;
  }

  // Runs the full start-up with the variable set to `user`, or unset for nullopt, and returns the
  // value the process environment holds afterwards. The environment is the result here, since that
  // is where the CUDA driver reads the mode from.
  std::optional<std::string> mode_after(std::initializer_list<const char*> flags,
                                        std::optional<std::string> user) {
    test::ScopedEnv env("CUDA_MODULE_LOADING", user);
    std::vector<std::string> args{"trevik", "--model", pack};
    for (const char* f : flags) args.push_back(f);
    std::unique_ptr<CommonOptions> options;
    const model::ModelAdapter* adapter = nullptr;
    testing::internal::CaptureStderr();
    const ExitStatus status = parse_command_line(args, options, adapter);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(status.done) << err;
    EXPECT_EQ(adapter, model::find_adapter("eagerfam"));
    const char* value = std::getenv("CUDA_MODULE_LOADING");
    // The value is copied into a string while `env` is still in scope; a bare getenv pointer could
    // go stale once the variable is changed again.
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
};

TEST_F(ModuleLoading, LazyWhenUnset) {
  EXPECT_EQ(mode_after({"--tokens", "1"}, std::nullopt), "LAZY");
}

// Eager loading needs a server and more than one slot as well as the family's request. Taking away
// --serve, or setting one slot, brings back LAZY although the family still asks.
TEST_F(ModuleLoading, EagerForAMultiSlotServerThatAsks) {
  EXPECT_EQ(mode_after({"--serve", "--max-running", "2"}, std::nullopt), "EAGER");
  EXPECT_EQ(mode_after({"--serve"}, std::nullopt), "EAGER");            // the family's default of 64 slots
  EXPECT_EQ(mode_after({"--max-running", "2"}, std::nullopt), "LAZY");  // not a server
  EXPECT_EQ(mode_after({"--serve", "--max-running", "1"}, std::nullopt), "LAZY");
}

TEST_F(ModuleLoading, UserValueStays) {
  EXPECT_EQ(mode_after({"--serve", "--max-running", "2"}, std::string("LAZY")), "LAZY");
  // The user's text is neither checked nor corrected, so even an unknown word stays. The first
  // case shows that the family's request does not override LAZY either.
  EXPECT_EQ(mode_after({"--serve", "--max-running", "2"}, std::string("whatever")), "whatever");
  EXPECT_EQ(mode_after({"--tokens", "1"}, std::string("EAGER")), "EAGER");
}

// Checks which options start-up reads from the pack when no flag gives them, and that a flag then
// wins.
TEST_F(ModuleLoading, PackTokensFillTheOptions) {
  test::ScopedEnv env("CUDA_MODULE_LOADING", std::nullopt);
  std::unique_ptr<CommonOptions> options;
  const model::ModelAdapter* adapter = nullptr;
  const std::vector<std::string> args{"trevik", "--model", pack};
  ASSERT_FALSE(parse_command_line(args, options, adapter).done);
  EXPECT_EQ(options->end_ids, std::vector<int64_t>{2});  // "<|endoftext|>" is not in this vocabulary
  EXPECT_EQ(options->turn_token, 1);
  // -1 stands for a token the pack's vocabulary does not have.
  EXPECT_EQ(options->image_pad_id, -1);
  EXPECT_EQ(options->arch_name, "eagerfam");
  const std::vector<std::string> given{"trevik", "--model", pack, "--eos-ids", "9", "--turn-token", "5"};
  // The same options pointer is passed again and filled anew. The given id 9 replaces the pack's 2
  // and is not added to it.
  ASSERT_FALSE(parse_command_line(given, options, adapter).done);
  EXPECT_EQ(options->end_ids, std::vector<int64_t>{9});
  EXPECT_EQ(options->turn_token, 5);
}

}  // namespace
}  // namespace trevik::program
