// The adapter of the hy4flash architecture (packs may also name it "hy_v4_flash"): its pack
// check and facts, its flags and their settling, its chat markup and its suffixed tool-call
// and reasoning tags, and the model the load driver plans.
#pragma once

#include "model/family_adapter.h"

namespace trevik::models::hy4flash {

class Adapter : public model::ModelAdapter {
 public:
  const char* name() const override { return "hy4flash"; }
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::vector<std::string> profile_files(const std::string& shape) const override;
  std::vector<std::string> ple_tensors() const override { return {"per_layer_token_embd.weight"}; }
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "hy_v4"};
  }
  model::GpuModeLimits gpu_modes() const override { return {4, 2, 0, true}; }
  model::ChatTemplate special_tokens() const override;
  const char* pretokenizer() const override { return "hy_v4"; }
  model::ToolCallSyntax tool_syntax() const override;
  model::ReasoningTags reasoning_syntax() const override;
  // The tags with the suffix the vocabulary names (markup_variant).
  using model::ModelAdapter::reasoning_syntax_for;
  using model::ModelAdapter::tool_syntax_for;
  model::ToolCallSyntax tool_syntax_for(const std::string& variant, const std::string& vocabulary) const override;
  model::ReasoningTags reasoning_syntax_for(const std::string& variant,
                                            const std::string& vocabulary) const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
  model::ExitStatus finish_options(model::CommonOptions& options) const override;
};

// The family's tags with a variant suffix (a colon and a word, ":opensource" by default).
model::ToolCallSyntax tool_syntax_with(const std::string& suffix);
model::ReasoningTags reasoning_tags_with(const std::string& suffix);
// The suffix a vocabulary ("tokenizer/vocab.json": token texts to ids) names in its tagged
// tokens; ":opensource" when it names none or cannot be read.
std::string markup_variant(const std::string& vocab_json);

}  // namespace trevik::models::hy4flash
