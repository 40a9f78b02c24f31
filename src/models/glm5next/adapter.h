// The adapter of the glm5next architecture (packs may also name it "glm5-next", the prefix of
// their keys): its pack check and facts, its one-slot limits, its four flags, its chat and
// tool-call markup, and the loaded model (GlmModel).
#pragma once

#include "model/family_adapter.h"

namespace trevik::models::glm5next {

class Adapter : public model::ModelAdapter {
 public:
  const char* name() const override { return "glm5next"; }
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "glm5next"};
  }
  int32_t max_slots() const override { return 1; }
  int32_t default_slots(const model::CommonOptions& options) const override {
    (void)options;
    return 0;
  }
  bool eager_modules(const model::CommonOptions& options) const override {
    (void)options;
    return true;
  }
  model::GpuModeLimits gpu_modes() const override { return {2, 0, 0, true}; }
  model::ChatTemplate special_tokens() const override;
  const char* pretokenizer() const override { return "glm4"; }
  model::ToolCallSyntax tool_syntax() const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
};

// The attention kind of each layer ("glm5-next.attention.head_count_kv" as an array): 0 a
// linear-attention layer, 1 a sparse MLA layer; empty when the key is not an array. Of a long
// array only the elements the metadata reader keeps.
std::vector<uint64_t> glm_layer_kinds(const model::GgufFile& gguf);
// The next-n blocks at the end of the stack: the last nextn_predict_layers block indices.
std::vector<int32_t> glm_drafter_blocks(const model::GgufFile& gguf);

}  // namespace trevik::models::glm5next
