// The adapter of the qwen4exp architecture: its pack check against the shapes the family's
// kernels are built for, its facts, serve defaults, options and markup. The family starts
// itself: `run` is its staged start.
#pragma once

#include "model/family_adapter.h"

namespace trevik::models::qwen4exp {

namespace generate {
struct StageList;
}

class Adapter : public model::ModelAdapter {
 public:
  // `stages`: the chain `run` starts (the family's load stages); null: a chain that ends at once.
  explicit Adapter(const generate::StageList* stages = nullptr) : stages_(stages) {}
  const char* name() const override { return "qwen4exp"; }
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  // The family never uses the generic load driver.
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::vector<std::string> ple_tensors() const override { return {"per_layer_token_embd.weight"}; }
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "qwen"};
  }
  model::ExitStatus run(model::CommonOptions& options, std::vector<core::GpuCard>& cards) const override;
  int32_t spec_length(const model::CommonOptions& options) const override;
  const char* quality_flags() const override {
    return "--spec 5 --adapt-swaps 0 --peer-adapt-swaps 0 --resident-experts";
  }
  int32_t quality_window() const override { return 0; }
  int32_t default_slots(const model::CommonOptions& options) const override;
  model::GpuModeLimits gpu_modes() const override { return {4, 8, 0, true}; }
  const char* pretokenizer() const override { return "qwen35"; }
  std::vector<std::string> pretokenizers() const override { return {"qwen35", "qwen4"}; }
  std::unique_ptr<model::CommonOptions> make_options() const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
  model::ExitStatus finish_options(model::CommonOptions& options) const override;

 private:
  const generate::StageList* stages_ = nullptr;
};

}  // namespace trevik::models::qwen4exp
