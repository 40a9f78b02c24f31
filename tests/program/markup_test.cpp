// The start-up installs the chat markup a family builds from the pack: the chat template and,
// beside it, the pack's vocabulary ("tokenizer/vocab.json").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/engine_run.h"
#include "../support/temp_tree.h"
#include "model/loaded_model.h"
#include "program/grammar/markup.h"
#include "program/startup.h"

namespace trevik::program {
namespace {

// Answers with the tags it was given the vocabulary for.
class VocabMarkupFamily : public model::ModelAdapter {
 public:
  const char* name() const override { return "vocabmarkup"; }
  std::string check(const model::GgufFile&) const override { return {}; }
  model::ModelFacts model_info(const model::GgufFile&) const override { return {}; }
  std::unique_ptr<model::LoadedModel> make_model() const override { return nullptr; }
  std::pair<std::string, std::string> vocab_source() const override { return {}; }
  model::GpuModeLimits gpu_modes() const override { return {}; }
  const char* pretokenizer() const override { return ""; }
  bool parse_flag(const std::string&, model::ArgCursor&, model::CommonOptions&, int&) const override {
    return false;
  }
  // The open tag tells the test which vocabulary arrived here. The other tags come unchanged from
  // the base syntax. The using line below keeps the base overloads of this name visible, which
  // this override would otherwise hide.
  model::ReasoningTags reasoning_syntax_for(const std::string&, const std::string& vocabulary) const override {
    model::ReasoningTags t = reasoning_syntax();
    t.think_open = vocabulary.find("<think:v9>") != std::string::npos ? "<think:v9>" : "<think:none>";
    return t;
  }
  using model::ModelAdapter::reasoning_syntax_for;
};

TEST(StartupMarkup, TheFamilySeesThePacksVocabulary) {
  // The registry belongs to the process, so a repeated run of the test finds the family already
  // there and must not add it again.
  if (model::find_adapter("vocabmarkup") == nullptr) model::register_adapter(std::make_unique<VocabMarkupFamily>());
  test::TempTree tree;
  // Start-up changes the think tags of the whole process, so they are kept here and put back after
  // the loop.
  const grammar::ReasoningTags before = grammar::think_tags();
  // The two rows expect different tags, so a tag left from the first pass cannot satisfy the
  // second.
  for (const auto& [vocab, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"<|im_end|>": 2, "<think:v9>": 5})", "<think:v9>"}, {"", "<think:none>"}}) {
    // The vocabulary's length in the name gives each row a pack file of its own.
    const std::string pack = tree.path("v" + std::to_string(vocab.size()) + ".trevik");
    std::string error;
    ASSERT_TRUE(test::write_arch_pack(pack, "vocabmarkup", vocab, error)) << error;
    std::unique_ptr<CommonOptions> options;
    const model::ModelAdapter* adapter = nullptr;
    testing::internal::CaptureStderr();
    // The end id is given by flag, so the row does not depend on an end token in the pack.
    const ExitStatus status = parse_command_line({"trevik", "--model", pack, "--eos-ids", "2"}, options, adapter);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.done) << err;
    // Read from the grammar's shared state and not from the adapter, which shows that start-up
    // installed the tags.
    EXPECT_EQ(grammar::think_tags().think_open, want);
  }
  grammar::set_think_tags(before);
}

}  // namespace
}  // namespace trevik::program
