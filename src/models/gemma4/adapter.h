// The adapter of the gemma4 architecture: its pack check and facts, its serve defaults, its
// four flags and their settling against the pack, its chat, tool-call and reasoning markup.
// The family runs on one card; its loaded model is a Gemma4Model.
#pragma once

#include "model/family_adapter.h"

namespace trevik::models::gemma4 {

class Adapter : public model::ModelAdapter {
 public:
  const char* name() const override { return "gemma4"; }
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::vector<std::string> profile_files(const std::string& shape) const override;
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "gemma4"};
  }
  int32_t default_slots(const model::CommonOptions& options) const override { return options.serve ? 64 : 1; }
  bool eager_modules(const model::CommonOptions& options) const override {
    (void)options;
    return true;
  }
  model::GpuModeLimits gpu_modes() const override { return {0, 0, 0, false}; }
  model::ChatTemplate special_tokens() const override;
  const char* pretokenizer() const override { return "gemma4"; }
  model::ToolCallSyntax tool_syntax() const override;
  model::ReasoningTags reasoning_syntax() const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
  model::ExitStatus finish_options(model::CommonOptions& options) const override;
};

}  // namespace trevik::models::gemma4
