// The adapter of the ernie55 architecture: its pack check and facts, its flags and their
// settling, its chat, tool-call and reasoning markup, and the model the load driver plans.
#pragma once

#include "model/family_adapter.h"

namespace trevik::models::ernie55 {

// The common options and whether --draft-experts was given.
class Options : public model::CommonOptions {
 public:
  bool draft_experts_given = false;
};

class Adapter : public model::UnbuiltFamilyAdapter {
 public:
  const char* name() const override { return "ernie55"; }
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::vector<std::string> profile_files(const std::string& shape) const override;
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "ernie55"};
  }
  model::GpuModeLimits gpu_modes() const override { return {4, 2, 0, false}; }
  model::ChatTemplate special_tokens() const override;
  const char* pretokenizer() const override { return "ernie55"; }
  model::ToolCallSyntax tool_syntax() const override;
  model::ReasoningTags reasoning_syntax() const override;
  std::unique_ptr<model::CommonOptions> make_options() const override { return std::make_unique<Options>(); }
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
  model::ExitStatus finish_options(model::CommonOptions& options) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
};

}  // namespace trevik::models::ernie55
