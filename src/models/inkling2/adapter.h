// The adapter of the inkling2 architecture: its pack check and facts, its serve defaults,
// its `--kv` and drafter flags and their settling, its chat, tool-call and reasoning markup.
#pragma once

#include "model/family_adapter.h"

namespace trevik::models::inkling2 {

class Adapter : public model::ModelAdapter {
 public:
  const char* name() const override { return "inkling2"; }
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "inkling2"};
  }
  int32_t default_slots(const model::CommonOptions& options) const override {
    return options.kv_pool ? 64 : 1;
  }
  bool eager_modules(const model::CommonOptions& options) const override;
  model::GpuModeLimits gpu_modes() const override { return {2, 2, 0, false}; }
  model::ChatTemplate special_tokens() const override;
  const char* pretokenizer() const override { return "inkling2"; }
  model::ToolCallSyntax tool_syntax() const override;
  model::ReasoningTags reasoning_syntax() const override;
  // The family's suffix draft is off unless asked for.
  std::unique_ptr<model::CommonOptions> make_options() const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
  model::ExitStatus finish_options(model::CommonOptions& options) const override;
};

// The drafter's flags: --spec, --suffix-draft, --draft-log and --draft-vocab.
bool parse_drafter_options(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                           int& exit_code);
// Settles the draft length against the drafter the pack carries.
void resolve_drafter_mode(model::CommonOptions& options);
// The --draft-vocab path, read by the block drafter's loader.
std::string& draft_vocab_option();

}  // namespace trevik::models::inkling2
