// The adapter of the qwen4exp architecture.
//
// It answers what engine start-up asks of a family (name, options, flags,
// markup, card modes) with the interface's defaults; loading the family's
// weights is not built yet, so its check refuses every pack.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "model/model_adapter.h"

namespace trevik::models::qwen4exp {

class Adapter : public model::ModelAdapter {
 public:
  Adapter() = default;
  const char* name() const override;
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::pair<std::string, std::string> vocab_source() const override;
  model::GpuModeLimits gpu_modes() const override;
  const char* pretokenizer() const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
};

}  // namespace trevik::models::qwen4exp
