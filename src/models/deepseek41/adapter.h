// The adapter of the deepseek41 architecture: its pack check and facts, its flags and their
// settling, its chat and DSML tool-call markup, and the model it loads.
#pragma once

#include "model/family_adapter.h"

namespace trevik::models::deepseek41 {

class Adapter : public model::ModelAdapter {
 public:
  const char* name() const override { return "deepseek41"; }
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::vector<std::string> profile_files(const std::string& shape) const override;
  std::vector<std::string> ple_tensors() const override { return {"per_layer_token_embd.weight"}; }
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "deepseek"};
  }
  model::GpuModeLimits gpu_modes() const override { return {5, 2, 0, true}; }
  model::ChatTemplate special_tokens() const override;
  const char* pretokenizer() const override { return "joyai-llm"; }
  model::ToolCallSyntax tool_syntax() const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
  model::ExitStatus finish_options(model::CommonOptions& options) const override;
};

}  // namespace trevik::models::deepseek41
